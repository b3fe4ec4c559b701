#pragma once

// Waiting for the device while the user can still interrupt.
//
// Device work runs on the default stream while the host goes on; the host waits where it
// needs results, in the copy to the host, and where a call blocks until the device is done
// (a free, and on the simulator every call after long work). Before those the core waits
// here instead: it polls the stream (cuStreamQuery) and, between polls, runs the routine's
// interrupt check (runtime/interrupt.h). When the check throws, the host gives up the wait while the
// device may still be working on the routine's buffers. Those must not be freed under it,
// and on a GPU cuMemFree would wait for the device and the user with it; so from then until
// the stream is idle every free is put off (memory/device_memory.h) and the routine
// unwinds at once.

// Waits until the work queued so far has finished, running the routine's interrupt check
// meanwhile; returns at once when the driver cannot be polled or no routine is running,
// leaving the wait to the copy that follows.
void await_device();

// True when abandoned work has finished; then the frees put off meanwhile are made.
bool abandoned_work_finished();

// Waits (interruptibly) for the work queued so far, abandoned or not, and makes the frees
// put off meanwhile. Every operation that queues device work runs it first (bring_up): its
// own work would queue behind it anyway, and a call that blocks cannot be interrupted. So
// do the reports of memory held, which would otherwise count what only waits to be freed.
void settle_device_work();

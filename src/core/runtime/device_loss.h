#pragma once

// A lost device. Some faults break the CUDA context for good: the driver documents 700
// (illegal address), 702 (launch timeout), 710 (device-side assert), 714 to 718 (hardware
// stack error, illegal instruction, misaligned address, invalid address space, invalid
// program counter) and 719 (launch failure) as leaving the process "in an inconsistent
// state": every later call on the context returns the same status, and only a new process
// can use the device again. The library notes the first such status it meets, with the call
// that met it. The call that met it reports as it always does; from then on every routine
// fails at once with one message that says what happened and that R must be restarted,
// instead of each failing with the raw status at whichever internal call comes first.
// Memory that can no longer be freed is taken off the library's counters (and its bytes
// added up here), since it comes back only when the process ends.

#include <cstdint>
#include <string>

#include "runtime/cuda_abi.h"

bool breaks_context(CUresult status);

struct DeviceLoss {
  bool lost = false;
  CUresult status = 0;
  std::string status_name;  // the driver's name for it; empty when the driver has none
  std::string status_text;  // "CUDA error 719 (CUDA_ERROR_LAUNCH_FAILED): unspecified launch failure"
  std::string call;         // the context of the call that met it, as its error names it
  std::string routine;      // the .Call routine that was running; empty outside one
  uint64_t uncounted_bytes = 0;  // taken off the counters: device memory that could not be freed
  int number = 0;                // losses met in this process (a new one only after a recovery)
};

const DeviceLoss& device_loss();

// Notes `status` as the loss, met by `call`, when it breaks the context and no loss is noted.
void note_driver_status(CUresult status, const char* call);
// After a failed cuBLAS or cuSOLVER call, whose own status cannot say so: asks the driver
// whether the context is broken, and notes the loss against `call` when it is.
void probe_context(const char* call);
// Losses met so far in this process; taken before a routine runs, so that afterwards
// name_loss_routine names it only for a loss it met itself.
int losses_so_far();
void name_loss_routine(const char* routine, int losses_before);
// Takes `bytes` that could not be freed off the counters.
void uncount_lost_memory(uint64_t bytes);

// "The CUDA device was lost when <call> (in <routine>) failed with <status text>. R must be
// restarted to use the device again."
std::string device_lost_message();
// Throws the loss as a DeviceLostError; does nothing while the device works.
void refuse_lost_device();

// Asks the driver whether the context works again, which a real device never does once
// broken (a simulated one does after its test reset), and forgets the loss if it does.
// Returns whether the device is still lost.
bool recheck_device();

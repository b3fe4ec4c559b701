#pragma once

// Interrupt checks that never jump out of native frames. Each runs R's own check in a way
// that takes a pending interrupt without letting R act on it; the check then throws
// UserInterrupt (runtime/interrupt.h), the routine's C++ frames unwind and free what they
// hold, and the routine boundary raises R's interrupt condition (r_bridge.h).

#include "runtime/interrupt.h"

// True when the user has interrupted; the interrupt is taken (R will not see it again).
// R is asked at most once in 10 ms: between two looks this answers false.
bool user_interrupted();

// k-means's check: throws UserInterrupt with the text "Native CUDA k-means was
// interrupted.", which the interrupt condition carries as its message.
void interrupt_check();

// The check of every other routine and of the waits for the device: throws UserInterrupt
// with no text, as R's own interrupt condition has none.
void poll_user_interrupt();

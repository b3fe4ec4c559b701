#pragma once

// How a long operation asks whether the user wants to stop. The core knows nothing of R:
// the caller passes the check, which throws (and so unwinds the operation's temporaries)
// when the user has interrupted.

#include <stdexcept>

using InterruptCheck = void (*)();

// What a check throws when the user has interrupted. The routine boundary raises it in R as
// R's own interrupt condition, once every C++ frame of the routine has unwound and freed
// what it held; it is a runtime_error for code that only knows standard exceptions.
class UserInterrupt : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The check of the routine running now, installed by the R layer for the length of each
// routine; none outside routines. Places deep in the core reach it without a parameter: the
// waits for the device (device_wait.h) and the passes between the device steps of a long
// routine.
void set_routine_interrupt_check(InterruptCheck check);
InterruptCheck routine_interrupt_check();

// Runs the routine's check, if one is installed.
void check_routine_interrupt();

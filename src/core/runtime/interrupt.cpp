#include "runtime/interrupt.h"

namespace {
// Routines run on R's main thread only, one at a time (a nested routine, run by R code
// that a routine called, installs its own and puts the outer one back).
InterruptCheck g_routine_check = nullptr;
}  // namespace

void set_routine_interrupt_check(InterruptCheck check) { g_routine_check = check; }

InterruptCheck routine_interrupt_check() { return g_routine_check; }

void check_routine_interrupt() {
  if (g_routine_check != nullptr) g_routine_check();
}

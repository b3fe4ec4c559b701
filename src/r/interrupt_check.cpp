#include "r/interrupt_check.h"

#include <chrono>

#include <R_ext/Utils.h>
#include <Rinternals.h>

namespace {

SEXP check_user_interrupt(void*) {
  R_CheckUserInterrupt();
  return R_NilValue;
}

SEXP note_interrupt(SEXP, void* seen) {
  *static_cast<bool*>(seen) = true;
  return R_NilValue;
}

// R's check, with a handler for the interrupt condition innermost: R hands the interrupt
// to it before it would print, run options("interrupt") or jump to top level.
void check_interrupt_callback(void* seen) {
  SEXP classes = PROTECT(Rf_mkString("interrupt"));
  R_tryCatch(check_user_interrupt, nullptr, classes, note_interrupt, seen, nullptr, nullptr);
  UNPROTECT(1);
}

}  // namespace

bool user_interrupted() {
  // R's check with a handler costs some 20 microseconds; loops that check once a row or a
  // block would spend more on it than on their work. Looking at most once in 10 ms keeps
  // its cost small and adds as little to the wait; an interrupt not looked for stays
  // pending in R.
  static std::chrono::steady_clock::time_point last_look{};
  const auto now = std::chrono::steady_clock::now();
  if (now - last_look < std::chrono::milliseconds(10)) return false;
  last_look = now;
  bool seen = false;
  // Under R_ToplevelExec nothing R does can jump over the caller's frames; should anything
  // fail in there, the caller stops as for an interrupt.
  if (!R_ToplevelExec(check_interrupt_callback, &seen)) return true;
  return seen;
}

void interrupt_check() {
  if (user_interrupted()) throw UserInterrupt("Native CUDA k-means was interrupted.");
}

void poll_user_interrupt() {
  if (user_interrupted()) throw UserInterrupt("");
}

#pragma once

// The boundary between R's error handling (longjmp) and C++ (exceptions and destructors).
// Nothing R raises may jump over a C++ frame that owns something, and no C++ exception may
// reach R. Every routine runs its body inside `routine_boundary`; R API calls that can jump
// while C++ objects are alive go through `r_call`, which turns the jump into an `RJump`
// exception so destructors run before the boundary resumes the jump.

#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <Rinternals.h>

#include "r/interrupt_check.h"
#include "runtime/device_wait.h"
#include "runtime/device_loss.h"
#include "runtime/errors.h"
#include "runtime/interrupt.h"

// A jump R wanted to make (an error or an interrupt), held while C++ unwinds.
struct RJump {
  SEXP token;
};

// The continuation token handed to R_UnwindProtect; preserved once for the process.
SEXP r_unwind_token();

// Runs `f` (an R API call returning SEXP) so that an R error or interrupt inside it throws
// RJump instead of jumping over the caller's C++ frames.
template <class F>
SEXP r_call(F&& f) {
  using Fn = std::remove_reference_t<F>;
  std::jmp_buf jump_buffer;
  SEXP token = r_unwind_token();
  SETCAR(token, R_NilValue);
  if (setjmp(jump_buffer)) throw RJump{token};
  SEXP result = R_UnwindProtect(
      [](void* data) -> SEXP { return (*static_cast<Fn*>(data))(); }, &f,
      [](void* jump, Rboolean jumping) {
        if (jumping) std::longjmp(*static_cast<std::jmp_buf*>(jump), 1);
      },
      &jump_buffer, token);
  // R keeps the body's result in the token, which is preserved for the whole process: left
  // there, the last handle a routine made could never be collected.
  SETCAR(token, R_NilValue);
  return result;
}

// Runs `f`, device work that allocates; when the device runs out of memory, runs R's
// garbage collection once (finalizers free what unreachable handles held) and tries again.
// For the package's hot paths, which R calls without the retry of qm_retry(); `f` must leave
// nothing behind when it throws, as routine bodies do.
template <class F>
auto retrying_out_of_memory(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const DeviceError& e) {
    if (e.library() != DeviceLibrary::Driver || e.status() != 2) throw;  // CUDA_ERROR_OUT_OF_MEMORY
  }
  r_call([]() -> SEXP {
    SEXP call = PROTECT(Rf_lang2(Rf_install("gc"), Rf_ScalarLogical(FALSE)));
    Rf_eval(call, R_BaseEnv);
    UNPROTECT(1);
    return R_NilValue;
  });
  return f();
}

// An error reported to R with exactly this text (raised at the routine boundary, after
// every C++ object of the routine has been destroyed).
[[noreturn]] inline void raise_host_error(const std::string& text) { throw std::runtime_error(text); }

// A device failure as R sees it: a condition of class c("quillmere_cuda_error", "error",
// "condition") with `message`, `status`, `status_name` and `context`.
struct DeviceFailure {
  char message[8192];
  char status_name[128];
  char context[1024];
  int status;
  bool lost;  // refused for a device lost earlier: the class "quillmere_device_lost" comes first
};
[[noreturn]] void raise_device_failure(const DeviceFailure& failure);

// A user interrupt as R raises it for Ctrl-C: the condition of class c("interrupt",
// "condition") (with `message` when the text is not empty) goes to the handlers, then
// options("interrupt") runs and the evaluation is abandoned to top level. try() and error
// handlers do not see it; tryCatch(interrupt = ) does.
[[noreturn]] void raise_user_interrupt(const char* message);

// Installs `check` as the routine's interrupt check (runtime/interrupt.h) for the life of
// the object and puts the one before it back.
class RoutineInterruptScope {
 public:
  explicit RoutineInterruptScope(InterruptCheck check) : previous_(routine_interrupt_check()) {
    set_routine_interrupt_check(check);
  }
  ~RoutineInterruptScope() { set_routine_interrupt_check(previous_); }
  RoutineInterruptScope(const RoutineInterruptScope&) = delete;
  RoutineInterruptScope& operator=(const RoutineInterruptScope&) = delete;

 private:
  InterruptCheck previous_;
};

// Runs a routine body. Exceptions become R errors carrying their text (printed through "%s",
// so a percent sign stays literal); a device failure keeps its status as well. A pending R
// jump is resumed unchanged, and a user interrupt is raised as R's interrupt condition.
// `routine` is the calling routine's own name, for errors that carry no text of their own.
// The texts wait in static storage: the R error is raised only after every C++ object of
// the routine is gone.
//
// While the body runs, waits for the device poll for interrupts (runtime/device_wait.h).
// Frees put off while an earlier routine's abandoned work ran are made once that work has
// ended (routines that queue device work wait for it in bring_up). A routine that ran long
// looks once more at its end: an interrupt that came while it worked is its own, not that
// of the R code after it, and its result is dropped.
constexpr std::chrono::milliseconds kLongRoutine{20};

template <class F>
SEXP routine_boundary(F&& body, const char* routine = __builtin_FUNCTION()) {
  static char message[8192];
  static DeviceFailure device_failure;
  SEXP pending_jump = nullptr;
  bool device = false;
  bool interrupted = false;
  const int losses_before = losses_so_far();
  try {
    const RoutineInterruptScope interrupt_scope(poll_user_interrupt);
    abandoned_work_finished();
    const auto started = std::chrono::steady_clock::now();
    SEXP result = body();
    // A routine can meet a lost device and still succeed (a release whose free fails).
    name_loss_routine(routine, losses_before);
    if (std::chrono::steady_clock::now() - started > kLongRoutine) {
      PROTECT(result);
      poll_user_interrupt();  // on an interrupt R's jump resets the protection stack
      UNPROTECT(1);
    }
    return result;
  } catch (const RJump& jump) {
    pending_jump = jump.token;
  } catch (const UserInterrupt& e) {
    interrupted = true;
    std::snprintf(message, sizeof message, "%s", e.what());
  } catch (const DeviceError& e) {
    device = true;
    std::snprintf(device_failure.message, sizeof device_failure.message, "%s", e.what());
    std::snprintf(device_failure.status_name, sizeof device_failure.status_name, "%s", e.status_name().c_str());
    std::snprintf(device_failure.context, sizeof device_failure.context, "%s", e.context().c_str());
    device_failure.status = e.status();
    device_failure.lost = dynamic_cast<const DeviceLostError*>(&e) != nullptr;
  } catch (const std::bad_alloc&) {
    std::snprintf(message, sizeof message, "%s could not allocate host memory.", routine);
  } catch (const std::exception& e) {
    std::snprintf(message, sizeof message, "%s", e.what());
  } catch (...) {
    std::snprintf(message, sizeof message, "%s", "Native CUDA routine failed with an unknown exception.");
  }
  // Names the routine that met a loss (by this failure or on the way), for later messages.
  name_loss_routine(routine, losses_before);
  if (pending_jump != nullptr) R_ContinueUnwind(pending_jump);
  if (interrupted) raise_user_interrupt(message);
  if (device) raise_device_failure(device_failure);
  // No call: the routine is the package's own business, not the user's.
  Rf_errorcall(R_NilValue, "%s", message);
}

#include "r/r_bridge.h"

SEXP r_unwind_token() {
  static SEXP token = nullptr;
  if (token == nullptr) {
    token = R_MakeUnwindCont();
    R_PreserveObject(token);
  }
  return token;
}

void raise_device_failure(const DeviceFailure& failure) {
  // Nothing here is owned by C++: an allocation failure may jump straight out.
  SEXP condition = PROTECT(Rf_allocVector(VECSXP, 5));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 5));
  const char* fields[] = {"message", "call", "status", "status_name", "context"};
  for (int i = 0; i < 5; ++i) SET_STRING_ELT(names, i, Rf_mkChar(fields[i]));
  Rf_setAttrib(condition, R_NamesSymbol, names);
  SET_VECTOR_ELT(condition, 0, Rf_mkString(failure.message));
  SET_VECTOR_ELT(condition, 2, Rf_ScalarInteger(failure.status));
  SET_VECTOR_ELT(condition, 3, failure.status_name[0] != '\0' ? Rf_mkString(failure.status_name)
                                                                : Rf_ScalarString(NA_STRING));
  SET_VECTOR_ELT(condition, 4, Rf_mkString(failure.context));
  const char* lost_classes[] = {"quillmere_device_lost", "quillmere_cuda_error", "error", "condition"};
  const char* const* class_names = failure.lost ? lost_classes : lost_classes + 1;
  const int class_count = failure.lost ? 4 : 3;
  SEXP classes = PROTECT(Rf_allocVector(STRSXP, class_count));
  for (int i = 0; i < class_count; ++i) SET_STRING_ELT(classes, i, Rf_mkChar(class_names[i]));
  Rf_classgets(condition, classes);
  SEXP call = PROTECT(Rf_lang2(Rf_install("stop"), condition));
  Rf_eval(call, R_BaseEnv);
  UNPROTECT(4);  // not reached: stop() does not return
  Rf_error("%s", failure.message);
}

void raise_user_interrupt(const char* message) {
  // Nothing here is owned by C++: a handler may jump straight out.
  const bool with_message = message[0] != '\0';
  SEXP condition = PROTECT(Rf_allocVector(VECSXP, with_message ? 1 : 0));
  if (with_message) {
    SET_VECTOR_ELT(condition, 0, Rf_mkString(message));
    Rf_setAttrib(condition, R_NamesSymbol, Rf_mkString("message"));
  }
  SEXP classes = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(classes, 0, Rf_mkChar("interrupt"));
  SET_STRING_ELT(classes, 1, Rf_mkChar("condition"));
  Rf_classgets(condition, classes);
  SEXP signal = PROTECT(Rf_lang2(Rf_install("signalCondition"), condition));
  Rf_eval(signal, R_BaseEnv);
  // No handler took it: what R does next for Ctrl-C.
  SEXP option = Rf_GetOption1(Rf_install("interrupt"));
  if (option != R_NilValue) {
    SEXP call = PROTECT(Rf_lcons(option, R_NilValue));
    Rf_eval(call, R_GlobalEnv);
    UNPROTECT(1);
  }
  REprintf("\n");
  SEXP restart = PROTECT(Rf_mkString("abort"));
  SEXP abort = PROTECT(Rf_lang2(Rf_install("invokeRestart"), restart));
  Rf_eval(abort, R_BaseEnv);
  UNPROTECT(5);  // not reached: the abort restart does not return
  Rf_error("%s", "interrupted");
}

#include "r/handles.h"

#include "r/r_bridge.h"
#include "runtime/device_loss.h"

namespace {

SEXP buffer_tag() {
  static SEXP tag = r_call([] { return Rf_install("quillmere_native_buffer"); });
  return tag;
}

SEXP sparse_tag() {
  static SEXP tag = r_call([] { return Rf_install("quillmere_native_sparse_buffer"); });
  return tag;
}

// The finalizers: a release that, when it is the first to meet a lost device, says where.
void finalize_buffer(SEXP handle) {
  const int losses_before = losses_so_far();
  release_buffer_pointer(handle);
  name_loss_routine("the finalizer of a tensor", losses_before);
}

void finalize_sparse(SEXP handle) {
  const int losses_before = losses_so_far();
  release_sparse_pointer(handle);
  name_loss_routine("the finalizer of a sparse matrix", losses_before);
}

}  // namespace

// Shared by the finalizer and the release routine. A cleared pointer stays cleared.
void release_buffer_pointer(SEXP handle) {
  auto* buffer = static_cast<NativeBuffer*>(R_ExternalPtrAddr(handle));
  if (buffer == nullptr) return;
  R_ClearExternalPtr(handle);
  if (buffer->refcount.fetch_sub(1) == 1) destroy_buffer(buffer);
}

NativeBuffer* get_buffer(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != buffer_tag()) {
    raise_host_error("Expected a live quillmere native external pointer.");
  }
  auto* buffer = static_cast<NativeBuffer*>(R_ExternalPtrAddr(handle));
  if (buffer == nullptr) raise_host_error("The native CUDA allocation was released.");
  return buffer;
}

SEXP wrap_buffer(NativeBuffer* buffer, bool add_reference) {
  SEXP handle = PROTECT(R_MakeExternalPtr(buffer, buffer_tag(), R_NilValue));
  R_RegisterCFinalizerEx(handle, finalize_buffer, TRUE);
  // Counted only once R can no longer fail to make the handle, so a failed allocation
  // leaves the count as it was.
  if (add_reference) buffer->refcount.fetch_add(1);
  UNPROTECT(1);
  return handle;
}

SEXP wrap_buffer(BufferOwner buffer) {
  SEXP handle = r_call([&]() -> SEXP { return wrap_buffer(buffer.get(), false); });
  buffer.release();  // the external pointer holds the reference now
  return handle;
}

SEXP wrap_shared(NativeBuffer* buffer) {
  return r_call([&]() -> SEXP { return wrap_buffer(buffer, true); });
}


SEXP wrap_sparse(NativeSparseBuffer* record, bool share) {
  SEXP handle = PROTECT(R_MakeExternalPtr(record, sparse_tag(), R_NilValue));
  R_RegisterCFinalizerEx(handle, finalize_sparse, TRUE);
  // Counted only once the handle exists, so a failed allocation leaves the count as it was.
  if (share) record->refcount.fetch_add(1);
  UNPROTECT(1);
  return handle;
}

SEXP wrap_sparse(SparseOwner record) {
  SEXP handle = r_call([&]() -> SEXP { return wrap_sparse(record.get(), false); });
  record.release();  // the external pointer holds the reference now
  return handle;
}

NativeSparseBuffer* get_sparse(SEXP value) {
  if (TYPEOF(value) != EXTPTRSXP || R_ExternalPtrTag(value) != sparse_tag()) {
    raise_host_error("Expected a live quillmere native sparse external pointer.");
  }
  auto* record = static_cast<NativeSparseBuffer*>(R_ExternalPtrAddr(value));
  if (record == nullptr) raise_host_error("The native CUDA sparse allocation was released.");
  return record;
}

void release_sparse_pointer(SEXP handle) {
  auto* record = static_cast<NativeSparseBuffer*>(R_ExternalPtrAddr(handle));
  if (record == nullptr) return;
  R_ClearExternalPtr(handle);
  if (record->refcount.fetch_sub(1) == 1) destroy_sparse(record);
}


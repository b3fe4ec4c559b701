#include "runtime/device_loss.h"

#include "memory/memory_counters.h"
#include "runtime/driver_api.h"
#include "runtime/errors.h"
#include "runtime/status.h"

namespace {

DeviceLoss& loss() {
  static DeviceLoss record;
  return record;
}

}  // namespace

bool breaks_context(CUresult status) {
  switch (status) {
    case 700:  // CUDA_ERROR_ILLEGAL_ADDRESS
    case 702:  // CUDA_ERROR_LAUNCH_TIMEOUT
    case 710:  // CUDA_ERROR_ASSERT
    case 714:  // CUDA_ERROR_HARDWARE_STACK_ERROR
    case 715:  // CUDA_ERROR_ILLEGAL_INSTRUCTION
    case 716:  // CUDA_ERROR_MISALIGNED_ADDRESS
    case 717:  // CUDA_ERROR_INVALID_ADDRESS_SPACE
    case 718:  // CUDA_ERROR_INVALID_PC
    case 719:  // CUDA_ERROR_LAUNCH_FAILED
      return true;
    default:
      return false;
  }
}

const DeviceLoss& device_loss() { return loss(); }

void note_driver_status(CUresult status, const char* call) {
  DeviceLoss& record = loss();
  if (record.lost || !breaks_context(status)) return;
  const int number = record.number + 1;
  record = DeviceLoss{};
  record.lost = true;
  record.status = status;
  const CudaDriverApi& api = cuda_driver();
  const char* name = nullptr;
  if (api.cuGetErrorName != nullptr) api.cuGetErrorName(status, &name);
  record.status_name = name != nullptr ? name : "";
  record.status_text = cuda_error_text(status);
  record.call = call;
  record.number = number;
}

void probe_context(const char* call) {
  const CudaDriverApi& api = cuda_driver();
  if (loss().lost || api.cuMemGetInfo_v2 == nullptr || api.context == nullptr) return;
  // A query that needs the context but, unlike a synchronisation, takes no pending error
  // of an earlier launch that the caller may still want to see.
  size_t free_bytes = 0;
  size_t total_bytes = 0;
  note_driver_status(api.cuMemGetInfo_v2(&free_bytes, &total_bytes), call);
}

int losses_so_far() { return loss().number; }

void name_loss_routine(const char* routine, int losses_before) {
  DeviceLoss& record = loss();
  if (record.lost && record.number > losses_before && record.routine.empty() && routine != nullptr) {
    record.routine = routine;
  }
}

void uncount_lost_memory(uint64_t bytes) {
  count_free(bytes);
  loss().uncounted_bytes += bytes;
}

std::string device_lost_message() {
  const DeviceLoss& record = loss();
  std::string text = "The CUDA device was lost when " + record.call;
  if (!record.routine.empty()) text += " (in " + record.routine + ")";
  text += " failed with " + record.status_text + ". R must be restarted to use the device again.";
  return text;
}

void refuse_lost_device() {
  const DeviceLoss& record = loss();
  if (!record.lost) return;
  throw DeviceLostError(record.status, record.status_name, record.call, device_lost_message());
}

bool recheck_device() {
  DeviceLoss& record = loss();
  if (!record.lost) return false;
  const CudaDriverApi& api = cuda_driver();
  if (api.cuCtxSynchronize == nullptr || api.cuCtxSynchronize() != CUDA_SUCCESS) return true;
  // The context was made anew; what could not be freed went with the old one.
  const int number = record.number;
  record = DeviceLoss{};
  record.number = number;
  return false;
}

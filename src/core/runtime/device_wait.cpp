#include "runtime/device_wait.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "memory/device_memory.h"
#include "runtime/driver_api.h"
#include "runtime/interrupt.h"

namespace {

constexpr CUresult kNotReady = 600;  // CUDA_ERROR_NOT_READY

// Routines run on R's main thread only.
bool g_abandoned = false;

bool stream_busy() {
  const CudaDriverApi& driver = cuda_driver();
  return driver.cuStreamQuery != nullptr && driver.cuStreamQuery(nullptr) == kNotReady;
}

}  // namespace

void await_device() {
  const CudaDriverApi& driver = cuda_driver();
  if (driver.cuStreamQuery == nullptr || routine_interrupt_check() == nullptr) return;
  // Short first pauses keep quick work quick; longer ones keep a long wait from costing
  // the host more than a poll every 10 ms. Any answer but "not ready" ends the wait: an
  // error is reported by the copy that follows, with its own context.
  auto pause = std::chrono::microseconds(50);
  while (driver.cuStreamQuery(nullptr) == kNotReady) {
    try {
      check_routine_interrupt();
    } catch (...) {
      g_abandoned = true;
      throw;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10000));
  }
}

bool abandoned_work_finished() {
  if (!g_abandoned) return true;
  if (stream_busy()) return false;
  g_abandoned = false;
  free_put_off_device_memory();
  return true;
}

void settle_device_work() {
  await_device();
  abandoned_work_finished();
}

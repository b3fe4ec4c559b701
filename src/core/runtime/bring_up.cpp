#include "runtime/bring_up.h"

#include <string>

#include "runtime/cublas_api.h"
#include "runtime/cusolver_api.h"
#include "runtime/device_wait.h"
#include "runtime/device_loss.h"
#include "runtime/driver_api.h"
#include "runtime/errors.h"
#include "runtime/kernel_module.h"

void bring_up(std::initializer_list<Layer> layers) {
  // A lost device stays lost: nothing is tried, and the error says what happened.
  refuse_lost_device();
  // The work queued before runs ahead of anything this operation queues: it is waited for
  // here, where the wait can be interrupted, rather than in a call that would block.
  settle_device_work();
  for (Layer layer : layers) {
    std::string message;
    switch (layer) {
      case Layer::Driver:
        if (!load_driver(message)) throw CoreError(message);
        break;
      case Layer::Blas:
        if (!load_driver(message) || !load_cublas(message)) throw CoreError(message);
        break;
      case Layer::Solver:
        if (!load_cusolver(message)) throw CoreError(message);
        break;
      case Layer::BlasAfterSolver:
        if (cublas_api().handle == nullptr && !load_cublas(message)) throw CoreError(message);
        break;
      case Layer::Kernels:
        require_module();
        break;
    }
  }
}

#pragma once

// Bringing up what an operation needs, stated once at its start and checked in the order
// given; the first layer that cannot be brought up is an error with the loader's reason.
// A lost device (runtime/device_loss.h) is refused before any layer, as a DeviceLostError.
//   Blas    the driver, then cuBLAS and its handle
//   Solver  the driver, then cuSOLVER and its handle
//   BlasAfterSolver  cuBLAS and its handle unless it exists already, the driver being up
//           (PCA needs cuSOLVER first, and cuBLAS for its scores)
//   Kernels the PTX module, loaded earlier from R ("The quillmere PTX module has not been
//           loaded." otherwise)
// Device work queued earlier is waited for first (runtime/device_wait.h).

#include <initializer_list>

enum class Layer { Driver, Blas, Solver, BlasAfterSolver, Kernels };

void bring_up(std::initializer_list<Layer> layers);

// The core's operations run against the simulated device with no R in the process: tensors
// made from host values, combined on the device and brought back, compared with plain
// loops, and every byte given back afterwards.

#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "linalg/linalg.h"
#include "memory/device_memory.h"
#include "memory/memory_counters.h"
#include "memory/native_buffer.h"
#include "runtime/bring_up.h"
#include "runtime/device_loss.h"
#include "runtime/driver_api.h"
#include "runtime/errors.h"
#include "runtime/status.h"
#include "runtime/kernel_module.h"
#include "tensor/tensor_ops.h"

namespace {

class CoreOps : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUILLMERE_CUDA_DRIVER_PATH", QSIM_DRIVER, 1);
    setenv("QUILLMERE_CUBLAS_PATH", QSIM_CUBLAS, 1);
    bring_up({Layer::Blas});
    load_module(QUILLMERE_PTX);
    bring_up({Layer::Kernels});
    start_bytes_ = memory_counters().current.load();
  }
  void TearDown() override { EXPECT_EQ(memory_counters().current.load(), start_bytes_); }

  static BufferOwner matrix(const std::vector<double>& values, int32_t rows, int32_t cols) {
    BufferOwner tensor = alloc_buffer(DType::Float64, {rows, cols}, values.size());
    copy_to_device(*tensor, values.data());
    return tensor;
  }
  static std::vector<double> values_of(const NativeBuffer& tensor) {
    return download_doubles(tensor.data, tensor.count, "test download");
  }

 private:
  uint64_t start_bytes_ = 0;
};

TEST_F(CoreOps, ArithmeticProductsAndTransposeMatchPlainLoops) {
  const std::vector<double> a = {1, 2, 3, 4, 5, 6};     // 2 x 3, column-major
  const std::vector<double> b = {0.5, -1, 2, 8, 3, 7};  // 3 x 2
  BufferOwner da = matrix(a, 2, 3);
  BufferOwner db = matrix(b, 3, 2);

  BufferOwner sum = binary_tensor(*da, *da, binary_operator_code("+"));
  std::vector<double> twice = values_of(*sum);
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(twice[i], 2 * a[i]);

  BufferOwner product = matmul_tensors(*da, *db);
  ASSERT_EQ(product->shape, (std::vector<int32_t>{2, 2}));
  const std::vector<double> c = values_of(*product);
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      double expected = 0;
      for (int l = 0; l < 3; ++l) expected += a[i + 2 * l] * b[l + 3 * j];
      EXPECT_DOUBLE_EQ(c[i + 2 * j], expected) << i << "," << j;
    }
  }

  BufferOwner transposed = transpose_tensor(*da);
  const std::vector<double> t = values_of(*transposed);
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_EQ(t[j + 3 * i], a[i + 2 * j]);
  }
}

// t(A) B and A t(B) through gemm's transpose flags on shapes where a wrong leading dimension
// or a swapped flag would show; binding places each part by its row or column offset.
TEST_F(CoreOps, CrossProductsAndBindsMatchPlainLoops) {
  const std::vector<double> a = {1, -2, 3, 0.5, 5, 6, -7, 8};  // 4 x 2
  const std::vector<double> b = {2, 0, -1, 4, 3, 1};          // 3 x 2
  BufferOwner da = matrix(a, 4, 2);
  BufferOwner db = matrix(b, 3, 2);
  BufferOwner left = crossprod_tensors(*da, *da, true);  // t(A) A, 2 x 2
  ASSERT_EQ(left->shape, (std::vector<int32_t>{2, 2}));
  const std::vector<double> l = values_of(*left);
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      double expected = 0;
      for (int k = 0; k < 4; ++k) expected += a[k + 4 * i] * a[k + 4 * j];
      EXPECT_DOUBLE_EQ(l[i + 2 * j], expected) << i << "," << j;
    }
  }
  BufferOwner right = crossprod_tensors(*da, *db, false);  // A t(B), 4 x 3
  ASSERT_EQ(right->shape, (std::vector<int32_t>{4, 3}));
  const std::vector<double> r = values_of(*right);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 3; ++j) {
      double expected = 0;
      for (int k = 0; k < 2; ++k) expected += a[i + 4 * k] * b[j + 3 * k];
      EXPECT_DOUBLE_EQ(r[i + 4 * j], expected) << i << "," << j;
    }
  }

  BufferOwner top = alloc_buffer(DType::Int32, {2, 3}, 6);
  const std::vector<int32_t> top_values = {1, 2, 3, 4, 5, 6};
  copy_to_device(*top, top_values.data());
  BufferOwner bottom = alloc_buffer(DType::Int32, {1, 3}, 3);
  const std::vector<int32_t> bottom_values = {-1, -2, -3};
  copy_to_device(*bottom, bottom_values.data());
  BufferOwner stacked = bind_tensors({top.get(), bottom.get(), top.get()}, false);
  ASSERT_EQ(stacked->shape, (std::vector<int32_t>{5, 3}));
  EXPECT_EQ(download_values<int32_t>(stacked->data, 15, "test download"),
            (std::vector<int32_t>{1, 2, -1, 1, 2, 3, 4, -2, 3, 4, 5, 6, -3, 5, 6}));
  BufferOwner side = bind_tensors({db.get(), db.get()}, true);
  ASSERT_EQ(side->shape, (std::vector<int32_t>{3, 4}));
  std::vector<double> expected_side = b;
  expected_side.insert(expected_side.end(), b.begin(), b.end());
  EXPECT_EQ(values_of(*side), expected_side);
}

TEST_F(CoreOps, DeviceFailuresCarryTheirStatusAndFreeWhatWasMade) {
  BufferOwner a = matrix({1, 2, 3, 4}, 2, 2);
  try {
    // More than 2^64 bytes: refused as out of memory before anything is asked of the device.
    DeviceBuffer huge(uint64_t{1} << 62, 8);
    FAIL() << "a byte count past 2^64 was accepted";
  } catch (const DeviceError& e) {
    EXPECT_EQ(e.status(), 2);
    EXPECT_EQ(e.status_name(), "CUDA_ERROR_OUT_OF_MEMORY");
    EXPECT_EQ(e.context(), "cuMemAlloc");
    EXPECT_STREQ(e.what(), "cuMemAlloc: CUDA error 2 (CUDA_ERROR_OUT_OF_MEMORY): out of memory");
  }
  EXPECT_THROW(plan_broadcast({3}, Shape{{2}, 2}), CoreError);
}

// A kernel that faults while running breaks the context. A cuBLAS call that then fails with
// its own status still finds out, by asking the driver; from then on nothing is brought up,
// and what can no longer be freed is uncounted. The simulator's reset, a new context, is
// the only way back.
TEST_F(CoreOps, ALostDeviceIsNotedRefusedAndItsMemoryUncounted) {
  void* driver = dlopen(QSIM_DRIVER, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(driver, nullptr);
  auto fail_launch = reinterpret_cast<void (*)(int*, int*, int*)>(dlsym(driver, "qsim_fail_launch"));
  auto reset = reinterpret_cast<void (*)()>(dlsym(driver, "qsim_reset"));
  ASSERT_TRUE(fail_launch && reset);

  BufferOwner a = matrix({1, 2, 3, 4}, 2, 2);
  int after = 0, status = 719, deferred = 1;
  fail_launch(&after, &status, &deferred);
  BufferOwner sum = binary_tensor(*a, *a, binary_operator_code("+"));  // the launch is accepted
  EXPECT_FALSE(device_loss().lost);
  try {
    raise_cublas(13, "cublasDgemm(test)");
  } catch (const DeviceError& e) {
    EXPECT_STREQ(e.what(), "cublasDgemm(test): cuBLAS error 13") << "the failing call keeps its own text";
  }
  const DeviceLoss& loss = device_loss();
  ASSERT_TRUE(loss.lost);
  EXPECT_EQ(loss.status, 719);
  EXPECT_EQ(loss.status_name, "CUDA_ERROR_LAUNCH_FAILED");
  EXPECT_EQ(loss.call, "cublasDgemm(test)");
  const std::string lost =
      "The CUDA device was lost when cublasDgemm(test) failed with CUDA error 719 (CUDA_ERROR_LAUNCH_FAILED): "
      "unspecified launch failure. R must be restarted to use the device again.";
  EXPECT_EQ(device_lost_message(), lost);
  try {
    bring_up({Layer::Blas});
    ADD_FAILURE() << "a lost device was brought up";
  } catch (const DeviceLostError& e) {
    EXPECT_EQ(e.what(), lost);
    EXPECT_EQ(e.status(), 719);
    EXPECT_EQ(e.context(), "cublasDgemm(test)");
  }
  std::string message;
  EXPECT_FALSE(load_driver(message));
  EXPECT_EQ(message, lost);

  const uint64_t held = memory_counters().current.load();
  sum.reset();
  a.reset();
  EXPECT_EQ(memory_counters().current.load(), held - 64) << "both blocks are off the count";
  EXPECT_EQ(loss.uncounted_bytes, 64u);
  EXPECT_TRUE(recheck_device()) << "a broken context stays broken";

  reset();
  EXPECT_FALSE(recheck_device());
  EXPECT_FALSE(device_loss().lost);
  bring_up({Layer::Blas});
  BufferOwner b = matrix({5, 6}, 2, 1);
  EXPECT_EQ(values_of(*b), (std::vector<double>{5, 6}));
}

}  // namespace

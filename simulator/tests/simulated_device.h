// The fixture every simulator suite starts from: a freshly reset device with the primary
// context current, and a check that each test gives back all the device memory it took.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "simulated_api.h"

class SimulatedDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    qsim_reset();
    ASSERT_EQ(cuInit(0), 0);
    CUcontext ctx = nullptr;
    ASSERT_EQ(cuDevicePrimaryCtxRetain(&ctx, 0), 0);
    ASSERT_EQ(cuCtxSetCurrent(ctx), 0);
    qsim_live(&bytes_before_, &count_before_);
  }
  void TearDown() override {
    double bytes;
    int count;
    qsim_live(&bytes, &count);
    EXPECT_EQ(count, count_before_) << "a test leaked device allocations";
    EXPECT_EQ(bytes, bytes_before_);
    qsim_reset();
  }

 private:
  double bytes_before_ = 0;
  int count_before_ = 0;
};

// One device allocation holding a column-major matrix or a vector of T, freed on scope
// exit so that a failed assertion does not leak into the leak check.
template <typename T>
class DeviceArray {
 public:
  explicit DeviceArray(size_t n) : n_(n) {
    EXPECT_EQ(cuMemAlloc_v2(&ptr_, n * sizeof(T)), 0);
  }
  explicit DeviceArray(const std::vector<T>& host) : DeviceArray(host.size()) { upload(host); }
  ~DeviceArray() {
    if (ptr_) cuMemFree_v2(ptr_);
  }
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;

  void upload(const std::vector<T>& host) {
    ASSERT_EQ(cuMemcpyHtoD_v2(ptr_, host.data(), n_ * sizeof(T)), 0);
  }
  std::vector<T> download() const {
    std::vector<T> host(n_);
    EXPECT_EQ(cuMemcpyDtoH_v2(host.data(), ptr_, n_ * sizeof(T)), 0);
    return host;
  }
  T* get() const { return reinterpret_cast<T*>(ptr_); }
  CUdeviceptr address() const { return ptr_; }

 private:
  size_t n_;
  CUdeviceptr ptr_ = 0;
};

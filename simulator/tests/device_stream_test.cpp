// Large cuBLAS products and cuSOLVER decompositions run after their call returns, as on a
// GPU's stream: cuStreamQuery says "not ready" meanwhile, and every later call sees the
// finished work.
#include <cmath>
#include <vector>

#include "simulated_device.h"

namespace {

constexpr int kNotReady = 600;

class DeviceStream : public SimulatedDevice {
 protected:
  void SetUp() override {
    SimulatedDevice::SetUp();
    ASSERT_EQ(cublasCreate_v2(&blas_), 0);
    ASSERT_EQ(cusolverDnCreate(&solver_), 0);
  }
  void TearDown() override {
    EXPECT_EQ(cublasDestroy_v2(blas_), 0);
    EXPECT_EQ(cusolverDnDestroy(solver_), 0);
    SimulatedDevice::TearDown();
  }
  cublasHandle_t blas_ = nullptr;
  cusolverDnHandle_t solver_ = nullptr;
};

TEST_F(DeviceStream, AProductIsReadByTheNextCopyOnceFinished) {
  // About a billion multiply-adds: long enough to be running when the call returns.
  const int n = 1000;
  std::vector<double> a(static_cast<size_t>(n) * n), b(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = std::sin(0.1 * static_cast<double>(i));
    b[i] = std::cos(0.3 * static_cast<double>(i));
  }
  DeviceArray<double> da(a), db(b), dc(a.size());
  double alpha = 2.0, beta = 0.0;
  ASSERT_EQ(cublasDgemm_v2(blas_, 0, 0, n, n, n, &alpha, da.get(), n, db.get(), n, &beta, dc.get(), n), 0);
  // The host scalars were read at the call.
  alpha = -1e300;
  EXPECT_EQ(cuStreamQuery(nullptr), kNotReady);
  const std::vector<double> c = dc.download();
  EXPECT_EQ(cuStreamQuery(nullptr), 0);
  for (int i : {0, 17, 999}) {
    for (int j : {0, 512, 999}) {
      double sum = 0;
      for (int p = 0; p < n; ++p) sum += a[i + static_cast<size_t>(p) * n] * b[p + static_cast<size_t>(j) * n];
      EXPECT_NEAR(c[i + static_cast<size_t>(j) * n], 2 * sum, 1e-9 * n) << i << "," << j;
    }
  }
}

TEST_F(DeviceStream, ADecompositionFinishesBeforeAnyLaterCall) {
  const int n = 600;
  std::vector<double> a(static_cast<size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i) a[i + static_cast<size_t>(i) * n] = 1.0 + i;  // singular values 1..n
  int lwork = 0;
  ASSERT_EQ(cusolverDnDgesvd_bufferSize(solver_, n, n, &lwork), 0);
  DeviceArray<double> da(a), ds(n), du(a.size()), dvt(a.size()), dwork(lwork), drwork(n);
  DeviceArray<int> info(std::vector<int>{-77});
  ASSERT_EQ(cusolverDnDgesvd(solver_, 'S', 'S', n, n, da.get(), n, ds.get(), du.get(), n, dvt.get(), n,
                             dwork.get(), lwork, drwork.get(), info.get()), 0);
  EXPECT_EQ(cuStreamQuery(nullptr), kNotReady);
  EXPECT_EQ(cuStreamQuery(reinterpret_cast<CUstream>(&lwork)), 400) << "only the default stream exists";
  // A free waits for the work before it, as cuMemFree does on a GPU.
  {
    DeviceArray<double> unrelated(8);
  }
  EXPECT_EQ(cuStreamQuery(nullptr), 0);
  EXPECT_EQ(info.download(), std::vector<int>{0});
  const std::vector<double> s = ds.download();
  for (int i = 0; i < n; ++i) EXPECT_NEAR(s[i], n - i, 1e-9 * n) << i;
}

}  // namespace

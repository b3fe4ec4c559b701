// cuSOLVER's dgesvd against matrices built with known singular values: the values, the
// orthogonality of U and V^T, and A rebuilt from the factors.
#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "simulated_device.h"

namespace {

class CusolverGesvd : public SimulatedDevice {
 protected:
  void SetUp() override {
    SimulatedDevice::SetUp();
    ASSERT_EQ(cusolverDnCreate(&handle_), 0);
  }
  void TearDown() override {
    EXPECT_EQ(cusolverDnDestroy(handle_), 0);
    SimulatedDevice::TearDown();
  }
  int workspace(int m, int n) {
    int lwork = -1;
    EXPECT_EQ(cusolverDnDgesvd_bufferSize(handle_, m, n, &lwork), 0);
    return lwork;
  }
  cusolverDnHandle_t handle_ = nullptr;
};

using Matrix = std::vector<double>;  // column-major

// I - 2 v v^T / (v^T v): orthogonal, so H1 * diag(sigma) * H2 has singular values sigma.
Matrix householder(int size, int seed) {
  std::vector<double> v(size);
  double norm2 = 0;
  for (int i = 0; i < size; ++i) {
    v[i] = std::sin(1.0 + seed * 3.1 + i * 0.7);
    norm2 += v[i] * v[i];
  }
  Matrix h(static_cast<size_t>(size) * size);
  for (int j = 0; j < size; ++j)
    for (int i = 0; i < size; ++i) h[i + j * size] = (i == j) - 2 * v[i] * v[j] / norm2;
  return h;
}

Matrix with_singular_values(int m, int n, const std::vector<double>& sigma) {
  const Matrix left = householder(m, 1), right = householder(n, 2);
  Matrix a(static_cast<size_t>(m) * n, 0.0);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < m; ++i)
      for (int p = 0; p < n; ++p) a[i + j * m] += left[i + p * m] * sigma[p] * right[p + j * n];
  return a;
}

struct Job {
  char jobu, jobvt;
  int m, n;
};

TEST_F(CusolverGesvd, FactorsMatchAMatrixOfKnownSingularValues) {
  const Job jobs[] = {{'A', 'A', 6, 4}, {'S', 'S', 6, 4}, {'S', 'S', 5, 5},
                      {'N', 'N', 7, 3}, {'O', 'A', 6, 4}, {'S', 'O', 5, 3}};
  for (const Job& job : jobs) {
    SCOPED_TRACE(::testing::Message() << job.jobu << job.jobvt << " " << job.m << "x" << job.n);
    const int m = job.m, n = job.n, lda = m + 1;
    std::vector<double> sigma(n);
    for (int i = 0; i < n; ++i) sigma[i] = 0.5 + ((i * 5) % n);  // distinct, unsorted
    const Matrix dense = with_singular_values(m, n, sigma);
    Matrix a(static_cast<size_t>(lda) * n, -99.0);  // padded rows must be ignored
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < m; ++i) a[i + j * lda] = dense[i + j * m];
    // With m >= n, V^T always has n rows; U has m columns for 'A', n otherwise.
    const int u_cols = job.jobu == 'A' ? m : n;
    const int lwork = workspace(m, n);
    DeviceArray<double> da(a), ds(n), du(static_cast<size_t>(m) * u_cols),
        dvt(static_cast<size_t>(n) * n), dwork(lwork), drwork(n);
    DeviceArray<int> info(std::vector<int>{-77});
    ASSERT_EQ(cusolverDnDgesvd(handle_, job.jobu, job.jobvt, m, n, da.get(), lda, ds.get(),
                               du.get(), m, dvt.get(), n, dwork.get(), lwork,
                               drwork.get(), info.get()), 0);
    EXPECT_EQ(info.download(), std::vector<int>{0});

    std::vector<double> expected = sigma;
    std::sort(expected.rbegin(), expected.rend());
    const auto s = ds.download();
    for (int i = 0; i < n; ++i) EXPECT_NEAR(s[i], expected[i], 1e-12) << i;

    // U's first n columns: from U, or from A when jobu = 'O'; likewise V^T's rows.
    Matrix u, vt;
    int ldu = m, ldvt = n;
    if (job.jobu == 'O') u = da.download(), ldu = lda;
    else if (job.jobu != 'N') u = du.download();
    if (job.jobvt == 'O') vt = da.download(), ldvt = lda;
    else if (job.jobvt != 'N') vt = dvt.download();
    if (!u.empty()) {
      for (int p = 0; p < u_cols; ++p)
        for (int q = 0; q < u_cols; ++q) {
          double dot = 0;
          for (int i = 0; i < m; ++i) dot += u[i + p * ldu] * u[i + q * ldu];
          EXPECT_NEAR(dot, p == q, 1e-12) << "U^T U at " << p << "," << q;
        }
    }
    if (!vt.empty()) {
      for (int p = 0; p < n; ++p)
        for (int q = 0; q < n; ++q) {
          double dot = 0;
          for (int j = 0; j < n; ++j) dot += vt[p + j * ldvt] * vt[q + j * ldvt];
          EXPECT_NEAR(dot, p == q, 1e-12) << "V^T V at " << p << "," << q;
        }
    }
    if (!u.empty() && !vt.empty()) {
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < m; ++i) {
          double rebuilt = 0;
          for (int p = 0; p < n; ++p) rebuilt += u[i + p * ldu] * s[p] * vt[p + j * ldvt];
          EXPECT_NEAR(rebuilt, dense[i + j * m], 1e-12) << i << "," << j;
        }
    }
  }
}

TEST_F(CusolverGesvd, BadArgumentsAreRefusedAndNamedInDevInfo) {
  const int m = 4, n = 3, lwork = workspace(m, n);
  DeviceArray<double> a(std::vector<double>(m * n, 1.0)), s(n), u(m * m), vt(n * n), work(lwork);
  DeviceArray<int> info(std::vector<int>{0});
  int size = 0;
  int reported = 0;
  qsim_last_gesvd_workspace(&reported);
  EXPECT_EQ(reported, lwork) << "the workspace last asked for, read through the control API";
  EXPECT_EQ(cusolverDnDgesvd_bufferSize(handle_, 3, 4, &size), 3) << "m < n";
  qsim_last_gesvd_workspace(&reported);
  EXPECT_EQ(reported, lwork) << "a refused query changes nothing";
  struct Case {
    const char* what;
    char jobu, jobvt;
    int m, n, lda, ldu, ldvt, lwork, dev_info;
  } cases[] = {
      {"m < n", 'A', 'A', 3, 4, 4, 4, 4, lwork, -4},
      {"bad jobu", 'X', 'A', m, n, m, m, n, lwork, -1},
      {"both overwrite A", 'O', 'O', m, n, m, m, n, lwork, -2},
      {"m < 0", 'N', 'N', -1, n, m, m, n, lwork, -3},
      {"lda < m", 'A', 'A', m, n, m - 1, m, n, lwork, -6},
      {"ldu < m for jobu A", 'A', 'A', m, n, m, m - 1, n, lwork, -9},
      {"ldvt < n for jobvt A", 'A', 'A', m, n, m, m, n - 1, lwork, -11},
      {"lwork too small", 'A', 'A', m, n, m, m, n, 2, -13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cusolverDnDgesvd(handle_, c.jobu, c.jobvt, c.m, c.n, a.get(), c.lda, s.get(),
                               u.get(), c.ldu, vt.get(), c.ldvt, work.get(), c.lwork, nullptr,
                               info.get()), 3);
    EXPECT_EQ(info.download(), std::vector<int>{c.dev_info});
  }
  EXPECT_EQ(a.download(), std::vector<double>(m * n, 1.0)) << "refused calls leave A alone";
  EXPECT_EQ(cusolverDnDgesvd_bufferSize(nullptr, m, n, &size), 1);
}

TEST_F(CusolverGesvd, ForcedInfoAndArmedFaultsFireOnce) {
  const int m = 3, n = 2, lwork = workspace(m, n);
  const Matrix a0 = with_singular_values(m, n, {2.0, 1.0});
  DeviceArray<double> a(a0), s(n), work(lwork);
  DeviceArray<int> info(std::vector<int>{-1});
  auto gesvd = [&] {
    a.upload(a0);
    return cusolverDnDgesvd(handle_, 'N', 'N', m, n, a.get(), m, s.get(), nullptr, 1, nullptr, 1,
                            work.get(), lwork, nullptr, info.get());
  };
  int forced = 2;
  qsim_solver_info(&forced);
  EXPECT_EQ(gesvd(), 0);
  EXPECT_EQ(info.download(), std::vector<int>{2});
  EXPECT_EQ(gesvd(), 0);
  EXPECT_EQ(info.download(), std::vector<int>{0});

  int after = 1, status = 7, size = 0;
  qsim_fail_solver(&after, &status);
  EXPECT_EQ(cusolverDnDgesvd_bufferSize(handle_, m, n, &size), 0);
  EXPECT_EQ(gesvd(), 7);
  EXPECT_EQ(gesvd(), 0);
  EXPECT_NEAR(s.download()[0], 2.0, 1e-12);
}

}  // namespace

// cuBLAS gemm against plain loops: every transpose combination, padded leading
// dimensions, cuBLAS's argument statuses, and TF32 as tensor cores round it.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "simulated_device.h"

namespace {

constexpr int N = 0, T = 1, C = 2;

class CublasGemm : public SimulatedDevice {
 protected:
  void SetUp() override {
    SimulatedDevice::SetUp();
    ASSERT_EQ(cublasCreate_v2(&handle_), 0);
  }
  void TearDown() override {
    EXPECT_EQ(cublasDestroy_v2(handle_), 0);
    SimulatedDevice::TearDown();
  }
  cublasHandle_t handle_ = nullptr;
};

// Column-major element (i, j) of op(X) where X has leading dimension ld.
template <typename V>
double op_at(const std::vector<V>& x, int op, int ld, int i, int j) {
  return op == N ? x[i + static_cast<size_t>(j) * ld] : x[j + static_cast<size_t>(i) * ld];
}

template <typename V>
std::vector<V> reference_gemm(int ta, int tb, int m, int n, int k, double alpha,
                              const std::vector<V>& a, int lda, const std::vector<V>& b, int ldb,
                              double beta, std::vector<V> c, int ldc) {
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < m; ++i) {
      double sum = 0;
      for (int p = 0; p < k; ++p) sum += op_at(a, ta, lda, i, p) * op_at(b, tb, ldb, p, j);
      V& out = c[i + static_cast<size_t>(j) * ldc];
      out = static_cast<V>(alpha * sum + beta * out);
    }
  return c;
}

template <typename V>
std::vector<V> filled(size_t n, int seed) {
  std::vector<V> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<V>(((i * 37 + seed * 11) % 23) / 7.0 - 1.5);
  return v;
}

struct Shape {
  int ta, tb, m, n, k, pad;  // pad: extra rows in every leading dimension
};
const Shape kShapes[] = {
    {N, N, 3, 4, 5, 0}, {T, N, 3, 4, 5, 2}, {N, T, 4, 3, 2, 1},
    {T, T, 5, 2, 3, 3}, {C, N, 2, 3, 4, 0}, {N, N, 1, 1, 7, 4},
    // Large enough to be computed in panels: of rows when m > n, of columns otherwise.
    {N, N, 301, 90, 80, 1}, {T, T, 301, 90, 80, 2}, {T, N, 90, 301, 80, 0}, {N, T, 90, 301, 80, 3},
};

template <typename V, typename Call>
void check_against_loops(Call gemm, double tolerance) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(::testing::Message() << "ta=" << s.ta << " tb=" << s.tb << " m=" << s.m
                                      << " n=" << s.n << " k=" << s.k << " pad=" << s.pad);
    const int a_rows = s.ta == N ? s.m : s.k, a_cols = s.ta == N ? s.k : s.m;
    const int b_rows = s.tb == N ? s.k : s.n, b_cols = s.tb == N ? s.n : s.k;
    const int lda = a_rows + s.pad, ldb = b_rows + s.pad, ldc = s.m + s.pad;
    const auto a = filled<V>(static_cast<size_t>(lda) * a_cols, 1);
    const auto b = filled<V>(static_cast<size_t>(ldb) * b_cols, 2);
    const auto c = filled<V>(static_cast<size_t>(ldc) * s.n, 3);
    DeviceArray<V> da(a), db(b), dc(c);
    const V alpha = 1.5, beta = -0.5;
    ASSERT_EQ(gemm(s.ta, s.tb, s.m, s.n, s.k, &alpha, da.get(), lda, db.get(), ldb, &beta,
                   dc.get(), ldc), 0);
    const auto expected = reference_gemm(s.ta, s.tb, s.m, s.n, s.k, alpha, a, lda, b, ldb, beta, c, ldc);
    const auto got = dc.download();
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], tolerance) << i;
  }
}

TEST_F(CublasGemm, DoubleAndSingleMatchPlainLoops) {
  check_against_loops<double>(
      [&](int ta, int tb, int m, int n, int k, const double* al, const double* a, int lda,
          const double* b, int ldb, const double* be, double* c, int ldc) {
        return cublasDgemm_v2(handle_, ta, tb, m, n, k, al, a, lda, b, ldb, be, c, ldc);
      },
      1e-12);
  check_against_loops<float>(
      [&](int ta, int tb, int m, int n, int k, const float* al, const float* a, int lda,
          const float* b, int ldb, const float* be, float* c, int ldc) {
        return cublasSgemm_v2(handle_, ta, tb, m, n, k, al, a, lda, b, ldb, be, c, ldc);
      },
      1e-4);
  check_against_loops<float>(
      [&](int ta, int tb, int m, int n, int k, const float* al, const float* a, int lda,
          const float* b, int ldb, const float* be, float* c, int ldc) {
        return cublasGemmEx(handle_, ta, tb, m, n, k, al, a, 0, lda, b, 0, ldb, be, c, 0, ldc,
                            68, -1);
      },
      1e-4);
}

TEST_F(CublasGemm, ArgumentChecksUseCublasStatuses) {
  DeviceArray<double> a(std::vector<double>(64, 1.0)), b(std::vector<double>(64, 1.0));
  DeviceArray<double> c(std::vector<double>(64, 9.0));
  const double one = 1, zero = 0;
  struct Case {
    const char* what;
    int ta, tb, m, n, k, lda, ldb, ldc, status;
  } cases[] = {
      {"m < 0", N, N, -1, 2, 2, 2, 2, 2, 7},
      {"n < 0", N, N, 2, -1, 2, 2, 2, 2, 7},
      {"k < 0", N, N, 2, 2, -1, 2, 2, 2, 7},
      {"bad transa", 3, N, 2, 2, 2, 2, 2, 2, 7},
      {"bad transb", N, -1, 2, 2, 2, 2, 2, 2, 7},
      {"lda < m for N", N, N, 3, 2, 2, 2, 2, 3, 7},
      {"lda < k for T", T, N, 2, 2, 3, 2, 3, 2, 7},
      {"ldb < k for N", N, N, 2, 2, 3, 2, 2, 2, 7},
      {"ldb < n for T", N, T, 2, 3, 2, 2, 2, 2, 7},
      {"ldc < m", N, N, 3, 2, 2, 3, 2, 2, 7},
      {"ld 0 with m 0", N, N, 0, 2, 2, 0, 2, 1, 7},
      {"m = 0 returns early", N, N, 0, 2, 2, 1, 2, 1, 0},
      {"n = 0 returns early", N, N, 2, 0, 2, 2, 2, 2, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(cublasDgemm_v2(handle_, k.ta, k.tb, k.m, k.n, k.k, &one, a.get(), k.lda, b.get(),
                             k.ldb, &zero, c.get(), k.ldc), k.status);
  }
  EXPECT_EQ(c.download(), std::vector<double>(64, 9.0)) << "no refused call wrote C";
  EXPECT_EQ(cublasDgemm_v2(nullptr, N, N, 2, 2, 2, &one, a.get(), 2, b.get(), 2, &zero, c.get(), 2), 1);
  EXPECT_EQ(cublasDestroy_v2(nullptr), 1);

  // k = 0: the product is empty, C still takes beta, as in BLAS.
  const double half = 0.5;
  ASSERT_EQ(cublasDgemm_v2(handle_, N, N, 2, 2, 0, &one, a.get(), 2, b.get(), 1, &half, c.get(), 2), 0);
  auto scaled = c.download();
  EXPECT_EQ(std::vector<double>(scaled.begin(), scaled.begin() + 4), std::vector<double>(4, 4.5));
  EXPECT_EQ(scaled[4], 9.0);
}

TEST_F(CublasGemm, MatricesOutsideLiveDeviceMemoryFailExecution) {
  DeviceArray<float> a(std::vector<float>(4, 1.0f)), b(std::vector<float>(4, 1.0f));
  DeviceArray<float> small_c(3);
  std::vector<float> host(4, 1.0f);
  const float one = 1, zero = 0;
  struct Case {
    const char* what;
    const float *a, *b;
    float* c;
    int lda;
    const char* operand;
  } cases[] = {
      {"C one column short", a.get(), b.get(), small_c.get(), 2, "matrix C"},
      {"A in host memory", host.data(), b.get(), a.get(), 2, "matrix A"},
      {"lda 3 makes A span 5 floats", a.get(), b.get(), b.get(), 3, "matrix A"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cublasSgemm_v2(handle_, N, N, 2, 2, 2, &one, k.a, k.lda, k.b, 2, &zero, k.c, 2), 13);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find(std::string("qsim: memcheck: cublasSgemm_v2: ") + k.operand), std::string::npos)
        << errors;
    // The kernel that made the access would have broken the context.
    EXPECT_EQ(cuCtxSynchronize(), 700);
    qsim_reset();
  }
  EXPECT_EQ(a.download(), std::vector<float>(4, 1.0f)) << "no refused call wrote";
  EXPECT_EQ(b.download(), std::vector<float>(4, 1.0f));
}

TEST_F(CublasGemm, GemmExOffersOnlySinglePrecisionComputeModes) {
  DeviceArray<float> a(std::vector<float>(4, 1.0f)), c(std::vector<float>(4, 0.0f));
  const float one = 1, zero = 0;
  struct Case {
    int atype, btype, ctype, compute;
  } unsupported[] = {{1, 0, 0, 68}, {0, 1, 0, 68}, {0, 0, 1, 68}, {0, 0, 0, 69},
                     {0, 0, 0, 70}, {0, 0, 0, 64}, {2, 2, 2, 77}};
  for (const Case& u : unsupported) {
    EXPECT_EQ(cublasGemmEx(handle_, N, N, 2, 2, 2, &one, a.get(), u.atype, 2, a.get(), u.btype, 2,
                           &zero, c.get(), u.ctype, 2, u.compute, -1), 15)
        << u.atype << u.btype << u.ctype << " compute " << u.compute;
  }
  EXPECT_EQ(cublasGemmEx(handle_, N, N, -1, 2, 2, &one, a.get(), 0, 2, a.get(), 0, 2, &zero,
                         c.get(), 0, 2, 68, -1), 7);
}

// TF32 by its definition, computed a different way: keep 11 significant bits, rounding
// the scaled significand half away from zero.
float tf32_by_definition(float x) {
  int exponent;
  const double significand = std::frexp(static_cast<double>(x), &exponent);
  return static_cast<float>(std::ldexp(std::round(std::ldexp(significand, 11)), exponent - 11));
}

float from_bits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

TEST_F(CublasGemm, Tf32RoundsInputsLikeTensorCores) {
  const int m = 3, n = 2, k = 4;
  // Halfway cases (ties go away from zero, unlike round-to-even or truncation), values
  // just below and above a tie, and ordinary values.
  std::vector<float> a = {from_bits(0x3f801000), from_bits(0xbf801000), from_bits(0x3f800fff),
                          from_bits(0x3f803000), from_bits(0x40401001), 0.1f,
                          1.0f / 3.0f,           -2.7182817f,           from_bits(0x3f801000),
                          123.456f,              -0.001f,               from_bits(0xc1201000)};
  std::vector<float> b = {1.0f, from_bits(0x3f801000), -1.0f, 0.3f,
                          from_bits(0x3f800800), 2.0f, 1.0f / 7.0f, -1.0f};
  DeviceArray<float> da(a), db(b), dc(static_cast<size_t>(m) * n);
  const float one = 1, zero = 0;
  std::vector<float> ra(a), rb(b);
  for (float& v : ra) v = tf32_by_definition(v);
  for (float& v : rb) v = tf32_by_definition(v);
  const auto expected_tf32 = reference_gemm(N, N, m, n, k, 1.0, ra, m, rb, k, 0.0,
                                            std::vector<float>(m * n), m);
  const auto expected_fp32 = reference_gemm(N, N, m, n, k, 1.0, a, m, b, k, 0.0,
                                            std::vector<float>(m * n), m);

  ASSERT_EQ(cublasGemmEx(handle_, N, N, m, n, k, &one, da.get(), 0, m, db.get(), 0, k, &zero,
                         dc.get(), 0, m, 77, -1), 0);
  const auto tf32 = dc.download();
  ASSERT_EQ(cublasGemmEx(handle_, N, N, m, n, k, &one, da.get(), 0, m, db.get(), 0, k, &zero,
                         dc.get(), 0, m, 68, -1), 0);
  const auto fp32 = dc.download();
  bool differs = false;
  for (int i = 0; i < m * n; ++i) {
    EXPECT_NEAR(tf32[i], expected_tf32[i], 1e-5 * (1 + std::fabs(expected_tf32[i]))) << i;
    EXPECT_NEAR(fp32[i], expected_fp32[i], 1e-5 * (1 + std::fabs(expected_fp32[i]))) << i;
    differs |= std::fabs(tf32[i] - fp32[i]) > 1e-4 * (1 + std::fabs(fp32[i]));
  }
  EXPECT_TRUE(differs) << "TF32 inputs must change the product";
  // The rounded inputs were copies: A and B on the device are untouched.
  EXPECT_EQ(da.download(), a);
}

TEST_F(CublasGemm, ArmedFaultHitsTheChosenGemmCall) {
  DeviceArray<double> d(std::vector<double>(4, 1.0));
  DeviceArray<float> f(std::vector<float>(4, 1.0f));
  const double done = 1, dzero = 0;
  const float fone = 1, fzero = 0;
  int after = 2, status = 14;
  qsim_fail_blas(&after, &status);
  EXPECT_EQ(cublasDgemm_v2(handle_, N, N, 2, 2, 2, &done, d.get(), 2, d.get(), 2, &dzero, d.get(), 2), 0);
  EXPECT_EQ(cublasSgemm_v2(handle_, N, N, 2, 2, 2, &fone, f.get(), 2, f.get(), 2, &fzero, f.get(), 2), 0);
  EXPECT_EQ(cublasGemmEx(handle_, N, N, 2, 2, 2, &fone, f.get(), 0, 2, f.get(), 0, 2, &fzero,
                         f.get(), 0, 2, 77, -1), 14);
  EXPECT_EQ(cublasDgemm_v2(handle_, N, N, 2, 2, 2, &done, d.get(), 2, d.get(), 2, &dzero, d.get(), 2), 0);
}

}  // namespace

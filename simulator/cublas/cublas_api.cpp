// cuBLAS 12 entry points over OpenBLAS, with cuBLAS's own argument checks and statuses.
// Pointer mode is host: alpha and beta are host values, matrices live in device memory.
#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "blas_fortran.h"
#include "core_export.h"
#include "device_memory.h"
#include "device_state.h"
#include "device_stream.h"
#include "fault_injection.h"
#include "initcheck.h"
#include "qsim/cuda_abi.h"
#include "tf32_rounding.h"

struct QsimCublas {
  int device;
};

using namespace qsim;

namespace {

constexpr int kOpN = 0, kOpT = 1, kOpC = 2;

// While alive, OpenBLAS computes on the calling thread only (when the BLAS is OpenBLAS:
// the calls are weak, so another BLAS leaves them null). The setting is process-wide and
// R's own BLAS may be the same library, so the old count comes back at the end. Products
// run on the stream's thread (device_stream.h) while R goes on: a BLAS call R makes
// meanwhile reads the count when it starts, so at worst it runs on one thread.
class SingleThreadedBlas {
 public:
  SingleThreadedBlas() {
    if (!openblas_get_num_threads || !openblas_set_num_threads) return;
    saved_ = openblas_get_num_threads();
    if (saved_ > 1) openblas_set_num_threads(1);
  }
  ~SingleThreadedBlas() {
    if (saved_ > 1) openblas_set_num_threads(saved_);
  }
  SingleThreadedBlas(const SingleThreadedBlas&) = delete;
  SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;

 private:
  int saved_ = 0;
};

bool valid_op(int op) { return op == kOpN || op == kOpT || op == kOpC; }

// The BLAS character for an operation; for real matrices conjugate transpose is transpose.
const char* op_char(int op) { return op == kOpN ? "N" : "T"; }

struct GemmShape {
  int transa, transb, m, n, k, lda, ldb, ldc;
  int a_rows() const { return transa == kOpN ? m : k; }
  int a_cols() const { return transa == kOpN ? k : m; }
  int b_rows() const { return transb == kOpN ? k : n; }
  int b_cols() const { return transb == kOpN ? n : k; }
};

int check_gemm(const GemmShape& s, const void* alpha, const void* beta) {
  if (!valid_op(s.transa) || !valid_op(s.transb)) return CUBLAS_STATUS_INVALID_VALUE;
  if (s.m < 0 || s.n < 0 || s.k < 0) return CUBLAS_STATUS_INVALID_VALUE;
  if (s.lda < std::max(1, s.a_rows()) || s.ldb < std::max(1, s.b_rows()) ||
      s.ldc < std::max(1, s.m))
    return CUBLAS_STATUS_INVALID_VALUE;
  if (!alpha || !beta) return CUBLAS_STATUS_INVALID_VALUE;
  return CUBLAS_STATUS_SUCCESS;
}

// Bytes a column-major rows x cols matrix with leading dimension ld spans.
uint64_t matrix_span(int rows, int cols, int ld, size_t element) {
  if (rows == 0 || cols == 0) return 0;
  return (static_cast<uint64_t>(cols - 1) * ld + rows) * element;
}

// A matrix that runs off its allocation makes the GPU's kernel fault: the simulator says
// where, breaks the context, and the call fails.
bool operand_live(const char* call, const char* operand, const void* p, uint64_t bytes) {
  if (bytes == 0 || device_range_live(reinterpret_cast<CUdeviceptr>(p), bytes)) return true;
  report_device_fault(call, operand, reinterpret_cast<CUdeviceptr>(p), bytes);
  return false;
}

// In strict initcheck mode, a column of a matrix the product reads that nothing wrote is
// reported like the kernel's read of it would be.
bool operand_written(const char* call, const char* operand, const void* p, int rows, int cols,
                     int ld, size_t element) {
  for (int j = 0; j < cols; ++j) {
    const CUdeviceptr column = reinterpret_cast<CUdeviceptr>(p) + static_cast<uint64_t>(j) * ld * element;
    if (const CUdeviceptr at = first_unwritten(column, static_cast<uint64_t>(rows) * element)) {
      report_unwritten_read(call, operand, at);
      return false;
    }
  }
  return true;
}

void mark_matrix_written(const void* p, int rows, int cols, int ld, size_t element) {
  for (int j = 0; j < cols; ++j)
    mark_device_written(reinterpret_cast<CUdeviceptr>(p) + static_cast<uint64_t>(j) * ld * element,
                        static_cast<uint64_t>(rows) * element);
}

// Checks, armed faults, operand ranges; 0 when the product should be computed.
template <typename T>
int prepare_gemm(const char* call, cublasHandle_t handle, const GemmShape& s, const void* alpha,
                 const void* beta, const void* a, const void* b, const void* c) {
  if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (int status = check_gemm(s, alpha, beta)) return status;
  Fault fault;
  if (take_fault(FaultSite::blas, &fault)) return fault.status;
  if (s.m == 0 || s.n == 0) return CUBLAS_STATUS_SUCCESS;
  // A broken context runs no more work.
  if (sticky_error()) return CUBLAS_STATUS_EXECUTION_FAILED;
  // With k = 0 the product is empty but C is still scaled by beta, as in BLAS.
  const bool reads_ab = s.k > 0;
  if ((reads_ab && !operand_live(call, "matrix A", a, matrix_span(s.a_rows(), s.a_cols(), s.lda, sizeof(T)))) ||
      (reads_ab && !operand_live(call, "matrix B", b, matrix_span(s.b_rows(), s.b_cols(), s.ldb, sizeof(T)))) ||
      !operand_live(call, "matrix C", c, matrix_span(s.m, s.n, s.ldc, sizeof(T))))
    return CUBLAS_STATUS_EXECUTION_FAILED;
  // C is read only when beta is not zero, as BLAS promises.
  const bool reads_c = *static_cast<const T*>(beta) != T(0);
  if ((reads_ab && !operand_written(call, "matrix A", a, s.a_rows(), s.a_cols(), s.lda, sizeof(T))) ||
      (reads_ab && !operand_written(call, "matrix B", b, s.b_rows(), s.b_cols(), s.ldb, sizeof(T))) ||
      (reads_c && !operand_written(call, "matrix C", c, s.m, s.n, s.ldc, sizeof(T))))
    return CUBLAS_STATUS_EXECUTION_FAILED;
  return CUBLAS_STATUS_SUCCESS;
}

// Starts the product on the stream (device_stream.h) with exactly its matrices open and
// returns, as cuBLAS returns once the work is queued. `product` holds everything it needs
// by value: the host scalars are read at the call, as cuBLAS reads them. A trapped access
// breaks the context, which the next call reports.
//
// A product too small to be worth handing to the device thread runs on the calling thread,
// as if the device had finished it by the time the call returned.
constexpr double kStreamWork = 1 << 22;  // multiply-adds

template <typename Product>
int run_gemm(const char* call, const GemmShape& s, size_t element, const void* a, const void* b,
             void* c, Product product) {
  auto work = [what = std::string(call), s, element, a, b, c, product] {
    DeviceWork device(what);
    device.touch(reinterpret_cast<CUdeviceptr>(a));
    device.touch(reinterpret_cast<CUdeviceptr>(b));
    device.touch(reinterpret_cast<CUdeviceptr>(c));
    product();
    mark_matrix_written(c, s.m, s.n, s.ldc, element);
    return device.finish();
  };
  if (static_cast<double>(s.m) * s.n * std::max(s.k, 1) < kStreamWork)
    return work() == CUDA_SUCCESS ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_EXECUTION_FAILED;
  start_stream_work([work] { work(); });
  return CUBLAS_STATUS_SUCCESS;
}

bool empty_output(const GemmShape& s) { return s.m == 0 || s.n == 0; }

// Products smaller than this many multiply-adds run on the calling thread: a panel thread
// costs tens of microseconds to start.
constexpr double kPanelWork = 1 << 21;

// Computes C = alpha op(A) op(B) + beta C as panels of C's longer side, one per CPU, each
// a single-threaded BLAS call. OpenBLAS's own threads would do the same split, but they
// keep spinning on sched_yield for a long while after each call and so take the CPU from
// the kernels that follow; our threads simply end. A panel of rows takes rows of op(A),
// a panel of columns columns of op(B); every entry of C sees the same sums as in one call.
template <typename T, typename Gemm>
void gemm_in_panels(const GemmShape& s, const T* alpha, const T* a, const T* b, const T* beta, T* c,
                    Gemm gemm) {
  SingleThreadedBlas single;
  const double work = static_cast<double>(s.m) * s.n * std::max(s.k, 1);
  const bool by_rows = s.m > s.n;
  const int side = by_rows ? s.m : s.n;
  int panels = static_cast<int>(std::min<double>(std::max(1u, std::thread::hardware_concurrency()),
                                                 work / kPanelWork));
  panels = std::max(1, std::min(panels, side));
  auto run_panel = [&](int p) {
    const int first = static_cast<int>(static_cast<int64_t>(side) * p / panels);
    const int last = static_cast<int>(static_cast<int64_t>(side) * (p + 1) / panels);
    const int count = last - first;
    if (count == 0) return;
    const size_t at = static_cast<size_t>(first);
    if (by_rows) {
      const T* a_panel = s.transa == kOpN ? a + at : a + at * s.lda;
      gemm(op_char(s.transa), op_char(s.transb), &count, &s.n, &s.k, alpha, a_panel, &s.lda, b, &s.ldb, beta,
           c + at, &s.ldc, size_t{1}, size_t{1});
    } else {
      const T* b_panel = s.transb == kOpN ? b + at * s.ldb : b + at;
      gemm(op_char(s.transa), op_char(s.transb), &s.m, &count, &s.k, alpha, a, &s.lda, b_panel, &s.ldb, beta,
           c + at * s.ldc, &s.ldc, size_t{1}, size_t{1});
    }
  };
  std::vector<std::thread> helpers;
  for (int p = 1; p < panels; ++p) {
    try {
      helpers.emplace_back(run_panel, p);
    } catch (const std::system_error&) {
      for (int q = p; q < panels; ++q) run_panel(q);  // no thread to be had: this one does the rest
      break;
    }
  }
  run_panel(0);
  for (auto& helper : helpers) helper.join();
}

void run_sgemm(const GemmShape& s, const float* alpha, const float* a, const float* b,
               const float* beta, float* c) {
  gemm_in_panels(s, alpha, a, b, beta, c, sgemm_);
}

// Tensor cores read TF32 inputs and accumulate in float32: round copies of A and B,
// then multiply in single precision.
void run_sgemm_tf32(const GemmShape& s, const float* alpha, const float* a, const float* b,
                    const float* beta, float* c) {
  auto rounded = [](const float* src, int rows, int cols, int ld) {
    std::vector<float> out(static_cast<size_t>(ld) * (cols > 0 ? cols - 1 : 0) + rows);
    for (int j = 0; j < cols; ++j)
      for (int i = 0; i < rows; ++i) {
        const size_t at = static_cast<size_t>(j) * ld + i;
        out[at] = round_to_tf32(src[at]);
      }
    return out;
  };
  std::vector<float> ra, rb;
  if (s.k > 0) {
    ra = rounded(a, s.a_rows(), s.a_cols(), s.lda);
    rb = rounded(b, s.b_rows(), s.b_cols(), s.ldb);
  }
  run_sgemm(s, alpha, s.k > 0 ? ra.data() : a, s.k > 0 ? rb.data() : b, beta, c);
}

}  // namespace

QSIM_EXPORT cublasStatus_t cublasCreate_v2(cublasHandle_t* handle) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  if (!handle) return CUBLAS_STATUS_INVALID_VALUE;
  // cuBLAS needs a working driver and a device (and a context that is not broken).
  if (!driver_initialised() || device_count() == 0 || sticky_error()) return CUBLAS_STATUS_NOT_INITIALIZED;
  *handle = new QsimCublas{0};
  return CUBLAS_STATUS_SUCCESS;
}

QSIM_EXPORT cublasStatus_t cublasDestroy_v2(cublasHandle_t handle) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
  delete handle;
  return CUBLAS_STATUS_SUCCESS;
}

QSIM_EXPORT cublasStatus_t cublasDgemm_v2(cublasHandle_t handle, cublasOperation_t transa,
                                          cublasOperation_t transb, int m, int n, int k,
                                          const double* alpha, const double* a, int lda,
                                          const double* b, int ldb, const double* beta,
                                          double* c, int ldc) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  const GemmShape s{transa, transb, m, n, k, lda, ldb, ldc};
  if (int status = prepare_gemm<double>(__func__, handle, s, alpha, beta, a, b, c)) return status;
  if (empty_output(s)) return CUBLAS_STATUS_SUCCESS;
  return run_gemm(__func__, s, sizeof(double), a, b, c, [s, alpha = *alpha, beta = *beta, a, b, c] {
    gemm_in_panels(s, &alpha, a, b, &beta, c, dgemm_);
  });
}

QSIM_EXPORT cublasStatus_t cublasSgemm_v2(cublasHandle_t handle, cublasOperation_t transa,
                                          cublasOperation_t transb, int m, int n, int k,
                                          const float* alpha, const float* a, int lda,
                                          const float* b, int ldb, const float* beta, float* c,
                                          int ldc) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  const GemmShape s{transa, transb, m, n, k, lda, ldb, ldc};
  if (int status = prepare_gemm<float>(__func__, handle, s, alpha, beta, a, b, c)) return status;
  if (empty_output(s)) return CUBLAS_STATUS_SUCCESS;
  return run_gemm(__func__, s, sizeof(float), a, b, c, [s, alpha = *alpha, beta = *beta, a, b, c] {
    run_sgemm(s, &alpha, a, b, &beta, c);
  });
}

#ifndef QSIM_WITHOUT_GEMMEX
QSIM_EXPORT cublasStatus_t cublasGemmEx(cublasHandle_t handle, cublasOperation_t transa,
                                        cublasOperation_t transb, int m, int n, int k,
                                        const void* alpha, const void* a, cudaDataType atype,
                                        int lda, const void* b, cudaDataType btype, int ldb,
                                        const void* beta, void* c, cudaDataType ctype, int ldc,
                                        cublasComputeType_t compute, cublasGemmAlgo_t) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
  const GemmShape s{transa, transb, m, n, k, lda, ldb, ldc};
  if (int status = check_gemm(s, alpha, beta)) return status;
  // Only the single-precision combinations the product uses are offered.
  const bool all_float = atype == CUDA_R_32F && btype == CUDA_R_32F && ctype == CUDA_R_32F;
  if (!all_float || (compute != CUBLAS_COMPUTE_32F && compute != CUBLAS_COMPUTE_32F_FAST_TF32))
    return CUBLAS_STATUS_NOT_SUPPORTED;
  if (int status = prepare_gemm<float>(__func__, handle, s, alpha, beta, a, b, c)) return status;
  if (empty_output(s)) return CUBLAS_STATUS_SUCCESS;
  const auto* fa = static_cast<const float*>(a);
  const auto* fb = static_cast<const float*>(b);
  auto* fc = static_cast<float*>(c);
  const float falpha = *static_cast<const float*>(alpha);
  const float fbeta = *static_cast<const float*>(beta);
  const bool tf32 = compute == CUBLAS_COMPUTE_32F_FAST_TF32;
  return run_gemm(__func__, s, sizeof(float), a, b, c, [s, falpha, fbeta, fa, fb, fc, tf32] {
    if (tf32)
      run_sgemm_tf32(s, &falpha, fa, fb, &fbeta, fc);
    else
      run_sgemm(s, &falpha, fa, fb, &fbeta, fc);
  });
}
#endif

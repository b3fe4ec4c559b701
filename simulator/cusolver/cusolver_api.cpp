// cuSOLVER 11 dense SVD over LAPACK's dgesvd. Like cuSOLVER it takes m >= n only and
// reports LAPACK's info through devInfo, which lives in device memory.
#include <algorithm>
#include <cstdio>
#include <utility>

#include "core_export.h"
#include "device_memory.h"
#include "device_state.h"
#include "device_stream.h"
#include "fault_injection.h"
#include "initcheck.h"
#include "lapack_fortran.h"
#include "qsim/cuda_abi.h"
#include "solver_log.h"

struct QsimCusolver {
  int device;
};

using namespace qsim;

namespace {

bool valid_job(signed char job) { return job == 'A' || job == 'S' || job == 'O' || job == 'N'; }

// LAPACK's optimal workspace for one pair of jobs (a query: no array is read).
int lapack_workspace(char jobu, char jobvt, int m, int n) {
  double a = 0, s = 0, u = 0, vt = 0, query = 0;
  const int lwork = -1;
  const int lda = std::max(1, m), ldu = std::max(1, m), ldvt = std::max(1, n);
  int info = 0;
  dgesvd_(&jobu, &jobvt, &m, &n, &a, &lda, &s, &u, &ldu, &vt, &ldvt, &query, &lwork, &info, 1, 1);
  return info == 0 ? static_cast<int>(query) : 0;
}

// One size that serves every job combination, so the product can ask once per shape.
int workspace_for(int m, int n) {
  int most = 1;
  for (char jobu : {'A', 'S', 'O', 'N'})
    for (char jobvt : {'A', 'S', 'O', 'N'})
      if (!(jobu == 'O' && jobvt == 'O')) most = std::max(most, lapack_workspace(jobu, jobvt, m, n));
  return most;
}

// An operand that runs off its allocation makes the GPU's kernels fault: the simulator
// says where, breaks the context, and the call fails.
bool operand_live(const char* operand, const void* p, uint64_t bytes) {
  if (bytes == 0 || device_range_live(reinterpret_cast<CUdeviceptr>(p), bytes)) return true;
  report_device_fault("cusolverDnDgesvd", operand, reinterpret_cast<CUdeviceptr>(p), bytes);
  return false;
}

// devInfo is checked apart from the matrices: without it there is nowhere to report.
bool info_live(const int* dev_info) {
  if (device_range_live(reinterpret_cast<CUdeviceptr>(dev_info), sizeof(int))) return true;
  std::fprintf(stderr, "qsim: cusolverDnDgesvd: devInfo %s\n",
               describe_device_range(reinterpret_cast<CUdeviceptr>(dev_info), sizeof(int)).c_str());
  return false;
}

void write_info(int* dev_info, int value) {
  DeviceWork work("cusolverDnDgesvd");
  work.touch(reinterpret_cast<CUdeviceptr>(dev_info));
  *dev_info = value;
  mark_device_written(reinterpret_cast<CUdeviceptr>(dev_info), sizeof(int));
}

// In strict initcheck mode, an unwritten byte of the matrix LAPACK reads is reported.
bool matrix_written(const double* a, int m, int n, int lda) {
  for (int j = 0; j < n; ++j) {
    const CUdeviceptr column = reinterpret_cast<CUdeviceptr>(a + static_cast<uint64_t>(j) * lda);
    if (const CUdeviceptr at = first_unwritten(column, static_cast<uint64_t>(m) * sizeof(double))) {
      report_unwritten_read("cusolverDnDgesvd", "matrix A", at);
      return false;
    }
  }
  return true;
}

}  // namespace

QSIM_EXPORT cusolverStatus_t cusolverDnCreate(cusolverDnHandle_t* handle) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  if (!handle) return CUSOLVER_STATUS_INVALID_VALUE;
  if (!driver_initialised() || device_count() == 0 || sticky_error()) return CUSOLVER_STATUS_NOT_INITIALIZED;
  *handle = new QsimCusolver{0};
  return CUSOLVER_STATUS_SUCCESS;
}

QSIM_EXPORT cusolverStatus_t cusolverDnDestroy(cusolverDnHandle_t handle) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  if (!handle) return CUSOLVER_STATUS_NOT_INITIALIZED;
  delete handle;
  return CUSOLVER_STATUS_SUCCESS;
}

QSIM_EXPORT cusolverStatus_t cusolverDnDgesvd_bufferSize(cusolverDnHandle_t handle, int m, int n,
                                                         int* lwork) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  if (!handle) return CUSOLVER_STATUS_NOT_INITIALIZED;
  if (!lwork || m < 0 || n < 0 || m < n) return CUSOLVER_STATUS_INVALID_VALUE;
  Fault fault;
  if (take_fault(FaultSite::solver, &fault)) return fault.status;
  *lwork = workspace_for(m, n);
  record_gesvd_workspace(*lwork);
  return CUSOLVER_STATUS_SUCCESS;
}

#ifndef QSIM_WITHOUT_GESVD
QSIM_EXPORT cusolverStatus_t cusolverDnDgesvd(cusolverDnHandle_t handle, signed char jobu,
                                              signed char jobvt, int m, int n, double* a, int lda,
                                              double* s, double* u, int ldu, double* vt, int ldvt,
                                              double* work, int lwork, double* rwork,
                                              int* dev_info) {
  QSIM_HONOUR_ARMED_CALL_FAULT();
  if (!handle) return CUSOLVER_STATUS_NOT_INITIALIZED;
  if (!info_live(dev_info)) return CUSOLVER_STATUS_INVALID_VALUE;

  // Parameters are numbered as in LAPACK (the handle not counted); a bad one is refused
  // and named in devInfo.
  const int min_mn = std::min(m, n);
  const bool u_columns = jobu == 'A' || jobu == 'S';
  const bool vt_rows = jobvt == 'A' || jobvt == 'S';
  int bad = 0;
  if (!valid_job(jobu)) bad = -1;
  else if (!valid_job(jobvt) || (jobu == 'O' && jobvt == 'O')) bad = -2;
  else if (m < 0) bad = -3;
  else if (n < 0 || m < n) bad = -4;
  else if (lda < std::max(1, m)) bad = -6;
  else if (ldu < 1 || (u_columns && ldu < m)) bad = -9;
  else if (ldvt < 1 || (jobvt == 'A' && ldvt < n) || (jobvt == 'S' && ldvt < min_mn)) bad = -11;
  else if (lwork < std::max({1, 3 * min_mn + m, 5 * min_mn})) bad = -13;
  if (bad) {
    write_info(dev_info, bad);
    return CUSOLVER_STATUS_INVALID_VALUE;
  }

  Fault fault;
  if (take_fault(FaultSite::solver, &fault)) return fault.status;

  const uint64_t d = sizeof(double);
  const uint64_t u_cols = jobu == 'A' ? m : (jobu == 'S' ? min_mn : 0);
  const uint64_t vt_cols = vt_rows ? n : 0;
  const uint64_t vt_rows_used = jobvt == 'A' ? n : min_mn;
  // A broken context runs no more work.
  if (sticky_error()) return CUSOLVER_STATUS_EXECUTION_FAILED;
  if (m > 0 && n > 0 &&
      (!operand_live("matrix A", a, ((uint64_t)(n - 1) * lda + m) * d) ||
       !operand_live("S", s, (uint64_t)min_mn * d) ||
       (u_cols && !operand_live("U", u, ((u_cols - 1) * ldu + m) * d)) ||
       (vt_cols && !operand_live("VT", vt, ((vt_cols - 1) * ldvt + vt_rows_used) * d)) ||
       !operand_live("work", work, (uint64_t)lwork * d) ||
       (rwork && min_mn > 1 && !operand_live("rwork", rwork, (uint64_t)(min_mn - 1) * d)) ||
       !matrix_written(a, m, n, lda)))
    return CUSOLVER_STATUS_EXECUTION_FAILED;

  // A forced devInfo is armed for this call, whenever its work runs.
  int forced = 0;
  const bool force_info = take_solver_info(&forced);
  // The decomposition runs on the stream (device_stream.h): the call returns once it is
  // queued, and devInfo tells the host how it went.
  start_stream_work([=] {
    int info = 0;
    DeviceWork device("cusolverDnDgesvd");
    for (const void* p : {static_cast<const void*>(a), static_cast<const void*>(s),
                          static_cast<const void*>(u), static_cast<const void*>(vt),
                          static_cast<const void*>(work), static_cast<const void*>(rwork),
                          static_cast<const void*>(dev_info)})
      device.touch(reinterpret_cast<CUdeviceptr>(p));
    if (m > 0 && n > 0) {
      const char ju = static_cast<char>(jobu), jv = static_cast<char>(jobvt);
      int rows = m, cols = n, ld_a = lda, ld_u = ldu, ld_vt = ldvt, size = lwork;
      dgesvd_(&ju, &jv, &rows, &cols, a, &ld_a, s, u, &ld_u, vt, &ld_vt, work, &size, &info, 1, 1);
      // cuSOLVER hands back the unconverged superdiagonal in rwork, where LAPACK leaves
      // it at work[1..].
      if (rwork && info > 0) std::copy(work + 1, work + min_mn, rwork);
    }
    if (force_info) info = forced;
    *dev_info = info;
    // LAPACK overwrites A and fills every output it was given.
    for (const auto& out : {std::make_pair(static_cast<const void*>(a), ((uint64_t)(n - 1) * lda + m) * d),
                            std::make_pair(static_cast<const void*>(s), (uint64_t)min_mn * d),
                            std::make_pair(static_cast<const void*>(u), u_cols ? ((u_cols - 1) * ldu + m) * d : 0),
                            std::make_pair(static_cast<const void*>(vt), vt_cols ? ((vt_cols - 1) * ldvt + vt_rows_used) * d : 0),
                            std::make_pair(static_cast<const void*>(dev_info), (uint64_t)sizeof(int))})
      if (m > 0 && n > 0) mark_device_written(reinterpret_cast<CUdeviceptr>(out.first), out.second);
    mark_device_written(reinterpret_cast<CUdeviceptr>(dev_info), sizeof(int));
    // A trapped access breaks the context, which the next call reports.
    device.finish();
  });
  return CUSOLVER_STATUS_SUCCESS;
}
#endif

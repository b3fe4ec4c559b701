# crossprod(x) against the transposed copy it avoids, t(x) %*% x, on a 4000 x 200 float64
# tensor, side by side in one run: time per call and the peak device memory each needs
# above the input. Also the launches behind scale(): two column-statistics passes (one
# 256-thread block per column) and the standardising pass.
ns <- asNamespace("quillmere")
x <- qm_tensor(matrix(sin(seq_len(4000 * 200)), 4000, 200))

peak_above_input <- function(f) {
  invisible(gc(FALSE))
  base <- .Call(ns$C_quillmere_cuda_memory_tracker, TRUE)$current
  out <- f()
  peak <- .Call(ns$C_quillmere_cuda_memory_tracker, FALSE)$peak
  qm_release(out)
  peak - base
}
per_call <- function(f, reps = 5L) {
  qm_release(f())
  1e3 * system.time(for (i in seq_len(reps)) qm_release(f()))[["elapsed"]] / reps
}

with_flag <- function() crossprod(x)
with_copy <- function() t(x) %*% x
stopifnot(isTRUE(all.equal(as.matrix(with_flag()), as.matrix(with_copy()))))
times <- c(flag = per_call(with_flag), copy = per_call(with_copy))
peaks <- c(flag = peak_above_input(with_flag), copy = peak_above_input(with_copy))
cat(sprintf("crossprod(x), transpose flag: %8.1f ms, peak %6.2f MiB above the input\n", times[["flag"]], peaks[["flag"]] / 2^20))
cat(sprintf("t(x) %%*%% x, transposed copy: %8.1f ms, peak %6.2f MiB above the input\n", times[["copy"]], peaks[["copy"]] / 2^20))
cat(sprintf("ratio (flag / copy): time %.2f x, peak memory %.3f x\n", times[["flag"]] / times[["copy"]],
            peaks[["flag"]] / peaks[["copy"]]))

sim <- file.path(Sys.getenv("QUILLMERE_CUDA_DRIVER_PATH"))
if (nzchar(sim) && file.exists(sim)) {
  dll <- dyn.load(sim, local = TRUE, now = TRUE)
  s <- scale(x)
  g <- .C(getNativeSymbolInfo("qsim_last_launch", dll), geometry = integer(7))$geometry
  cat(sprintf("scale(x), standardising pass: %d blocks x %d threads\n", g[1], g[4]))
  m <- .C(getNativeSymbolInfo("qsim_launches", dll), "quillmere_column_moments_f64", count = integer(1))$count
  cat(sprintf("column-statistics launches so far: %d\n", m))
}

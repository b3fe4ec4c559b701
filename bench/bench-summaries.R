# Whole-tensor summaries of a 4,000 x 4,000 tensor against base R on the same matrix, side
# by side in one run, with the threads the reduction kernel launched (from the simulator's
# last launch), for float64 and, with QM_BENCH_DTYPES=float64,float32,int32, the 4-byte
# types. A whole-tensor reduction should launch at least 10,000 threads.
qsim_dll <- file.path(Sys.getenv("QUILLMERE_BUILD_DIR", "build"), "simulator", "libcuda.so.1")
last_launch <- if (file.exists(qsim_dll)) {
  dll <- dyn.load(qsim_dll, local = TRUE, now = TRUE)
  function() .C(getNativeSymbolInfo("qsim_last_launch", dll), geometry = integer(7))$geometry
} else {
  function() rep(NA_integer_, 7)
}

dtypes <- strsplit(Sys.getenv("QM_BENCH_DTYPES", "float64"), ",")[[1]]
set.seed(1)
m64 <- matrix(rnorm(4000 * 4000), 4000, 4000)

time_ms <- function(f, reps = 5L) {
  f()
  median(vapply(seq_len(reps), function(i) 1e3 * system.time(f())[["elapsed"]], 0))
}

cat(sprintf("%-8s %-24s %10s %10s %8s %10s\n", "dtype", "call", "tensor ms", "base ms", "ratio", "threads"))
for (dtype in dtypes) {
  m <- switch(dtype, int32 = matrix(sample.int(2001L, 4000 * 4000, TRUE) - 1001L, 4000, 4000), m64)
  tensor_dtype <- if (dtype == "int32") "integer" else dtype
  x <- qm_tensor(m, tensor_dtype)
  m <- qm_download(x)  # base R works on exactly the values the tensor holds
  # With missing values (base R's sum() slows down greatly on them, so only max here).
  m_na <- m
  m_na[sample(length(m), 100)] <- NA
  x_na <- qm_tensor(m_na, tensor_dtype)
  m_na <- qm_download(x_na)
  cases <- list(
    "max(x)" = list(device = function() max(x), base = function() max(m)),
    "max(x_na, na.rm = TRUE)" = list(device = function() max(x_na, na.rm = TRUE), base = function() max(m_na, na.rm = TRUE)),
    "sum(x)" = list(device = function() { r <- sum(x); qm_synchronize(); r }, base = function() sum(m)),
    "which.min(x)" = list(device = function() which.min(x), base = function() which.min(m))
  )
  for (name in names(cases)) {
    device <- time_ms(cases[[name]]$device)
    g <- last_launch()
    base <- time_ms(cases[[name]]$base)
    got <- cases[[name]]$device()
    same <- isTRUE(all.equal(if (inherits(got, "quillmere_tensor")) as.vector(got) else got, cases[[name]]$base(),
                             tolerance = if (dtype == "float32") 1e-6 else 1.5e-8))
    cat(sprintf("%-8s %-24s %10.1f %10.1f %7.2fx %10.0f%s\n", dtype, name, device, base, device / base, prod(g[1:6]),
                if (same) "" else "  (results differ!)"))
  }
}
cat("target: >= 10000 threads per whole-tensor reduction launch\n")

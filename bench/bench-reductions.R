# sum(), colSums(), rowSums() and qm_reduce() over rows and columns of a 4,000 x 4,000
# tensor against base R on the same matrix, side by side in one run, for float64, float32
# and int32 (QM_BENCH_DTYPES, comma-separated, picks some). The device figures include
# waiting for the kernels (qm_synchronize) and the launch geometry each call used. float32
# results are compared with base R on the float32 values within float32's precision.
# Target: within 3 x of base R.
ns <- asNamespace("quillmere")
qsim_dll <- file.path(Sys.getenv("QUILLMERE_BUILD_DIR", "build"), "simulator", "libcuda.so.1")
last_launch <- if (file.exists(qsim_dll)) {
  dll <- dyn.load(qsim_dll, local = TRUE, now = TRUE)
  function() .C(getNativeSymbolInfo("qsim_last_launch", dll), geometry = integer(7))$geometry
} else {
  function() rep(NA_integer_, 7)
}

dtypes <- strsplit(Sys.getenv("QM_BENCH_DTYPES", "float64,float32,int32"), ",")[[1]]
set.seed(1)
m64 <- matrix(rnorm(4000 * 4000), 4000, 4000)

# The median of `reps` timings in milliseconds, after one warm-up call.
time_ms <- function(f, reps = 5L) {
  f()
  median(vapply(seq_len(reps), function(i) 1e3 * system.time(f())[["elapsed"]], 0))
}

cat(sprintf("%-8s %-12s %10s %10s %8s   %s\n", "dtype", "call", "tensor ms", "base ms", "ratio",
            "launch (blocks x threads)"))
for (dtype in dtypes) {
  x <- switch(dtype,
    float64 = qm_tensor(m64),
    float32 = qm_tensor(m64, "float32"),
    int32 = qm_tensor(matrix(sample.int(2001L, 4000 * 4000, TRUE) - 1001L, 4000, 4000))
  )
  m <- qm_download(x)  # base R works on exactly the values the tensor holds
  tolerance <- if (dtype == "float32") 1e-6 else 1.5e-8
  cases <- list(
    sum = list(device = function() { r <- sum(x); qm_synchronize(); r }, base = function() sum(m)),
    colSums = list(device = function() { r <- colSums(x); qm_synchronize(); r }, base = function() colSums(m)),
    rowSums = list(device = function() { r <- rowSums(x); qm_synchronize(); r }, base = function() rowSums(m)),
    "reduce(1)" = list(device = function() { r <- qm_reduce(x, 1); qm_synchronize(); r },
                       base = function() { r <- colSums(m); if (is.integer(m)) as.integer(r) else r }),
    "reduce(2)" = list(device = function() { r <- qm_reduce(x, 2); qm_synchronize(); r },
                       base = function() { r <- rowSums(m); if (is.integer(m)) as.integer(r) else r })
  )
  for (name in names(cases)) {
    device <- time_ms(cases[[name]]$device)
    g <- last_launch()
    base <- time_ms(cases[[name]]$base)
    got <- cases[[name]]$device()
    got <- if (is.numeric(got)) got else qm_download(got)
    check <- all.equal(as.vector(got), as.vector(cases[[name]]$base()), tolerance = tolerance)
    cat(sprintf("%-8s %-12s %10.1f %10.1f %7.2fx   last %d x %d%s\n", dtype, name, device, base, device / base,
                g[1], g[4], if (isTRUE(check)) "" else "  (results differ!)"))
  }
}
cat("target: ratio <= 3 x\n")

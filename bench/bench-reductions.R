# sum(), colSums() and rowSums() of a 4,000 x 4,000 float64 tensor against base R on the
# same matrix, side by side in one run. The device figures include waiting for the kernels
# (qm_synchronize) and the launch geometry each call used. Target: within 3 x of base R.
ns <- asNamespace("quillmere")
qsim_dll <- file.path(Sys.getenv("QUILLMERE_BUILD_DIR", "build"), "simulator", "libcuda.so.1")
last_launch <- if (file.exists(qsim_dll)) {
  dll <- dyn.load(qsim_dll, local = TRUE, now = TRUE)
  function() .C(getNativeSymbolInfo("qsim_last_launch", dll), geometry = integer(7))$geometry
} else {
  function() rep(NA_integer_, 7)
}

m <- matrix(rnorm(4000 * 4000), 4000, 4000)
x <- qm_tensor(m)

# The median of `reps` timings in milliseconds, after one warm-up call.
time_ms <- function(f, reps = 5L) {
  f()
  median(vapply(seq_len(reps), function(i) 1e3 * system.time(f())[["elapsed"]], 0))
}

cases <- list(
  sum = list(device = function() { r <- sum(x); qm_synchronize(); r }, base = function() sum(m)),
  colSums = list(device = function() { r <- colSums(x); qm_synchronize(); r }, base = function() colSums(m)),
  rowSums = list(device = function() { r <- rowSums(x); qm_synchronize(); r }, base = function() rowSums(m))
)
cat(sprintf("%-8s %10s %10s %8s   %s\n", "call", "tensor ms", "base ms", "ratio", "launch (blocks x threads)"))
for (name in names(cases)) {
  device <- time_ms(cases[[name]]$device)
  g <- last_launch()
  base <- time_ms(cases[[name]]$base)
  check <- all.equal(as.vector(qm_download(cases[[name]]$device())), as.vector(cases[[name]]$base()))
  cat(sprintf("%-8s %10.1f %10.1f %7.2fx   last %d x %d%s\n", name, device, base, device / base, g[1], g[4],
              if (isTRUE(check)) "" else "  (results differ!)"))
}
cat("target: ratio <= 3 x\n")

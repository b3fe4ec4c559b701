# Base R on a 4,000 x 4,000 float64 tensor against the same lines on the matrix, side by
# side in one run, with every kernel launch each line made and the threads it ran (from the
# simulator's launch log). A whole-tensor reduction should launch at least 10,000 threads.
driver <- file.path(Sys.getenv("QUILLMERE_BUILD_DIR", "build"), "simulator", "libcuda.so.1")
launches_of <- if (file.exists(driver)) {
  sim <- dyn.load(driver, local = TRUE, now = TRUE)
  qsim <- function(name, ...) .C(getNativeSymbolInfo(name, sim), ...)
  function(run) {
    qsim("qsim_clear_launch_profile")
    run()
    n <- qsim("qsim_launch_profile_size", count = integer(1))$count
    out <- qsim("qsim_launch_profile", asked = n, kernel = character(n), geometry = integer(7 * n),
                threads = double(n), share = double(n), seconds = double(n))
    keep <- seq_len(out$asked)
    data.frame(kernel = out$kernel[keep], threads = out$threads[keep], stringsAsFactors = FALSE)
  }
} else {
  function(run) { run(); data.frame(kernel = character(), threads = double()) }
}

set.seed(15)
m <- matrix(rnorm(4000 * 4000), 4000, 4000)
m[sample(length(m), length(m) / 10)] <- NA
x <- qm_tensor(m)

time_ms <- function(f, reps = 3L) {
  f()
  median(vapply(seq_len(reps), function(i) 1e3 * system.time(f())[["elapsed"]], 0))
}

cases <- list(
  "max(x)" = list(device = function() max(x), base = function() max(m)),
  "sum(x)" = list(device = function() as.vector(sum(x)), base = function() sum(m)),
  "x / rowSums(x)" = list(device = function() { r <- x / rowSums(x); qm_synchronize(); r },
                          base = function() m / rowSums(m)),
  "x[is.na(x)] <- 0" = list(device = function() { y <- x; y[is.na(y)] <- 0; qm_synchronize(); y },
                            base = function() { y <- m; y[is.na(y)] <- 0; y })
)
cat(sprintf("%-20s %10s %10s %8s\n", "line", "tensor ms", "base ms", "ratio"))
for (name in names(cases)) {
  device_ms <- time_ms(cases[[name]]$device)
  base_ms <- time_ms(cases[[name]]$base)
  cat(sprintf("%-20s %10.1f %10.1f %7.2fx\n", name, device_ms, base_ms, device_ms / base_ms))
  launches <- launches_of(cases[[name]]$device)
  for (i in seq_len(nrow(launches))) {
    cat(sprintf("    %-36s %12.0f threads\n", launches$kernel[i], launches$threads[i]))
  }
}

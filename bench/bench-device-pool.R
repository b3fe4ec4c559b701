# The device pool at work: a chain of twenty base R lines on two 2,000 x 2,000 tensors, run
# twice in a fresh R process with the pool on and with it off. Per run it prints the
# driver's cuMemAlloc and cuMemFree calls and the seconds they would cost on a GPU, as the
# simulator models them (simulator/core/memory_calls.h: 25 us a call, 1 us a 2 MiB page
# mapped, 10 us for the device synchronisation of a free). Between the runs R collects the
# first run's intermediates; a third run goes without that collection, as a script would.
# With the pool on, the runs after the first should make no driver call at all.
library_paths <- .libPaths()
simulator <- Sys.getenv("QUILLMERE_CUDA_DRIVER_PATH")

runs <- function(pool) {
  callr::r(function(paths) {
    .libPaths(paths)
    library(quillmere)
    sim <- dyn.load(Sys.getenv("QUILLMERE_CUDA_DRIVER_PATH"), local = TRUE, now = TRUE)
    calls <- function() {
      out <- .C(getNativeSymbolInfo("qsim_memory_calls", sim), allocs = integer(1), frees = integer(1), seconds = double(1))
      c(allocs = out$allocs, frees = out$frees, seconds = out$seconds)
    }
    chain <- function(x, y) {
      a <- x * 2 - y
      b <- exp(-abs(a) / 4)
      s <- sqrt(b + 1)
      m <- ifelse(x > y, s, -s)
      tm <- t(m)
      p <- tm %*% y / 2000
      cs <- colSums(p)
      means <- rowMeans(p)
      swept <- sweep(p, 2, cs / 2000)
      scaled <- scale(swept)
      lg <- log1p(abs(scaled))
      bound <- cbind(lg[, 1:1000], means)
      kept <- bound * (bound >= 0.5) + 1
      sq <- kept^2 - kept
      top <- sq[1:1500, ]
      ratio <- top / max(top)
      shifted <- ratio - colMeans(ratio)[1]
      neg <- -shifted
      both <- rbind(neg[1:10, ], shifted[1:10, ])
      list(matrix = both, total = sum(top) + sum(cs))
    }
    set.seed(5)
    x <- qm_tensor(matrix(rnorm(4e6), 2000))
    y <- qm_tensor(matrix(rnorm(4e6), 2000))
    measured <- function(label) {
      before <- calls()
      elapsed <- system.time(out <- chain(x, y))[["elapsed"]]
      qm_synchronize()
      used <- calls() - before
      data.frame(run = label, allocs = used[["allocs"]], frees = used[["frees"]],
                 modelled_ms = round(1000 * used[["seconds"]], 2), simulator_s = round(elapsed, 2))
    }
    invisible(gc(FALSE))
    first <- measured("first")
    invisible(gc(FALSE))
    second <- measured("second, after gc()")
    third <- measured("third, no gc()")
    rbind(first, second, third)
  }, args = list(paths = library_paths),
  env = c(callr::rcmd_safe_env(), QUILLMERE_DEVICE_POOL = if (pool) "on" else "off",
          QUILLMERE_CUDA_DRIVER_PATH = simulator,
          QUILLMERE_CUBLAS_PATH = Sys.getenv("QUILLMERE_CUBLAS_PATH"),
          QUILLMERE_CUSOLVER_PATH = Sys.getenv("QUILLMERE_CUSOLVER_PATH")))
}

for (pool in c(TRUE, FALSE)) {
  cat(sprintf("pool %s:\n", if (pool) "on" else "off"))
  print(runs(pool), row.names = FALSE)
}

# What one device call costs on the simulated device, side by side with base R doing the
# same on the host: a length-10 addition (the cost of a call itself: argument checks, one
# allocation, one launch) and cumsum() of 1e7 doubles (a kernel with shared memory and
# barriers, so it pays for the simulator's fibers and shared-memory race tracking). A GPU
# does the tiny call in about 10-20 us. Targets: the tiny call at most 30 us; cumsum's
# race tracking at most 2x its time with tracking off (QSIM_RACECHECK=off in the
# environment of a second run gives that time). The package's pool of freed blocks is on, as
# for users (QUILLMERE_DEVICE_POOL=off in the environment measures every allocation going to
# the driver).
ns <- asNamespace("quillmere")

# Seconds per call: the median of `rounds` timings of `reps` calls each, after a warm-up.
per_call <- function(f, reps, rounds = 5) {
  for (i in seq_len(min(reps, 50))) f()
  gc(FALSE)
  times <- vapply(seq_len(rounds), function(i) {
    system.time(for (j in seq_len(reps)) f())[["elapsed"]] / reps
  }, numeric(1))
  median(times)
}

set.seed(1)
a <- runif(10)
b <- runif(10)
da <- qm_tensor(a)
db <- qm_tensor(b)
stopifnot(all.equal(as.vector(as.array(da + db)), a + b))

tiny_device <- per_call(function() qm_release(da + db), reps = 2000)
tiny_base <- per_call(function() a + b, reps = 20000)

n <- 1e7
x <- runif(n)
dx <- qm_tensor(x)
stopifnot(isTRUE(all.equal(as.vector(as.array(cumsum(dx)))[c(1, n / 2, n)], cumsum(x)[c(1, n / 2, n)])))
cumsum_device <- per_call(function() qm_release(cumsum(dx)), reps = 1, rounds = 5)
cumsum_base <- per_call(function() cumsum(x), reps = 1, rounds = 5)

racecheck <- Sys.getenv("QSIM_RACECHECK", "default")
cat(sprintf("race tracking: %s; device pool: %s\n", racecheck, Sys.getenv("QUILLMERE_DEVICE_POOL", "on")))
cat(sprintf("%-34s %10s %10s %8s\n", "", "device", "base R", "ratio"))
cat(sprintf("%-34s %7.1f us %7.2f us %8.1f\n", "length-10 addition, per call", tiny_device * 1e6,
            tiny_base * 1e6, tiny_device / tiny_base))
cat(sprintf("%-34s %7.1f ms %7.1f ms %8.1f\n", "cumsum of 1e7 doubles", cumsum_device * 1e3,
            cumsum_base * 1e3, cumsum_device / cumsum_base))
qm_release(da)
qm_release(db)
qm_release(dx)

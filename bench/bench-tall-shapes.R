# Tall-thin data, side by side with base R in one run: scale() of a 1M x 5 matrix and
# cbind() of 1M-row vectors, tensor against base R, each the best of a few runs with the
# result brought back to the host excluded (the tensor's result stays on the device, as a
# user's next line would use it). Target: no slower than base R.
# Seconds a call, the best of `reps` timings of `calls` calls each (a cbind takes about a
# millisecond, the clock's resolution).
best_of <- function(reps, f, calls = 10L) {
  min(vapply(seq_len(reps), function(i) system.time(for (j in seq_len(calls)) f())[["elapsed"]], numeric(1))) / calls
}

set.seed(23)
n <- 1e6
x <- matrix(rnorm(n * 5), n, 5)
tx <- qm_tensor(x)
a <- rnorm(n)
b <- rnorm(n)
ta <- qm_tensor(a)
tb <- qm_tensor(b)

stopifnot(isTRUE(all.equal(as.matrix(scale(tx)), scale(x), check.attributes = FALSE)))
stopifnot(identical(unname(as.matrix(cbind(ta, tb))), unname(cbind(a, b))))

reps <- 5L
times <- rbind(
  "scale(1M x 5)" = c(base = best_of(reps, function() scale(x)),
                      tensor = best_of(reps, function() qm_release(scale(tx)))),
  "cbind(1M, 1M)" = c(base = best_of(reps, function() cbind(a, b)),
                      tensor = best_of(reps, function() qm_release(cbind(ta, tb))))
)
for (case in rownames(times)) {
  cat(sprintf("%-15s base R %7.1f ms   tensor %7.1f ms   ratio (tensor / base) %.2f x (target <= 1)\n", case,
              1e3 * times[case, "base"], 1e3 * times[case, "tensor"], times[case, "tensor"] / times[case, "base"]))
}

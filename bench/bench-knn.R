# kNN of 20,000 points in 20 dimensions on the simulated device against FNN's brute-force
# search, side by side in one run, for k = 10 (the cooperative kernel) and k = 50 (the
# general one). Target: qm_knn within 2x of FNN::get.knn(algorithm = "brute"). The
# neighbours must agree; ties are vanishingly rare with normal coordinates. The float32 path
# is timed beside it (on a GPU its products run at the float32 rate), with the rows whose
# neighbour sets differ from float64's (near-ties within float32 rounding).
set.seed(7)
n <- as.integer(Sys.getenv("QUILLMERE_BENCH_KNN_N", "20000"))
d <- 20L
x <- matrix(rnorm(n * d), n, d)
h <- qm_tensor(x)
# The same points as a float32 tensor: the float32 path (Sgemm distances, the same selection).
h32 <- qm_tensor(x, dtype = "float32")

# Elapsed time, and the process's CPU time beside it: on a shared machine the simulator's
# worker threads may not get their cores, which the CPU time shows.
time_of <- function(f) {
  t <- system.time(f())
  c(elapsed = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
}
have_fnn <- requireNamespace("FNN", quietly = TRUE)
if (!have_fnn) cat("FNN is not installed: timing quillmere alone\n")

for (k in c(10L, 50L)) {
  ours <- NULL
  ours_time <- time_of(function() ours <<- qm_knn(h, k, progress = FALSE))
  cat(sprintf("n = %d, d = %d, k = %d\n", n, d, k))
  cat(sprintf("  qm_knn:          %8.2f s  (CPU %.2f s)\n", ours_time[1], ours_time[2]))
  single <- NULL
  single_time <- time_of(function() single <<- qm_knn(h32, k, progress = FALSE))
  differing <- sum(vapply(seq_len(n), function(i) !setequal(single$nn.index[i, ], ours$nn.index[i, ]), TRUE))
  cat(sprintf("  qm_knn float32:  %8.2f s  (CPU %.2f s); %d of %d rows with other neighbours than float64's\n",
              single_time[1], single_time[2], differing, n))
  if (have_fnn) {
    theirs <- NULL
    fnn_time <- time_of(function() theirs <<- FNN::get.knn(x, k, algorithm = "brute"))
    same <- identical(ours$nn.index, theirs$nn.index) &&
      isTRUE(all.equal(ours$nn.dist, theirs$nn.dist, tolerance = 1e-8))
    cat(sprintf("  FNN brute:       %8.2f s  (CPU %.2f s)\n", fnn_time[1], fnn_time[2]))
    cat(sprintf("  qm_knn / FNN:    %8.2f  (target <= 2; CPU time %.2f)%s\n", ours_time[1] / fnn_time[1],
                ours_time[2] / fnn_time[2],
                if (same) "" else "  [neighbours differ]"))
  }
}

# Element-wise operations with R's recycling on a 4,000 x 4,000 float64 tensor, side by side
# with the way the same answers were reached before recycling existed: a scalar and a row
# vector made full size by qm_broadcast(), then the two-tensor kernel. Reports the time, the
# extra device memory at peak, and the threads each launch uses. Targets: the recycled forms
# need no full-size temporary (extra peak = the result alone) and are no slower.
ns <- asNamespace("quillmere")
driver <- dyn.load(Sys.getenv("QUILLMERE_CUDA_DRIVER_PATH"), local = TRUE, now = TRUE)
last_threads <- function() {
  g <- .C(getNativeSymbolInfo("qsim_last_launch", driver), geometry = integer(7))$geometry
  prod(g[1:3]) * prod(g[4:6])
}
tracker <- function(reset) .Call(ns$C_quillmere_cuda_memory_tracker, reset)

n <- 4000L
set.seed(1)
x <- qm_tensor(matrix(rnorm(n * n), n, n))
rs <- rowSums(x)

# Seconds (median of three after a warm-up), extra peak bytes and threads of the last launch.
measure <- function(f) {
  f()
  gc(FALSE)
  times <- vapply(1:3, function(i) { gc(FALSE); system.time(r <- f())[["elapsed"]] }, numeric(1))
  gc(FALSE)
  start <- tracker(TRUE)$current
  r <- f()
  threads <- last_threads()
  list(seconds = median(times), extra_mib = (tracker(FALSE)$peak - start) / 2^20, threads = threads)
}

old_scalar <- function() {
  two <- qm_broadcast(qm_tensor(2), c(n, n))
  new_tensor <- .Call(ns$C_quillmere_cuda_binary, x@handle, two@handle, "*")
  qm_release(two)
  new_tensor
}
old_rows <- function() {
  spread <- t(qm_broadcast(rs, c(n, n)))  # rs along the rows, then transposed into place
  out <- .Call(ns$C_quillmere_cuda_binary, x@handle, spread@handle, "/")
  qm_release(spread)
  out
}
stopifnot(identical(as.vector(x * 2), .Call(ns$C_quillmere_cuda_to_host, old_scalar())))
stopifnot(identical(as.vector(x / rs), .Call(ns$C_quillmere_cuda_to_host, old_rows())))

cases <- list(
  "x * 2 (value)" = function() x * 2,
  "x * 2 (broadcast)" = old_scalar,
  "x / rowSums(x) (recycled)" = function() x / rs,
  "x / rowSums(x) (broadcast)" = old_rows,
  "x > 0" = function() x > 0,
  "ifelse(x > 0, x, 0)" = function() ifelse(x > 0, x, 0)
)
results <- lapply(cases, measure)
for (name in names(results)) {
  r <- results[[name]]
  cat(sprintf("%-28s %7.3f s  extra peak %7.1f MiB  threads/launch %d\n", name, r$seconds, r$extra_mib, r$threads))
}
cat(sprintf("broadcast / value time for x * 2:          %5.2f\n",
            results[["x * 2 (broadcast)"]]$seconds / results[["x * 2 (value)"]]$seconds))
cat(sprintf("broadcast / recycled time for x / rowSums: %5.2f\n",
            results[["x / rowSums(x) (broadcast)"]]$seconds / results[["x / rowSums(x) (recycled)"]]$seconds))

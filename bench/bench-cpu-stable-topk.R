# Host stable top-k on a 2,000 x 20,000 distance matrix, k = 10, against one pass that only
# reads the matrix (sum) and against a base R top-k (order() on every row). The selection
# should cost little more than reading the matrix once: within 1.5x of the read pass, and
# at least 20x faster than the base R version.
topk <- get("C_quillmere_cpu_stable_topk", envir = asNamespace("quillmere"))
set.seed(42)
nrow <- 2000L
ncol <- 20000L
k <- 10L
x <- matrix(runif(nrow * ncol), nrow, ncol)
own <- seq_len(nrow)

# The median of a few runs, after one warm-up run.
time_of <- function(expr_fn, runs = 5L) {
  expr_fn()
  median(vapply(seq_len(runs), function(i) system.time(expr_fn())[["elapsed"]], numeric(1)))
}

read_pass <- time_of(function() sum(x))
selection <- time_of(function() .Call(topk, x, own, k))
# The own column is removed by making it the largest value; order() keeps ties in column
# order, so this is the same stable top-k.
base_topk <- function() {
  masked <- x
  masked[cbind(own, own)] <- Inf
  t(apply(masked, 1, order))[, seq_len(k)]
}
base_time <- time_of(base_topk, runs = 1L)

# The two answers agree (uniform values make ties vanishingly rare).
stopifnot(identical(.Call(topk, x, own, k)$index, base_topk()))

cat(sprintf("read pass (sum):        %8.3f s\n", read_pass))
cat(sprintf("stable top-k (k = %d): %8.3f s\n", k, selection))
cat(sprintf("base R top-k:           %8.3f s\n", base_time))
cat(sprintf("top-k / read pass:      %8.2f  (target <= 1.5)\n", selection / read_pass))
cat(sprintf("base R / top-k:         %8.1f  (target >= 20)\n", base_time / selection))

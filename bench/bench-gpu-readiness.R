# GPU readiness: each routine at the sizes of the on-paper model (bench/gpu-model.md), run
# with the simulator's launch profile on. Per kernel it prints the threads launched, the
# longest single thread's share of all threads' time, the simulator's time, and the bytes
# the kernel must move with their time at an A100's 1.5 TB/s (the memory limit). A launch
# over a million values in which one thread takes more than 1% of the time is flagged: on
# a GPU that thread alone would set the kernel's time.
#
# Shares are wall-clock figures on a shared machine: the simulator takes preemptions out,
# but an interrupt inside a very short thread can still add a few tenths of a percent.

driver <- Sys.getenv("QUILLMERE_CUDA_DRIVER_PATH")
sim_dll <- dyn.load(driver, local = TRUE, now = TRUE)
qsim <- function(name, ...) .C(getNativeSymbolInfo(name, sim_dll), ...)

launch_profile <- function() {
  n <- qsim("qsim_launch_profile_size", count = integer(1))$count
  out <- qsim("qsim_launch_profile", asked = n, kernel = character(n), geometry = integer(7 * n),
              threads = double(n), share = double(n), seconds = double(n))
  keep <- seq_len(out$asked)
  data.frame(kernel = out$kernel[keep], threads = out$threads[keep], share = out$share[keep],
             seconds = out$seconds[keep], stringsAsFactors = FALSE)
}

bandwidth <- 1.5e12  # bytes per second
values_limit <- 1e6
share_limit <- 0.01

# model: per kernel of the case, the values one launch walks and the bytes it must move
# (read and written once). Kernels the case launches but the model leaves out are listed
# with their threads as their values.
model <- function(...) {
  rows <- list(...)
  data.frame(kernel = vapply(rows, `[[`, "", 1), values = vapply(rows, `[[`, 0, 2),
             bytes = vapply(rows, `[[`, 0, 3), stringsAsFactors = FALSE)
}

results <- list()
run_case <- function(label, setup, run, expected) {
  cat(sprintf("%-34s", label))
  outcome <- tryCatch({
    data <- setup()
    qsim("qsim_clear_launch_profile")
    qsim("qsim_set_profile", 1L)
    on.exit(qsim("qsim_set_profile", 0L), add = TRUE)
    elapsed <- system.time(run(data))[["elapsed"]]
    qsim("qsim_set_profile", 0L)
    list(profile = launch_profile(), elapsed = elapsed)
  }, error = function(e) e)
  invisible(gc(FALSE))
  if (inherits(outcome, "error")) {
    cat(sprintf(" failed: %s\n", conditionMessage(outcome)))
    return(invisible())
  }
  cat(sprintf(" %6.2f s\n", outcome$elapsed))
  p <- outcome$profile
  if (!nrow(p)) return(invisible())
  kernels <- unique(p$kernel)
  rows <- lapply(kernels, function(k) {
    mine <- p[p$kernel == k, ]
    # The largest launch (the worst of equal ones) is the one at the case's size; smaller
    # ones (a last partial block, a seeding step) get flagged only when they too pass a
    # million threads.
    widest <- mine$threads == max(mine$threads)
    largest <- which.max(ifelse(widest & !is.na(mine$share), mine$share, -1))
    others <- mine[-largest, ]
    m <- expected[expected$kernel == k, ]
    data.frame(case = label, kernel = sub("^quillmere_", "", k), launches = nrow(mine),
               threads = mine$threads[largest], share = mine$share[largest], sim_s = sum(mine$seconds),
               values = if (nrow(m)) m$values else mine$threads[largest],
               bytes = if (nrow(m)) m$bytes else NA_real_,
               other_flag = any(others$threads > values_limit & others$share > share_limit, na.rm = TRUE),
               stringsAsFactors = FALSE)
  })
  results[[length(results) + 1]] <<- do.call(rbind, rows)
}

release <- function(...) for (x in list(...)) if (inherits(x, c("quillmere_tensor", "quillmere_sparse"))) {
  tryCatch(qm_release(x), error = function(e) NULL)
}

# A run of launches should not be timed with the PTX module still loading.
invisible(tryCatch(qm_tensor(1) + 1, error = function(e) NULL))
set.seed(14)

# --- Reductions of a 4,000 x 4,000 double tensor: 16M values, 128 MB read.
big <- 4000
run_case("sum() of 4000^2",
         function() qm_tensor(matrix(runif(big * big), big)),
         function(x) { as.vector(sum(x)); release(x) },
         model(list("quillmere_reduce_f64", big^2, 8 * big^2)))
run_case("colSums() of 4000^2",
         function() qm_tensor(matrix(runif(big * big), big)),
         function(x) { as.vector(colSums(x)); release(x) },
         model(list("quillmere_reduce_f64", big^2, 8 * big^2)))
run_case("rowSums() of 4000^2",
         function() qm_tensor(matrix(runif(big * big), big)),
         function(x) { as.vector(rowSums(x)); release(x) },
         model(list("quillmere_reduce_f64", big^2, 8 * big^2)))

# --- Sparse t() of 5M non-zeros: 100,000 x 10,000, 50 entries a row.
sparse_rows <- 100000
sparse_cols <- 10000
per_row <- 50
nnz <- sparse_rows * per_row
run_case("sparse t(), 5M non-zeros",
         function() {
           i <- rep(seq_len(sparse_rows), each = per_row)
           j <- (i * 7919 + rep(seq_len(per_row) * 131, sparse_rows)) %% sparse_cols + 1
           qm_sparse(Matrix::sparseMatrix(i = i, j = j, x = runif(nnz), dims = c(sparse_rows, sparse_cols)))
         },
         function(s) { tx <- t(s); release(s, tx) },
         model(list("quillmere_sparse_transpose_count_i32", nnz, 4 * nnz + 4 * sparse_cols),
               list("quillmere_sparse_prefix_i32", sparse_cols, 8 * sparse_cols),
               # entries (row, column, value) read and written, the cursors read and written
               list("quillmere_sparse_transpose_scatter_f64", nnz, 2 * 16 * nnz + 8 * sparse_cols)))

# --- kNN, 20,000 x 20: one block of query rows, as qm_knn sizes it (2^23 distances).
knn_n <- 20000
knn_d <- 20
knn_block_rows <- as.integer(2^23 / knn_n)
knn_entries <- knn_block_rows * knn_n
knn_setup <- function() {
  x <- qm_tensor(matrix(rnorm(knn_n * knn_d), knn_n))
  list(x = x, norms = .Call(quillmere:::C_quillmere_cuda_row_norms, x$handle))
}
knn_run <- function(k, metric) function(s) {
  .Call(quillmere:::C_quillmere_cuda_knn_block, s$x$handle, s$norms, 0L, knn_block_rows, as.integer(k), metric)
  .Call(quillmere:::C_quillmere_cuda_release, s$norms)
  release(s$x)
}
run_case("kNN block, k = 50 (top-k general)", knn_setup, knn_run(50, "euclidean"),
         model(list("quillmere_topk_stable_general_f64", knn_entries, 8 * knn_entries),
               list("quillmere_distance_from_gram_f64", knn_entries, 16 * knn_entries),
               list("quillmere_gather_rows_f64", knn_block_rows * knn_d, 16 * knn_block_rows * knn_d),
               list("quillmere_row_norms_squared_f64", knn_block_rows * knn_d, 8 * knn_block_rows * knn_d)))
run_case("kNN block, k = 10, cosine", knn_setup, knn_run(10, "cosine"),
         model(list("quillmere_distance_from_gram_f64", knn_entries, 16 * knn_entries),
               list("quillmere_topk_stable_f64", knn_entries, 8 * knn_entries),
               list("quillmere_gather_rows_f64", knn_block_rows * knn_d, 16 * knn_block_rows * knn_d)))

# --- k-means, 100,000 x 20, k = 10, three Lloyd iterations.
km_n <- 100000
km_d <- 20
km_k <- 10
run_case("k-means 100k x 20, k = 10",
         function() qm_tensor(matrix(rnorm(km_n * km_d), km_n)),
         function(x) { qm_kmeans(x, km_k, iter.max = 3L); release(x) },
         model(list("quillmere_kmeans_count_i32", km_n, 4 * km_n),
               list("quillmere_kmeans_accumulate_f64", km_n * km_d, 8 * km_n * km_d + 4 * km_n),
               list("quillmere_kmeans_assign_f64", km_n * km_k, 8 * km_n * km_k + 12 * km_n),
               list("quillmere_distance_from_gram_f64", km_n * km_k, 16 * km_n * km_k),
               # the total sum of squares, as kmeans() reports it
               list("quillmere_reduce_f64", km_n * km_d, 8 * km_n * km_d)))

# --- Screening and PCA column statistics of 10,000 x 500.
pca_n <- 10000
pca_p <- 500
run_case("validate_matrix 10,000 x 500",
         function() qm_tensor(matrix(rnorm(pca_n * pca_p), pca_n)),
         function(x) { qm_validate(x); release(x) },
         model(list("quillmere_validate_matrix_f64", pca_n * pca_p, 8 * pca_n * pca_p)))
run_case("PCA 10,000 x 500",
         function() matrix(rnorm(pca_n * pca_p), pca_n),
         function(x) { p <- qm_prcomp(x, rank. = 5, scale. = TRUE); release(p$device_scores) },
         # column statistics: the mean, its refinement and the squares, three passes
         model(list("quillmere_column_stats_f64", pca_n * pca_p, 3 * 8 * pca_n * pca_p),
               list("quillmere_center_scale_f64", pca_n * pca_p, 16 * pca_n * pca_p),
               list("quillmere_validate_matrix_f64", pca_n * pca_p, 8 * pca_n * pca_p)))

if (length(results)) {
  r <- do.call(rbind, results)
  r$limit_us <- r$bytes / bandwidth * 1e6
  r$flag <- ifelse((!is.na(r$share) & r$values > values_limit & r$share > share_limit) | r$other_flag,
                   "<-- one thread", "")
  cat("\nPer kernel: its largest launch's threads, the values that launch walks and the longest\n")
  cat("thread's share of its time; the simulator's seconds over all its launches; the bytes the\n")
  cat("largest launch must move and their time")
  cat(sprintf("at %.1f TB/s. Flagged: over %g values with a share above %g%%.\n\n", bandwidth / 1e12,
              values_limit, 100 * share_limit))
  cat(sprintf("%-34s %-36s %4s %10s %10s %9s %8s %8s %9s %s\n", "case", "kernel", "runs", "threads", "values",
              "share", "sim s", "MB moved", "limit us", ""))
  for (i in seq_len(nrow(r))) {
    cat(sprintf("%-34s %-36s %4d %10.0f %10.0f %8.4f%% %8.3f %8.1f %9.1f %s\n", r$case[i], r$kernel[i],
                r$launches[i], r$threads[i], r$values[i], 100 * r$share[i], r$sim_s[i], r$bytes[i] / 1e6,
                r$limit_us[i], r$flag[i]))
  }
  flagged <- r[nzchar(r$flag), ]
  cat(sprintf("\n%d of %d kernels flagged%s\n", nrow(flagged), nrow(r),
              if (nrow(flagged)) paste0(": ", paste(unique(flagged$kernel), collapse = ", ")) else ""))
}

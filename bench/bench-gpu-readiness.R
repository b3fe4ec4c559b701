# GPU readiness: each routine at the sizes of the on-paper model (bench/gpu-model.md), run
# with the simulator's launch profile on: the reductions and summaries, element-wise
# arithmetic, comparison, cumsum and sort of a 4,000^2 tensor, tabulate and %in% of 16M
# integers, sparse t() of 5M non-zeros and its product with 50 columns, a kNN block,
# k-means, column screening and PCA. Per kernel it prints the threads launched, the longest
# single thread's share of all threads' time, the simulator's time, and the bytes the kernel
# must move with their time at an A100's 1.5 TB/s (the memory limit). A launch over a
# million values in which one thread takes more than 1% of the time is flagged: on a GPU
# that thread alone would set the kernel's time. So is one over a million values with fewer
# blocks than two waves of an A100 (108 multiprocessors, each holding as many of the
# kernel's blocks as its threads, registers and shared memory allow): the GPU then sits
# partly idle, and too few loads are in flight to reach the memory limit.
#
# Shares are wall-clock figures on a shared machine: the simulator takes preemptions out,
# but a stall the operating system does not see (on this virtual machine, about 0.1 ms on
# one thread in a few hundred thousand, whatever its work) is 1% of a launch of about a
# million values doing a few adds each. Such stalls hit a different thread each time, so
# every case runs a few times and a kernel keeps its smallest share (see `repeats`).

driver <- Sys.getenv("QUILLMERE_CUDA_DRIVER_PATH")
sim_dll <- dyn.load(driver, local = TRUE, now = TRUE)
qsim <- function(name, ...) .C(getNativeSymbolInfo(name, sim_dll), ...)

launch_profile <- function() {
  n <- qsim("qsim_launch_profile_size", count = integer(1))$count
  out <- qsim("qsim_launch_profile", asked = n, kernel = character(n), geometry = integer(7 * n),
              threads = double(n), share = double(n), seconds = double(n))
  keep <- seq_len(out$asked)
  g <- matrix(out$geometry[seq_len(7 * out$asked)], nrow = 7)
  data.frame(kernel = out$kernel[keep], threads = out$threads[keep], share = out$share[keep],
             seconds = out$seconds[keep], blocks = g[1, ] * g[2, ] * g[3, ], block_threads = g[4, ] * g[5, ] * g[6, ],
             dynamic_shared = g[7, ], stringsAsFactors = FALSE)
}

# An A100 (sm_80): 108 multiprocessors, each holding at most 32 blocks, 2,048 threads,
# 65,536 registers (given out 256 a warp at a time) and 164 KiB of shared memory (1 KiB of
# it reserved per block). Registers and static shared memory per kernel come from the
# table make ptx writes beside the module.
sm_count <- 108
kernel_limits <- local({
  path <- system.file("ptx", "quillmere.sm_80.limits", package = "quillmere")
  if (!nzchar(path)) path <- file.path("inst", "ptx", "quillmere.sm_80.limits")
  t <- utils::read.table(path, comment.char = "#", col.names = c("kernel", "registers", "static_shared"),
                         stringsAsFactors = FALSE)
  t
})
resident_blocks <- function(kernel, block_threads, dynamic_shared) {
  row <- kernel_limits[kernel_limits$kernel == kernel, ]
  registers <- if (nrow(row)) row$registers[1] else 32
  shared <- (if (nrow(row)) row$static_shared[1] else 0) + dynamic_shared
  warps <- ceiling(block_threads / 32)
  by_registers <- floor(65536 / (warps * ceiling(registers * 32 / 256) * 256))
  by_shared <- if (shared > 0) floor(167936 / (shared + 1024)) else 32
  max(1, min(32, floor(2048 / block_threads), by_registers, by_shared))
}
two_waves <- 2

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

# QUILLMERE_READINESS_CASES, a regular expression, runs only the cases whose label matches.
only_cases <- Sys.getenv("QUILLMERE_READINESS_CASES", "")

# Every case runs QUILLMERE_READINESS_REPEATS times (5 by default), each on fresh data, and
# a kernel's share is the smallest of the repeats: a thread that carries the work carries
# it every time, while the simulator's stray stalls (on this virtual machine one thread in
# a few hundred thousand stalls for about 0.1 ms, whatever it does) land on a different
# thread each run.
repeats <- max(1L, as.integer(Sys.getenv("QUILLMERE_READINESS_REPEATS", "5")))

# The figures of one kernel in one repeat's profile.
kernel_figures <- function(mine) {
  # The largest launch is the one at the case's size; of equal ones (an iteration's
  # launches) the one with the smallest share, for the reason the repeats are taken
  # (above). Smaller launches (a last partial block, a seeding step) get flagged only when
  # they too pass a million threads.
  widest <- mine$threads == max(mine$threads)
  largest <- which.min(ifelse(widest & !is.na(mine$share), mine$share, Inf))
  others <- mine[-largest, ]
  list(launches = nrow(mine), threads = mine$threads[largest], share = mine$share[largest],
       sim_s = sum(mine$seconds), longest_us = 1e6 * mine$share[largest] * mine$seconds[largest],
       other_flag = any(others$threads > values_limit & others$share > share_limit, na.rm = TRUE),
       blocks = mine$blocks[largest],
       waves = mine$blocks[largest] /
         (sm_count * resident_blocks(mine$kernel[largest], mine$block_threads[largest], mine$dynamic_shared[largest])))
}

results <- list()
run_case <- function(label, setup, run, expected) {
  if (nzchar(only_cases) && !grepl(only_cases, label)) return(invisible())
  cat(sprintf("%-34s", label))
  outcome <- tryCatch({
    qsim("qsim_set_profile", 0L)
    on.exit(qsim("qsim_set_profile", 0L), add = TRUE)
    runs <- lapply(seq_len(repeats), function(r) {
      data <- setup()
      qsim("qsim_clear_launch_profile")
      qsim("qsim_set_profile", 1L)
      elapsed <- system.time(run(data))[["elapsed"]]
      qsim("qsim_set_profile", 0L)
      invisible(gc(FALSE))
      list(profile = launch_profile(), elapsed = elapsed)
    })
    list(profiles = lapply(runs, `[[`, "profile"), elapsed = min(vapply(runs, `[[`, 0, "elapsed")))
  }, error = function(e) e)
  invisible(gc(FALSE))
  if (inherits(outcome, "error")) {
    cat(sprintf(" failed: %s\n", conditionMessage(outcome)))
    return(invisible())
  }
  cat(sprintf(" %6.2f s\n", outcome$elapsed))
  profiles <- Filter(nrow, outcome$profiles)
  if (!length(profiles)) return(invisible())
  kernels <- unique(profiles[[1]]$kernel)
  # A figure that cannot be worked out is left out of the table; the report goes on.
  rows <- tryCatch(lapply(kernels, function(k) {
    seen <- lapply(profiles, function(p) if (any(p$kernel == k)) kernel_figures(p[p$kernel == k, ]))
    seen <- Filter(Negate(is.null), seen)
    best <- seen[[which.min(vapply(seen, function(f) if (is.na(f$share)) Inf else f$share, 0))]]
    m <- utils::head(expected[expected$kernel == k, ], 1)
    data.frame(case = label, kernel = sub("^quillmere_", "", k), launches = best$launches,
               threads = best$threads, share = best$share, sim_s = best$sim_s, longest_us = best$longest_us,
               values = if (nrow(m)) m$values else best$threads,
               bytes = if (nrow(m)) m$bytes else NA_real_,
               other_flag = all(vapply(seen, `[[`, FALSE, "other_flag")),
               blocks = best$blocks, waves = best$waves,
               stringsAsFactors = FALSE)
  }), error = function(e) {
    cat(sprintf("  (no figures: %s)\n", conditionMessage(e)))
    NULL
  })
  if (length(rows)) results[[length(results) + 1]] <<- do.call(rbind, rows)
}

release <- function(...) for (x in list(...)) if (inherits(x, c("quillmere_tensor", "quillmere_sparse"))) {
  tryCatch(qm_release(x), error = function(e) NULL)
}

# A run of launches should not be timed with the PTX module still loading.
invisible(tryCatch(qm_tensor(1) + 1, error = function(e) NULL))
set.seed(14)

# --- Reductions of a 4,000 x 4,000 double tensor: 16M values, 128 MB read. A reduction
# cut into parts first zeroes its count of finished blocks (fill_i32, one value).
big <- 4000
block_count <- list("quillmere_fill_i32", 1, 4)
big_tensor <- function() qm_tensor(matrix(runif(big * big), big))
run_case("sum() of 4000^2", big_tensor,
         function(x) { as.vector(sum(x)); release(x) },
         model(list("quillmere_reduce_f64", big^2, 8 * big^2), block_count))
run_case("colSums() of 4000^2", big_tensor,
         function(x) { as.vector(colSums(x)); release(x) },
         model(list("quillmere_reduce_f64", big^2, 8 * big^2 + 8 * big), block_count))
run_case("rowSums() of 4000^2", big_tensor,
         function(x) { as.vector(rowSums(x)); release(x) },
         model(list("quillmere_reduce_f64", big^2, 8 * big^2 + 8 * big), block_count))
# The whole-tensor summaries (max, min, range, prod, any, all, sum with na.rm) share one kernel.
run_case("max() of 4000^2", big_tensor,
         function(x) { as.vector(max(x)); release(x) },
         model(list("quillmere_summary_f64", big^2, 8 * big^2), block_count))

# --- Base R on tensors at the same size: element-wise arithmetic, a comparison, cumsum.
run_case("x * 2 of 4000^2", big_tensor,
         function(x) { y <- x * 2; release(x, y) },
         model(list("quillmere_arith_f64", big^2, 16 * big^2)))
run_case("x > 0.5 of 4000^2", big_tensor,
         function(x) { y <- x > 0.5; release(x, y) },
         model(list("quillmere_compare_f64", big^2, 12 * big^2)))
scan_chunks <- ceiling(big^2 / 2048)
run_case("cumsum() of 4000^2", big_tensor,
         function(x) { y <- cumsum(x); release(x, y) },
         model(list("quillmere_cumsum_totals_f64", big^2, 8 * big^2 + 8 * scan_chunks),
               list("quillmere_scan_totals_f64", scan_chunks, 16 * scan_chunks),
               list("quillmere_cumsum_apply_f64", big^2, 16 * big^2 + 8 * scan_chunks)))

# --- The device sort of the same 16M doubles: the key pass, then for each key digit in
# which the keys differ (6 of the 8 for these values of [0, 1), whose sign and top exponent
# bits agree) a digit histogram per tile of 1,024 values, the multi-block scan of the
# digit-by-tile table and a ranking pass; sort() then takes the values at their order.
# tabulate() and %in% on 16M integers of 1 .. 2,000 (the table of 1,000 sorts in one pass).
sort_table <- ceiling(big^2 / 1024) * 256
sort_scan_tiles <- ceiling(sort_table / 2048)
run_case("sort() of 4000^2", big_tensor,
         function(x) { y <- quillmere:::tensor_sort(x); release(x, y) },
         model(list("quillmere_order_keys_f64", big^2, 16 * big^2),
               list("quillmere_order_histogram_k64", big^2, 8 * big^2 + 4 * sort_table),
               list("quillmere_scan_tiles_i32", sort_table, 8 * sort_table + 4 * sort_scan_tiles),
               list("quillmere_sparse_prefix_i32", sort_scan_tiles, 8 * sort_scan_tiles),
               list("quillmere_scan_add_i32", sort_table, 8 * sort_table + 4 * sort_scan_tiles),
               # keys and positions read and written, the table's offsets read
               list("quillmere_order_rank_k64", big^2, 24 * big^2 + 4 * sort_table),
               # positions read, values fetched and written
               list("quillmere_take_f64", big^2, 20 * big^2)))
run_case("tabulate() and %in% of 16M", function() qm_tensor(sample(2000L, big^2, TRUE)),
         function(x) {
           y <- quillmere:::tensor_tabulate(x, 2000L)
           z <- quillmere:::tensor_in(x, 1:1000)
           release(x, y, z)
         },
         model(list("quillmere_tabulate_i32", big^2, 4 * big^2 + 4 * 2000),
               list("quillmere_order_match_i32", big^2, 8 * big^2)))

# --- Sparse t() of 5M non-zeros: 100,000 x 10,000, 50 entries a row. The new row pointer
# is a multi-block scan of the column counts (scan_tiles, sparse_prefix over the tile
# totals, scan_add); the order is a radix sort of the columns, 8 bits a pass (two passes
# for 10,000 columns), each pass a digit histogram per tile of 1,024 entries, the same
# scan over the digit-by-tile table, and a rank-and-move pass; the scatter then fetches
# each entry's row and value. Kernels launched more than once are reported at their largest
# launch: the scans at the table's size.
sparse_rows <- 100000
sparse_cols <- 10000
per_row <- 50
nnz <- sparse_rows * per_row
radix_tiles <- ceiling(nnz / 1024)
table_ints <- radix_tiles * 256
table_scan_tiles <- ceiling(table_ints / 2048)
run_case("sparse t(), 5M non-zeros",
         function() {
           i <- rep(seq_len(sparse_rows), each = per_row)
           j <- (i * 7919 + rep(seq_len(per_row) * 131, sparse_rows)) %% sparse_cols + 1
           qm_sparse(Matrix::sparseMatrix(i = i, j = j, x = runif(nnz), dims = c(sparse_rows, sparse_cols)))
         },
         function(s) { tx <- t(s); release(s, tx) },
         model(list("quillmere_fill_i32", sparse_cols, 4 * sparse_cols),
               list("quillmere_sparse_transpose_count_i32", nnz, 4 * nnz + 4 * sparse_cols),
               list("quillmere_scan_tiles_i32", table_ints, 8 * table_ints + 4 * table_scan_tiles),
               list("quillmere_sparse_prefix_i32", table_scan_tiles, 8 * table_scan_tiles),
               list("quillmere_scan_add_i32", table_ints, 8 * table_ints + 4 * table_scan_tiles),
               # keys read, the digit-by-tile table written
               list("quillmere_sparse_radix_histogram_i32", nnz, 4 * nnz + 4 * table_ints),
               # (key, position) pairs read and written, the table's offsets read
               list("quillmere_sparse_radix_rank_i32", nnz, 16 * nnz + 4 * table_ints),
               # positions read and replaced by rows, rows and values fetched, values written
               list("quillmere_sparse_transpose_scatter_f64", nnz, 28 * nnz)))

# --- The same matrix times 10,000 x 50 doubles: a thread per row and group of 4 output
# columns, rows in tiles of 32 whose groups run side by side, so the stored entries come
# from DRAM once; B's values are gathered at the stored columns.
spmm_k <- 50
run_case("sparse %*% dense, 50 columns",
         function() {
           i <- rep(seq_len(sparse_rows), each = per_row)
           j <- (i * 7919 + rep(seq_len(per_row) * 131, sparse_rows)) %% sparse_cols + 1
           list(s = qm_sparse(Matrix::sparseMatrix(i = i, j = j, x = runif(nnz), dims = c(sparse_rows, sparse_cols))),
                b = qm_tensor(matrix(rnorm(sparse_cols * spmm_k), sparse_cols)))
         },
         function(d) { p <- d$s %*% d$b; release(d$s, d$b, p) },
         # stored entries and row pointer in, B in, the product out
         model(list("quillmere_csr_spmm_f64", sparse_rows * spmm_k,
                    12 * nnz + 4 * sparse_rows + 8 * sparse_cols * spmm_k + 8 * sparse_rows * spmm_k)))

# --- kNN, 20,000 x 20: one block of query rows, as qm_knn sizes it (2^23 distances).
knn_n <- 20000
knn_d <- 20
knn_block_rows <- as.integer(2^23 / knn_n)
knn_entries <- knn_block_rows * knn_n
knn_setup <- function() {
  x <- qm_tensor(matrix(rnorm(knn_n * knn_d), knn_n))
  list(x = x, norms = .Call(quillmere:::C_quillmere_cuda_row_norms, x@handle))
}
knn_run <- function(k, metric) function(s) {
  .Call(quillmere:::C_quillmere_cuda_knn_block, s$x@handle, s$norms, 0L, knn_block_rows, as.integer(k), metric)
  .Call(quillmere:::C_quillmere_cuda_release, s$norms)
  release(s$x)
}
# The selection splits each tile's 20,000 candidates over 78 one-warp blocks (slices of
# 257) after a threshold per row from every 19th candidate (1,053 samples); k <= 128 is
# one round. The splits write their short lists (at least a terminator each, 12 bytes an
# entry); the merge, a thread a row, reads the heads and second entries and the few
# further entries it takes, and writes k a row.
knn_splits <- 78
knn_samples <- 1053
knn_selection <- function(k) {
  list(list("quillmere_topk_threshold_f64", knn_block_rows * knn_samples, 8 * knn_block_rows * knn_samples),
       list("quillmere_topk_split_f64", knn_entries, 8 * knn_entries + 12 * knn_block_rows * knn_splits),
       list("quillmere_topk_merge_f64", knn_block_rows * knn_splits,
            12 * knn_block_rows * (2 * knn_splits + k)))
}
knn_model <- function(k, ...) do.call(model, c(knn_selection(k), list(...)))
run_case("kNN block, k = 50", knn_setup, knn_run(50, "euclidean"),
         knn_model(50, list("quillmere_distance_from_gram_f64", knn_entries, 16 * knn_entries),
                   list("quillmere_gather_rows_f64", knn_block_rows * knn_d, 16 * knn_block_rows * knn_d),
                   list("quillmere_row_norms_squared_f64", knn_block_rows * knn_d, 8 * knn_block_rows * knn_d)))
run_case("kNN block, k = 10, cosine", knn_setup, knn_run(10, "cosine"),
         knn_model(10, list("quillmere_distance_from_gram_f64", knn_entries, 16 * knn_entries),
                   list("quillmere_gather_rows_f64", knn_block_rows * knn_d, 16 * knn_block_rows * knn_d)))

# --- k-means, 100,000 x 20, k = 10, three Lloyd iterations.
km_n <- 100000
km_d <- 20
km_k <- 10
run_case("k-means 100k x 20, k = 10",
         function() qm_tensor(matrix(rnorm(km_n * km_d), km_n)),
         function(x) { qm_kmeans(x, km_k, iter.max = 3L); release(x) },
         model(list("quillmere_kmeans_count_i32", km_n, 4 * km_n + 4 * km_k),
               list("quillmere_kmeans_accumulate_f64", km_n * km_d, 8 * km_n * km_d + 4 * km_n),
               list("quillmere_kmeans_assign_f64", km_n * km_k, 8 * km_n * km_k + 12 * km_n),
               list("quillmere_distance_from_gram_f64", km_n * km_k, 16 * km_n * km_k),
               list("quillmere_kmeans_update_f64", km_k * km_d, 32 * km_k * km_d + 4 * km_k),
               # the total sum of squares, as kmeans() reports it
               list("quillmere_reduce_f64", km_n * km_d, 8 * km_n * km_d), block_count))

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
         # column statistics: three passes (the mean, its refinement, the squares) over a
         # column a block keeps at hand; what must move is one read
         model(list("quillmere_column_stats_f64", pca_n * pca_p, 8 * pca_n * pca_p),
               list("quillmere_center_scale_f64", pca_n * pca_p, 16 * pca_n * pca_p),
               list("quillmere_validate_matrix_f64", pca_n * pca_p, 8 * pca_n * pca_p)))

if (length(results)) {
  r <- do.call(rbind, results)
  r$limit_us <- r$bytes / bandwidth * 1e6
  one_thread <- (!is.na(r$share) & r$values > values_limit & r$share > share_limit) | r$other_flag
  few_blocks <- r$values > values_limit & r$waves < two_waves
  r$flag <- paste0(ifelse(one_thread, "<-- one thread ", ""), ifelse(few_blocks, "<-- few blocks", ""))
  cat("\nPer kernel: its largest launch's threads, the values that launch walks and the longest\n")
  cat("thread's share of its time, and that share of the launch's wall time (\"long us\": a lower\n")
  cat("bound of the longest thread's time, as the simulator's workers run threads side by side);\n")
  cat("the simulator's seconds over all its launches; the bytes the largest launch must move and\ntheir time ")
  cat(sprintf("at %.1f TB/s. Shares and times are from the repeat (of %d) with the smallest share.\n",
              bandwidth / 1e12, repeats))
  cat("\"blocks\" and \"waves\": the largest launch's blocks, and how many times they fill an A100\n")
  cat("with as many of the kernel's blocks on each multiprocessor as fit.\n")
  cat(sprintf("Flagged: over %g values with a share above %g%% (one thread), or with fewer than %g waves\n",
              values_limit, 100 * share_limit, two_waves))
  cat("(few blocks).\n\n")
  cat(sprintf("%-34s %-36s %4s %10s %10s %9s %8s %7s %9s %8s %8s %9s %s\n", "case", "kernel", "runs", "threads",
              "values", "blocks", "waves", "share", "long us", "sim s", "MB moved", "limit us", ""))
  for (i in seq_len(nrow(r))) {
    cat(sprintf("%-34s %-36s %4d %10.0f %10.0f %9.0f %8.2f %6.3f%% %9.0f %8.3f %8.1f %9.1f %s\n", r$case[i],
                r$kernel[i], r$launches[i], r$threads[i], r$values[i], r$blocks[i], r$waves[i], 100 * r$share[i],
                r$longest_us[i], r$sim_s[i], r$bytes[i] / 1e6, r$limit_us[i], r$flag[i]))
  }
  flagged <- r[nzchar(r$flag), ]
  cat(sprintf("\n%d of %d kernels flagged%s\n", nrow(flagged), nrow(r),
              if (nrow(flagged)) paste0(": ", paste(unique(flagged$kernel), collapse = ", ")) else ""))
}

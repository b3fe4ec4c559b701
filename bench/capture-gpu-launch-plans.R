# Captures the host's launch plans for bench/gpu_model.py: runs the package's routines against
# the simulator at the model's shapes and records, for every kernel a case launches, its largest
# launch (grid, block, dynamic shared memory, threads) and how many launches the case made.
# The plans are what the host code decides, so this needs rerunning only when host code (src/,
# R/) changes how it sizes a launch, or a kernel is added:
#
#   Rscript bench/capture-gpu-launch-plans.R [OUT.tsv]     (default bench/gpu-launch-plans.tsv)
#
# then `python3 bench/gpu_model.py` rewrites bench/gpu-model.md from the plans and the machine
# code. QUILLMERE_PLAN_CASES (a regular expression on "workload shape") recaptures only the
# cases it matches, replacing their rows in the file; QUILLMERE_PLAN_SCALE (e.g. 0.01) shrinks
# every shape and prints the plans instead of writing them (unless OUT is given), for trying
# the script quickly.
#
# Each case lists its shape's parameters (n rows, p columns, k, nnz, ...): the model's byte
# formulas read them. The simulator runs with racecheck off: only the geometry is wanted.
Sys.setenv(QSIM_RACECHECK = "off", QSIM_GLOBAL_CHECKS = "0", QSIM_WEAK_MEMORY = "0", QSIM_PROFILE = "0")
root <- normalizePath(".")
build_dir <- Sys.getenv("QUILLMERE_BUILD_DIR", file.path(root, "build"))
.libPaths(c(file.path(build_dir, "R-library"), .libPaths()))
simulator_dir <- file.path(build_dir, "simulator")
Sys.setenv(QUILLMERE_CUDA_DRIVER_PATH = file.path(simulator_dir, "libcuda.so.1"),
           QUILLMERE_CUBLAS_PATH = file.path(simulator_dir, "libcublas.so.12"),
           QUILLMERE_CUSOLVER_PATH = file.path(simulator_dir, "libcusolver.so.11"))
suppressPackageStartupMessages(library(quillmere))

args <- commandArgs(trailingOnly = TRUE)
out_path <- if (length(args)) args[1] else file.path(root, "bench", "gpu-launch-plans.tsv")
only <- Sys.getenv("QUILLMERE_PLAN_CASES", "")
scale <- as.numeric(Sys.getenv("QUILLMERE_PLAN_SCALE", "1"))

sim_dll <- dyn.load(Sys.getenv("QUILLMERE_CUDA_DRIVER_PATH"), local = TRUE, now = TRUE)
qsim <- function(name, ...) .C(getNativeSymbolInfo(name, sim_dll), ...)
launches <- function() {
  n <- qsim("qsim_launch_profile_size", count = integer(1))$count
  if (n == 0) return(NULL)
  out <- qsim("qsim_launch_profile", asked = n, kernel = character(n), geometry = integer(7 * n),
              threads = double(n), share = double(n), seconds = double(n))
  keep <- seq_len(out$asked)
  g <- matrix(out$geometry[seq_len(7 * out$asked)], nrow = 7)
  data.frame(kernel = out$kernel[keep], grid_x = g[1, ], grid_y = g[2, ], grid_z = g[3, ], block_x = g[4, ],
             block_y = g[5, ], block_z = g[6, ], dynamic_shared = g[7, ], threads = out$threads[keep],
             stringsAsFactors = FALSE)
}

plans <- list()
# A bare device buffer a routine returned, released like a tensor.
new_handle <- function(h) structure(list(h), class = "bare_handle")
release <- function(...) for (x in list(...)) if (inherits(x, "bare_handle")) {
  .Call(quillmere:::C_quillmere_cuda_release, x[[1]])
} else if (inherits(x, c("quillmere_tensor", "quillmere_sparse"))) {
  tryCatch(qm_release(x), error = function(e) NULL)
}
# One case: setup() makes the inputs (its launches are not recorded), run(data) the routine.
# A case that fails is reported and left out; the model then gives its kernels default rows.
run_case <- function(workload, shape, params, setup, run) {
  label <- paste(workload, shape)
  if (nzchar(only) && !grepl(only, label)) return(invisible())
  started <- Sys.time()
  cat(sprintf("%-46s", label))
  got <- tryCatch({
    data <- setup()
    qsim("qsim_clear_launch_profile")
    # base R's own warnings (an integer cumsum's overflow) are part of the routines' results
    suppressWarnings(run(data))
    launches()
  }, error = function(e) e)
  invisible(gc(FALSE))
  if (inherits(got, "error")) {
    cat(sprintf(" failed: %s\n", conditionMessage(got)))
    return(invisible())
  }
  cat(sprintf(" %5.1f s, %d launches\n", as.numeric(Sys.time() - started, units = "secs"), NROW(got)))
  if (is.null(got)) return(invisible())
  got$threads_total <- ave(got$threads, got$kernel, FUN = sum)
  got$launches <- ave(got$threads, got$kernel, FUN = length)
  # per kernel its widest launch (the first of equal ones)
  got <- got[order(got$kernel, -got$threads, seq_len(nrow(got))), ]
  got <- got[!duplicated(got$kernel), ]
  param_text <- paste(sprintf("%s=%.15g", names(params), unlist(params)), collapse = ";")
  plans[[length(plans) + 1]] <<- data.frame(workload = workload, shape = shape, params = param_text, got,
                                            stringsAsFactors = FALSE)
}

sized <- function(v) max(1, round(v * scale))
shape_label <- function(n, p) {
  fmt <- function(v) if (v >= 1e6 && v %% 1e6 == 0) sprintf("%gM", v / 1e6) else if (v >= 1e4 && v %% 1e3 == 0)
    sprintf("%gk", v / 1e3) else format(v, big.mark = ",")
  if (p == 1) sprintf("%s vector", fmt(n)) else sprintf("%s x %s", fmt(n), fmt(p))
}
# Tall-thin and square matrices, and long vectors: the shapes of the element-wise, margin and
# order cases. Element-wise and order kernels see only the value count; the sorts are the
# simulator's slowest work (fibers for every barrier), so they run on the smaller shapes.
shapes <- list(c(1e6, 32), c(1e5, 20), c(1e6, 5), c(4000, 4000), c(1e7, 1), c(1e6, 1))
pick <- function(...) lapply(c(...), function(i) shapes[[i]])

invisible(tryCatch(qm_tensor(1) + 1, error = function(e) NULL))
set.seed(23)

as_dtype <- function(x, dtype) if (dtype == "float64") x else qm_cast(x, dtype)
host_values <- function(n, p, dtype) {
  v <- if (dtype == "integer") sample(2000L, n * p, TRUE) else runif(n * p)
  if (p == 1) v else matrix(v, n, p)
}

# --- Element-wise work: arithmetic, comparison, ifelse, math, casts, cumulative scans,
# masks, broadcasts; the same calls for each element type.
for (s in pick(5, 3, 2)) {
  n <- sized(s[1]); p <- s[2]
  for (dtype in c("float64", "float32", "integer")) {
    run_case(sprintf("elementwise %s", dtype), shape_label(n, p), list(n = n, p = p, values = n * p),
             function() list(x = qm_tensor(host_values(n, p, dtype), dtype), y = qm_tensor(host_values(n, p, dtype), dtype)),
             function(d) {
               x <- d$x; y <- d$y
               # about half the values pass the mask (integers are 1 .. 2,000, the others in [0, 1))
               cut <- if (dtype == "integer") 1000L else 0.5
               r <- list(x * 2, x + y, x > y, qm_ifelse(x > y, x, y), abs(x), -x, exp(x), sqrt(x),
                         cumsum(x), cumprod(x), cummax(x), x[x > cut], is.na(x), qm_pmax(x, y))
               if (dtype != "integer") {
                 r <- c(r, list(new_handle(.Call(quillmere:::C_quillmere_cuda_binary, x@handle, y@handle, "+"))))
               }
               x[x > cut] <- if (dtype == "integer") 0L else 0
               if (dtype == "float64") r <- c(r, list(sin(x), x^2, x %% 3))
               if (dtype == "integer") r <- c(r, list(x * 0.5, x %/% 3L))
               for (to in setdiff(c("float64", "float32", "integer"), dtype)) r <- c(r, list(qm_cast(x, to)))
               release(x, y)
               do.call(release, r)
             })
  }
}

# --- Margins, reductions and whole-tensor summaries of matrices.
for (s in pick(1, 2, 4)) {
  n <- sized(s[1]); p <- s[2]
  for (dtype in c("float64", "float32", "integer")) {
    run_case(sprintf("margins %s", dtype), shape_label(n, p), list(n = n, p = p, values = n * p),
             function() list(x = qm_tensor(host_values(n, p, dtype), dtype),
                             ties = qm_cast(qm_tensor(matrix(sample(3L, n * p, TRUE), n)), dtype)),
             function(d) {
               x <- d$x
               # many equal maxima in a row take the tie-breaking pass
               r <- list(colSums(x), rowSums(x), colMeans(x), apply(x, 2, max), apply(x, 1, max),
                         apply(x, 2, prod), apply(x, 1, prod), qm_max_col(x, "first"), qm_max_col(d$ties, "random"))
               release(d$ties)
               invisible(as.vector(sum(x))); invisible(as.vector(max(x)))
               r <- c(r, list(qm_reduce(x, 1L), qm_reduce(x, 2L)))
               release(x); do.call(release, r)
             })
  }
}

# --- Layout: transpose, bind, 2-D and linear gather and scatter, broadcast of a row.
for (s in pick(1, 2, 4)) {
  n <- sized(s[1]); p <- s[2]
  for (dtype in c("float64", "float32", "integer")) {
    run_case(sprintf("layout %s", dtype), shape_label(n, p), list(n = n, p = p, values = n * p, selected = (n %/% 2) * max(1, p %/% 2)),
             function() qm_tensor(host_values(n, p, dtype), dtype),
             function(x) {
               rows <- sort(sample(n, n %/% 2)); cols <- sort(sample(p, max(1, p %/% 2)))
               r <- list(t(x), cbind(x, x), rbind(x, x), x[rows, cols])
               x[rows, cols] <- x[rows, cols]
               idx <- sample(n * p, (n * p) %/% 2)
               r <- c(r, list(x[idx]))
               x[idx] <- if (dtype == "integer") 1L else 1
               r <- c(r, list(qm_broadcast(qm_tensor(host_values(1, p, dtype)[1, , drop = FALSE], dtype), c(n, p))))
               release(x); do.call(release, r)
             })
  }
}

# --- Sorting and its relatives on a long vector and on matrix-sized ones.
for (s in pick(3, 2, 6)) {
  n <- sized(s[1]); p <- s[2]
  for (dtype in c("float64", "float32", "integer")) {
    run_case(sprintf("order %s", dtype), shape_label(n, p), list(n = n, p = p, values = n * p),
             function() list(x = qm_tensor(host_values(n * p, 1, dtype), dtype), same = qm_tensor(rep(1, n * p))),
             function(d) {
               x <- d$x
               # a constant vector is already in order: positions are written as they are
               o <- qm_order(x)
               # sort() is the order and a take of the values at it
               r <- list(o, new_handle(quillmere:::take_positions(x, o)), rev(x), duplicated(x),
                         quillmere:::tensor_in(x, x[1:1000]), qm_order(d$same))
               release(d$same)
               if (dtype == "integer") r <- c(r, list(quillmere:::tensor_tabulate(x, 2000L)))
               release(x); do.call(release, r)
             })
  }
}

# --- Statistics of tall and square data: screening, scale, covariance, PCA.
for (s in list(c(1e6, 32), c(1e5, 20), c(1e4, 500))) {
  n <- sized(s[1]); p <- s[2]
  run_case("statistics float64", shape_label(n, p), list(n = n, p = p, values = n * p),
           function() qm_tensor(matrix(rnorm(n * p), n)),
           function(x) {
             qm_validate(x)
             r <- list(scale(x), cov(x), cor(x))
             pc <- qm_prcomp(x, rank. = 5, scale. = TRUE)
             release(x, pc$device_scores); do.call(release, r)
           })
  for (dtype in c("float32", "integer")) {
    run_case(sprintf("statistics %s", dtype), shape_label(n, p), list(n = n, p = p, values = n * p),
             function() qm_tensor(host_values(n, p, dtype), dtype),
             function(x) {
               qm_validate(x)
               # float32 PCA computes in float32 (its own statistics, standardising and products)
               if (dtype == "float32") release(qm_prcomp(x, rank. = 5, scale. = TRUE)$device_scores)
               release(x)
             })
  }
}

# --- Neighbours: one kNN block as qm_knn sizes it (2^23 distances), at three data sizes, with
# k small and large; the selection splits each row's candidates over blocks from 512
# candidates on, so the single-pass top-k kernels run only on the small data sets that follow.
# Then full distance matrices.
for (s in list(c(2e4, 20), c(1e5, 20), c(1e6, 5), c(500, 20), c(300, 50), c(450, 5))) {
  n <- sized(s[1]); d <- s[2]
  block <- max(1L, min(n, as.integer(2^23 / n)))
  for (k in c(10L, 50L, 200L)) {
    for (metric in c("euclidean", "cosine")) {
      if (metric == "cosine" && k != 10L) next
      run_case(sprintf("knn k=%d %s", k, metric), shape_label(n, d), list(n = n, p = d, block = block, k = k),
               function() {
                 x <- qm_tensor(matrix(rnorm(n * d), n))
                 list(x = x, norms = .Call(quillmere:::C_quillmere_cuda_row_norms, x@handle))
               },
               function(s) {
                 .Call(quillmere:::C_quillmere_cuda_knn_block, s$x@handle, s$norms, 0L, block, k, metric)
                 .Call(quillmere:::C_quillmere_cuda_release, s$norms)
                 release(s$x)
               })
    }
    if (k == 10L) {
      run_case(sprintf("knn k=%d %s float32", k, metric), shape_label(n, d), list(n = n, p = d, block = block, k = k),
               function() {
                 x <- qm_tensor(matrix(rnorm(n * d), n), "float32")
                 list(x = x, norms = .Call(quillmere:::C_quillmere_cuda_row_norms_f32, x@handle))
               },
               function(s) {
                 .Call(quillmere:::C_quillmere_cuda_knn_block_f32, s$x@handle, s$norms, 0L, block, k, metric)
                 .Call(quillmere:::C_quillmere_cuda_release, s$norms)
                 release(s$x)
               })
    }
  }
}
for (s in list(c(2000, 20), c(4000, 50), c(1e4, 5))) {
  n <- sized(s[1]); d <- s[2]
  for (metric in c("euclidean", "cosine")) {
    run_case(sprintf("dist %s", metric), shape_label(n, d), list(n = n, p = d, block = n),
             function() qm_tensor(matrix(rnorm(n * d), n)),
             function(x) {
               r <- list(qm_dist(x, metric = metric))
               if (metric == "cosine") r <- c(r, list(new_handle(.Call(quillmere:::C_quillmere_cuda_normalize_rows, x@handle))))
               release(x); do.call(release, r)
             })
    run_case(sprintf("dist %s float32", metric), shape_label(n, d), list(n = n, p = d, block = n),
             function() qm_tensor(matrix(rnorm(n * d), n), "float32"),
             function(x) { r <- qm_dist(x, metric = metric); release(x, r) })
  }
}

# --- k-means: one start, two Lloyd iterations, at three sizes.
for (s in list(c(1e5, 20, 10), c(1e6, 5, 8), c(1e6, 32, 16))) {
  n <- sized(s[1]); d <- s[2]; k <- s[3]
  # rows per assignment block as qm_kmeans sizes them: the distances to the centres of a block
  # are at most 2^23
  block <- max(1L, min(n, as.integer(2^23 / k)))
  run_case("kmeans", sprintf("%s, k = %d", shape_label(n, d), k), list(n = n, p = d, k = k, block = block, candidates = k),
           function() qm_tensor(matrix(rnorm(n * d), n)),
           function(x) { suppressWarnings(qm_kmeans(x, k, iter.max = 2L)); release(x) })
  run_case("kmeans float32", sprintf("%s, k = %d", shape_label(n, d), k),
           list(n = n, p = d, k = k, block = block, candidates = k),
           function() qm_tensor(matrix(rnorm(n * d), n), "float32"),
           function(x) { suppressWarnings(qm_kmeans(x, k, iter.max = 2L)); release(x) })
}

# --- Sparse CSR matrices: transpose, margins, normalisation, products, densifying.
for (s in list(c(1e5, 1e4, 50), c(1e6, 1000, 10), c(1e4, 1e4, 100))) {
  rows <- sized(s[1]); cols <- s[2]; per_row <- s[3]
  nnz <- rows * per_row
  num <- function(v) format(v, big.mark = ",", scientific = FALSE)
  run_case("sparse", sprintf("%s x %s, %s non-zeros", num(rows), num(cols), num(nnz)),
           list(n = rows, p = cols, nnz = nnz, rhs = 16),
           function() {
             i <- rep(seq_len(rows), each = per_row)
             j <- (i * 7919 + rep(seq_len(per_row) * 131, rows)) %% cols + 1
             list(s = qm_sparse(Matrix::sparseMatrix(i = i, j = j, x = runif(nnz) + 0.1, dims = c(rows, cols),
                                                     repr = "C")),
                  b = qm_tensor(matrix(runif(cols * 16), cols)))
           },
           function(d) {
             r <- list(t(d$s), rowSums(d$s), colSums(d$s), qm_normalize(d$s, 1L), qm_normalize(d$s, 2L),
                       d$s %*% d$b)
             # densified only where the dense matrix is a modest 800 MB
             if (rows * cols <= 1e8) r <- c(r, list(as.matrix(d$s)))
             release(d$s, d$b); do.call(release, r)
           })
}

if (!length(plans)) stop("no case ran")
all <- do.call(rbind, plans)
cols <- c("workload", "shape", "params", "kernel", "launches", "grid_x", "grid_y", "grid_z", "block_x", "block_y",
          "block_z", "dynamic_shared", "threads", "threads_total")
all <- all[, cols]
if (scale != 1 && !length(args)) {
  print(all[, c("workload", "shape", "kernel", "launches", "grid_x", "grid_y", "block_x", "threads")], row.names = FALSE)
} else {
  if (nzchar(only) && file.exists(out_path)) {
    # the other cases' rows stay as they were captured
    kept <- utils::read.delim(out_path, comment.char = "#", stringsAsFactors = FALSE, colClasses = "character")
    dropped <- grepl(only, paste(kept$workload, kept$shape))
    # the new rows go where the cases they replace were (the model reads cases in order)
    at <- if (any(dropped)) which(dropped)[1] - 1 else nrow(kept)
    kept <- kept[, cols]
    rows <- seq_len(nrow(kept))
    # (indices kept explicitly: kept[-seq_len(0), ] would select no row at all)
    all <- rbind(kept[rows <= at & !dropped, ], all, kept[rows > at & !dropped, ])
  }
  con <- file(out_path, "w")
  writeLines(c("# Launch plans of the host code at the GPU model's shapes: per case and kernel, its widest",
               "# launch and the number of launches. Written by bench/capture-gpu-launch-plans.R; read by",
               "# bench/gpu_model.py. Recapture when host code changes how it sizes launches."), con)
  utils::write.table(all, con, sep = "\t", quote = FALSE, row.names = FALSE)
  close(con)
  cat(sprintf("wrote %s: %d kernels in %d rows\n", out_path, length(unique(all$kernel)), nrow(all)))
}

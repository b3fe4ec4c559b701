# x[is.na(x)] <- 0 on a 4000 x 4000 tensor against base R on the same matrix, side by side in
# one run, with x[mask] and cumsum(x) beside it; and the threads each kernel launch used,
# read from the simulator's launch record. The assignment with one value is one launch with
# a thread per value; selection and cumsum are chunk passes of 256-thread blocks (2048 values
# a block) around one single-block scan of the chunk totals.
ns <- asNamespace("quillmere")
simulator <- file.path(dirname(Sys.getenv("QUILLMERE_CUDA_DRIVER_PATH")), "libcuda.so.1")
sim <- dyn.load(simulator, local = TRUE, now = TRUE)
qsim <- function(name, ...) .C(getNativeSymbolInfo(name, sim), ...)
launches <- function(kernel) qsim("qsim_launches", kernel, count = integer(1))$count
last_threads <- function() {
  g <- qsim("qsim_last_launch", geometry = integer(7))$geometry
  c(blocks = prod(g[1:3]), threads = prod(g[1:3]) * prod(g[4:6]))
}

set.seed(1)
n <- 4000L
m <- matrix(rnorm(n * n), n, n)
m[sample.int(n * n, n * n %/% 10)] <- NA
x <- qm_tensor(m)
# The mask as is.na(x) gives it once comparisons of tensors exist; uploaded otherwise.
mask <- tryCatch(is.na(x), error = function(e) NULL)
if (!inherits(mask, "quillmere_tensor") || !isTRUE(mask@logical)) {
  mask <- qm_tensor(is.na(m))
  dim(mask) <- dim(m)
  mask@logical <- TRUE
}

elapsed <- function(f, reps = 3L) {
  f()
  min(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 0))
}

report <- function(label, device, base, kernels) {
  cat(sprintf("%-22s device %7.3f s   base R %7.3f s   device / base R %6.2f\n", label, device, base, device / base))
  for (k in kernels) cat(sprintf("    %-34s launches so far %d\n", k, launches(k)))
}

device_assign <- elapsed(function() {
  y <- x
  y[mask] <- 0
  qm_synchronize()
  qm_release(y)
})
assign_geometry <- last_threads()
base_assign <- elapsed(function() {
  mm <- m
  mm[is.na(mm)] <- 0
  invisible(mm)
})
report("x[is.na(x)] <- 0", device_assign, base_assign, "quillmere_masked_assign_f64")
cat(sprintf("    last launch (masked_assign_f64): %d blocks, %d threads\n", assign_geometry[["blocks"]],
            assign_geometry[["threads"]]))

device_select <- elapsed(function() qm_release(x[mask]))
select_geometry <- last_threads()
base_select <- elapsed(function() invisible(m[is.na(m)]))
report("x[is.na(x)]", device_select, base_select,
       c("quillmere_mask_count_i32", "quillmere_scan_totals_count", "quillmere_masked_select_f64"))
cat(sprintf("    last launch (masked_select_f64): %d blocks, %d threads; the totals scan is one block of 256\n",
            select_geometry[["blocks"]], select_geometry[["threads"]]))

device_cumsum <- elapsed(function() qm_release(cumsum(x)))
cumsum_geometry <- last_threads()
base_cumsum <- elapsed(function() invisible(cumsum(m)))
report("cumsum(x)", device_cumsum, base_cumsum,
       c("quillmere_cumsum_totals_f64", "quillmere_scan_totals_f64", "quillmere_cumsum_apply_f64"))
cat(sprintf("    last launch (cumsum_apply_f64): %d blocks, %d threads\n", cumsum_geometry[["blocks"]],
            cumsum_geometry[["threads"]]))
cat("(device times are the CPU simulator's, not a GPU's)\n")

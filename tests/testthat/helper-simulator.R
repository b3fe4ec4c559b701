# Shared by every test file: the simulator's files, its control API, the package's routines
# and fresh R processes for tests of process-wide state.

# A fresh R process from in_fresh_r is handed the directory before it sources this file,
# since there the package's own QUILLMERE_SIMULATOR_DIR is normally unset.
if (!exists("simulator_dir", inherits = FALSE)) simulator_dir <- Sys.getenv("QUILLMERE_SIMULATOR_DIR")
sim_file <- function(name = "libcuda.so.1") file.path(simulator_dir, name)

# The standard simulated stack, selected through the package's own variables.
simulator_env <- c(
  QUILLMERE_CUDA_DRIVER_PATH = sim_file("libcuda.so.1"),
  QUILLMERE_CUBLAS_PATH = sim_file("libcublas.so.12"),
  QUILLMERE_CUSOLVER_PATH = sim_file("libcusolver.so.11")
)

# The simulator's control API, reached through the standard driver file; whichever driver
# variant the package loaded, they share one simulated device.
qsim_dll <- function() {
  loaded <- getLoadedDLLs()
  hit <- Filter(function(d) identical(normalizePath(d[["path"]], mustWork = FALSE),
                                      normalizePath(sim_file(), mustWork = FALSE)), loaded)
  if (length(hit)) hit[[1]] else dyn.load(sim_file(), local = TRUE, now = TRUE)
}
qsim <- function(name, ...) .C(getNativeSymbolInfo(name, qsim_dll()), ...)

# A reset also mends a context that a fault broke for good (a GPU would need a new process);
# the package is then asked to look again, so that it stops treating the device as lost.
qsim_reset <- function() {
  qsim("qsim_reset")
  if (isNamespaceLoaded("quillmere")) native("C_quillmere_cuda_device_lost", TRUE)
  invisible(NULL)
}
qsim_set_device <- function(count = 1L, cc_major = 8L, memory_bytes = 4 * 2^30) {
  invisible(qsim("qsim_set_device", as.integer(count), as.integer(cc_major), as.double(memory_bytes)))
}
qsim_fail_alloc <- function(after = 0L, status = 2L) invisible(qsim("qsim_fail_alloc", as.integer(after), as.integer(status)))
qsim_fail_copy <- function(after = 0L, status = 1L) invisible(qsim("qsim_fail_copy", as.integer(after), as.integer(status)))
qsim_fail_launch <- function(after = 0L, status = 719L, deferred = FALSE) {
  invisible(qsim("qsim_fail_launch", as.integer(after), as.integer(status), as.integer(deferred)))
}
qsim_fail_blas <- function(after = 0L, status = 13L) invisible(qsim("qsim_fail_blas", as.integer(after), as.integer(status)))
qsim_fail_solver <- function(after = 0L, status = 6L) invisible(qsim("qsim_fail_solver", as.integer(after), as.integer(status)))
qsim_solver_info <- function(info) invisible(qsim("qsim_solver_info", as.integer(info)))
qsim_fail_call <- function(name, status) invisible(qsim("qsim_fail_call", as.character(name), as.integer(status)))
qsim_live <- function() {
  out <- qsim("qsim_live", bytes = double(1), count = integer(1))
  list(bytes = out$bytes, count = out$count)
}
# The driver's successful cuMemAlloc and cuMemFree calls since the last reset or clear, and
# the seconds they would have cost on a GPU (simulator/core/memory_calls.h).
qsim_memory_calls <- function() {
  out <- qsim("qsim_memory_calls", allocs = integer(1), frees = integer(1), seconds = double(1))
  list(allocs = out$allocs, frees = out$frees, seconds = out$seconds)
}
qsim_clear_memory_calls <- function() invisible(qsim("qsim_clear_memory_calls"))
# The workspace (doubles) the last cusolverDnDgesvd_bufferSize asked for.
qsim_last_gesvd_workspace <- function() qsim("qsim_last_gesvd_workspace", lwork = integer(1))$lwork
qsim_launches <- function(kernel) qsim("qsim_launches", as.character(kernel), count = integer(1))$count
qsim_last_launch <- function() {
  g <- qsim("qsim_last_launch", geometry = integer(7))$geometry
  list(grid = g[1:3], block = g[4:6], shared = g[7])
}
# The launch profile: every launch since the last reset (the last 100,000 at most), oldest
# first, with the threads it ran and its seconds; longest_share is the longest single
# thread's share of all threads' time, NA for launches made while the profile was off.
qsim_set_profile <- function(on = TRUE) invisible(qsim("qsim_set_profile", as.integer(on)))
qsim_clear_launch_profile <- function() invisible(qsim("qsim_clear_launch_profile"))
qsim_launch_profile <- function() {
  n <- qsim("qsim_launch_profile_size", count = integer(1))$count
  out <- qsim("qsim_launch_profile", asked = n, kernel = character(n), geometry = integer(7 * n),
              threads = double(n), share = double(n), seconds = double(n))
  keep <- seq_len(out$asked)
  g <- matrix(out$geometry, nrow = 7)[, keep, drop = FALSE]
  data.frame(kernel = out$kernel[keep],
             grid = paste(g[1, ], g[2, ], g[3, ], sep = "x"), block = paste(g[4, ], g[5, ], g[6, ], sep = "x"),
             shared = g[7, ], threads = out$threads[keep],
             longest_share = ifelse(is.nan(out$share[keep]), NA_real_, out$share[keep]),
             seconds = out$seconds[keep], stringsAsFactors = FALSE)
}

# A registered routine of the package, called through its symbol object.
native <- function(name, ...) .Call(get(name, envir = asNamespace("quillmere")), ...)

# The library's own counters and the simulator's live allocations, for "nothing leaked" checks.
# A full collection first, so that no handle left unreachable by earlier code is finalized
# later, in the middle of a comparison. (It is most of the suite's time: with Matrix loaded
# a full collection takes over 0.1 s.)
device_memory_state <- function(collect = TRUE) {
  if (collect) invisible(gc(FALSE))
  list(library = native("C_quillmere_cuda_memory_tracker", FALSE)$current, simulator = qsim_live())
}

# Runs `fn` in a fresh R process with the package loaded and `env` set, so process-wide
# state (loaded libraries, module, counters) starts from nothing. No stack is selected there
# unless `env` selects one: the three path variables and QUILLMERE_SIMULATOR_DIR are unset.
# `env` entries that are NA are removed from the child's environment. The helpers in the
# child still know the simulator's directory.
in_fresh_r <- function(fn, env = character(), args = list()) {
  child_env <- callr::rcmd_safe_env()
  child_env[c(names(simulator_env), "QUILLMERE_SIMULATOR_DIR")] <- NA
  child_env["R_LIBS"] <- Sys.getenv("R_LIBS")
  child_env[names(env)] <- env
  keep <- !is.na(child_env)
  helpers <- normalizePath(test_path("helper-simulator.R"))
  environment(fn) <- globalenv()  # the child sources the helpers into its own global env
  unset <- names(child_env)[is.na(child_env)]
  callr::r(function(fn, args, helpers, unset, simulator_dir) {
    # callr adds to the parent's environment; variables to remove are removed here, before
    # the package reads any of them.
    if (length(unset)) Sys.unsetenv(unset)
    assign("simulator_dir", simulator_dir, envir = globalenv())
    source(helpers, local = globalenv())
    library(quillmere)
    do.call(fn, args)
  }, args = list(fn = fn, args = args, helpers = helpers, unset = unset, simulator_dir = simulator_dir),
  env = child_env[keep])
}

# The message of the error a routine raises, or NULL when it succeeds.
error_of <- function(routine, ...) tryCatch({ .Call(routine, ...); NULL }, error = conditionMessage)

# The PTX module the package ships, as installed.
ptx_path <- function() system.file("ptx", "quillmere.ptx", package = "quillmere", mustWork = TRUE)

# Uploads an R vector; `shape` defaults to its length.
upload <- function(x, dtype = "float64", shape = length(x)) {
  native("C_quillmere_cuda_from_host", x, dtype, as.integer(shape))
}
download <- function(handle) native("C_quillmere_cuda_to_host", handle)

# Checks that device memory is back at `before` (from device_memory_state()). A failing
# native call frees what it made before it returns, so usually no collection is needed;
# handles made on the way by R code are garbage only once collected, so a difference is
# looked at again after a full collection.
expect_memory_back <- function(before, ...) {
  after <- device_memory_state(collect = FALSE)
  if (!identical(after, before)) after <- device_memory_state()
  testthat::expect_identical(after, before, ...)
}

# Runs `expr`, which must fail with exactly `message`, and checks that device memory is back
# where it was: the library's own counter and the simulator's live allocations.
expect_clean_failure <- function(expr, message) {
  before <- device_memory_state()
  err <- tryCatch({ force(expr); NULL }, error = conditionMessage)
  qsim_reset()
  testthat::expect_identical(err, message)
  expect_memory_back(before)
}

# An R vector, matrix or array uploaded with its dimensions as the tensor's shape.
tensor <- function(x, dtype = "float64") upload(x, dtype, if (is.null(dim(x))) length(x) else dim(x))
# The values of a handle, shaped as `dims` when given.
fetch <- function(handle, dims = NULL) {
  values <- download(handle)
  if (!is.null(dims) && length(dims) > 1) dim(values) <- dims
  values
}
# float32 rounding, computed independently of the package.
as_float32 <- function(x) {
  rounded <- readBin(writeBin(as.double(x), raw(), size = 4), "double", n = length(x), size = 4)
  attributes(rounded) <- attributes(x)
  rounded
}
# Garbage collection first: finalizers of unreachable handles from earlier tests must not
# run in the middle of a measurement.
library_bytes <- function() {
  invisible(gc(FALSE))
  native("C_quillmere_cuda_memory_tracker", FALSE)$current
}

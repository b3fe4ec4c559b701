# Ctrl-C during long device work: a child R process is sent SIGINT while a routine works on
# the device. Control must come back within 2 seconds as R's interrupt condition (so
# try() lets it through and tryCatch(interrupt = ) sees it), raised by the routine itself
# rather than by R code after it, with device memory back where it was.

# A child R session with the package, its kernels and the test helpers loaded.
interrupt_session <- function() {
  child_env <- callr::rcmd_safe_env()
  child_env["QUILLMERE_SIMULATOR_DIR"] <- simulator_dir
  child_env["R_LIBS"] <- Sys.getenv("R_LIBS")
  child_env[names(simulator_env)] <- simulator_env
  # The cases are sized for the simulator with its global checks on, as the suite runs it;
  # set here so that R CMD check's run (which leaves them off) times the same work.
  child_env[c("QSIM_GLOBAL_CHECKS", "QSIM_WEAK_MEMORY")] <- "1"
  session <- callr::r_session$new(callr::r_session_options(env = child_env))
  session$run(function(helpers) {
    source(helpers, local = globalenv())
    suppressPackageStartupMessages(library(quillmere))
    # The kernel module loads once per process, with the first routine that needs it.
    quillmere:::qm_ensure_kernels()
  }, list(helpers = normalizePath(test_path("helper-simulator.R"))))
  session
}

# In the child: makes the data, touches `marker` and runs the routine under a handler that
# notes when and how the interrupt arrived; then reads device memory once the device is idle.
run_until_interrupted <- function(setup, routine, marker) {
  data <- setup()
  before <- device_memory_state()
  from_routine <- NA
  file.create(marker)
  outcome <- tryCatch(
    withCallingHandlers({
      try(routine(data), silent = TRUE)
      "finished"
    }, interrupt = function(e) {
      # The routine raises it through signalCondition; R's own check, between routines,
      # would not.
      from_routine <<- any(vapply(sys.calls(), function(call) identical(call[[1]], quote(signalCondition)), NA))
    }),
    interrupt = function(e) list(class = class(e), message = conditionMessage(e), at = Sys.time()))
  qm_synchronize()
  list(outcome = outcome, from_routine = from_routine, before = before, after = device_memory_state())
}

# Each routine would work on for seconds after the interrupt.
cases <- list(
  prcomp = list(setup = function() qm_tensor(matrix(runif(25000 * 600), 25000)),
                routine = function(x) qm_prcomp(x)),
  knn = list(setup = function() qm_tensor(matrix(runif(20000 * 10), 20000)),
             routine = function(x) qm_knn(x, 5, progress = FALSE)),
  kmeans = list(setup = function() {
    m <- matrix(runif(1e5 * 10), 1e5)
    list(x = qm_tensor(m), start = m[seq_len(100), ])
  }, routine = function(d) qm_kmeans(d$x, d$start, iter.max = 50, tol = 1e-300, block_rows = 20000)),
  # The product runs after %*% has returned; the copy to R waits for it. 4000^3 is a few
  # seconds of BLAS even on two threads, so the interrupt always lands in that wait.
  matmul = list(setup = function() qm_tensor(matrix(runif(1.6e7), 4000)),
                routine = function(a) as.matrix(a %*% a), delay = 0.5),
  # One long kernel: the routine itself reports the interrupt that came while it ran.
  # (k-means checks between blocks and a kernel runs whole, so both are sized for a second or
  # so of work on the simulator with its global-memory checks on.)
  exp = list(setup = function() qm_tensor(runif(5e6)), routine = function(x) exp(x), delay = 0.15)
)

test_that("interrupted qm_prcomp, qm_knn, qm_kmeans, %*% and exp() return within 2 s as an interrupt, holding no device memory", {
  skip_on_os("windows")
  session <- interrupt_session()
  on.exit(session$close())
  seen <- list()
  for (name in names(cases)) {
    marker <- tempfile()
    session$call(run_until_interrupted, list(setup = cases[[name]]$setup, routine = cases[[name]]$routine,
                                             marker = marker))
    waited <- 0
    while (!file.exists(marker) && waited < 60) {
      Sys.sleep(0.05)
      waited <- waited + 0.05
    }
    Sys.sleep(if (is.null(cases[[name]]$delay)) 1 else cases[[name]]$delay)  # well inside the device work
    sent <- Sys.time()
    session$interrupt()
    expect_identical(session$poll_process(60000), "ready", label = name)
    reply <- session$read()
    expect_null(reply$error, label = name)
    got <- seen[[name]] <- reply$result
    expect_type(got$outcome, "list")
    expect_identical(got$outcome$class, c("interrupt", "condition"), label = name)
    expect_true(got$from_routine, label = name)
    took <- as.numeric(difftime(got$outcome$at, sent, units = "secs"))
    expect_lt(took, 2, label = sprintf("seconds for %s to return", name))
    expect_identical(got$after, got$before, label = name)
    unlink(marker)
  }
  # k-means keeps the words it always had, now on the interrupt condition.
  expect_identical(seen$kmeans$outcome$message, "Native CUDA k-means was interrupted.")
})

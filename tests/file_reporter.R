# A testthat reporter for long runs read through a pipe (make check, CTest): one line per test
# file as soon as the file is done, flushed at once, with its expectation counts and time;
# every failure, error and warning follows its file's line with the test's name, place and
# message, and the failures are listed again at the end, beside the totals.
FileReporter <- R6::R6Class("FileReporter",
  inherit = testthat::Reporter,
  public = list(
    totals = c(passed = 0, failed = 0, skipped = 0, warnings = 0),
    failures = character(),
    file = NULL,
    counts = NULL,
    started = NULL,
    reports = character(),

    start_file = function(filename) {
      self$file <- basename(filename)
      self$counts <- c(passed = 0, failed = 0, skipped = 0, warnings = 0)
      self$reports <- character()
      self$started <- proc.time()[["elapsed"]]
    },

    add_result = function(context, test, result) {
      kind <- if (inherits(result, c("expectation_failure", "expectation_error"))) "failed"
              else if (inherits(result, "expectation_skip")) "skipped"
              else if (inherits(result, "expectation_warning")) "warnings"
              else "passed"
      self$counts[[kind]] <- self$counts[[kind]] + 1
      if (kind == "passed") return(invisible())
      label <- c(failed = if (inherits(result, "expectation_error")) "ERROR" else "FAILED",
                 skipped = "skipped", warnings = "warning")[[kind]]
      where <- paste0(self$file, if (inherits(result$srcref, "srcref")) paste0(":", result$srcref[[1]]))
      name <- if (is.null(test)) "(outside any test)" else sprintf("'%s'", test)
      heading <- sprintf("%s %s %s", label, where, name)
      message <- strsplit(conditionMessage(result), "\n", fixed = TRUE)[[1]]
      message[-1] <- ifelse(nzchar(message[-1]), paste0("      ", message[-1]), "")
      self$reports <- c(self$reports, paste0("    ", heading, ": ", paste(message, collapse = "\n")))
      if (kind == "failed") self$failures <- c(self$failures, heading)
    },

    end_file = function() {
      seconds <- proc.time()[["elapsed"]] - self$started
      n <- self$counts
      self$totals <- self$totals + n
      line <- sprintf("%-34s %5d passed %3d failed %3d skipped %6.1f s",
                      self$file, n[["passed"]], n[["failed"]], n[["skipped"]], seconds)
      if (n[["warnings"]] > 0) line <- paste0(line, sprintf("  (%d warnings)", n[["warnings"]]))
      self$cat_line(line)
      for (report in self$reports) self$cat_line(report)
      flush(self$out)
    },

    end_reporter = function() {
      if (length(self$failures) > 0) {
        self$cat_line("\nFailed:")
        for (failure in self$failures) self$cat_line("  ", failure)
      }
      self$cat_line(sprintf("\nR suite: %d passed, %d failed, %d skipped", self$totals[["passed"]],
                            self$totals[["failed"]], self$totals[["skipped"]]))
      flush(self$out)
    }
  )
)

# Runs one line of R code on host values and on tensors of the same values and compares
# what base R sees: the value (a tensor result downloaded with its dims and names), its type,
# the warnings, and the error message when base R fails.
base_r_outcome <- function(line, env) {
  out <- tryCatch(with_warnings(eval(parse(text = line), env)),
                  error = function(e) list(error = conditionMessage(e)))
  if (!is.null(out$value) && inherits(out$value, "quillmere_tensor")) {
    out$on_device <- TRUE
    out$value <- quillmere:::host_value(out$value)
  }
  out
}

expect_line_like_r <- function(line, host, tensors, tolerance = 1e-12) {
  want <- base_r_outcome(line, host)
  got <- base_r_outcome(line, tensors)
  if (!is.null(want$error)) {
    testthat::expect_identical(got$error, want$error, label = line)
    return(invisible(got))
  }
  testthat::expect_null(got$error, label = paste(line, "error"))
  if (is.double(want$value)) {
    testthat::expect_identical(typeof(got$value), "double", label = paste(line, "type"))
    testthat::expect_identical(attributes(got$value), attributes(want$value), label = paste(line, "attributes"))
    testthat::expect_equal(got$value, want$value, tolerance = tolerance, label = line)
  } else {
    testthat::expect_identical(got$value, want$value, label = line)
  }
  testthat::expect_identical(got$warnings, want$warnings, label = paste(line, "warnings"))
  invisible(got)
}

# The value of an expression and the messages of the warnings it gave, the warnings muffled,
# so that a result and its warnings can both be compared with base R's.
with_warnings <- function(expr) {
  warnings <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = warnings)
}

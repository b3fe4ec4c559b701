# Attaching quillmere beside Matrix, in either order, masks nothing and changes no answer:
# base matrices and Matrix objects keep theirs, tensors and sparse handles keep the device's.
# Each order runs in a fresh R process, since attaching is process-wide.

attach_and_compute <- function(packages) {
  child_env <- callr::rcmd_safe_env()
  child_env[names(simulator_env)] <- simulator_env
  child_env["R_LIBS"] <- Sys.getenv("R_LIBS")
  callr::r(function(packages) {
    messages <- character()
    withCallingHandlers(for (p in packages) library(p, character.only = TRUE),
                        message = function(m) {
                          messages <<- c(messages, conditionMessage(m))
                          invokeRestart("muffleMessage")
                        })
    m <- matrix(c(1, NA, 3, 4, 5, 6), 2, dimnames = list(c("a", "b"), NULL))
    s <- Matrix::sparseMatrix(i = c(1, 2, 2), j = c(1, 1, 3), x = c(2, 5, 7), dims = c(2, 3))
    x <- quillmere::qm_tensor(m)
    sx <- quillmere::qm_sparse(s)
    device <- function(v) {
      stopifnot(methods::is(v, "quillmere_tensor"))
      quillmere:::host_value(v)
    }
    list(
      messages = messages,
      base = list(colSums(m, na.rm = TRUE), rowMeans(m), m %*% t(m), crossprod(m), tcrossprod(m), diag(m),
                  cov(m[, 2:3]), which.max(c(3, 9, 1)), ifelse(c(TRUE, NA, FALSE), 1, 0)),
      matrix = list(colSums(s), rowSums(s), as.matrix(s %*% t(s)), as.matrix(crossprod(s)), diag(s)),
      tensor = list(device(colSums(x, na.rm = TRUE)), device(rowMeans(x)), device(x %*% t(x)), device(crossprod(x)),
                    device(tcrossprod(x)), device(diag(x)), device(cov(x[, 2:3])), which.max(x),
                    device(ifelse(x > 2, 1, 0))),
      sparse = list(colSums(sx), rowSums(sx), device(sx %*% diag(3)))
    )
  }, args = list(packages = packages), env = child_env)
}

test_that("attaching quillmere before or after Matrix masks nothing and keeps every class's answer", {
  m <- matrix(c(1, NA, 3, 4, 5, 6), 2, dimnames = list(c("a", "b"), NULL))
  s <- Matrix::sparseMatrix(i = c(1, 2, 2), j = c(1, 1, 3), x = c(2, 5, 7), dims = c(2, 3))
  base_answers <- list(base::colSums(m, na.rm = TRUE), base::rowMeans(m), m %*% t(m), base::crossprod(m),
                       base::tcrossprod(m), base::diag(m), stats::cov(m[, 2:3]), 2L, c(1, NA, 0))
  matrix_answers <- list(Matrix::colSums(s), Matrix::rowSums(s), as.matrix(s %*% Matrix::t(s)),
                         as.matrix(Matrix::crossprod(s)), Matrix::diag(s))
  tensor_answers <- list(base::colSums(m, na.rm = TRUE), base::rowMeans(m), m %*% t(m), base::crossprod(m),
                         base::tcrossprod(m), base::diag(m), stats::cov(m[, 2:3]), which.max(m),
                         base::ifelse(m > 2, 1, 0))
  for (packages in list(c("Matrix", "quillmere"), c("quillmere", "Matrix"))) {
    got <- attach_and_compute(packages)
    order <- paste(packages, collapse = " then ")
    expect_false(any(grepl("masked", got$messages)), label = paste(order, "masks nothing"))
    expect_identical(got$base, base_answers, label = paste(order, "base"))
    expect_identical(got$matrix, matrix_answers, label = paste(order, "Matrix"))
    expect_equal(got$tensor, tensor_answers, tolerance = 1e-14, label = paste(order, "tensors"))
    expect_identical(got$sparse[1:2], list(Matrix::colSums(s), Matrix::rowSums(s)), label = paste(order, "sparse margins"))
    expect_identical(got$sparse[[3]], as.matrix(s), label = paste(order, "sparse product"))
  }
})

test_that("the package's exports hide no other function of the same name", {
  exports <- getNamespaceExports("quillmere")
  exports <- exports[!startsWith(exports, ".__")]
  on_path <- intersect(exports, unlist(lapply(c("base", "stats", "utils", "methods", "Matrix"), getNamespaceExports)))
  for (name in on_path) {
    own <- get(name, envir = asNamespace("quillmere"))
    expect_true(methods::is(own, "genericFunction"), label = paste(name, "is a generic"))
  }
})

test_that("beside SeuratObject, in either order, its counts keep Matrix's margins and a tensor of them the device's", {
  skip_if_not_installed("SeuratObject")
  child_env <- callr::rcmd_safe_env()
  child_env[names(simulator_env)] <- simulator_env
  child_env["R_LIBS"] <- Sys.getenv("R_LIBS")
  for (packages in list(c("SeuratObject", "quillmere"), c("quillmere", "SeuratObject"))) {
    got <- callr::r(function(packages) {
      messages <- character()
      withCallingHandlers(for (p in packages) library(p, character.only = TRUE),
                          message = function(m) {
                            messages <<- c(messages, conditionMessage(m))
                            invokeRestart("muffleMessage")
                          })
      counts <- SeuratObject::GetAssayData(SeuratObject::pbmc_small, slot = "counts")
      dense <- quillmere::qm_tensor(as.matrix(counts[1:20, ]))
      list(masked = any(grepl("masked", messages)), cells = colSums(counts), genes = rowMeans(counts),
           reference = list(Matrix::colSums(counts), Matrix::rowMeans(counts)),
           device = quillmere:::host_value(colSums(dense)), device_reference = colSums(as.matrix(counts[1:20, ])))
    }, args = list(packages = packages), env = child_env)
    order <- paste(packages, collapse = " then ")
    expect_false(got$masked, label = order)
    expect_identical(list(got$cells, got$genes), got$reference, label = order)
    expect_identical(got$device, got$device_reference, label = order)
  }
})

#' quillmere: GPU-resident tensors and sparse matrices for R
#'
#' Dense tensors ([qm_tensor()]) and CSR sparse matrices ([qm_sparse()]) live in GPU
#' memory between calls; the package's functions run casts, reshapes, broadcasts,
#' arithmetic, reductions, indexing, matrix products, SVD, PCA, distances, nearest
#' neighbours, k-means and sparse algebra on the device. The CUDA driver, cuBLAS and
#' cuSOLVER are loaded at run time; [qm_diagnostics()] says whether that works and why not.
#'
#' The native routines are registered with forced symbols, so they are reached only through
#' the symbol objects in this namespace.
#'
#' @keywords internal
#' @useDynLib quillmere, .registration = TRUE
#' @importFrom methods setAs new as
#' @importClassesFrom Matrix dgCMatrix
"_PACKAGE"


# as(x, "dgCMatrix") for device sparse matrices.
setAs("quillmere_sparse", "dgCMatrix", function(from) qm_download(from))

# A short tour on the device: PCA, k-means, nearest neighbours and sparse normalisation on
# data sets that ship with R, each beside base R's answer, with timings.
# demo("tour", package = "quillmere") runs it on whatever GPU stack the package finds;
# `make demo` in a checkout runs it on the project's simulator.
suppressPackageStartupMessages(library(quillmere))

timed <- function(label, expr) {
  seconds <- system.time(value <- force(expr))[["elapsed"]]
  cat(sprintf("  %-28s %8.3f s\n", label, seconds))
  value
}

cat("== Device\n")
d <- qm_diagnostics()
cat(sprintf("  available: %s (%s), driver %s, devices: %d, cuSOLVER: %s\n",
            d$available, d$reason, d$version, d$device_count, d$cusolver_loaded))
if (!qm_available()) {
  stop("The GPU stack is not available: ", d$detection_error,
       "\nOn a machine without a GPU, set QUILLMERE_SIMULATOR_DIR to a built simulator ",
       "(build/simulator after make build; see the README).", call. = FALSE)
}

cat("\n== PCA of USArrests (scaled)\n")
gpu <- timed("qm_prcomp", qm_prcomp(USArrests, scale. = TRUE))
cpu <- timed("stats::prcomp", prcomp(USArrests, scale. = TRUE))
print(rbind(quillmere = gpu$sdev, stats = cpu$sdev))
cat(sprintf("  largest difference in |rotation|: %.2e\n", max(abs(abs(gpu$rotation) - abs(cpu$rotation)))))

cat("\n== k-means of iris, three clusters from the same starting centres\n")
x <- as.matrix(iris[, 1:4])
start <- x[c(1, 51, 101), ]
gpu <- timed("qm_kmeans", qm_kmeans(x, start, iter.max = 20))
cpu <- timed("stats::kmeans (Lloyd)", kmeans(x, start, iter.max = 20, algorithm = "Lloyd"))
cat("  same clusters:", identical(gpu$cluster, unname(cpu$cluster)),
    sprintf("  tot.withinss %.4f vs %.4f\n", gpu$tot.withinss, cpu$tot.withinss))
print(table(cluster = gpu$cluster, species = iris$Species))

cat("\n== 5 nearest neighbours of every iris flower\n")
gpu <- timed("qm_knn", qm_knn(x, 5, progress = FALSE))
cpu <- timed("base R (dist + sort)", {
  dm <- as.matrix(dist(x))
  diag(dm) <- Inf
  t(apply(dm, 1, function(r) sort(r)[1:5]))
})
# iris has repeated flowers: rows at equal distance may come in either order once rounding
# differs, so the distances are compared rather than the row numbers.
cat(sprintf("  largest difference in neighbour distances: %.2e\n", max(abs(gpu$nn.dist - unname(cpu)))))

cat("\n== Sparse normalisation: rows of a count matrix to 100, then log1p\n")
set.seed(1)
counts <- Matrix::rsparsematrix(2000, 300, 0.05, rand.x = function(n) rpois(n, 5) + 1)
gpu <- timed("qm_normalize", qm_download(qm_normalize(qm_sparse(counts), 1, target = 100, log1p = TRUE)))
cpu <- timed("Matrix", { r <- counts / Matrix::rowSums(counts) * 100; r@x <- log1p(r@x); r })
cat(sprintf("  largest difference: %.2e\n", max(abs(as.matrix(gpu) - as.matrix(cpu)))))

m <- qm_memory()
cat(sprintf("\n== Device memory held by the package now: %.0f bytes (peak %.0f)\n", m$current, m$peak))

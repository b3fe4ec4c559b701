# k-means of 100,000 x 20 points into k = 10 clusters, 20 Lloyd iterations from the same
# starting centres, on the device and with stats::kmeans(algorithm = "Lloyd"), side by side
# in one run. Target: the device within 2 x of stats. The pieces of a device iteration are
# timed too (screening, one assignment pass, the update kernels by difference), to show
# where the time goes. The float32 run from the same centres is timed beside them.
ns <- asNamespace("quillmere")
invisible(.Call(ns$C_quillmere_cuda_load_kernels, system.file("ptx", "quillmere.ptx", package = "quillmere")))

upload <- function(x) .Call(ns$C_quillmere_cuda_from_host, as.double(x), "float64", dim(x))
release <- function(h) invisible(.Call(ns$C_quillmere_cuda_release, h))

set.seed(14)
n <- 100000L
d <- 20L
k <- 10L
iterations <- 20L
# Overlapping clusters, so that neither side settles before the iteration limit.
x <- matrix(rnorm(n * d), n, d) + matrix(rnorm(k * d, sd = 0.6), k, d)[sample.int(k, n, TRUE), ]
start <- x[sample.int(n, k), ]
hx <- upload(x)
hc <- upload(start)

device_kmeans <- function(iter) .Call(ns$C_quillmere_cuda_kmeans, hx, hc, iter, 1e-300, n)
best_of <- function(reps, f) min(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], numeric(1)))

device_kmeans(1L)  # warm-up
reps <- 3L
stats_time <- best_of(reps, function() suppressWarnings(stats::kmeans(x, start, iter.max = iterations, algorithm = "Lloyd")))
device_time <- best_of(reps, function() device_kmeans(iterations))
one_time <- best_of(reps, function() device_kmeans(1L))
screen_time <- best_of(reps, function() .Call(ns$C_quillmere_cuda_matrix_validate, hx, FALSE))
assign_time <- best_of(reps, function() release(.Call(ns$C_quillmere_cuda_distance, hx, hc, "euclidean", FALSE)))

fit <- suppressWarnings(stats::kmeans(x, start, iter.max = iterations, algorithm = "Lloyd"))
out <- device_kmeans(iterations)
# The same run from a float32 copy of x: float32 distances, double centroid sums.
hx32 <- .Call(ns$C_quillmere_cuda_cast, hx, "float32")
device_kmeans_f32 <- function(iter) .Call(ns$C_quillmere_cuda_kmeans_f32, hx32, hc, iter, 1e-300, n)
f32_time <- best_of(reps, function() device_kmeans_f32(iterations))
out32 <- device_kmeans_f32(iterations)
release(hx32)
release(hx)
release(hc)

# One iteration is an update (fill, count, accumulate, update kernels) and an assignment
# pass; a run is two screenings, an assignment pass and the iterations.
per_iteration <- (device_time - one_time) / (iterations - 1L)
# stats reports iter.max + 1 when it stops at the limit; both ran iter.max updates.
cat(sprintf("k-means %d x %d, k = %d, %d iterations (device %d, stats %d); largest centre difference %.1e\n", n, d, k,
            iterations, out$iter, fit$iter, max(abs(out$centers - as.vector(fit$centers)))))
cat(sprintf("stats::kmeans (Lloyd):  %8.3f s\n", stats_time))
cat(sprintf("device k-means:         %8.3f s\n", device_time))
cat(sprintf("ratio (device / stats): %.2f x (target <= 2 x)\n", device_time / stats_time))
cat(sprintf("device k-means float32: %8.3f s; %d of %d assignments differ from float64's, largest centre difference %.1e\n",
            f32_time, sum(out32$cluster != out$cluster), n, max(abs(out32$centers - out$centers))))
cat(sprintf("pieces: screening %.1f ms (twice a run), distance block %.1f ms, iteration %.1f ms, of which update ~%.1f ms\n",
            1e3 * screen_time, 1e3 * assign_time, 1e3 * per_iteration, 1e3 * max(0, per_iteration - assign_time)))

// The PTX module: every kernel file, in one translation unit, so that one compile yields
// inst/ptx/quillmere.ptx and the simulator builds the same set of host twins.
// A new kernels/*.cu file is added at the end, so that the code of the existing kernels keeps
// its order in the module.
#include "kernel_support.h"
#include "kernel_signatures.h"

// Each kernel below must be defined with exactly its listed parameters.
#define QM_DECLARE_KERNEL(name, ...) extern "C" __global__ void quillmere_##name(__VA_ARGS__);
QM_KERNEL_LIST(QM_DECLARE_KERNEL)
#undef QM_DECLARE_KERNEL

#include "binary.cu"
#include "broadcast.cu"
#include "cast.cu"
#include "pca.cu"
#include "column_partials.cu"
#include "gram_distance.cu"
#include "fill.cu"
#include "gather_scatter.cu"
#include "gather_rows.cu"
#include "kmeans.cu"
#include "reduce.cu"
#include "row_norms.cu"
#include "sparse_dense.cu"
#include "sparse_margins.cu"
#include "sparse_transpose.cu"
#include "knn_block.cu"
#include "transpose.cu"
#include "validate_matrix.cu"
#include "summary_reduce.cu"
#include "matrix_functions.cu"
#include "unary.cu"
#include "scan.cu"
#include "elementwise.cu"
#include "compare.cu"
#include "ifelse.cu"
#include "submatrix.cu"
#include "margins.cu"
#include "margin_extremes.cu"
#include "max_col.cu"
#include "order.cu"
#include "row_norms_f32.cu"
#include "gather_rows_f32.cu"
#include "gram_distance_f32.cu"
#include "kmeans_f32.cu"
#include "pca_f32.cu"

// The PTX module: every kernel file, in one translation unit, so that one compile yields
// inst/ptx/quillmere.ptx and the simulator builds the same set of host twins.
// A new kernels/*.cu file is added here.
#include "kernel_support.h"

#include "binary.cu"
#include "broadcast.cu"
#include "cast.cu"
#include "fill.cu"
#include "gather_scatter.cu"
#include "reduce.cu"
#include "transpose.cu"
#include "validate_matrix.cu"

// The host twins of every kernel in the PTX module: kernels/module.cu compiled as C++,
// so the simulator runs exactly the source that became inst/ptx/quillmere.ptx.
#include "module.cu"

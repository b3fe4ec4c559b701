# The native routines are registered with forced symbols: R code reaches them only
# through the symbol objects that useDynLib(.registration = TRUE) creates in this
# namespace (for example `.Call(C_quillmere_cuda_diagnostics)`).
NULL

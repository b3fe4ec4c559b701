# The main test process runs against the standard simulated stack.
do.call(Sys.setenv, as.list(simulator_env))
qsim_reset()
native("C_quillmere_cuda_load_kernels", ptx_path())

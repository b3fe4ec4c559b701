# The main test process runs against the standard simulated stack.
do.call(Sys.setenv, as.list(simulator_env))
qsim_reset()

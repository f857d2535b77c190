# The download benchmarks fetch over https from a loopback server whose test CA stands in for
# the system's.
set(updater_bench_LINK velkora_plugins velkora_shell_fake velkora_bench_support)

"""What the Linux and the Wine suites (and the benchmarks) share: the clients,
the case tables whose answers do not depend on the system, /proc look-ups."""

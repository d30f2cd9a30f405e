"""The benchmarks' Python: run as modules from the repository's root, as
`python3 -m bench.server.bench --server build/bin/quillo-server`."""

"""The tests' Python: run as modules from the repository's root (see
tests/harness)."""

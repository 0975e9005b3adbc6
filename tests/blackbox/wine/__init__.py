# A package, so that its conftest and test modules keep names of their own
# beside the Linux suite's (pytest tests/blackbox collects both).

"""Plain Python/numpy forms of the computations, written from their descriptions: what the native modules are checked and benchmarked against."""

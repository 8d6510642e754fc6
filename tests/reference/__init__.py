"""Plain numpy/pandas/SciPy forms of computations that native kernels stand in for."""

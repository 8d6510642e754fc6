"""Plain numpy/pandas/Python forms of computations that native kernels are checked against."""

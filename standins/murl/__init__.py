"""Stand-in package for the outside `murl` pipeline library."""

"""Stand-in package for the outside scikit-learn extensions."""

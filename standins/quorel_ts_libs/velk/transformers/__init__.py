"""Stands in for the transformers package of the outside modelling toolkit."""

"""Stands in for the transformer utilities of the outside modelling toolkit."""

"""Stands in for the outside modelling toolkit's regression estimators (only what the native modules import)."""

"""Stands in for the outside modelling toolkit's estimators (only what the native modules import)."""

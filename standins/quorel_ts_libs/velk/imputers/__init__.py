"""Stands in for the outside modelling toolkit's imputers (only what the native modules import)."""

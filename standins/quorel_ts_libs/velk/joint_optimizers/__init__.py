"""Stands in for the outside modelling toolkit's joint optimizers (only what the native modules import)."""

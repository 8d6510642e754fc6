"""Stands in for the outside modelling toolkit's automatic pipeline search (only what the native modules import)."""

"""Stands in for the outside modelling toolkit `quorel_ts_libs.velk` (only what the native modules import)."""

"""Stands in for the outside block toolkit core `quorel_ts_libs.deps.tarvin_core`
(only what the package's block modules use: the block decorator and a saved
block's configuration)."""
from .blocks import ModuleConfig, block

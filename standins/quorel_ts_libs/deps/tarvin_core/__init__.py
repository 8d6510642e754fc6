"""Stands in for the outside block toolkit core `quorel_ts_libs.deps.tarvin_core`
(only what the package's modules use: the block decorator and a saved block's
configuration, the saved-model base `ModuleBase` and `load`, which reads a model
back from its saved directory)."""
from .blocks import ModuleConfig, block  # noqa: F401
from .module_base import ModuleBase, load  # noqa: F401

"""Stands in for the block toolkit's core package `tarvin_core`: the saved-model
base `ModuleBase` and `load`, which reads a model back from its saved directory."""
from .module_base import ModuleBase, load  # noqa: F401

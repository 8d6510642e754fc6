"""Stands in for the outside block toolkit's error module: gives `error_handler`."""
from . import error_handler

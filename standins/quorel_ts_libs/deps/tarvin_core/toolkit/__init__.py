"""Stands in for the block toolkit's `toolkit` package: the channel logger module
`alog` and the error handler."""
from . import alog  # noqa: F401
from .errors import error_handler  # noqa: F401

"""Stands in for the outside block toolkit's `toolkit` package: the channel logger
module and the error handler."""
import alog

from . import error_handler

"""Stands in for the outside block toolkit's error handler.

`get(logger)` gives a handler whose `value_check(error_id, condition, format,
*args)` returns when the condition holds, and otherwise logs and raises
ValueError("<error id> <format filled with args>").
"""


class ErrorHandler:
    def __init__(self, logger):
        self.logger = logger

    def value_check(self, error_id, condition, message_format, *args):
        if condition:
            return
        message = "%s %s" % (error_id, message_format.format(*args))
        self.logger.error("%s", message)
        raise ValueError(message)


def get(logger):
    return ErrorHandler(logger)

"""Stands in for the block toolkit's error handler: `error_handler.get(logger)`
gives an object whose `value_check(error_id, condition, message_format, *args)`
returns when the condition holds and otherwise logs and raises ValueError with
the error id and the message ("{}" in the format takes the arguments)."""


class _Handler:
    def __init__(self, logger):
        self.logger = logger

    def value_check(self, error_id, condition, message_format, *args):
        if condition:
            return
        message = "<{}> {}".format(error_id, message_format.format(*args))
        self.logger.error(message)
        raise ValueError(message)


class _ErrorHandler:
    @staticmethod
    def get(logger):
        return _Handler(logger)


error_handler = _ErrorHandler()

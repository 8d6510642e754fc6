"""Stands in for the outside channel logger module `alog`.

`use_channel(name)` gives the logger of one channel: the standard logging logger
named after the channel, with one more level, `debug2`, just below DEBUG.
"""
import logging

DEBUG2 = logging.DEBUG - 1
logging.addLevelName(DEBUG2, "DEBUG2")


class ChannelLogger:
    def __init__(self, channel):
        self.channel = channel
        self.logger = logging.getLogger(channel)

    def debug2(self, fmt, *args):
        self.logger.log(DEBUG2, fmt, *args)

    def debug(self, fmt, *args):
        self.logger.debug(fmt, *args)

    def info(self, fmt, *args):
        self.logger.info(fmt, *args)

    def warning(self, fmt, *args):
        self.logger.warning(fmt, *args)

    def error(self, fmt, *args):
        self.logger.error(fmt, *args)


def use_channel(name):
    return ChannelLogger(name)

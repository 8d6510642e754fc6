"""Stands in for the block toolkit's channel logger: `use_channel(name)` gives a
logger for one channel, with the toolkit's extra `debug2` level."""
import logging

DEBUG2 = logging.DEBUG - 1
logging.addLevelName(DEBUG2, "DEBUG2")


class ChannelLogger(logging.LoggerAdapter):
    def __init__(self, channel):
        super().__init__(logging.getLogger(channel), {})
        self.channel = channel

    def debug2(self, msg, *args, **kwargs):
        self.log(DEBUG2, msg, *args, **kwargs)


def use_channel(channel):
    return ChannelLogger(channel)

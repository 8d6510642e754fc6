"""A library (numpy, pandas) behind another object, for tests that replace a
module's name with it and check which of its names the module asked for."""


class Traced:
    """A library behind another object, noting every name asked of it."""

    def __init__(self, lib):
        self.lib, self.asked = lib, []

    def __getattr__(self, name):
        self.asked.append(name)
        return getattr(self.lib, name)

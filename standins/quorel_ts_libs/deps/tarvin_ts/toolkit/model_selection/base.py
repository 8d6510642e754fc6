"""Stands in for the outside block toolkit's cross-validator base: it builds the
class named in `_WRAPPED_CLASS` from the constructor's arguments."""


class CrossValidator:
    def __init__(self, *args, **kwargs):
        self.wrapped_model = self._WRAPPED_CLASS(*args, **kwargs)

    def fit(self, X, y=None):
        self.wrapped_model.fit(X, y)
        return self

"""Stands in for the outside base of segmentation blocks.  It keeps the settings
it is given; `run(series)` calls the subclass's `_get_transform` with them."""


class MirkSegmenterBase:
    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs

    @property
    def _get_transform(self):
        raise NotImplementedError("a segmenter block names its transform")

    def run(self, series):
        return self._get_transform(series, *self.args, **self.kwargs)

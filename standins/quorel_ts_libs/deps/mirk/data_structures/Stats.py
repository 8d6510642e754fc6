"""Stands in for the outside time-series library's statistics base `Stats`.

Its constructor takes the time-series handle and the statistics handle, by
position; the statistics themselves are the handle's business.
"""


class Stats:
    def __init__(self, tsc, j_num_stats):
        pass

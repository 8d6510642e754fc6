"""Stands in for the outside `murl` library's pipeline-operator type.

Only its type matters here: code tests `isinstance(obj, Operator)`.
"""


class Operator:
    def __init__(self, target_columns=None):
        self.target_columns = target_columns

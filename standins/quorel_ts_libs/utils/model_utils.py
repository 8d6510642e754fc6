"""Stands in for the outside model-name utility `Model_utils`.

`get_names_from_quorel_estimator(estimator)` returns (name, short name); the name
holds "Exogenous" when the estimator uses exogenous features (it says so through
an `exogenous` attribute, or its class name already holds the word).
"""


class Model_utils:
    @staticmethod
    def get_names_from_quorel_estimator(estimator):
        name = type(estimator).__name__
        if getattr(estimator, "exogenous", False) and "Exogenous" not in name:
            name = "Exogenous" + name
        return name, name.lower()

"""Stands in for the outside block toolkit's base mixins of wrapper blocks.

A wrapper block names the estimator class it wraps in `_WRAPPED_CLASS`; the
mixins build it from the block's constructor arguments (or take a ready one as
`wrapped_model`) and hand it the calls.  For saving, they write the wrapped
estimator as a pickle (`_save_artifacts`) and read it back (`_load_artifacts`,
which returns the constructor's keyword arguments).  Reading a pickle runs code
named in the file: load only block artifacts from a trusted source.
"""
import pickle


class _WrapperBase:
    _ARTIFACTS_DIR = "artifacts"
    _MODEL_FILE = "model.pkl"
    _MODEL_BIN_KEY = "model_binary"

    def __init__(self, *args, wrapped_model=None, **kwargs):
        if wrapped_model is None:
            wrapped_model = self._WRAPPED_CLASS(*args, **kwargs)
        elif args or kwargs:
            raise TypeError("give either a wrapped_model or the arguments to build one, not both")
        self.wrapped_model = wrapped_model

    def _save_artifacts(self, path):
        with open(path, "wb") as f:
            pickle.dump(self.wrapped_model, f, protocol=pickle.HIGHEST_PROTOCOL)

    @classmethod
    def _load_artifacts(cls, path):
        with open(path, "rb") as f:
            try:
                model = pickle.load(f)
            except Exception as e:
                raise ValueError("Cannot read the model file %r: %s" % (path, e)) from e
        if not isinstance(model, cls._WRAPPED_CLASS):
            raise TypeError("The model file %r holds a %s, not a %s" % (
                path, type(model).__name__, cls._WRAPPED_CLASS.__name__))
        return {"wrapped_model": model}


class SKLearnEstimatorBaseMixin(_WrapperBase):
    def fit(self, X, y=None, **fit_params):
        if y is None:
            self.wrapped_model.fit(X, **fit_params)
        else:
            self.wrapped_model.fit(X, y, **fit_params)
        return self

    def train(self, X, y=None, **fit_params):
        return self.fit(X, y, **fit_params)


class SKLearnPredictorBaseMixin(_WrapperBase):
    def predict(self, X):
        return self.wrapped_model.predict(X)

    def run(self, X):
        return self.predict(X)


class SKLearnTransformerBaseMixin(_WrapperBase):
    def transform(self, X):
        return self.wrapped_model.transform(X)

    def run(self, X):
        return self.transform(X)

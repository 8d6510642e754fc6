"""Stands in for the block toolkit's saved-model base and loader.

A model saves itself into a directory (`save(path)`: one pickle file) and `load(path)`
reads it back whole, so the directory may be removed right after. Loading unpickles:
load only directories that come from a trusted source.
"""
import os
import pickle

MODEL_FILE = "model.pkl"


class ModuleBase:
    """Base of the models a catalog keeps."""

    def save(self, path):
        os.makedirs(path, exist_ok=True)
        with open(os.path.join(path, MODEL_FILE), "wb") as f:
            pickle.dump(self, f, protocol=pickle.HIGHEST_PROTOCOL)


def load(path):
    """The model saved in directory `path`."""
    with open(os.path.join(path, MODEL_FILE), "rb") as f:
        return pickle.load(f)

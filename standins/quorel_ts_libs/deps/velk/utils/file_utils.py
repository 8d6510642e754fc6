"""Stands in for the modelling toolkit's file utilities.

`possibly_unsafe_join(directory, name)` joins a directory and an entry name
without checking where the result points (the caller gives names it listed
itself).
"""
import os


def possibly_unsafe_join(directory, name):
    return os.path.join(directory, name)

"""Stands in for the block toolkit's model catalog package: model repositories
(`Repository`) and their version records (`ModelCommitMetadata`)."""
from .repository import ModelCommitMetadata, Repository  # noqa: F401

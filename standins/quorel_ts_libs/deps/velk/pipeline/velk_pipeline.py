"""Stands in for the modelling toolkit's graph pipeline `VELKPipeline`.

Only what its subclasses rely on: a constructor without arguments that leaves
`best_estimator` None and makes the stage graph `_velkgraph`; the graph's
`set_stages(stages)`; `paths`, every path through the stages (one step of each
stage, in stage order); and `create_graph()`, which here returns the paths as
tuples of step names instead of drawing them.
"""
import itertools

from sklearn.base import BaseEstimator


class StageGraph:
    """The stages of a pipeline: a list of stages, each a list of (name, object) steps."""

    def __init__(self):
        self.stages = []

    def set_stages(self, stages):
        self.stages = list(stages)

    @property
    def paths(self):
        return [list(path) for path in itertools.product(*self.stages)] if self.stages else []


class VELKPipeline(BaseEstimator):
    def __init__(self):
        self._velkgraph = StageGraph()
        self.best_estimator = None

    @property
    def paths(self):
        return self._velkgraph.paths

    def create_graph(self):
        return [tuple(step[0] for step in path) for path in self.paths]

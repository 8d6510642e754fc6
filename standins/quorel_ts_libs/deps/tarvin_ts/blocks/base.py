"""Stands in for the outside block toolkit's block bases.  Their own `save` and
`load` are placeholders that wrapper blocks override."""


class EstimatorBlockBase:
    def save(self, model_path):
        raise NotImplementedError("%s does not implement save" % type(self).__name__)

    @classmethod
    def load(cls, model_path):
        raise NotImplementedError("%s does not implement load" % cls.__name__)


class PredictorBlockBase(EstimatorBlockBase):
    pass


class TransformerBlockBase(EstimatorBlockBase):
    pass

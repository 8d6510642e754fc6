"""Stands in for the outside block toolkit's anomaly-detection block package;
it exports the wrapper block `GeneralizedAnomalyModel` of the package's
`general_outlier_block`."""
from .general_outlier_block import GeneralizedAnomalyModel

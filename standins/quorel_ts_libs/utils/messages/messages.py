"""Stands in for the outside message catalog `Messages`.

The real catalog holds the product's wording; this one holds every id the native
modules use, and its texts show the id followed by the arguments, so tests can see
what reached it.  An id it does not hold raises KeyError, so a mistyped id fails
loudly.  `get_message` is looked up on the class at every call, so tests may
replace it with a recorder.
"""

_IDS = (
    # input validation and forecasting pipeline
    "0001E 0002E 0003E 0004W 0005W 0006W 0007W 0010W 0011W 0012W 0013W 0016W "
    "0019E 0068E 0069E 0070E 0071E 0072E 0073E 0074E 0075E 0076E 0077E 0081E "
    "0082E 0084E 0087E 0091E 0092E 0093E 0094E 0095E 0096E 0097E 0098E 0101E "
    "0102E 0103E 00104E 0105E 0106E 0107E "
    # feature functions, imputation and ensembles
    "0014E 0015E 0024E 0025E 0057E"
)

CATALOG = {"QUORELTSLIBS" + n: "QUORELTSLIBS" + n for n in _IDS.split()}


class Messages:
    """Message texts by id."""

    @classmethod
    def get_message(cls, *args, message_id):
        text = CATALOG[message_id]
        if args:
            text += ": " + ", ".join(str(a) for a in args)
        return text

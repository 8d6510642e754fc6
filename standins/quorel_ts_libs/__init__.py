"""The quorel_ts_libs package: native modules (built from src/) and, beside them,
pure-Python stand-ins for the outside components they import."""

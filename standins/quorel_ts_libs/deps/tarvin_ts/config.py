"""Stands in for the outside block toolkit's library configuration `lib_config`."""
import types

lib_config = types.SimpleNamespace(library_name="quorel_ts_libs.deps.tarvin_ts", library_version="0.0.1")

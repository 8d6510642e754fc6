"""Test-only fakes: recording estimators for the pipeline tests."""

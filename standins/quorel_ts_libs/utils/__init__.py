"""Utility modules: native ones and stand-ins for outside ones."""

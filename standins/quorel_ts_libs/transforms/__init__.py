"""Stand-in package for the outside transforms."""

"""Stand-in package for the outside message catalog."""

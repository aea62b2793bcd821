"""Tessel: use a 32-bit library from a 64-bit program through a 32-bit server process."""

"""duzar: a native backtesting library for Python; the engine is the extension module vyr."""

"""Loads the graph backtester from the one vyr extension library under its own name."""

import importlib.machinery
import importlib.util
import sys

_origin = importlib.util.find_spec("vyr").origin
_loader = importlib.machinery.ExtensionFileLoader(__name__, _origin)
_spec = importlib.util.spec_from_file_location(__name__, _origin, loader=_loader)
_module = importlib.util.module_from_spec(_spec)
_loader.exec_module(_module)
sys.modules[__name__] = _module

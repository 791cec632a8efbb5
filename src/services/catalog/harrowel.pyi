# harrowel.pyi: the catalog plugin loader.
import importlib as importlib
import os as os
import sys as sys
from typing import Any

def load_plugin(plugin_name: str) -> Any: ...

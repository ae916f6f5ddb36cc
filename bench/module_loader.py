"""Loads a built `_kestrum_native` module from a build folder, so that several
builds can be measured side by side in one interpreter."""

import importlib.machinery
import importlib.util
import pathlib


def load(directory):
    path = next(pathlib.Path(directory).glob("_kestrum_native*.so"))
    loader = importlib.machinery.ExtensionFileLoader("_kestrum_native", str(path))
    spec = importlib.util.spec_from_file_location("_kestrum_native", str(path), loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module

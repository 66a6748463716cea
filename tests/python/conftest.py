"""Compiling a kernel makes the user's sealing key under XDG_CACHE_HOME; keep
it (and every cache the tests make) out of the home of whoever runs them.
Set before any test module is imported; a module that needs to know the
directory (test_kernels.py) sets its own at import, before any test runs."""

import atexit
import os
import shutil
import tempfile

_CACHE_HOME = tempfile.mkdtemp(prefix="vek-tests-")
os.environ["XDG_CACHE_HOME"] = _CACHE_HOME
atexit.register(shutil.rmtree, _CACHE_HOME, True)

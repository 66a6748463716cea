"""One private cache home for the whole test session.

The user's sealing key is made in $XDG_CACHE_HOME/vek on the first
compilation and then read once per process, so every test module must see
the same directory, and none of it may land in the home of whoever runs the
tests. Set here, before any test module is imported.
"""

import atexit
import os
import shutil
import tempfile

CACHE_HOME = tempfile.mkdtemp(prefix="vek-tests-")
os.environ["XDG_CACHE_HOME"] = CACHE_HOME
atexit.register(shutil.rmtree, CACHE_HOME, True)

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

import pytest

CACHE_HOME = tempfile.mkdtemp(prefix="vek-tests-")
os.environ["XDG_CACHE_HOME"] = CACHE_HOME
atexit.register(shutil.rmtree, CACHE_HOME, True)


def pytest_configure(config):
    config.addinivalue_line("markers", "forks: forks this (threaded) process without exec")
    config.addinivalue_line("markers", "installed: checks the layout pip installs, not a build folder's")


def pytest_collection_modifyitems(config, items):
    # ThreadSanitizer cannot follow a threaded process through fork(): the
    # child dies as soon as it starts a thread. `make tsan` says so.
    # The sanitizer runs import the module from its build folder
    # (VEK_BUILD_FOLDER=1), where nothing is laid out as pip installs it.
    skips = {}
    if os.environ.get("VEK_UNDER_TSAN") == "1":
        skips["forks"] = "ThreadSanitizer does not follow fork() of a threaded process"
    if os.environ.get("VEK_BUILD_FOLDER") == "1":
        skips["installed"] = "the module runs from its build folder, not an installation"
    for item in items:
        for marker, reason in skips.items():
            if marker in item.keywords:
                item.add_marker(pytest.mark.skip(reason=reason))

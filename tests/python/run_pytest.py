"""Runs pytest on test files of the quelbrandt Python package, in a temporary folder of
its own that it removes afterwards. Exits 77 (skipped), saying why, when pytest or numpy
is missing.

Usage: run_pytest.py TEST_FILE... [pytest arguments]
"""

import os
import shutil
import sys
import tempfile

SKIP = 77

try:
    import numpy  # noqa: F401
    import pytest
except ImportError as e:
    print(f"skipped: {sys.executable} lacks pytest or numpy ({e}); "
          "tools/install-deps tests installs python3-pytest and python3-numpy")
    sys.exit(SKIP)

scratch = tempfile.mkdtemp(prefix="python-test-")
try:
    status = pytest.main(["-p", "no:cacheprovider", "-q", "-rs",
                          f"--rootdir={os.path.dirname(os.path.abspath(__file__))}",
                          f"--basetemp={os.path.join(scratch, 'pytest')}", *sys.argv[1:]])
finally:
    shutil.rmtree(scratch, ignore_errors=True)
sys.exit(int(status))

import subprocess
import sys
import textwrap

import pytest


def run_isolated(code):
    """Runs code in a fresh interpreter, so that a crash fails one test and not the run."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=120)
    return proc


@pytest.fixture
def isolated():
    return run_isolated

import subprocess
import sys
import textwrap
import threading
import time

import pytest


def run_isolated(code):
    """Runs code in a fresh interpreter, so that a crash fails one test and not the run."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=120)
    return proc


@pytest.fixture
def isolated():
    return run_isolated


def lock_released_during(call):
    """True when another Python thread ran in the middle third of call(): with the interpreter
    lock held for the whole call, a spinning thread could not tick there."""
    ticks = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks.append(time.perf_counter())

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        t0 = time.perf_counter()
        call()
        t1 = time.perf_counter()
    finally:
        stop.set()
        spinner.join()
    lo, hi = t0 + (t1 - t0) / 3, t1 - (t1 - t0) / 3
    return any(lo < t < hi for t in ticks)

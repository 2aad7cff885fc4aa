import os
import pickle
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest


def pytest_configure(config):
    try:
        import _corvane_testhelpers  # noqa: F401
    except ImportError:
        raise pytest.UsageError(
            "the internal test module _corvane_testhelpers is not installed: build for the tests "
            "with the README's test command, python -m pip install \".[test]\" "
            "-Ccmake.define.CORVANE_TEST_HELPERS=ON") from None


@pytest.fixture(scope="module")
def th():
    """The internal test module, which exposes shared helpers that no module reaches whole."""
    import _corvane_testhelpers
    return _corvane_testhelpers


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


def on_every_sincos_path(code):
    """Runs code, which leaves its result in `out`, in a fresh interpreter on every path of the
    phase sine-cosine this processor offers (chosen by CORVANE_SINCOS); returns the results by
    path name. Needs a development build with the path switch; skips the test without it."""
    import _corvane_testhelpers

    if not _corvane_testhelpers.sincos_switch():
        pytest.skip("the sine-cosine path switch is not compiled in (a development build with "
                    "-Ccmake.define.CORVANE_SINCOS_SWITCH=ON has it); the paths of the shared "
                    "sums are compared in test_shared.py")
    script = (textwrap.dedent(code) +
              "\nimport pickle, sys\nsys.stdout.buffer.write(pickle.dumps(out))\n")
    results = {}
    for path in _corvane_testhelpers.sincos_paths():
        proc = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=120,
                              env=dict(os.environ, CORVANE_SINCOS=path))
        assert proc.returncode == 0, proc.stderr.decode()[-3000:]
        results[path] = pickle.loads(proc.stdout)
    return results


def assert_sincos_paths_agree(results, rtol=1e-13, atol=1e-13):
    """Results of on_every_sincos_path (a list of tuples of arrays): the vector paths give the
    one-element path's bits; the platform's own sine-cosine differs in the last bits only (the
    integer arrays not at all), and somewhere it does differ."""
    routine = [p for p in results if p != "platform"]
    ref = results["scalar"]
    for p in routine:
        for got, want in zip(results[p], ref):
            for x, y in zip(got, want):
                assert x.dtype == y.dtype and x.shape == y.shape and x.tobytes() == y.tobytes(), p
    differs = False
    for got, want in zip(results["platform"], ref):
        for x, y in zip(got, want):
            if x.dtype.kind == "f":
                np.testing.assert_allclose(x, y, rtol=rtol, atol=atol, equal_nan=True)
                differs |= x.tobytes() != y.tobytes()
            else:
                np.testing.assert_array_equal(x, y)
    assert differs


def many_rows(T, seed):
    """A t1_slices table of many more rows than workers, shuffled: one row per later frame, and
    rows that overlap, are empty or inverted, or lie partly or wholly beyond [0, T)."""
    rows = [[t, t + 1] for t in range(T)] + [[0, T], [3, 9], [5, 5], [9, 2], [T, T + 4],
                                             [-4, 2], [T - 2, T + 9]]
    order = np.random.default_rng(seed).permutation(len(rows))
    return np.asarray(rows, np.int32)[order]

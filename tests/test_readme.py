"""The README's Python code runs as written."""
import importlib.util
import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def python_blocks():
    """(heading, code) of every ```python block, the heading being the nearest one above it."""
    blocks, heading = [], ""
    for part in re.split(r"(```python\n.*?```)", README.read_text(), flags=re.S):
        if part.startswith("```python"):
            blocks.append(pytest.param(part[len("```python\n"):-3], id=heading))
        else:
            titles = re.findall(r"^#+ (.+)$", part, flags=re.M)
            heading = titles[-1] if titles else heading
    return blocks


# Packages of the `examples` extra; a block that imports one runs only where it is installed.
OPTIONAL = {"MDAnalysis", "MDAnalysisTests", "dask", "distributed", "freud"}


def skip_without_optional(code):
    for module in re.findall(r"^(?:from|import) (\w+)", code, flags=re.M):
        if module in OPTIONAL and importlib.util.find_spec(module) is None:
            pytest.skip(f"needs {module}")


@pytest.mark.parametrize("code", python_blocks())
def test_readme_block_runs(code, isolated):
    skip_without_optional(code)
    proc = isolated(code)
    assert proc.returncode == 0, proc.stderr


# Every function that takes a cell, on two frames of the Conventions block's arrays: its cell must
# be float64 (ssf_shell_varcell takes no other) and its s = r @ inv(H) computed in float64.
CELL_TAKERS = """
import hetdyn, pairstat, pairtime, wavestat, wavetime
assert cell.dtype == frac.dtype == np.float64, (cell.dtype, frac.dtype)
assert np.abs(np.einsum("tni,tij->tnj", frac, cell) - xyz).max() < 1e-9
T = 2
s, r, H, V = frac[:T], xyz[:T], cell[:T], vol[:T]
pbc, lags, rows = np.ones((T, 3), bool), np.array([0, 1], np.int32), np.array([[0, T]], np.int32)
q, shell = np.array([[1, 0, 0], [0, 1, 0]], np.int32), np.zeros(2, np.int32)
pairstat.rdf(s, s, H, pbc, V, True, False, True, 0, T, 5.0, 0.5, 10, 1, 0.3)
pairtime.vhf_self(r, H, 5.0, 0.5, 10, 2, 1, lags, np.array([[0, 2]], np.int32), False)
pairtime.vhf_distinct(s, s, H, pbc, V, True, False, True, 5.0, 0.5, 10, 1, 1, lags, rows)
wavestat.ssf_shell_varcell(s, s, H, q, 0.0, 1.0, 0.1, True, 0, T, 10)
hetdyn.g4(s, r, H, 0.5, 5.0, 0.5, 10, lags, 1, rows)
for static in (True, False):
    wavetime.isf_self(r, H, q, shell, 0.0, 1.0, 0.1, 10, lags, 1, rows, static)
    wavetime.isf_distinct(s, s, r, H, q, shell, 0.0, 1.0, 0.1, 10, True, lags, 1, rows, static)
    hetdyn.s4(s, r, H, q, shell, 0.0, 1.0, 0.1, 10, 0.5, lags, 1, rows, static)
"""


def test_conventions_arrays_fit_every_function_that_takes_a_cell(isolated):
    code = next(p.values[0] for p in python_blocks() if p.id == "Conventions")
    skip_without_optional(code)
    proc = isolated(code + CELL_TAKERS)
    assert proc.returncode == 0, proc.stderr

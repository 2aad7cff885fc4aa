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


@pytest.mark.parametrize("code", python_blocks())
def test_readme_block_runs(code, isolated):
    for module in re.findall(r"^(?:from|import) (\w+)", code, flags=re.M):
        if module in OPTIONAL and importlib.util.find_spec(module) is None:
            pytest.skip(f"needs {module}")
    proc = isolated(code)
    assert proc.returncode == 0, proc.stderr

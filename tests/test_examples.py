"""The optional examples run where their packages are installed and say what to install where
they are not."""
import importlib.util
import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def run(script, *args, block=()):
    """Runs an example; modules named in block fail to import, as if not installed."""
    code = ("import runpy, sys\n"
            f"for m in {list(block)!r}: sys.modules[m] = None\n"
            f"sys.argv = [{str(script)!r}] + {list(args)!r}\n"
            f"runpy.run_path({str(script)!r}, run_name='__main__')\n")
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=600)


def installed(*modules):
    return all(importlib.util.find_spec(m) is not None for m in modules)


@pytest.mark.parametrize("script, missing", [
    ("real_trajectory.py", "MDAnalysis"),
    ("real_trajectory.py", "MDAnalysisTests"),
    ("distributed_chunks.py", "dask"),
])
def test_example_without_its_packages_says_what_to_install(script, missing):
    proc = run(EXAMPLES / script, block=[missing])
    assert proc.returncode == 0, proc.stderr
    assert 'pip install ".[examples]"' in proc.stdout


@pytest.mark.skipif(not installed("MDAnalysis", "MDAnalysisTests"),
                    reason="needs MDAnalysis and MDAnalysisTests")
def test_real_trajectory_matches_independent_tools():
    proc = run(EXAMPLES / "real_trajectory.py", "--frames", "3")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    for section in ("g(r) O-O", "MSD of the water oxygens", "S(q) of the water oxygens",
                    "self van Hove G_s(r, t)",
                    "self intermediate scattering F_s(q, t)", "chi4(t) of the water oxygens"):
        assert section in proc.stdout
    assert "largest difference from MDAnalysis InterRDF" in proc.stdout


@pytest.mark.skipif(not installed("dask", "distributed"), reason="needs dask.distributed")
def test_distributed_chunks_add_up_to_one_call():
    proc = run(EXAMPLES / "distributed_chunks.py", "--frames", "23", "--atoms", "512",
               "--chunks", "3", "--workers", "2")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "NO " not in proc.stdout
    assert "bit for bit those of n_threads=3" in proc.stdout

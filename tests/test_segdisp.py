"""Tests of segdisp: block-averaged MSD and cMSD tensors per lag and block of time origins."""

import json
import os
import pickle
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import segdisp

msd = segdisp.msd_block_tensor
cmsd = segdisp.cmsd_block_tensor
cmsds = segdisp.cmsd_block_tensor_sumpos


def run_python(code, *args, timeout):
    """Runs `code` in a fresh interpreter that imports this same segdisp build."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(segdisp.__file__)] + [p for p in sys.path if p])
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          timeout=timeout, env=env)


# --- brute-force references -------------------------------------------------------------------

def brute_block_tensor(X, lags, edges, norm):
    """(1/(norm*n_b)) * sum over the block's origins and the atoms of d d^T; X is (T, M, 3)."""
    X = np.asarray(X, dtype=np.float64)
    out = np.zeros((len(lags), len(edges) - 1, 3, 3))
    for k, lag in enumerate(lags):
        if lag == 0:
            continue
        for b in range(len(edges) - 1):
            s, e = edges[b], edges[b + 1]
            d = X[s + lag:e + lag] - X[s:e]
            out[k, b] = np.einsum("tni,tnj->ij", d, d) / (norm * (e - s))
    return out


def sequential_block_tensor(X, lags, edges, norm):
    """As brute_block_tensor, but every sum adds its terms one by one, origins then atoms
    (np.cumsum is a strict left-to-right sum), and is multiplied by 1/(norm*n_b): the exact
    arithmetic of the kernels, to compare bit for bit."""
    X = np.asarray(X, dtype=np.float64)
    out = np.zeros((len(lags), len(edges) - 1, 3, 3))
    for k, lag in enumerate(lags):
        if lag == 0:
            continue
        for b in range(len(edges) - 1):
            s, e = int(edges[b]), int(edges[b + 1])
            d = (X[s + lag:e + lag] - X[s:e]).reshape(-1, 3)
            g = 1.0 / (float(norm) * float(e - s))
            for i in range(3):
                for j in range(i, 3):
                    out[k, b, i, j] = out[k, b, j, i] = np.cumsum(d[:, i] * d[:, j])[-1] * g
    return out


def atom_order_sum(pos):
    """Per-frame sum of the atoms, widened to float64 and added in atom order."""
    s = np.zeros((pos.shape[0], 3))
    for i in range(pos.shape[1]):
        s = s + pos[:, i, :].astype(np.float64)
    return s


def walkers(T, N, seed, dtype=np.float64):
    rng = np.random.default_rng(seed)
    return (rng.normal(size=(T, N, 3)).cumsum(axis=0) + 10.0).astype(dtype)


# T = 40 and max lag 12: origin_count = 28. Unsorted, repeated and zero lags.
LAGS = np.array([7, 0, 3, 7, 1, 12], dtype=np.int64)
EDGE_SETS = {
    "whole": [0, 28],
    "late_start_single_origin": [3, 4, 11, 27],
    "equal_blocks": [0, 7, 14, 21, 28],
    "last_origin_only": [27, 28],
}


# --- values -----------------------------------------------------------------------------------

@pytest.mark.parametrize("edges", EDGE_SETS.values(), ids=EDGE_SETS.keys())
def test_values_against_brute_force(edges):
    pos = walkers(40, 5, seed=1)
    edges = np.array(edges, dtype=np.int64)
    scale = np.abs(brute_block_tensor(pos, LAGS, edges, 5)).max()
    np.testing.assert_allclose(msd(pos, LAGS, edges), brute_block_tensor(pos, LAGS, edges, 5),
                               rtol=1e-12, atol=1e-13 * scale)
    S = pos.sum(axis=1)
    ref = brute_block_tensor(S[:, None, :], LAGS, edges, 5)
    scale = np.abs(ref).max()
    np.testing.assert_allclose(cmsd(pos, LAGS, edges), ref, rtol=1e-12, atol=1e-13 * scale)
    np.testing.assert_allclose(cmsds(S, 3, LAGS, edges),
                               brute_block_tensor(S[:, None, :], LAGS, edges, 3),
                               rtol=1e-12, atol=1e-13 * scale)


def test_many_atoms_and_lags_against_brute_force():
    # More atoms than one pass of the kernel takes at a time, lags in a full and a partial group.
    pos = walkers(14, 1100, seed=11, dtype=np.float32)
    lags = np.array([1, 3, 0, 2, 5, 4, 6], dtype=np.int32)
    edges = np.array([0, 2, 3, 8], dtype=np.int64)
    ref = brute_block_tensor(pos, lags, edges, 1100)
    np.testing.assert_allclose(msd(pos, lags, edges), ref, rtol=1e-11,
                               atol=1e-13 * np.abs(ref).max())


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("lags", [np.array([3, 0, 7, 3, 1, 9, 2, 5, 11, 4], dtype=np.int64),
                                  np.array([3, 0, 7, 1, 9, 2], dtype=np.int64)],
                         ids=["groups_4_4_1", "groups_4_1"])
def test_summation_order_is_exact(dtype, lags):
    # More atoms than one tile of the kernel, lags in full and partial groups of four: one full
    # group and several take the four-lag loop in different ways.
    pos = (walkers(30, 600, seed=5) * 3.7 + 100.0).astype(dtype)
    edges = np.array([2, 3, 9, 12, 19], dtype=np.int64)
    np.testing.assert_array_equal(msd(pos, lags, edges),
                                  sequential_block_tensor(pos, lags, edges, 600))
    S = atom_order_sum(pos)
    np.testing.assert_array_equal(cmsd(pos, lags, edges),
                                  sequential_block_tensor(S[:, None, :], lags, edges, 600))
    Sp = S.astype(dtype)
    np.testing.assert_array_equal(cmsds(Sp, 7, lags, edges),
                                  sequential_block_tensor(Sp[:, None, :], lags, edges, 7))


def test_layout_and_shared_properties():
    pos = walkers(40, 5, seed=2)
    edges = np.array(EDGE_SETS["late_start_single_origin"])
    r = msd(pos, LAGS, edges)
    assert r.shape == (6, 3, 3, 3) and r.dtype == np.float64 and r.flags.c_contiguous
    assert not r[1].any()  # lag 0
    assert np.array_equal(r[0], r[3])  # repeated lag 7
    assert np.array_equal(r, r.transpose(0, 1, 3, 2))
    assert (np.diagonal(r, axis1=2, axis2=3) >= 0).all()


def test_max_lag_leaves_one_origin():
    pos = walkers(6, 4, seed=3)
    lags = np.array([5, 2], dtype=np.int32)
    edges = np.array([0, 1], dtype=np.int32)
    np.testing.assert_allclose(msd(pos, lags, edges), brute_block_tensor(pos, lags, edges, 4),
                               rtol=1e-13)


def test_empty_blocks_only_refused_for_moving_lags():
    pos = walkers(10, 3, seed=4)
    edges = np.array([0, 0, 5, 5, 9], dtype=np.int64)
    for f in (msd, cmsd):
        out = f(pos, np.array([0, 0], dtype=np.int64), edges)
        assert out.shape == (2, 4, 3, 3) and not out.any()
        with pytest.raises(ValueError, match=r"^empty block in edges$"):
            f(pos, np.array([0, 1], dtype=np.int64), edges)
    out = cmsds(pos.sum(axis=1), 3, np.array([0], dtype=np.int32), edges)
    assert out.shape == (1, 4, 3, 3) and not out.any()
    with pytest.raises(ValueError, match=r"^empty block in edges$"):
        cmsds(pos.sum(axis=1), 3, np.array([0, 1], dtype=np.int32), edges)


# --- bitwise identities -----------------------------------------------------------------------

@pytest.mark.parametrize("fname", ["msd", "cmsd", "cmsds"])
def test_eight_instances_agree_bitwise(fname):
    pos32 = walkers(30, 6, seed=5, dtype=np.float32)
    lag_values, edge_values = [4, 0, 9, 4, 1], [2, 5, 6, 21]
    results = []
    for pdt in (np.float32, np.float64):
        for ldt in (np.int32, np.int64):
            for edt in (np.int32, np.int64):
                p = pos32.astype(pdt)
                args = (np.array(lag_values, dtype=ldt), np.array(edge_values, dtype=edt))
                if fname == "msd":
                    results.append(msd(p, *args))
                elif fname == "cmsd":
                    results.append(cmsd(p, *args))
                else:
                    results.append(cmsds(p[:, 0, :].copy(), 7, *args))
    for r in results[1:]:
        assert np.array_equal(r, results[0])


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_cmsd_equals_sumpos_on_atom_order_sum(dtype):
    pos = walkers(35, 9, seed=6, dtype=dtype)
    lags, edges = np.array([3, 11, 0, 1]), np.array([0, 6, 13, 24])
    assert np.array_equal(cmsd(pos, lags, edges), cmsds(atom_order_sum(pos), 9, lags, edges))


def test_single_atom_cmsd_equals_msd_and_n_sel_scales():
    pos = walkers(25, 1, seed=7)
    lags, edges = np.array([1, 5, 2]), np.array([0, 3, 20])
    assert np.array_equal(cmsd(pos, lags, edges), msd(pos, lags, edges))
    S = pos[:, 0, :].copy()
    assert np.array_equal(cmsds(S, 2, lags, edges), cmsds(S, 1, lags, edges) / 2)


# --- accepted argument forms ------------------------------------------------------------------

def unaligned_copy(a):
    """A copy of `a` whose data starts one byte past an aligned address."""
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    u = raw[1:].view(a.dtype).reshape(a.shape)
    u[...] = a
    assert not u.flags.aligned
    return u


def pickled(a):
    p = pickle.loads(pickle.dumps(a))
    assert p.dtype is not a.dtype  # an equal but distinct descriptor object
    return p


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("form", [unaligned_copy, pickled, read_only])
@pytest.mark.parametrize("pdt", [np.float32, np.float64])
def test_unaligned_pickled_and_read_only_arguments(form, pdt):
    pos = walkers(20, 4, seed=8, dtype=pdt)
    S = pos.sum(axis=1)
    lags = np.array([2, 5, 0], dtype=np.int32)
    edges = np.array([1, 4, 15], dtype=np.int32)
    lags64, edges64 = lags.astype(np.int64), np.array([1, 4, 15], dtype=np.int64)
    before = [a.copy() for a in (pos, S, lags, edges, edges64)]
    for f, arrs in ((msd, (pos,)), (cmsd, (pos,)), (cmsds, (S, 4))):
        expect = f(*arrs, lags, edges)
        moved = [form(a) if isinstance(a, np.ndarray) else a for a in arrs]
        assert np.array_equal(f(*moved, form(lags), form(edges)), expect)
        assert np.array_equal(f(*moved, form(lags64), form(edges64)), expect)
    for a, b in zip(before, (pos, S, lags, edges, edges64)):
        assert np.array_equal(a, b)


def test_concurrent_callers_get_their_own_results():
    pos = walkers(60, 50, seed=9)
    edges = np.array([0, 20, 40])
    lag_sets = [np.array([k, 2 * k, 3]) for k in range(1, 9)]
    serial = [msd(pos, lags, edges) for lags in lag_sets]
    with ThreadPoolExecutor(max_workers=4) as ex:
        threaded = list(ex.map(lambda lags: msd(pos, lags, edges), lag_sets))
    for a, b in zip(serial, threaded):
        assert np.array_equal(a, b)


# --- module body ------------------------------------------------------------------------------

def own_doc(f):
    """The docstring given at registration (pybind11 puts the signature line before it)."""
    return f.__doc__.split("\n\n", 1)[1].rstrip("\n")


def test_docstrings():
    assert segdisp.__doc__ == ("Block-averaged MSD/cMSD tensor curves for block covariance / "
                               "MCMC (origin_count = T - lag_max).")
    assert own_doc(msd) == (
        "Return (n_lag, n_block, 3, 3) float64 block-averaged MSD tensor.\n"
        "Assumes edges are defined on origin_count = T - max(lags), so no tail-branching "
        "occurs.")
    assert own_doc(cmsd) == (
        "Return (n_lag, n_block, 3, 3) float64 block-averaged cMSD tensor.\n"
        "Computes sum_pos internally (O(T*N)); prefer cmsd_block_tensor_sumpos when "
        "available.")
    assert own_doc(cmsds) == (
        "Return (n_lag, n_block, 3, 3) float64 block-averaged cMSD tensor from precomputed "
        "sum_pos.\nsum_pos must be (T,3) C-contiguous, unwrapped sum of positions for selected "
        "atoms.")
    # Registered in this order.
    assert [n for n in vars(segdisp) if not n.startswith("_")] == [
        "msd_block_tensor", "cmsd_block_tensor", "cmsd_block_tensor_sumpos"]


def test_keywords():
    pos = walkers(8, 2, seed=10)
    a = msd(pos=pos, lags=np.array([1]), edges=np.array([0, 7]))
    b = cmsds(sum_pos=pos.sum(axis=1), N_sel=2, lags=np.array([1]), edges=np.array([0, 7]))
    assert np.array_equal(a, msd(pos, np.array([1]), np.array([0, 7])))
    assert b.shape == (1, 1, 3, 3)


# --- refusals ---------------------------------------------------------------------------------
# Every case runs in one subprocess (a crash there fails these cases, not the run). T = 8,
# N = 3, L = lags [1, 4] (origin_count 4), E = edges [0, 2, 4].

PRELUDE = """
import numpy as np
import segdisp
msd, cmsd, cmsds = (segdisp.msd_block_tensor, segdisp.cmsd_block_tensor,
                    segdisp.cmsd_block_tensor_sumpos)
P = np.random.default_rng(0).normal(size=(8, 3, 3))
P32 = P.astype(np.float32)
S = P.sum(axis=1)
def i64(*v): return np.array(v, dtype=np.int64)
def i32(*v): return np.array(v, dtype=np.int32)
L, E = i64(1, 4), i64(0, 2, 4)
BAD_L = np.arange(8)[::2]          # int64 with a stride of 16 bytes
"""

LAG_TYPE = "lags must be int32 or int64 and 1D C-contiguous"
EDGE_TYPE = "edges must be int64 or int32 and 1D C-contiguous"
EDGE_RANGE = "edges out of range [0, origin_count]"

MESSAGE_CASES = [
    # lag type: first of all
    ("msd(P, BAD_L, E)", LAG_TYPE),
    ("msd(P, L.astype(np.uint32), E)", LAG_TYPE),
    ("msd(P, L.astype(np.int16), E)", LAG_TYPE),
    ("msd(P, L.astype('>i8'), E)", LAG_TYPE),
    ("msd(P, L.astype(np.longlong), E)", LAG_TYPE),
    ("msd(P, L.astype(np.float64), E)", LAG_TYPE),
    ("msd(P, np.array(2), E)", LAG_TYPE),
    ("msd(P, L.reshape(1, 2), E)", LAG_TYPE),
    ("msd(P, np.array([], dtype=np.float64), E)", LAG_TYPE),
    ("cmsd(P.astype(np.float16), BAD_L, E)", LAG_TYPE),
    ("cmsds(np.zeros(2), 0, i32(1, 2)[::2], E)", LAG_TYPE),
    # position type
    ("msd(P.astype(np.float16), L, E)", "pos must be float32 or float64"),
    ("cmsd(P.astype('>f8'), L, E)", "pos must be float32 or float64"),
    ("msd(P.astype(np.int64), i32(9), E)", "pos must be float32 or float64"),
    ("cmsds(S.astype(np.float16), 0, L, E)", "sum_pos must be float32 or float64"),
    ("cmsds(S.astype('>f4'), 3, L, E)", "sum_pos must be float32 or float64"),
    # layouts and atom counts
    ("msd(P[0], L, E)", "pos must be a 3D array (T,N,3)"),
    ("cmsd(P[..., :2].copy(), L, E)", "pos last dim must be 3"),
    ("msd(P32[:, ::2], L, E)", "pos must be C-contiguous"),
    ("cmsd(P.transpose(1, 0, 2), i64(1), i64(0, 1))", "pos must be C-contiguous"),
    ("msd(np.zeros((8, 0, 3)), i64(-1), i64(0))", "N must be positive"),
    ("cmsd(np.zeros((8, 0, 3), np.float32), L, E)", "N must be positive"),
    ("cmsds(np.zeros((4, 4)), 0, L, E)", "N_sel must be positive"),
    ("cmsds(S, -3, L, E)", "N_sel must be positive"),
    ("cmsds(P, 3, L, E)", "sum_pos must be a 2D array (T,3)"),
    ("cmsds(np.zeros((8, 4)), 3, L, E)", "sum_pos last dim must be 3"),
    ("cmsds(np.asfortranarray(S), 3, L, E)", "sum_pos must be C-contiguous"),
    # lag values
    ("msd(P, i64(), E)", "lags must be non-empty"),
    ("msd(P, np.zeros(4, np.int64)[::2][:0], E)", "lags must be non-empty"),
    ("cmsds(S, 3, i32(), i64(0))", "lags must be non-empty"),
    ("msd(P, i64(2, -1), E)", "lags must be non-negative"),
    ("cmsd(P, i64(99, -2**63), E)", "lags must be non-negative"),
    ("msd(P, i32(3, 8), E)", "max(lags) must be < T"),
    ("cmsds(S, 3, i64(2**62), E)", "max(lags) must be < T"),
    ("msd(np.zeros((0, 2, 3)), i64(0), E)", "max(lags) must be < T"),
    ("cmsd(np.zeros((0, 2, 3), np.float32), i64(0), E)", "max(lags) must be < T"),
    # edges
    ("msd(P, L, np.zeros((2, 2), np.int64))", "edges must be 1D"),
    ("msd(P, L, np.array(1))", "edges must be 1D"),
    ("cmsd(P, L, i64(0))", "edges must have length >= 2"),
    ("cmsds(S, 3, L, np.array([0.0]))", "edges must have length >= 2"),
    ("msd(P, L, np.array([0.0, 2.0]))", EDGE_TYPE),
    ("msd(P, L, i64(0, 1, 2, 3)[::2])", EDGE_TYPE),
    ("cmsds(S, 3, L, i64(0, 4).astype('>i8'))", EDGE_TYPE),
    ("cmsd(P, L, i64(0, 4).astype(np.longlong))", EDGE_TYPE),
    ("msd(P, L, i64(-1, 2))", EDGE_RANGE),
    ("msd(P, L, i32(0, 5))", EDGE_RANGE),
    ("cmsd(P, L, i64(0, 2**62))", EDGE_RANGE),
    ("cmsds(S, 3, L, i64(-2**63, 0))", EDGE_RANGE),
    ("msd(P, L, i64(2, 1, 4))", "edges must be non-decreasing"),
    ("msd(P, L, i32(0, 5, 3))", EDGE_RANGE),
    ("cmsds(S, 3, L, i64(3, 2, 9))", "edges must be non-decreasing"),
    ("msd(P, i64(-1), np.array([0.0]))", "lags must be non-negative"),
    ("msd(P[0], i64(-1), np.array([0.0]))", "pos must be a 3D array (T,N,3)"),
    ("cmsds(np.zeros((8, 4)), 3, i64(99), i64(0))", "sum_pos last dim must be 3"),
    # blocks
    ("msd(P, L, i64(0, 0, 4))", "empty block in edges"),
    ("cmsd(P, i64(0, 4), i64(0, 2, 2))", "empty block in edges"),
    ("cmsds(S, 3, i32(1), i64(4, 4))", "empty block in edges"),
    # pybind11's own refusals
    ("msd(P.tolist(), L, E)", "TypeError"),
    ("cmsds(S, 2.0, L, E)", "TypeError"),
    ("cmsds(S, 2**63, L, E)", "TypeError"),
]

RUNNER = """
import json, sys
cases = json.loads(sys.argv[1])
out = {}
for expr in cases:
    try:
        eval(expr)
        out[expr] = ["no error", ""]
    except Exception as exc:
        out[expr] = [type(exc).__name__, str(exc)]
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def refusals():
    code = PRELUDE + textwrap.dedent(RUNNER)
    proc = run_python(code, json.dumps([c for c, _ in MESSAGE_CASES]), timeout=60)
    assert proc.returncode == 0, f"subprocess died ({proc.returncode}): {proc.stderr[-2000:]}"
    return json.loads(proc.stdout)


@pytest.mark.parametrize("expr, message", MESSAGE_CASES)
def test_refusal_messages(refusals, expr, message):
    if message == "TypeError":
        assert refusals[expr][0] == "TypeError"
    else:
        assert refusals[expr] == ["ValueError", message]


# --- arrays changed by another thread during calls --------------------------------------------

MUTATION_SCRIPT = """
import sys
import threading
import time
import numpy as np
import segdisp
rng = np.random.default_rng(3)
pos = rng.normal(size=(400, 300, 3)).cumsum(axis=0)
S = pos.sum(axis=1)
good_lags = [np.array([1, 9, 40, 2], np.int64), np.array([40, 3, 0, 7], np.int64)]
good_edges = [np.array([0, 100, 250, 360], np.int64), np.array([5, 6, 200, 300], np.int64)]
huge = np.array([2**40, 2**61, 2**40, 2**62], np.int64)
lags, edges = good_lags[0].copy(), good_edges[0].copy()
expect = {}
for i, gl in enumerate(good_lags):
    for j, ge in enumerate(good_edges):
        expect[i, j] = (segdisp.msd_block_tensor(pos, gl, ge),
                        segdisp.cmsd_block_tensor_sumpos(S, 300, gl, ge))
stop = False
def mutate():
    k = 0
    while not stop:
        lags[:] = huge if k % 8 == 7 else good_lags[k % 2]
        edges[:] = huge if k % 9 == 8 else good_edges[k % 2]
        k += 1
sys.setswitchinterval(1e-6)
t = threading.Thread(target=mutate)
t.start()
seen_ok = seen_err = 0
try:
    deadline = time.monotonic() + 4.0
    while (seen_ok < 20 or seen_err < 20) and time.monotonic() < deadline:
        for f, args, slot in ((segdisp.msd_block_tensor, (pos,), 0),
                              (segdisp.cmsd_block_tensor_sumpos, (S, 300), 1)):
            try:
                r = f(*args, lags, edges)
            except ValueError as exc:
                assert str(exc) in ("max(lags) must be < T",
                                    "edges out of range [0, origin_count]"), exc
                seen_err += 1
            else:
                assert any(np.array_equal(r, e[slot]) for e in expect.values())
                seen_ok += 1
finally:
    stop = True
    t.join()
print(seen_ok, seen_err)
"""


def test_arrays_changed_during_calls():
    proc = run_python(MUTATION_SCRIPT, timeout=120)
    assert proc.returncode == 0, f"subprocess died ({proc.returncode}): {proc.stderr[-2000:]}"
    ok, err = map(int, proc.stdout.split())
    assert ok > 0 and err > 0

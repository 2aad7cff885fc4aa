import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from images import integer_shifts, wrap_unit
import brute_hetdyn as brute
import hetdyn
from conftest import assert_sincos_paths_agree, many_rows, on_every_sincos_path


# ---------------------------------------------------------------- fixtures and helpers

def skew_cells(T, rng, static=False):
    """Strongly triclinic cells, stretched and sheared a little differently in every frame."""
    out = np.empty((T, 3, 3))
    for t in range(T):
        s = 1.0 if static else 1.0 + 0.1 * rng.random()
        out[t] = [[6.0 * s, 0.0, 0.0], [2.1, 5.5, 0.0], [-1.7, 1.3, 7.0 / s]]
    return out


def trajectory(rng, T, N, cell, step=0.45):
    """Unwrapped Cartesian random walkers and their fractional coordinates in each frame's cell
    (not wrapped: the kernels must not care)."""
    pos_unwrap = np.cumsum(rng.normal(scale=step, size=(T, N, 3)), axis=0) + rng.uniform(0, 6, (1, N, 3))
    pos = np.einsum("tnj,tjk->tnk", pos_unwrap, np.linalg.inv(cell))
    return pos, pos_unwrap


@pytest.fixture(scope="module")
def system():
    rng = np.random.default_rng(12)
    T, N = 9, 14
    cell = skew_cells(T, rng)
    pos, pos_unwrap = trajectory(rng, T, N, cell)
    return pos, pos_unwrap, cell


LAGS = [0, 1, 2, 5]
ROWS = [[-3, 4], [2, 6], [5, 40], [7, 7], [8, 3]]  # clipped, overlapping, empty and inverted
A = 0.75


def rows32(rows):
    return np.asarray(rows, np.int32).reshape(-1, 2)


def call_chi4(pos_unwrap, a=A, lags=LAGS, n_threads=1, rows=ROWS):
    return hetdyn.chi4(pos_unwrap, a, np.asarray(lags, np.int32), n_threads, rows32(rows))


Q_INT = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0], [1, -1, 2], [2, 0, -1],
                  [0, 2, 1], [-1, 1, 1], [3, 1, 0], [0, 0, 0]], np.int32)
SHELL_ID = np.array([0, 0, 1, 1, 2, 2, 3, 3, 3, 0], np.int32)
S4_WINDOW = dict(q_min=0.3, q_max=3.2, dq_shell=0.5, nbins=7)


def call_s4(pos, pos_unwrap, cell, cell_static, q_int=Q_INT, shell_id=SHELL_ID, a=A, lags=LAGS,
            n_threads=1, rows=ROWS, q_min=0.3, q_max=3.2, dq_shell=0.5, nbins=7):
    return hetdyn.s4(pos, pos_unwrap, cell, q_int, shell_id, q_min, q_max, dq_shell, nbins, a,
                     np.asarray(lags, np.int32), n_threads, rows32(rows), cell_static)


def assert_same(got, ref):
    assert len(got) == len(ref)
    for g, r in zip(got, ref):
        assert g.dtype == r.dtype and g.shape == r.shape
        np.testing.assert_array_equal(g, r)


# ---------------------------------------------------------------- chi4

@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("n_threads", [1, 4])
def test_chi4_matches_numpy_variance(system, dtype, n_threads):
    _, pos_unwrap, _ = system
    pu = pos_unwrap.astype(dtype)
    chi, q_mean, n_origins = call_chi4(pu, n_threads=n_threads)
    ref_chi, ref_q, ref_n = brute.chi4(pu, A, LAGS, ROWS)
    np.testing.assert_array_equal(n_origins, ref_n)
    np.testing.assert_allclose(q_mean, ref_q, rtol=1e-13)
    np.testing.assert_allclose(chi, ref_chi, rtol=1e-10, atol=1e-13)
    assert 0 < q_mean[1] < 1 and chi[1] > 0  # the case has mobile and still atoms
    assert chi.dtype == q_mean.dtype == np.float64 and n_origins.dtype == np.int64


def test_chi4_float32_same_as_widened(system):
    _, pos_unwrap, _ = system
    p32 = pos_unwrap.astype(np.float32)
    assert_same(call_chi4(p32), call_chi4(p32.astype(np.float64)))


def test_chi4_thread_count_does_not_change_results():
    rng = np.random.default_rng(3)
    _, pu = trajectory(rng, 40, 30, skew_cells(40, rng))
    lags = [0, 1, 3, 7, 20]
    rows = [[t, t + 3] for t in range(0, 40, 3)] + [[5, 30]]
    ref = call_chi4(pu, lags=lags, rows=rows)
    for n_threads in (0, -2, 2, 3, 16):
        assert_same(call_chi4(pu, lags=lags, rows=rows, n_threads=n_threads), ref)


def test_chi4_hand_cases():
    pu = np.zeros((3, 4, 3))
    pu[1:, 0, 0] = 0.5                # exactly a: mobile
    pu[1:, 1, 1] = np.nextafter(0.5, 0)  # just below: still
    pu[1:, 2] = np.nan                # a NaN displacement is still
    pu[2, 3, 2] = 2.0                 # mobile between frames 1 and 2 and 0 and 2
    chi, q, n = call_chi4(pu, a=0.5, lags=[0, 1, 2], rows=[[0, 3]])
    np.testing.assert_array_equal(n, [3, 2, 1])
    # lag 0: nobody moves; lag 1: pairs (0,1) with 1 mobile, (1,2) with atom 3 only
    np.testing.assert_array_equal(q, [0.0, 0.25, 0.5])
    assert chi[0] == 0.0 and chi[1] == pytest.approx(0.0) and chi[2] == 0.0
    # every atom mobile in every pair: Q = 1, chi4 exactly 0
    walk = np.arange(3.0)[:, None, None] * np.ones((3, 4, 3))
    chi, q, _ = call_chi4(walk, a=1.0, lags=[1, 2], rows=[[0, 3]])
    assert list(q) == [1.0, 1.0] and list(chi) == [0.0, 0.0]
    # an a whose square underflows makes every atom mobile, at lag 0 too
    chi, q, _ = call_chi4(np.zeros((3, 4, 3)), a=1e-200, lags=[0], rows=[[0, 3]])
    assert list(q) == [1.0] and list(chi) == [0.0]


@pytest.mark.parametrize("rows", [np.zeros((0, 2)), [[5, 2]], [[-9, 0]], [[3, 3]]])
def test_chi4_pairless_lags_are_nan(system, rows):
    _, pos_unwrap, _ = system
    chi, q, n = call_chi4(pos_unwrap, lags=[0, 3], rows=rows)
    assert np.isnan(chi).all() and np.isnan(q).all() and list(n) == [0, 0]
    # a lag larger than every later frame of the rows is NaN alone
    chi, q, n = call_chi4(pos_unwrap, lags=[0, 3], rows=[[0, 3]])
    assert list(n) == [3, 0] and np.isnan(chi[1]) and not np.isnan(chi[0])


# ---------------------------------------------------------------- s4

@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("cell_static", [False, True])
def test_s4_matches_complex_exponentials(dtype, cell_static):
    rng = np.random.default_rng(5)
    T, N = 9, 14
    cell = skew_cells(T, rng, static=cell_static)
    pos, pu = trajectory(rng, T, N, cell)
    pos, pu = pos.astype(dtype), pu.astype(dtype)
    got = call_s4(pos, pu, cell, cell_static, n_threads=3)
    ref = brute.s4(pos, pu, cell, Q_INT, SHELL_ID, 0.3, 3.2, 0.5, 7, A, LAGS, ROWS, cell_static)
    np.testing.assert_array_equal(got[1], ref[1])
    np.testing.assert_array_equal(got[2], ref[2])
    np.testing.assert_allclose(got[3], ref[3], rtol=1e-13)
    np.testing.assert_allclose(got[0], ref[0], rtol=1e-10, atol=1e-13)
    assert np.isfinite(got[0][1:]).sum() >= 3 and (got[0][1:][np.isfinite(got[0][1:])] > 0).any()
    assert [g.dtype for g in got] == [np.float64, np.int64, np.int64, np.float64]
    assert got[0].shape == got[1].shape == (4, 7)


def test_s4_float32_same_as_widened(system):
    pos, pu, cell = system
    for cs in (False, True):
        a = call_s4(pos.astype(np.float32), pu.astype(np.float32), cell, cs)
        b = call_s4(pos.astype(np.float32).astype(np.float64), pu.astype(np.float32).astype(np.float64), cell, cs)
        assert_same(a, b)


@pytest.mark.parametrize("cell_static", [False, True])
def test_s4_thread_count_does_not_change_results(cell_static):
    rng = np.random.default_rng(8)
    T = 30
    cell = skew_cells(T, rng, static=cell_static)
    pos, pu = trajectory(rng, T, 40, cell)
    q_int = np.array(np.meshgrid(*[np.arange(-2, 3)] * 3)).reshape(3, -1).T.astype(np.int32)
    shell_id = np.minimum((q_int ** 2).sum(1), 6).astype(np.int32)
    lags = list(range(0, 25, 3))
    rows = [[t, t + 4] for t in range(0, 30, 4)] + [[0, 30]]
    kw = dict(q_int=q_int, shell_id=shell_id, lags=lags, rows=rows, q_max=4.0)
    ref = call_s4(pos, pu, cell, cell_static, **kw)
    for n_threads in (0, -1, 2, 5, 32):
        assert_same(call_s4(pos, pu, cell, cell_static, n_threads=n_threads, **kw), ref)


def test_s4_static_many_atoms_and_vectors_against_brute():
    # more vectors than one block of the static-cell phases
    rng = np.random.default_rng(21)
    T, N = 6, 70
    cell = skew_cells(T, rng, static=True)
    pos, pu = trajectory(rng, T, N, cell)
    q_int = rng.integers(-3, 4, size=(75, 3)).astype(np.int32)
    shell_id = rng.integers(0, 5, size=75).astype(np.int32)
    lags = list(range(6))
    rows = [[0, 6], [2, 5]]
    got = call_s4(pos, pu, cell, True, q_int=q_int, shell_id=shell_id, lags=lags, rows=rows,
                  nbins=6, n_threads=2)
    ref = brute.s4(pos, pu, cell, q_int, shell_id, 0, 0, 0, 6, A, lags, rows, True)
    np.testing.assert_array_equal(got[1], ref[1])
    np.testing.assert_allclose(got[0], ref[0], rtol=1e-10, atol=1e-13)
    assert np.isnan(got[0][:, 5]).all()  # shell 5 is named by no shell_id


def test_s4_every_sincos_path_gives_the_same_bits():
    """s4 in both modes gives the same bits on every vector path of the phase sine-cosine (the
    static-cell pair groups and vector blocks are compiled per path too; some atoms lie far
    enough out for phases beyond the polynomial's range); the platform's routine differs in the
    last bits."""
    results = on_every_sincos_path("""
        import numpy as np
        import hetdyn
        rng = np.random.default_rng(41)
        T, N = 8, 200
        out = []
        for static in (True, False):
            cell = np.tile(np.diag([6.0, 5.5, 7.0]), (T, 1, 1))
            if not static:
                cell = cell + rng.uniform(-0.3, 0.3, (T, 3, 3))
            pu = np.cumsum(rng.normal(scale=0.5, size=(T, N, 3)), axis=0)
            pos = np.einsum("tnj,tjk->tnk", pu, np.linalg.inv(cell))
            pos[:, :3] += 3e4  # phases beyond 2^17
            q = rng.integers(-4, 5, size=(75, 3)).astype(np.int32)
            sid = rng.integers(0, 5, size=75).astype(np.int32)
            lags = np.array([0, 1, 2, 5], np.int32)
            for nt, rows in ((1, [[0, T]]), (3, [[0, 3], [3, 5], [5, T]])):
                out.append(hetdyn.s4(pos, pu, cell, q, sid, 0.3, 5.0, 0.5, 10, 0.6, lags, nt,
                                     np.array(rows, np.int32), static))
    """)
    assert_sincos_paths_agree(results)


def test_s4_lag_zero_and_zero_deviations(system):
    pos, pu, cell = system
    for cs in (False, True):
        S, counts, n, w = call_s4(pos, pu, cell, cs, lags=[0, 2], rows=[[0, 9]])
        assert w[0] == 0.0 and n[0] == 9
        # every deviation is zero: nothing is added but the vectors are counted
        assert (S[0][counts[0] > 0] == 0.0).all() and counts[0].sum() > 0
    # an atom with a non-finite position and a zero deviation does not poison the sums
    bad = pos.copy()
    bad[:, 3] = np.inf
    S, counts, _, _ = call_s4(bad, pu, cell, True, lags=[0], rows=[[0, 9]])
    assert (S[counts > 0] == 0.0).all()
    S, counts, _, _ = call_s4(bad, pu, cell, True, lags=[2], rows=[[0, 9]])
    assert np.isnan(S[counts > 0]).any()


def test_s4_singular_later_frames_are_skipped(system):
    pos, pu, cell = system
    sing = cell.copy()
    sing[:, 2] = 0.0
    S, counts, n, w = call_s4(pos, pu, sing, False)
    assert np.isnan(S).all() and not counts.any() and not n.any()
    np.testing.assert_allclose(w, brute.mobility_mean(pu, A, LAGS, ROWS), rtol=1e-13)
    # one singular later frame: its pairs are missing from n_origins, the rest agrees
    one = cell.copy()
    one[4] *= 1e-7
    S, counts, n, _ = call_s4(pos, pu, one, False, rows=[[0, 9]])
    ref = brute.s4(pos, pu, one, Q_INT, SHELL_ID, 0.3, 3.2, 0.5, 7, A, LAGS, [[0, 9]], False)
    np.testing.assert_array_equal(n, ref[2])
    np.testing.assert_allclose(S, ref[0], rtol=1e-10, atol=1e-13)
    assert list(n) == [8, 7, 6, 4]  # T - lag, less the pair whose later frame is 4
    # a cell that is not finite leaves out every pair that uses it, as the later frame's cell
    # (its vectors) or as the origin frame's (the carry of the positions)
    for bad in (np.nan, np.inf):
        nan = cell.copy()
        nan[4, 1, 2] = bad
        S, counts, n, _ = call_s4(pos, pu, nan, False, rows=[[4, 5]])
        assert not n.any() and not counts.any() and np.isnan(S).all()
        S, counts, n, _ = call_s4(pos, pu, nan, False, rows=[[0, 9]], n_threads=3)
        ref = brute.s4(pos, pu, nan, Q_INT, SHELL_ID, 0.3, 3.2, 0.5, 7, A, LAGS, [[0, 9]], False)
        np.testing.assert_array_equal(n, ref[2])
        np.testing.assert_array_equal(counts, ref[1])
        np.testing.assert_allclose(S, ref[0], rtol=1e-10, atol=1e-13)
        assert list(n) == [8, 6, 5, 4]  # T - lag, less the pairs with frame 4 at either end
        assert_same(call_s4(pos, pu, nan, False, rows=[[0, 3], [3, 9]], n_threads=1),
                    call_s4(pos, pu, nan, False, rows=[[0, 3], [3, 9]], n_threads=2))


@pytest.mark.parametrize("rows", [np.zeros((0, 2)), [[5, 2]], [[20, 30]]])
def test_s4_pairless_lags(system, rows):
    pos, pu, cell = system
    for cs in (False, True):
        S, counts, n, w = call_s4(pos, pu, cell, cs, rows=rows, n_threads=3)
        assert np.isnan(S).all() and not counts.any() and not n.any() and np.isnan(w).all()


def test_s4_static_shell_id_forms(system):
    pos, pu, cell = system
    ref = call_s4(pos, pu, cell, True)
    for sid in (list(SHELL_ID), SHELL_ID.astype(np.int64), SHELL_ID + 0.0, SHELL_ID.astype(np.uint8)):
        assert_same(call_s4(pos, pu, cell, True, shell_id=sid), ref)
    # in variable-cell mode shell_id is never looked at
    assert_same(call_s4(pos, pu, cell, False, shell_id=None), call_s4(pos, pu, cell, False, shell_id="x"))
    # static mode uses fractional coordinates as stored, whatever the later cells are
    other = cell.copy()
    other[1:] *= 1.3
    assert_same(call_s4(pos, pu, other, True), ref)


def test_s4_carry_does_not_depend_on_the_periodic_image():
    """The origin positions are carried into the later frame's cell from their images inside
    the origin cell: given in any other image (integers in [-2, 3), some 1000 away), the same
    bits as for those images wrapped by NumPy, in cells that stretch and shear frame to frame."""
    rng = np.random.default_rng(14)
    T, N = 9, 14
    cell = skew_cells(T, rng)
    cell[:, [1, 2, 2], [0, 0, 1]] += rng.uniform(-0.8, 0.8, (T, 3))  # tilts that change
    pos, pu = trajectory(rng, T, N, cell)
    shifted = pos + integer_shifts(rng, pos.shape)
    wrapped = wrap_unit(shifted)
    got = call_s4(shifted, pu, cell, False, n_threads=2)
    assert_same(got, call_s4(wrapped, pu, cell, False, n_threads=2))
    ref = brute.s4(wrapped, pu, cell, Q_INT, SHELL_ID, 0.3, 3.2, 0.5, 7, A, LAGS, ROWS, False)
    np.testing.assert_array_equal(got[1], ref[1])
    np.testing.assert_allclose(got[0], ref[0], rtol=1e-10, atol=1e-13)
    assert (got[0][1:][np.isfinite(got[0][1:])] > 0).sum() >= 3


def test_s4_variable_cell_with_constant_cell_matches_static():
    rng = np.random.default_rng(2)
    cell = skew_cells(8, rng, static=True)
    pos, pu = trajectory(rng, 8, 20, cell)
    q_int = Q_INT[:-1]  # the zero vector is never selected in variable-cell mode
    qn = np.linalg.norm(2 * np.pi * q_int @ np.linalg.inv(cell[0]).T, axis=1)
    sid = np.floor(qn / 0.5).astype(np.int32)
    kw = dict(q_int=q_int, q_min=0.0, q_max=100.0, nbins=12, rows=[[0, 8]])
    st = call_s4(pos, pu, cell, True, shell_id=sid, **kw)
    var = call_s4(pos, pu, cell, False, **kw)
    np.testing.assert_array_equal(var[1], st[1])
    np.testing.assert_allclose(var[0], st[0], rtol=1e-9)


# ---------------------------------------------------------------- messages and their order

CHI4_GOOD = dict(pos_unwrap=np.zeros((4, 2, 3)), a=1.0, lags=[0, 1], rows=[[0, 4]])

CHI4_CASES = [
    (dict(a=0.0), "a must be a finite positive float"),
    (dict(a=np.nan), "a must be a finite positive float"),
    (dict(a=np.inf, pos_unwrap=np.zeros((4, 2))), "a must be a finite positive float"),
    (dict(a=-1.0, lags=[]), "a must be a finite positive float"),
    (dict(pos_unwrap=np.zeros((4, 2, 2))), "pos_unwrap must be (T,N,3)"),
    (dict(pos_unwrap=np.zeros((4, 2)), lags=[[0]]), "pos_unwrap must be (T,N,3)"),
    (dict(lags=[[0, 1]]), "lags must be (K,)"),
    (dict(lags=[[0]], rows=[0, 1]), "lags must be (K,)"),
    (dict(rows=[0, 1]), "t1_slices must be (S,2)"),
    (dict(rows=[[0, 1, 2]]), "t1_slices must be (S,2)"),
    (dict(pos_unwrap=np.zeros((0, 2, 3))), "empty input"),
    (dict(pos_unwrap=np.zeros((4, 0, 3))), "empty input"),
    (dict(lags=[]), "empty input"),
    # the int range is tested before emptiness (a zero-byte array with a huge extent)
    (dict(pos_unwrap=np.zeros((0, 2**31, 3), np.float32)), "size exceeds int range"),
    (dict(lags=[4]), "lags must satisfy 0 <= lag < T"),
    (dict(lags=[-1]), "lags must satisfy 0 <= lag < T"),
    (dict(lags=[2, 2, 99]), "lags must be strictly increasing"),
    (dict(lags=[99, 2, 2]), "lags must satisfy 0 <= lag < T"),
]


@pytest.mark.parametrize("over,msg", CHI4_CASES)
def test_chi4_messages(over, msg):
    a = {**CHI4_GOOD, **over}
    with pytest.raises(ValueError) as info:
        hetdyn.chi4(a["pos_unwrap"], a["a"], np.asarray(a["lags"], np.int32), 1,
                    np.asarray(a["rows"], np.int32))
    assert type(info.value) is ValueError and str(info.value) == msg


T4 = 4
S4_GOOD = dict(pos=np.zeros((T4, 2, 3)), pos_unwrap=np.zeros((T4, 2, 3)),
               cell=np.tile(np.eye(3), (T4, 1, 1)), q_int=np.array([[1, 0, 0]]), shell_id=[0],
               q_min=0.0, q_max=1.0, dq_shell=0.5, nbins=2, a=1.0, lags=[0, 1], rows=[[0, T4]],
               cell_static=True)
SINGULAR = np.tile(np.diag([1.0, 1.0, 1e-19]), (T4, 1, 1))

S4_CASES = [
    (dict(a=-1.0, nbins=0), ValueError, "a must be a finite positive float"),
    (dict(a=np.nan, pos=np.zeros(3)), ValueError, "a must be a finite positive float"),
    (dict(nbins=0, pos=np.zeros(3)), ValueError, "nbins, dq_shell and q_max must be positive"),
    (dict(dq_shell=0.0), ValueError, "nbins, dq_shell and q_max must be positive"),
    (dict(q_max=-1.0), ValueError, "nbins, dq_shell and q_max must be positive"),
    (dict(pos=np.zeros((T4, 2, 2)), pos_unwrap=np.zeros((T4, 2))), ValueError, "pos must be (T,N,3)"),
    (dict(pos_unwrap=np.zeros((T4, 2, 2)), cell=np.zeros(3)), ValueError, "pos_unwrap must be (T,N,3)"),
    (dict(cell=np.zeros((T4, 3, 2)), q_int=np.zeros(3)), ValueError, "cell must be (T,3,3)"),
    (dict(q_int=np.zeros((1, 2)), lags=[[0]]), ValueError, "q_int must be (NQ,3)"),
    (dict(lags=[[0]], rows=[0]), ValueError, "lags must be (K,)"),
    (dict(rows=[[0, 1, 2]]), ValueError, "t1_slices must be (S,2)"),
    (dict(cell=np.zeros((T4 + 1, 3, 3))), ValueError, "frame length mismatch"),
    (dict(pos_unwrap=np.zeros((T4 + 1, 3, 3))), ValueError, "frame length mismatch"),
    (dict(pos_unwrap=np.zeros((T4, 3, 3)), lags=[9]), ValueError,
     "pos and pos_unwrap must select the same atoms"),
    (dict(pos=np.zeros((0, 2**31, 3), np.float32), pos_unwrap=np.zeros((0, 2**31, 3), np.float32),
          cell=np.zeros((0, 3, 3))), ValueError, "size exceeds int range"),
    (dict(pos=np.zeros((T4, 0, 3)), pos_unwrap=np.zeros((T4, 0, 3))), ValueError, "empty input"),
    (dict(q_int=np.zeros((0, 3))), ValueError, "empty input"),
    (dict(lags=[], shell_id=None), ValueError, "empty input"),
    (dict(lags=[1, 1], shell_id=None), ValueError, "lags must be strictly increasing"),
    (dict(lags=[T4], cell=SINGULAR), ValueError, "lags must satisfy 0 <= lag < T"),
    (dict(shell_id=None, cell=SINGULAR), ValueError, "shell_id must be provided when cell_static=True"),
    (dict(shell_id=[0, 0], cell=SINGULAR), ValueError, "shell_id must be (NQ,) and match q_int"),
    (dict(shell_id=[[0]]), ValueError, "shell_id must be (NQ,) and match q_int"),
    (dict(shell_id=0), ValueError, "shell_id must be (NQ,) and match q_int"),
    (dict(shell_id=[5], cell=SINGULAR), RuntimeError, "Singular cell encountered in static S4 kernel."),
    (dict(shell_id=[2]), ValueError, "shell_id contains out-of-range values"),
    (dict(shell_id=[-1]), ValueError, "shell_id contains out-of-range values"),
]


def as_index_array(x):
    """Lists become int32 arrays; arrays are passed as they are, for the casts to judge."""
    return x if isinstance(x, np.ndarray) else np.asarray(x, np.int32)


def _s4_case(over):
    a = {**S4_GOOD, **over}
    return hetdyn.s4(a["pos"], a["pos_unwrap"], a["cell"], as_index_array(a["q_int"]), a["shell_id"],
                     a["q_min"], a["q_max"], a["dq_shell"], a["nbins"], a["a"],
                     as_index_array(a["lags"]), 1, as_index_array(a["rows"]), a["cell_static"])


@pytest.mark.parametrize("over,exc,msg", S4_CASES)
def test_s4_messages(over, exc, msg):
    with pytest.raises(exc) as info:
        _s4_case(over)
    assert type(info.value) is exc and str(info.value) == msg


def test_s4_variable_cell_accepts_what_static_refuses():
    for over in (dict(shell_id=None), dict(shell_id=[7, 7]), dict(cell=SINGULAR), dict(q_min=-5.0)):
        _s4_case({**over, "cell_static": False})


G4_GOOD = dict(pos=np.zeros((T4, 2, 3)), pos_unwrap=np.zeros((T4, 2, 3)),
               cell=np.tile(np.eye(3) * 10, (T4, 1, 1)), a=1.0, r_max=2.0, dr=0.5, nbins=4,
               lags=[0, 1], rows=[[0, T4]])

G4_CASES = [
    (dict(a=-1.0, nbins=0), "a must be a finite positive float"),
    (dict(a=np.inf, pos=np.zeros(3)), "a must be a finite positive float"),
    (dict(nbins=0, pos=np.zeros(3)), "nbins, dr and r_max must be positive"),
    (dict(dr=-0.5), "nbins, dr and r_max must be positive"),
    (dict(r_max=0.0), "nbins, dr and r_max must be positive"),
    (dict(pos=np.zeros((T4, 2, 2)), pos_unwrap=np.zeros((T4, 2))), "pos must be (T,N,3)"),
    (dict(pos_unwrap=np.zeros((T4, 2, 2)), cell=np.zeros(3)), "pos_unwrap must be (T,N,3)"),
    (dict(cell=np.zeros((T4, 3, 2)), lags=[[0]]), "cell must be (T,3,3)"),
    (dict(lags=[[0]], rows=[0]), "lags must be (K,)"),
    (dict(rows=np.zeros((2, 2, 1))), "t1_slices must be (S,2)"),
    (dict(cell=np.zeros((T4 + 1, 3, 3)), pos_unwrap=np.zeros((T4, 3, 3))), "frame length mismatch"),
    (dict(pos_unwrap=np.zeros((T4, 1, 3)), lags=[]), "pos and pos_unwrap must select the same atoms"),
    (dict(pos=np.zeros((0, 2**31, 3), np.float32), pos_unwrap=np.zeros((0, 2**31, 3), np.float32),
          cell=np.zeros((0, 3, 3))), "size exceeds int range"),
    (dict(pos=np.zeros((0, 2, 3)), pos_unwrap=np.zeros((0, 2, 3)), cell=np.zeros((0, 3, 3))),
     "empty input"),
    (dict(pos=np.zeros((T4, 0, 3)), pos_unwrap=np.zeros((T4, 0, 3))), "empty input"),
    (dict(lags=[]), "empty input"),
    (dict(lags=[0, T4], cell=np.zeros((T4, 3, 3))), "lags must satisfy 0 <= lag < T"),
    (dict(lags=[1, 0]), "lags must be strictly increasing"),
]


@pytest.mark.parametrize("over,msg", G4_CASES)
def test_g4_messages(over, msg):
    a = {**G4_GOOD, **over}
    with pytest.raises(ValueError) as info:
        hetdyn.g4(a["pos"], a["pos_unwrap"], a["cell"], a["a"], a["r_max"], a["dr"], a["nbins"],
                  as_index_array(a["lags"]), 1, as_index_array(a["rows"]))
    assert type(info.value) is ValueError and str(info.value) == msg


# ---------------------------------------------------------------- binding: dtypes and casts

def _g4_args(pos, pos_unwrap):
    T = pos.shape[0] if pos.ndim else 1
    return (pos, pos_unwrap, np.tile(np.eye(3) * 10, (T, 1, 1)), 1.0, 2.0, 0.5, 4,
            np.array([0], np.int32), 1, np.array([[0, T]], np.int32))


def _s4_dtype(pos, pos_unwrap):
    return _s4_case(dict(pos=pos, pos_unwrap=pos_unwrap))


def _g4_dtype(pos, pos_unwrap):
    return hetdyn.g4(*_g4_args(pos, pos_unwrap))


PAIR_FUNCS = [_g4_dtype, _s4_dtype]


@pytest.mark.parametrize("dtype", [np.int64, np.float16, ">f8", np.complex128])
def test_chi4_dtype_refusals(dtype):
    with pytest.raises(ValueError) as info:
        hetdyn.chi4(np.zeros((4, 2, 3), dtype), 1.0, np.array(["x"]), 1, np.array(["y"]))
    assert str(info.value) == "pos_unwrap dtype must be float32 or float64"


@pytest.mark.parametrize("fn", PAIR_FUNCS)
@pytest.mark.parametrize("pdt,udt,msg", [
    (np.float32, np.float64, "pos and pos_unwrap must have the same dtype"),
    (np.float64, np.float32, "pos and pos_unwrap must have the same dtype"),
    ("<f8", ">f8", "pos and pos_unwrap must have the same dtype"),
    (np.int32, np.int32, "pos dtype must be float32 or float64"),
    (">f8", ">f8", "pos dtype must be float32 or float64"),
    (np.float16, np.float16, "pos dtype must be float32 or float64"),
])
def test_pair_dtype_refusals(fn, pdt, udt, msg):
    with pytest.raises(ValueError) as info:
        fn(np.zeros((T4, 2, 3), pdt), np.zeros((T4, 2, 3), udt))
    assert str(info.value) == msg


def test_pickled_and_strided_and_odd_inputs_are_accepted(system):
    pos, pu, cell = system
    ref_c = call_chi4(pu)
    ref_s = call_s4(pos, pu, cell, False)
    unpickle = lambda x: pickle.loads(pickle.dumps(x))  # noqa: E731
    assert_same(call_chi4(unpickle(pu)), ref_c)
    assert_same(call_s4(unpickle(pos), unpickle(pu), cell, False), ref_s)
    assert_same(call_g4(unpickle(pos), unpickle(pu), unpickle(cell)), call_g4(pos, pu, cell))
    # a strided pos (every other frame) is copied once; g4 wraps into its own storage
    assert_same(call_g4(pos[::2], pu[::2], cell[::2], lags=[0, 2], rows=[[0, 5]]),
                call_g4(pos[::2].copy(), pu[::2].copy(), cell[::2].copy(), lags=[0, 2], rows=[[0, 5]]))
    # strided views and an unaligned buffer are copied by the conversion
    wide = np.zeros((pu.shape[0], pu.shape[1], 6))
    wide[..., ::2] = pu
    assert_same(call_chi4(wide[..., ::2]), ref_c)
    buf = np.zeros(pu.nbytes + 1, np.uint8)
    odd = np.frombuffer(buf.data, np.float64, count=pu.size, offset=1).reshape(pu.shape)
    odd[...] = pu
    assert not odd.flags.aligned
    assert_same(call_chi4(odd), ref_c)
    # cell as float32, lags and rows as int64 or float, q_int as float: forced casts
    c32 = cell.astype(np.float32)
    got = hetdyn.s4(pos, pu, c32, Q_INT + 0.0, None, 0.3, 3.2, 0.5, 7, A,
                    np.array(LAGS, np.float64), 1, np.array(ROWS, np.int64), False)
    assert_same(got, call_s4(pos, pu, c32.astype(np.float64), False))


def test_inputs_are_never_written(system):
    pos, pu, cell = system
    args = [pos.copy(), pu.copy(), cell.copy(), Q_INT.copy(), SHELL_ID.copy()]
    lags, rows = np.array(LAGS, np.int32), rows32(ROWS)
    before = [x.copy() for x in args + [lags, rows]]
    hetdyn.chi4(args[1], A, lags, 2, rows)
    hetdyn.g4(*args[:3], A, 2.4, 0.2, 12, lags, 2, rows)
    for cs in (False, True):
        hetdyn.s4(*args, 0.3, 3.2, 0.5, 7, A, lags, 2, rows, cs)
    for x, y in zip(args + [lags, rows], before):
        np.testing.assert_array_equal(x, y)


def test_numpy_conversion_errors_pass_through_in_order():
    with pytest.raises(ValueError) as expected:
        np.array(["b"]).astype(np.int32)
    # t1_slices is converted before lags, and every conversion before the test of a
    with pytest.raises(ValueError) as info:
        hetdyn.chi4(np.zeros((4, 2, 3)), -1.0, np.array(["a"]), 1, np.array(["b"]))
    assert str(info.value) == str(expected.value)
    with pytest.raises(ValueError) as info:
        hetdyn.s4(np.zeros((4, 2, 3)), np.zeros((4, 2, 3)), np.array(["c"]), np.array(["q"]), None,
                  0.0, 1.0, 1.0, 1, -1.0, np.array(["a"]), 1, np.array(["b"]), False)
    assert str(info.value) == str(expected.value)
    with pytest.raises(ValueError) as info:  # q_int before cell
        hetdyn.s4(np.zeros((4, 2, 3)), np.zeros((4, 2, 3)), np.array(["c"]), np.array(["b"]), None,
                  0.0, 1.0, 1.0, 1, -1.0, np.array([0]), 1, np.array([[0, 1]]), False)
    assert str(info.value) == str(expected.value)


LAGS_RANGE = "lags must satisfy 0 <= lag < T"
ROWS_RANGE = "t1_slices values must be finite and within the int32 range"
QINT_RANGE = "q_int values must be finite and within the int32 range"
SID_RANGE = "shell_id contains out-of-range values"


@pytest.mark.parametrize("over,msg", [
    (dict(lags=np.array([2**32 + 1])), LAGS_RANGE),
    (dict(lags=np.array([0.0, np.nan])), LAGS_RANGE),
    (dict(lags=np.array([2**31], np.uint32)), LAGS_RANGE),
    (dict(rows=np.array([[0, 2**32 + 4]])), ROWS_RANGE),
    (dict(rows=np.array([[-np.inf, 4.0]])), ROWS_RANGE),
    (dict(rows=np.array([[0, 2**40]]), lags=np.array([np.nan])), ROWS_RANGE),  # rows first
    (dict(q_int=np.array([[2**31, 0, 0]])), QINT_RANGE),
    (dict(q_int=np.array([[np.nan, 0, 0]]), lags=np.array([2**33])), LAGS_RANGE),  # lags first
    (dict(shell_id=np.array([2**32])), SID_RANGE),
    (dict(shell_id=[np.array(np.nan)]), SID_RANGE),  # an array within a list is cast
    # a list holding strings: its numbers are judged before NumPy converts it
    (dict(shell_id=["0", np.float32("nan")]), SID_RANGE),
    (dict(shell_id=["0", np.longdouble("-inf")]), SID_RANGE),
    (dict(shell_id=["0", 2**40]), SID_RANGE),
    # NumPy casts a structure of one field as that field
    (dict(lags=np.array([(2**32 + 1,)], [("v", "i8")])), LAGS_RANGE),
    (dict(rows=np.array([[(0,), (2**32 + 4,)]], [("v", "i8")])), ROWS_RANGE),
    (dict(q_int=np.array([[(np.nan,), (0.0,), (0.0,)]], [("v", "f8")])), QINT_RANGE),
    (dict(shell_id=np.array([((2**32,),)], [("v", [("w", "u8")])])), SID_RANGE),
])
def test_int32_casts_never_change_a_value(over, msg):
    with pytest.raises(ValueError) as info:
        _s4_case(over)
    assert str(info.value) == msg
    if "shell_id" not in over and "q_int" not in over:
        lags, rows = np.asarray(over.get("lags", [0])), np.asarray(over.get("rows", [[0, 1]]))
        with pytest.raises(ValueError) as info:
            hetdyn.chi4(np.zeros((T4, 2, 3)), 1.0, lags, 1, rows)
        assert str(info.value) == msg
        with pytest.raises(ValueError) as info:
            hetdyn.g4(*_g4_args(np.zeros((T4, 2, 3)), np.zeros((T4, 2, 3)))[:7], lags, 1, rows)
        assert str(info.value) == msg


@pytest.mark.parametrize("sid", [["b"], ["1", 0.0]])
def test_shell_id_lists_of_strings_are_converted_as_numpy_converts_them(sid):
    # element by element into int32: NumPy refuses a value that it cannot convert with its own
    # error (a list of numbers is judged as the array NumPy makes of it: test_shared.py)
    over = dict(q_int=np.array([[1, 0, 0]] * len(sid)), shell_id=sid)
    try:
        ids = np.array(sid, dtype=np.int32)
    except (ValueError, OverflowError) as e:
        with pytest.raises(type(e)) as info:
            _s4_case(over)
        assert type(info.value) is type(e) and str(info.value) == str(e)
    else:
        assert_same(_s4_case(over), _s4_case({**over, "shell_id": ids}))


def test_int32_casts_keep_values_at_the_range_ends(system):
    pos, pu, cell = system
    ref = call_chi4(pu, lags=[1], rows=[[0, 9]])
    for lags in (np.array([1.0]), np.array([1], np.uint64), np.array([True]),
                 np.array([(1.0,)], [("v", "f8")])):
        for rows in (np.array([[-2**31, 2**31 - 1]]), np.array([[-2147483648.0, 2147483647.0]])):
            assert_same(hetdyn.chi4(pu, A, lags, 1, rows), ref)


@pytest.mark.parametrize("bad", ["list", "float_int", "big_int"])
def test_argument_loading_type_errors(bad):
    args = [np.zeros((2, 1, 3)), 1.0, np.array([0], np.int32), 1, np.array([[0, 1]], np.int32)]
    if bad == "list":
        args[2] = [0]
    elif bad == "float_int":
        args[3] = 2.0
    else:
        args[3] = 2**31
    with pytest.raises(TypeError):
        hetdyn.chi4(*args)


def test_module_surface():
    assert hetdyn.__doc__ == "Mobility-based four-point correlation kernels for Corvane"
    assert [n for n in dir(hetdyn) if not n.startswith("_")] == ["chi4", "g4", "s4"]
    out = hetdyn.g4(pos=np.zeros((2, 1, 3)), pos_unwrap=np.zeros((2, 1, 3)),
                    cell=np.tile(np.eye(3), (2, 1, 1)), a=1.0, r_max=0.5, dr=0.1, nbins=5,
                    lags=np.array([1]), n_threads=1, t1_slices=np.array([[0, 2]]))
    assert [x.shape for x in out] == [(1, 5), (1, 5), (1, 5), (1,), (1,), (1,)]
    chi, q, n = hetdyn.chi4(pos_unwrap=np.zeros((2, 1, 3)), a=1.0, lags=np.array([1]), n_threads=1,
                            t1_slices=np.array([[0, 2]]))
    assert chi.shape == q.shape == n.shape == (1,)
    out = hetdyn.s4(pos=np.zeros((2, 1, 3)), pos_unwrap=np.zeros((2, 1, 3)),
                    cell=np.tile(np.eye(3), (2, 1, 1)), q_int=np.array([[1, 0, 0]]), shell_id=None,
                    q_min=0.0, q_max=7.0, dq_shell=1.0, nbins=7, a=1.0, lags=np.array([1]),
                    n_threads=1, t1_slices=np.array([[0, 2]]), cell_static=False)
    assert [x.shape for x in out] == [(1, 7), (1, 7), (1,), (1,)]
    assert out[1][0, 6] == 1


def test_malformed_input_never_crashes_or_hangs():
    code = textwrap.dedent("""
        import numpy as np, hetdyn
        rng = np.random.default_rng(0)
        pu = rng.normal(size=(6, 5, 3))
        pos = rng.random((6, 5, 3))
        cell = np.tile(np.eye(3) * 4, (6, 1, 1))
        nan_cell = np.full((6, 3, 3), np.nan)
        q = np.array([[1, 0, 0], [2**31 - 1, -2**31, 7], [0, 0, 0]])
        huge = np.array([[-2**31, 2**31 - 1]] * 3)
        cases = [
            (pos, pu, cell, [0, 5], huge),
            (pos, pu, cell, [0, 5], [[2**31 - 1, -2**31]]),
            (pos * np.nan, pu * np.nan, nan_cell, [1, 2], [[0, 6]]),
            (pos * 1e300, pu * 1e300, cell * 1e300, [0, 1], [[0, 6], [0, 6]]),
            (pos, np.full_like(pu, np.inf), cell * 1e-200, [0, 1], [[0, 6]]),
            (pos[:3], pu[:3], cell[:3], [0, 2], [[0, 3]]),
        ]
        for p, u, c, lags, rows in cases:
            lags, rows = np.array(lags), np.array(rows)
            for a in (1e-300, 0.5, 1e300):
                hetdyn.chi4(u, a, lags, 4, rows)
                for r_max, dr, nbins in ((1.9, 0.1, 30), (np.nan, 1e-300, 7), (np.inf, np.inf, 3),
                                         (1e-300, 1e-300, 50), (1.0, np.nan, 2)):
                    try:
                        hetdyn.g4(p, u, c, a, r_max, dr, nbins, lags, 3, rows)
                    except RuntimeError:
                        pass
                for cs in (False, True):
                    for sid in ([0, 1, 2], [2**31 - 1, 0, 0], None):
                        for args in ((0.0, 1e300, 5e-324, 3), (np.nan, np.inf, 1e-300, 4096)):
                            try:
                                hetdyn.s4(p, u, c, q, sid, *args, a, lags, 3, rows, cs)
                            except (ValueError, RuntimeError):
                                pass
        print("ok")
    """)
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert res.returncode == 0 and res.stdout.strip() == "ok", res.stderr


# ---------------------------------------------------------------- g4

def call_g4(pos, pos_unwrap, cell, a=A, r_max=2.4, dr=0.2, nbins=14, lags=LAGS, n_threads=1,
            rows=ROWS):
    return hetdyn.g4(pos, pos_unwrap, cell, a, r_max, dr, nbins, np.asarray(lags, np.int32),
                     n_threads, rows32(rows))


def heights(H):
    return 1.0 / np.linalg.norm(np.linalg.inv(H), axis=0)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("static", [False, True])
def test_g4_matches_all_pairs_with_images(dtype, static):
    rng = np.random.default_rng(31)
    T, N = 9, 40
    cell = skew_cells(T, rng, static=static)
    assert 2.4 <= 0.5 * min(heights(H).min() for H in cell)
    pos, pu = trajectory(rng, T, N, cell)
    pos, pu = pos.astype(dtype), pu.astype(dtype)
    got = call_g4(pos, pu, cell, nbins=15, n_threads=3)  # bins beyond r_max stay empty
    ref = brute.g4(pos, pu, cell, A, 2.4, 0.2, 15, LAGS, ROWS)
    for i in (2, 3):
        np.testing.assert_array_equal(got[i], ref[i])
    for i in (0, 1, 4, 5):
        np.testing.assert_allclose(got[i], ref[i], rtol=1e-10, atol=1e-12)
    assert got[2][1:].sum() > 200 and (got[0][1:] != 0).any() and got[2][:, 12:].sum() == 0
    assert [g.dtype for g in got] == [np.float64, np.float64, np.int64, np.int64, np.float64, np.float64]


def test_g4_float32_same_as_widened(system):
    pos, pu, cell = system
    p32, u32 = pos.astype(np.float32), pu.astype(np.float32)
    assert_same(call_g4(p32, u32, cell), call_g4(p32.astype(np.float64), u32.astype(np.float64), cell))


def test_g4_thread_count_does_not_change_results():
    rng = np.random.default_rng(9)
    T = 30
    cell = skew_cells(T, rng)
    pos, pu = trajectory(rng, T, 60, cell)
    lags = [0, 1, 2, 4, 8, 16]
    rows = [[t, t + 4] for t in range(0, 30, 4)] + [[0, 30], [-5, 3]]
    ref = call_g4(pos, pu, cell, lags=lags, rows=rows)
    for n_threads in (0, -1, 2, 3, 32):
        assert_same(call_g4(pos, pu, cell, lags=lags, rows=rows, n_threads=n_threads), ref)


@pytest.mark.parametrize("kernel", ["chi4", "g4", "s4 static", "s4 varcell"])
def test_many_rows_give_the_same_bits_for_every_thread_count(kernel):
    """Far more rows than workers (one per frame, shuffled, with overlapping, empty and inverted
    ones): records, and those of the mobility mean, are added in row order whichever worker
    finishes first."""
    rng = np.random.default_rng(17)
    T = 36
    cell = skew_cells(T, rng, static=kernel == "s4 static")
    pos, pu = trajectory(rng, T, 30, cell)
    lags = [0, 1, 3, 8, 20]
    run = {
        "chi4": lambda rows, n: call_chi4(pu, lags=lags, rows=rows, n_threads=n),
        "g4": lambda rows, n: call_g4(pos, pu, cell, lags=lags, rows=rows, n_threads=n),
        "s4 static": lambda rows, n: call_s4(pos, pu, cell, True, lags=lags, rows=rows,
                                             n_threads=n),
        "s4 varcell": lambda rows, n: call_s4(pos, pu, cell, False, lags=lags, rows=rows,
                                              n_threads=n),
    }[kernel]
    rows = many_rows(T, seed=5)
    ref = run(rows, 1)
    for n_threads in (2, 3, 8):
        assert_same(run(rows, n_threads), ref)
    # one row per frame visits the frame pairs of one row over every frame
    once, per_frame = run([(0, T)], 1), run([(t, t + 1) for t in range(T)], 8)
    for x, y in zip(per_frame, once):
        if x.dtype == np.int64:
            np.testing.assert_array_equal(x, y)
        else:
            np.testing.assert_allclose(x, y, rtol=1e-12, atol=1e-12)


def test_g4_hand_cases():
    cell = np.tile(np.eye(3) * 10.0, (2, 1, 1))
    pos = np.zeros((2, 3, 3))
    pos[:, 1, 0] = 0.1          # 1.0 from atom 0
    pos[:, 2] = [0.5, -0.25 + 1e-17, 3.5]  # far away; wraps to (0.5, 0.75, 0.5)
    pu = pos * 10.0
    pu[1, 0, 2] += 3.0          # atom 0 mobile over (0, 1)
    WW, NORM, PAIRS, n, w, v = call_g4(pos, pu, cell, a=1.0, r_max=4.0, dr=0.5, nbins=10,
                                       lags=[1], rows=[[0, 2]])
    assert list(n) == [1] and w[0] == pytest.approx(1 / 3) and v[0] == pytest.approx(2 / 9)
    assert PAIRS[0, 2] == 2 and PAIRS.sum() == 2   # d = 1.0: bin 2, once from each atom
    assert WW[0, 2] == pytest.approx(2 * (1 - 1 / 3) * (-1 / 3))
    np.testing.assert_allclose(NORM[0], brute.shells_3d(0.5, 10) * 6 / 1000, rtol=1e-14)
    # with r_max = 1.0 the pair is exactly at the cutoff: not counted
    assert call_g4(pos, pu, cell, a=1.0, r_max=1.0, dr=0.5, nbins=10, lags=[1], rows=[[0, 2]])[2].sum() == 0
    # two atoms at one wrapped position: distance 0, bin 0, twice
    same = pos.copy()
    same[:, 1] = same[:, 0] + [1.0, -2.0, 0.0]
    assert call_g4(same, pu, cell, a=1.0, r_max=4.0, dr=0.5, nbins=10, lags=[1], rows=[[0, 2]])[2][0, 0] == 2
    # one atom: NORM 0, nothing counted, the frame pairs and the mean filled
    WW, NORM, PAIRS, n, w, v = call_g4(pos[:, :1], pu[:, :1], cell, a=1.0, r_max=4.0, dr=0.5,
                                       nbins=10, lags=[0, 1], rows=[[0, 2]])
    assert not NORM.any() and not PAIRS.any() and list(n) == [2, 1] and list(w) == [0.0, 1.0]
    # every atom mobile: deviations 0, WW 0 while PAIRS and NORM are filled
    WW, NORM, PAIRS, n, w, v = call_g4(pos, pos * 10 + np.arange(2)[:, None, None] * 5, cell,
                                       a=1.0, r_max=4.0, dr=0.5, nbins=10, lags=[1], rows=[[0, 2]])
    assert list(w) == [1.0] and list(v) == [0.0] and not WW.any() and PAIRS.sum() == 2 and NORM.all()


def test_g4_cutoff_and_bins(system):
    pos, pu, cell = system
    # r_max at half the smallest plane spacing passes; 2e-12 above it is refused
    L = 0.5 * min(heights(H).min() for H in cell)
    call_g4(pos, pu, cell, r_max=L, dr=0.5)
    with pytest.raises(RuntimeError, match="^r_max exceeds half"):
        call_g4(pos, pu, cell, r_max=L * (1 + 1e-11), dr=0.5)
    # nbins·dr < r_max: pairs between them pass the cutoff and are dropped at the bin test
    full = call_g4(pos, pu, cell, r_max=2.4, dr=0.2, nbins=12)
    short = call_g4(pos, pu, cell, r_max=2.4, dr=0.2, nbins=6)
    np.testing.assert_array_equal(short[2], full[2][:, :6])
    # NaN r_max or dr: no pair is counted, NORM and the counts are filled
    for r_max, dr in ((np.nan, 0.2), (2.4, np.nan)):
        WW, NORM, PAIRS, n, w, v = call_g4(pos, pu, cell, r_max=r_max, dr=dr)
        assert not WW.any() and not PAIRS.any() and (n == full[3]).all()
        assert np.isnan(NORM).all() == np.isnan(dr)


@pytest.mark.parametrize("rows", [np.zeros((0, 2)), [[5, 2]], [[20, 30]]])
def test_g4_pairless_lags(system, rows):
    pos, pu, cell = system
    WW, NORM, PAIRS, n, w, v = call_g4(pos, pu, cell, rows=rows, n_threads=2)
    assert not WW.any() and not NORM.any() and not PAIRS.any() and not n.any()
    assert np.isnan(w).all() and np.isnan(v).all()


COPLANAR = [[1.0, 0, 0], [1.0, 0, 0], [0, 0, 1.0]]
METRIC = "metric3: non-positive determinant"
HEIGHT = "r_max exceeds half the smallest periodic cell height for at least one frame."
DEGENERATE = "Encountered singular/degenerate cell in G4 kernel."


@pytest.mark.parametrize("bad,expect", [
    ({3: COPLANAR}, METRIC),
    ({3: np.full((3, 3), np.nan)}, DEGENERATE),        # passes the metric and the height test
    ({3: np.eye(3) * 1e-3}, HEIGHT),
    ({3: np.eye(3) * 1e200}, DEGENERATE),              # infinite volume
    # the first pair in the order of later frames and lags decides: (t0 = 4, t1 = 4) before
    # (t0 = 2, t1 = 4) before (t0 = 3, t1 = 5)
    ({3: COPLANAR, 4: np.eye(3) * 1e-3}, HEIGHT),
    ({2: COPLANAR, 3: np.eye(3) * 1e-3}, METRIC),
    # a refused cell that no visited pair uses as origin raises nothing
    ({8: COPLANAR}, None),
])
def test_g4_origin_cell_refusals(bad, expect):
    rng = np.random.default_rng(4)
    cell = skew_cells(9, rng)
    pos, pu = trajectory(rng, 9, 12, cell)
    for t, H in bad.items():
        cell[t] = H
    for n_threads in (1, 3):
        if expect is None:
            call_g4(pos, pu, cell, lags=[0, 2], rows=[[4, 8]], n_threads=n_threads)
            continue
        with pytest.raises(RuntimeError) as info:
            call_g4(pos, pu, cell, lags=[0, 2], rows=[[4, 8]], n_threads=n_threads)
        assert str(info.value) == expect


def test_g4_worker_errors_follow_the_pool_rule():
    # rows 0 and 2 fail with different messages; with 2 workers both are worker 0's (the later
    # row wins); with 3 workers, worker 0's row 0 decides
    rng = np.random.default_rng(6)
    cell = skew_cells(9, rng)
    pos, pu = trajectory(rng, 9, 10, cell)
    cell[1] = COPLANAR
    cell[7] = np.eye(3) * 1e-3
    rows = [[1, 2], [3, 5], [7, 8]]
    with pytest.raises(RuntimeError) as info:
        call_g4(pos, pu, cell, lags=[0], rows=rows, n_threads=2)
    assert str(info.value) == HEIGHT
    with pytest.raises(RuntimeError) as info:
        call_g4(pos, pu, cell, lags=[0], rows=rows, n_threads=3)
    assert str(info.value) == METRIC


@pytest.mark.parametrize("case", ["windowed", "ill_conditioned", "tiny_cutoff"])
def test_g4_grid_regimes_match_all_pairs(case):
    # a cutoff small against the cell (the grid's window narrower than an axis), a cell so
    # elongated that the minimum image runs without its filter, and a cutoff of a few cells
    rng = np.random.default_rng(17)
    T, N = 4, 150
    if case == "ill_conditioned":
        cell = np.tile(np.diag([4000.0, 3.0, 3.0]), (T, 1, 1))
        cell[:, 1, 0] = 1.0
        r_max, dr = 1.4, 0.1
    else:
        cell = skew_cells(T, rng) * (1.6 if case == "windowed" else 1.0)
        r_max, dr = (1.3, 0.1) if case == "windowed" else (0.4, 0.05)
    pos, pu = trajectory(rng, T, N, cell)
    lags, rows = [0, 1, 3], [[0, 4]]
    got = call_g4(pos, pu, cell, r_max=r_max, dr=dr, nbins=16, lags=lags, rows=rows)
    ref = brute.g4(pos, pu, cell, A, r_max, dr, 16, lags, rows, images=1)
    np.testing.assert_array_equal(got[2], ref[2])
    np.testing.assert_allclose(got[0], ref[0], rtol=1e-10, atol=1e-12)
    assert got[2].sum() > 100


def test_many_lags_in_several_pair_groups_match_references():
    # more lags than the pairs one origin frame serves at once
    rng = np.random.default_rng(23)
    T, N = 44, 9
    cell = skew_cells(T, rng, static=True)
    pos, pu = trajectory(rng, T, N, cell)
    lags = list(range(0, 40))
    rows = [[0, 30], [25, 44]]
    got = call_s4(pos, pu, cell, True, lags=lags, rows=rows, n_threads=2)
    ref = brute.s4(pos, pu, cell, Q_INT, SHELL_ID, 0.3, 3.2, 0.5, 7, A, lags, rows, True)
    np.testing.assert_array_equal(got[1], ref[1])
    np.testing.assert_allclose(got[0], ref[0], rtol=1e-10, atol=1e-13)
    got = call_g4(pos, pu, cell, lags=lags, rows=rows, n_threads=2)
    ref = brute.g4(pos, pu, cell, A, 2.4, 0.2, 14, lags, rows, images=1)
    np.testing.assert_array_equal(got[2], ref[2])
    np.testing.assert_allclose(got[0], ref[0], rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(got[1], ref[1], rtol=1e-12)

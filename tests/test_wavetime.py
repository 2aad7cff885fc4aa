import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import wavetime
from images import integer_shifts, wrap_unit
import brute_wavetime as brute
from conftest import assert_sincos_paths_agree, lock_released_during, many_rows, on_every_sincos_path

T, NA, NB = 8, 7, 5


# ---------------------------------------------------------------- fixtures and helpers

def integer_vectors(n_max):
    g = np.arange(-n_max, n_max + 1)
    n = np.stack(np.meshgrid(g, g, g, indexing="ij"), axis=-1).reshape(-1, 3)
    return np.ascontiguousarray(n[(n * n).sum(axis=1) <= n_max * n_max], dtype=np.int32)


def triclinic_cells(seed, n=T):
    """Per-frame cells near side 4.5 with strong tilts (q = 2 pi Hinv n and its transpose
    differ, and so do Hinv^T du and Hinv du)."""
    rng = np.random.default_rng(seed)
    out = np.empty((n, 3, 3))
    for t in range(n):
        H = np.diag(4.0 + rng.random(3))
        H[1, 0], H[2, 0], H[2, 1] = rng.uniform(-1.5, 1.5, 3)
        H[0, 1] = rng.uniform(-0.4, 0.4)
        out[t] = H
    return out


def system(seed, nb=NB, dtype=np.float64):
    """Unwrapped Cartesian walkers of A, their fractional coordinates in each frame's cell,
    and fractional coordinates of another set B."""
    rng = np.random.default_rng(seed)
    cell = triclinic_cells(seed + 100)
    u = rng.uniform(0, 5, (1, NA, 3)) + np.cumsum(rng.normal(scale=0.4, size=(T, NA, 3)), axis=0)
    a = np.einsum("tnj,tjk->tnk", u, np.linalg.inv(cell)) % 1.0
    b = rng.random((T, nb, 3))
    return a.astype(dtype), b.astype(dtype), u.astype(dtype), cell


Q = integer_vectors(2)
Q_NONZERO = Q[(Q != 0).any(axis=1)]
SHELL = np.floor(np.sqrt((Q.astype(float) ** 2).sum(axis=1))).astype(np.int32)  # 0, 1, 2
STATIC = dict(q_min=0.0, q_max=1.0, dq=1.0, nbins=3, shell_id=SHELL)
# shells 7 and up fall beyond nbins, |n| = 1 vectors fall below q_min in the larger cells
VARIABLE = dict(q_min=1.35, q_max=3.6, dq=0.5, nbins=7, shell_id=None)
LAGS = np.array([0, 1, 3, 7], np.int32)
ROWS = {
    "overlapping": [[0, 3], [2, 8], [5, 7]],
    "clipped": [[-4, 2], [5, 20], [6, 6], [9, 2], [2, 5]],
}


def window_margin(cell, q_int, w):
    """Smallest distance of any |q| from a window bound or shell edge, in units of dq."""
    m = np.inf
    for H in cell:
        qn = np.linalg.norm(2 * np.pi * q_int @ np.linalg.inv(H).T, axis=1)
        x = qn / w["dq"]
        m = min(m, np.abs(x - np.round(x)).min(), np.abs(qn - w["q_min"]).min() / w["dq"],
                np.abs(qn - w["q_max"]).min() / w["dq"])
    return m


def isf_self(u, cell, w, lags=LAGS, rows=((0, T),), n_threads=1, cell_static=False, q=Q):
    return wavetime.isf_self(u, cell, q, w["shell_id"], w["q_min"], w["q_max"], w["dq"],
                             w["nbins"], np.asarray(lags, np.int32), n_threads,
                             np.asarray(rows, np.int32).reshape(-1, 2), cell_static)


def isf_distinct(a, b, u, cell, w, same, lags=LAGS, rows=((0, T),), n_threads=1,
                 cell_static=False, q=Q):
    return wavetime.isf_distinct(a, b, u, cell, q, w["shell_id"], w["q_min"], w["q_max"],
                                 w["dq"], w["nbins"], same, np.asarray(lags, np.int32), n_threads,
                                 np.asarray(rows, np.int32).reshape(-1, 2), cell_static)


def ref_self(u, cell, w, lags=LAGS, rows=((0, T),), cell_static=False, q=Q):
    return brute.isf_self(u, cell, q, w["shell_id"], w["q_min"], w["q_max"], w["dq"], w["nbins"],
                          list(lags), rows, cell_static)


def ref_distinct(a, b, u, cell, w, same, lags=LAGS, rows=((0, T),), cell_static=False, q=Q):
    return brute.isf_distinct(a, b, u, cell, q, w["shell_id"], w["q_min"], w["q_max"], w["dq"],
                              w["nbins"], same, list(lags), rows, cell_static)


def assert_same(x, y):
    for p, r in zip(x, y):
        assert p.dtype == r.dtype and np.array_equal(p, r, equal_nan=True)


def assert_matches(got, ref):
    F, counts, n_origins = got
    assert F.dtype == np.float64 and counts.dtype == np.int64 and n_origins.dtype == np.int64
    assert F.flags.c_contiguous and F.shape == counts.shape == (len(n_origins), F.shape[1])
    np.testing.assert_array_equal(n_origins, ref[2])
    np.testing.assert_array_equal(counts, ref[1])
    np.testing.assert_allclose(F, ref[0], rtol=1e-12, atol=1e-13)


MODES = {"static": (STATIC, True), "variable": (VARIABLE, False)}


@pytest.mark.parametrize("seed", [1, 6])
def test_reference_systems_decide_no_selection_by_rounding(seed):
    assert window_margin(system(seed)[3], Q_NONZERO, VARIABLE) > 1e-6


# ---------------------------------------------------------------- values against brute force

@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("rows", ROWS)
@pytest.mark.parametrize("mode", MODES)
def test_isf_self_matches_brute_force(mode, rows, dtype):
    w, cell_static = MODES[mode]
    _, _, u, cell = system(1, dtype=dtype)
    got = isf_self(u, cell, w, rows=ROWS[rows], cell_static=cell_static, n_threads=1)
    assert_matches(got, ref_self(u, cell, w, rows=ROWS[rows], cell_static=cell_static))
    assert (got[1] > 0).sum() >= 3 and np.isnan(got[0]).any() == (mode == "variable")
    assert_same(isf_self(u, cell, w, rows=ROWS[rows], cell_static=cell_static, n_threads=4), got)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("same", [False, True])
@pytest.mark.parametrize("rows", ROWS)
@pytest.mark.parametrize("mode", MODES)
def test_isf_distinct_matches_brute_force(mode, rows, same, dtype):
    w, cell_static = MODES[mode]
    a, b, u, cell = system(1, nb=NA if same else NB, dtype=dtype)
    args = (a, b, u, cell, w, same)
    got = isf_distinct(*args, rows=ROWS[rows], cell_static=cell_static, n_threads=1)
    assert_matches(got, ref_distinct(*args, rows=ROWS[rows], cell_static=cell_static))
    assert_same(isf_distinct(*args, rows=ROWS[rows], cell_static=cell_static, n_threads=3), got)


@pytest.mark.parametrize("mode", MODES)
def test_thread_count_never_changes_a_bit(mode):
    w, cell_static = MODES[mode]
    rng = np.random.default_rng(5)
    T2 = 30
    cell = triclinic_cells(9, T2)
    u = np.cumsum(rng.normal(scale=0.5, size=(T2, 20, 3)), axis=0)
    a, b = rng.random((T2, 20, 3)), rng.random((T2, 20, 3))
    lags = [0, 2, 5, 11, 29]
    rows = [[t, t + 4] for t in range(0, T2, 4)] + [[3, 17]]
    ref_s = isf_self(u, cell, w, lags=lags, rows=rows, cell_static=cell_static)
    ref_d = isf_distinct(a, a, u, cell, w, True, lags=lags, rows=rows, cell_static=cell_static)
    for n_threads in (0, -3, 2, 5, 64):
        assert_same(isf_self(u, cell, w, lags=lags, rows=rows, n_threads=n_threads,
                             cell_static=cell_static), ref_s)
        assert_same(isf_distinct(a, a, u, cell, w, True, lags=lags, rows=rows,
                                 n_threads=n_threads, cell_static=cell_static), ref_d)


@pytest.mark.parametrize("mode", MODES)
def test_many_rows_give_the_same_bits_for_every_thread_count(mode):
    """Far more rows than workers (one per frame, shuffled, with overlapping, empty and inverted
    ones): records are added in row order whichever worker finishes first."""
    w, cell_static = MODES[mode]
    rng = np.random.default_rng(15)
    T2 = 36
    cell = triclinic_cells(4, T2)
    u = np.cumsum(rng.normal(scale=0.5, size=(T2, 12, 3)), axis=0)
    a, b = rng.random((T2, 12, 3)), rng.random((T2, 9, 3))
    kw = dict(lags=[0, 1, 4, 9, 25], cell_static=cell_static)
    rows = many_rows(T2, seed=3)
    ref_s = isf_self(u, cell, w, rows=rows, **kw)
    ref_d = isf_distinct(a, b, u, cell, w, False, rows=rows, **kw)
    assert (ref_s[1] > 0).any()
    for n_threads in (2, 3, 8):
        assert_same(isf_self(u, cell, w, rows=rows, n_threads=n_threads, **kw), ref_s)
        assert_same(isf_distinct(a, b, u, cell, w, False, rows=rows, n_threads=n_threads, **kw),
                    ref_d)
    # one row per frame visits the frame pairs of one row over every frame
    per_frame = [(t, t + 1) for t in range(T2)]
    for one, many in ((isf_self(u, cell, w, rows=[(0, T2)], **kw),
                       isf_self(u, cell, w, rows=per_frame, n_threads=8, **kw)),
                      (isf_distinct(a, a, u, cell, w, True, rows=[(0, T2)], **kw),
                       isf_distinct(a, a, u, cell, w, True, rows=per_frame, n_threads=8, **kw))):
        np.testing.assert_array_equal(many[1], one[1])
        np.testing.assert_array_equal(many[2], one[2])
        np.testing.assert_allclose(many[0], one[0], rtol=1e-12, atol=1e-13)


def test_every_sincos_path_gives_the_same_bits():
    """Both kernels in both modes give the same bits on every vector path of the phase
    sine-cosine (groups of 32, 16, ... vectors, tiles of atoms, atoms displaced far enough for
    phases beyond the polynomial's range); the platform's routine differs in the last bits."""
    results = on_every_sincos_path("""
        import numpy as np
        import wavetime
        rng = np.random.default_rng(40)
        T, N = 6, 300
        cell = np.tile(np.diag([5.0, 5.5, 6.0]), (T, 1, 1)) + rng.uniform(-0.3, 0.3, (T, 3, 3))
        u = np.cumsum(rng.normal(scale=0.5, size=(T, N, 3)), axis=0)
        u[3:, :4] += 2.5e5  # phases beyond 2^17 for the pairs across frame 3
        a, b = rng.random((T, N, 3)) * 2 - 0.5, rng.random((T, 40, 3))
        g = np.arange(-3, 4)
        q = np.stack(np.meshgrid(g, g, g, indexing="ij"), -1).reshape(-1, 3)
        q = np.ascontiguousarray(q[(q * q).sum(1) <= 9], np.int32)  # 123 vectors
        sid = np.floor(np.sqrt((q * q).sum(1))).astype(np.int32)
        lags = np.array([0, 1, 4], np.int32)
        out = []
        for static, shell, nbins in ((True, sid, 4), (False, None, 8)):
            for nt, rows in ((1, [[0, T]]), (3, [[0, 2], [2, 4], [4, T]])):
                rows = np.array(rows, np.int32)
                w = (shell, 0.5, 4.0, 0.5, nbins)
                out.append(wavetime.isf_self(u, cell, q, *w, lags, nt, rows, static))
                out.append(wavetime.isf_distinct(a, a, u, cell, q, *w, True, lags, nt, rows,
                                                 static))
                out.append(wavetime.isf_distinct(a, b, u, cell, q, *w, False, lags, nt, rows,
                                                 static))
    """)
    assert_sincos_paths_agree(results)


def test_float32_same_as_widened_float64():
    a, b, u, cell = system(2, dtype=np.float32)
    wide = [x.astype(np.float64) for x in (a, b, u)]
    for w, cs in MODES.values():
        assert_same(isf_self(u, cell, w, cell_static=cs), isf_self(wide[2], cell, w, cell_static=cs))
        assert_same(isf_distinct(a, b, u, cell, w, False, cell_static=cs),
                    isf_distinct(*wide, cell, w, False, cell_static=cs))


# ---------------------------------------------------------------- identities

@pytest.mark.parametrize("mode", MODES)
def test_identities(mode):
    w, cell_static = MODES[mode]
    a, _, u, cell = system(3)
    Fs, cs, ns = isf_self(u, cell, w, cell_static=cell_static)
    # lag 0: every displacement is 0, every term exactly 1
    assert (Fs[0][cs[0] > 0] == 1.0).all()
    # the self part that same=True removes is F_s
    Fd1 = isf_distinct(a, a, u, cell, w, True, cell_static=cell_static)
    Fd0 = isf_distinct(a, a, u, cell, w, False, cell_static=cell_static)
    for x in (Fd0, Fd1):
        np.testing.assert_array_equal(x[1], cs)
        np.testing.assert_array_equal(x[2], ns)
    np.testing.assert_allclose(Fd0[0] - Fd1[0], Fs, rtol=1e-12, atol=1e-13)
    # one array passed twice or an equal copy: the same sums, the same bits
    assert_same(isf_distinct(a, a.copy(), u, cell, w, True, cell_static=cell_static), Fd1)


def test_variable_cell_with_a_constant_cell_equals_static_cell():
    a, b, u, _ = system(4)
    cell = np.tile(triclinic_cells(4)[0], (T, 1, 1))
    w = dict(q_min=0.0, q_max=100.0, dq=0.5, nbins=12, shell_id=None)
    assert window_margin(cell[:1], Q_NONZERO, w) > 1e-6
    qn = np.linalg.norm(2 * np.pi * Q_NONZERO @ np.linalg.inv(cell[0]).T, axis=1)
    ws = dict(w, shell_id=np.floor(qn / 0.5).astype(np.int32))
    var = isf_self(u, cell, w, q=Q_NONZERO)
    stat = isf_self(u, cell, ws, q=Q_NONZERO, cell_static=True)
    assert_same(var, stat)  # one inverse, one displacement: the same bits
    var = isf_distinct(a, b, u, cell, w, False, q=Q_NONZERO)
    stat = isf_distinct(a, b, u, cell, ws, False, q=Q_NONZERO, cell_static=True)
    np.testing.assert_array_equal(var[1], stat[1])
    np.testing.assert_allclose(var[0], stat[0], rtol=1e-10, atol=1e-12)  # transfer = I + rounding


@pytest.mark.parametrize("same", [False, True])
def test_distinct_carry_does_not_depend_on_the_periodic_image(same):
    """Set A of an origin frame is carried into the later frame's cell from its image inside the
    origin cell: given in any other image (integers in [-2, 3), some 1000 away), the same bits
    as for that image wrapped by NumPy. The cells change shape from frame to frame, so the
    transfer is no integer matrix and would otherwise move the images apart."""
    rng = np.random.default_rng(8)
    a, _, u, cell = system(1)
    shifted = a + integer_shifts(rng, a.shape)
    wrapped = wrap_unit(shifted)
    b = a if same else system(2)[1]  # B is not carried: the same array in both calls
    got = isf_distinct(shifted, b, u, cell, VARIABLE, same, n_threads=2)
    ref = isf_distinct(wrapped, b, u, cell, VARIABLE, same, n_threads=2)
    np.testing.assert_array_equal(got[1], ref[1])
    np.testing.assert_array_equal(got[2], ref[2])
    assert np.array_equal(got[0], ref[0], equal_nan=True)
    assert_matches(got, ref_distinct(wrapped, b, u, cell, VARIABLE, same))
    assert (got[1][1:] > 0).sum() >= 3


def test_static_origin_sums_recomputed_where_the_memory_cap_evicts_them():
    """60000 vectors leave room for the sums of 34 origin frames per row, fewer than the 40 that
    lags up to 39 would keep: frames t1 - 39 and t1 - 5 share a slot and are computed again."""
    rng = np.random.default_rng(12)
    T2 = 45
    a = rng.random((T2, 2, 3))
    q = rng.integers(-3, 4, (60000, 3)).astype(np.int32)
    w = dict(STATIC, shell_id=np.zeros(len(q), np.int32), nbins=1)
    lags = [0, 5, 39]
    got = isf_distinct(a, a, a, np.tile(np.eye(3), (T2, 1, 1)), w, False, lags=lags,
                       rows=[[0, T2]], cell_static=True, q=q)
    F = []
    rho = np.exp(2j * np.pi * a @ q.T).sum(axis=1)  # (T2, NQ)
    for L in lags:
        F.append((rho[:T2 - L] * np.conj(rho[L:])).real.sum() / (2 * len(q) * (T2 - L)))
    np.testing.assert_allclose(got[0][:, 0], F, rtol=1e-12)


# ---------------------------------------------------------------- documented cases

ONE = dict(q_min=0.0, q_max=100.0, dq=0.1, nbins=20, shell_id=np.array([0], np.int32))


def test_orientation_of_wave_vectors_and_displacements():
    H = np.array([[4.0, 0.0, 0.0], [2.0, 4.0, 0.0], [0.0, 0.0, 4.0]])
    cell = np.tile(H, (2, 1, 1))
    u = np.zeros((2, 2, 3))
    u[1, 0] = H[0]          # one whole cell vector a: ds = (1, 0, 0)
    u[1, 1] = 0.5 * H[1]    # half of b: ds = (0, 0.5, 0)
    q = np.array([[1, 0, 0], [0, 1, 0]], np.int32)
    w = dict(ONE, shell_id=np.array([0, 1], np.int32))
    F, counts, _ = isf_self(u, cell, w, lags=[1], rows=[[0, 2]], cell_static=True, q=q)
    # n = (1,0,0): cos(2 pi) + cos(0); n = (0,1,0): cos(0) + cos(pi)
    np.testing.assert_allclose(F[0, :2], [1.0, 0.0], atol=1e-15)
    # |q| = 2 pi |column 0 of inv(H)| = 1.7562 (row 0 would give 1.5708): shell 17
    F, counts, _ = isf_self(u, cell, dict(ONE, shell_id=None), lags=[0], rows=[[0, 2]], q=q[:1])
    assert counts[0].nonzero()[0].tolist() == [17] and counts[0, 17] == 2


def test_atom_moved_by_one_cell_vector_is_at_rest():
    cell = np.tile(10.0 * np.eye(3), (3, 1, 1))
    u = np.zeros((3, 1, 3))
    u[1:, 0, 0] = 10.0
    F, counts, n_origins = isf_self(u, cell, ONE, lags=[1, 2], rows=[[0, 3]],
                                    q=np.array([[1, 0, 0]], np.int32))
    assert F[0, 6] == 1.0 and F[1, 6] == 1.0  # |q| = 0.628..., shell 6
    assert n_origins.tolist() == [2, 1] and counts[:, 6].tolist() == [2, 1]


@pytest.mark.parametrize("rows", [np.zeros((0, 2)), [[T, T + 5]], [[5, 5], [7, 4]]])
def test_no_samples_give_nan_not_zero(rows):
    a, b, u, cell = system(5)
    for F, counts, n_origins in (isf_self(u, cell, STATIC, rows=rows, cell_static=True),
                                 isf_distinct(a, b, u, cell, VARIABLE, False, rows=rows)):
        assert np.isnan(F).all() and not counts.any() and not n_origins.any()


def test_lag_beyond_every_later_frame():
    _, _, u, cell = system(5)
    F, counts, n_origins = isf_self(u, cell, STATIC, lags=[0, 6], rows=[[0, 5]], cell_static=True)
    assert n_origins.tolist() == [5, 0] and np.isnan(F[1]).all() and not counts[1].any()
    assert not np.isnan(F[0]).any()


@pytest.mark.parametrize("bad", [0.0, np.nan, np.inf])
def test_unusable_later_cell_skips_the_frame(bad):
    """A singular or non-finite later-frame cell adds no pair (variable cell); in static-cell
    mode only cell[0] is read."""
    a, b, u, cell = system(6)
    cell[4] = bad
    rows = [[0, T]]
    got = isf_self(u, cell, VARIABLE, rows=rows)
    ref = ref_self(u, cell, VARIABLE, rows=rows)
    assert_matches(got, ref)
    assert got[2].tolist() == [T - 1, T - 2, T - 4, 1]
    got = isf_distinct(a, b, u, cell, VARIABLE, False, rows=rows)
    assert_matches(got, ref_distinct(a, b, u, cell, VARIABLE, False, rows=rows))
    # frame 4 is no later frame, and no origin either: lag 1 loses pairs (4, 5) and (3, 4)
    assert got[2].tolist() == [T - 1, T - 3, T - 5, 1]
    clean = system(6)[3]
    assert_same(isf_self(u, cell, STATIC, cell_static=True),
                isf_self(u, clean, STATIC, cell_static=True))
    assert_same(isf_distinct(a, a, u, cell, STATIC, True, cell_static=True),
                isf_distinct(a, a, u, clean, STATIC, True, cell_static=True))


def test_distinct_same_set_at_lag_zero_removes_the_self_pairs():
    a, _, u, cell = system(7)
    q = np.array([[1, -2, 0]], np.int32)
    w = dict(STATIC, shell_id=np.array([1], np.int32))
    F, counts, _ = isf_distinct(a, a, u, cell, w, True, lags=[0], rows=[[0, T]],
                                cell_static=True, q=q)
    rho = np.exp(2j * np.pi * a.astype(float) @ q[0]).sum(axis=1)
    expect = ((np.abs(rho) ** 2) - NA).sum() / (NA * T)
    assert counts[0].tolist() == [0, T, 0]
    assert F[0, 1] == pytest.approx(expect, rel=1e-12, abs=1e-13)


def test_distinct_without_same_never_reads_posA_unwrap_values():
    a, b, u, cell = system(8)
    for w, cs in MODES.values():
        assert_same(isf_distinct(a, b, np.full_like(u, np.nan), cell, w, False, cell_static=cs),
                    isf_distinct(a, b, u, cell, w, False, cell_static=cs))


def test_shell_id_is_read_only_in_static_mode():
    _, _, u, cell = system(9)
    ref = isf_self(u, cell, VARIABLE)
    assert_same(isf_self(u, cell, dict(VARIABLE, shell_id="x")), ref)
    # a list is converted in static-cell mode
    assert_same(isf_self(u, cell, dict(STATIC, shell_id=SHELL.tolist()), cell_static=True),
                isf_self(u, cell, STATIC, cell_static=True))


# ---------------------------------------------------------------- messages and their order

G_POS = np.zeros((4, 2, 3))
G_CELL = np.tile(np.eye(3), (4, 1, 1))
G = dict(a=G_POS, b=G_POS, u=G_POS, cell=G_CELL, q=[[1, 0, 0]], shell_id=[0], q_min=0.0,
         q_max=10.0, dq=4.0, nbins=2, same=False, lags=[0, 1], n_threads=1, rows=[[0, 4]],
         static=False)
SING = np.tile(np.diag([1.0, 1.0, 1e-19]), (4, 1, 1))
NANCELL = np.tile(np.diag([1.0, np.nan, 1.0]), (4, 1, 1))
BIG_EMPTY = np.zeros((0, 2**31, 3), np.float32)
E_NB = "nbins, dq_shell and q_max must be positive"
E_RANGE = "lags must satisfy 0 <= lag < T"
E_ROWS = "t1_slices values must be finite and within the int32 range"
E_Q = "q_int values must be finite and within the int32 range"
E_SID = "shell_id contains out-of-range values"

# cases of both functions: (arguments, exception, text)
COMMON = [
    (dict(nbins=0), ValueError, E_NB),
    (dict(dq=0.0, u=np.zeros((4, 2)), a=np.zeros((4, 2))), ValueError, E_NB),
    (dict(q_max=-1.0, static=True, shell_id=None), ValueError, E_NB),
    (dict(cell=np.zeros((4, 9))), ValueError, "cell must be (T, 3, 3)"),
    (dict(cell=np.zeros((4, 3, 2)), q=[1, 0, 0]), ValueError, "cell must be (T, 3, 3)"),
    (dict(q=[1, 0, 0]), ValueError, "q_int must be (NQ, 3)"),
    (dict(q=[[1, 0]], lags=[[0]]), ValueError, "q_int must be (NQ, 3)"),
    (dict(lags=[[0, 1]]), ValueError, "lags must be (K,)"),
    (dict(rows=[[0, 1, 2]]), ValueError, "t1_slices must be (S, 2)"),
    (dict(rows=[0, 4], cell=np.zeros((3, 3, 3))), ValueError, "t1_slices must be (S, 2)"),
    (dict(q=np.zeros((0, 3))), ValueError, "empty input"),
    (dict(lags=[]), ValueError, "empty input"),
    (dict(lags=[4]), ValueError, E_RANGE),
    (dict(lags=[-1, 5]), ValueError, E_RANGE),
    (dict(lags=[2, 2, 99]), ValueError, "lags must be strictly increasing"),
    (dict(lags=[99, 2, 2]), ValueError, E_RANGE),
    (dict(static=True, shell_id=None), ValueError, "shell_id must be provided when cell_static=True"),
    (dict(static=True, shell_id=[0, 0]), ValueError, "shell_id must be (NQ,) and match q_int"),
    (dict(static=True, shell_id=[[0]]), ValueError, "shell_id must be (NQ,) and match q_int"),
    (dict(static=True, shell_id=[2]), ValueError, E_SID),
    (dict(static=True, shell_id=[-1]), ValueError, E_SID),
    (dict(static=True, shell_id=[np.array(np.nan)]), ValueError, E_SID),  # an array in a list is cast
    # the value test of shell_id is its conversion, which comes before its shape test
    (dict(static=True, shell_id=np.array([2**32, 0])), ValueError, E_SID),
    (dict(static=True, shell_id=np.array([2**31], np.uint32)), ValueError, E_SID),
    (dict(lags=[2**32 + 1]), ValueError, E_RANGE),
    (dict(lags=np.array([np.nan])), ValueError, E_RANGE),
    (dict(lags=np.array([0, np.inf])), ValueError, E_RANGE),
    (dict(rows=np.array([[0, 2**32]])), ValueError, E_ROWS),
    (dict(rows=np.array([[np.nan, 1.0]]), lags=[np.nan]), ValueError, E_ROWS),
    (dict(q=np.array([[2**31, 0, 0]]), lags=[np.nan]), ValueError, E_RANGE),
    (dict(q=np.array([[np.nan, 0, 0]])), ValueError, E_Q),
    (dict(q=np.array([[-2**31 - 1, 0, 0]]), cell=np.zeros((4, 9))), ValueError, E_Q),
]

SELF_ONLY = [
    (dict(u=np.zeros((4, 2, 2))), ValueError, "posA_unwrap must be (T, NA, 3)"),
    (dict(u=np.zeros((4, 2)), cell=np.zeros((4, 3))), ValueError, "posA_unwrap must be (T, NA, 3)"),
    (dict(cell=np.zeros((3, 3, 3)), u=np.zeros((0, 2, 3))), ValueError, "cell length mismatch"),
    (dict(u=np.zeros((0, 2, 3)), cell=np.zeros((0, 3, 3))), ValueError, "empty input"),
    (dict(u=np.zeros((4, 0, 3)), lags=[9]), ValueError, "empty input"),
    # the int range is tested before emptiness (a zero-byte array with a huge extent)
    (dict(u=BIG_EMPTY, cell=np.zeros((0, 3, 3))), ValueError, "size exceeds int range"),
    (dict(static=True, cell=SING, shell_id=[5]), RuntimeError,
     "Singular cell encountered in static self ISF."),
    (dict(static=True, cell=NANCELL), RuntimeError, "Singular cell encountered in static self ISF."),
    (dict(u=np.zeros((4, 2, 3), np.int64)), ValueError, "posA_unwrap dtype must be float32 or float64"),
    (dict(u=np.zeros((4, 2, 3), ">f8"), lags=["x"]), ValueError,
     "posA_unwrap dtype must be float32 or float64"),
    (dict(u=np.zeros((4, 2, 3), np.float16)), ValueError,
     "posA_unwrap dtype must be float32 or float64"),
]

F32 = np.zeros((4, 2, 3), np.float32)
DISTINCT_ONLY = [
    (dict(a=np.zeros((4, 2, 2))), ValueError, "posA must be (T, NA, 3)"),
    (dict(a=np.zeros((4, 2)), b=np.zeros((4, 2))), ValueError, "posA must be (T, NA, 3)"),
    (dict(b=np.zeros((4, 2, 4)), u=np.zeros((4, 2))), ValueError, "posB must be (T, NB, 3)"),
    (dict(u=np.zeros((4, 2, 2)), cell=np.zeros((4, 9))), ValueError, "posA_unwrap must be (T, NA, 3)"),
    (dict(b=np.zeros((3, 2, 3))), ValueError, "frame length mismatch"),
    (dict(u=np.zeros((5, 2, 3))), ValueError, "frame length mismatch"),
    (dict(cell=np.zeros((3, 3, 3)), u=np.zeros((4, 3, 3))), ValueError, "frame length mismatch"),
    (dict(u=np.zeros((4, 3, 3)), b=np.zeros((4, 0, 3))), ValueError,
     "posA and posA_unwrap must select the same atoms"),
    (dict(b=np.zeros((4, 0, 3)), same=True), ValueError, "empty input"),
    (dict(b=np.zeros((4, 3, 3)), same=True, lags=[9]), ValueError,
     "same=True requires posA and posB to have the same atom count"),
    (dict(a=BIG_EMPTY, b=BIG_EMPTY, u=BIG_EMPTY, cell=np.zeros((0, 3, 3))), ValueError,
     "size exceeds int range"),
    (dict(static=True, cell=SING, shell_id=[5]), RuntimeError,
     "Singular cell encountered in static distinct ISF."),
    (dict(static=True, cell=NANCELL), RuntimeError,
     "Singular cell encountered in static distinct ISF."),
    (dict(b=F32), ValueError, "posA, posB and posA_unwrap must have the same dtype"),
    (dict(u=F32, a=np.zeros((4, 2, 2))), ValueError,
     "posA, posB and posA_unwrap must have the same dtype"),
    (dict(b=np.zeros((4, 2, 3), ">f8")), ValueError,
     "posA, posB and posA_unwrap must have the same dtype"),
    (dict(a=np.zeros((4, 2, 3), np.int64), b=np.zeros((4, 2, 3), np.int64),
          u=np.zeros((4, 2, 3), np.int64)), ValueError, "posA dtype must be float32 or float64"),
    (dict(a=np.zeros((4, 2, 3), ">f8"), b=np.zeros((4, 2, 3), ">f8"),
          u=np.zeros((4, 2, 3), ">f8")), ValueError, "posA dtype must be float32 or float64"),
]


def call_self(over):
    x = {**G, **over}
    return wavetime.isf_self(x["u"], x["cell"], np.asarray(x["q"]), x["shell_id"], x["q_min"],
                             x["q_max"], x["dq"], x["nbins"], np.asarray(x["lags"]),
                             x["n_threads"], np.asarray(x["rows"]), x["static"])


def call_distinct(over):
    x = {**G, **over}
    return wavetime.isf_distinct(x["a"], x["b"], x["u"], x["cell"], np.asarray(x["q"]),
                                 x["shell_id"], x["q_min"], x["q_max"], x["dq"], x["nbins"],
                                 x["same"], np.asarray(x["lags"]), x["n_threads"],
                                 np.asarray(x["rows"]), x["static"])


def distinct_message(msg):
    return msg.replace("static self ISF", "static distinct ISF")


@pytest.mark.parametrize("over,exc,msg", COMMON + SELF_ONLY)
def test_isf_self_messages(over, exc, msg):
    with pytest.raises(exc) as info:
        call_self(over)
    assert type(info.value) is exc and str(info.value) == msg


@pytest.mark.parametrize("over,exc,msg", COMMON + DISTINCT_ONLY)
def test_isf_distinct_messages(over, exc, msg):
    with pytest.raises(exc) as info:
        call_distinct(over)
    assert type(info.value) is exc and str(info.value) == msg


def test_the_good_case_runs():
    for fn in (call_self, call_distinct):
        for static in (False, True):
            F, counts, n_origins = fn(dict(static=static))
            assert n_origins.tolist() == [4, 3] and counts.sum(axis=1).tolist() == [4, 3]


def test_numpy_conversion_errors_pass_through_in_order():
    with pytest.raises(ValueError) as expected:
        np.array(["a"]).astype(np.int32)
    for fn in (call_self, call_distinct):
        # t1_slices is converted before lags, lags before q_int
        with pytest.raises(ValueError) as info:
            fn(dict(rows=np.array([["a", "b"]]), lags=np.array(["c"]), q=np.array([["d"] * 3])))
        assert str(info.value) == str(expected.value)
    with pytest.raises(ValueError) as expected:  # a list is converted element by element
        np.array(["e"], dtype=np.int32)
    with pytest.raises(ValueError) as info:  # shell_id in static-cell mode
        call_self(dict(static=True, shell_id=["e"]))
    assert str(info.value) == str(expected.value)
    with pytest.raises(TypeError):  # a list where an array is required
        call_self(dict(cell=G_CELL.tolist()))


def test_accepted_conversions_and_dtypes():
    a, b, u, cell = system(10)
    cell = cell.astype(np.float32).astype(np.float64)  # exact in float32
    ref_s = isf_self(u, cell, STATIC, cell_static=True)
    ref_d = isf_distinct(a, b, u, cell, STATIC, False, cell_static=True)
    # pickled arrays have equal descriptors that are distinct objects
    p = [pickle.loads(pickle.dumps(x)) for x in (a, b, u)]
    assert_same(isf_self(p[2], cell, STATIC, cell_static=True), ref_s)
    assert_same(isf_distinct(*p, cell, STATIC, False, cell_static=True), ref_d)
    # strided and misaligned views, float32 cells, int64 and float index arrays
    big = np.zeros(u.shape[:2] + (6,))
    big[:, :, ::2] = u
    buf = np.zeros(u.nbytes + 1, np.uint8)
    odd = np.frombuffer(buf.data, dtype=np.float64, count=u.size, offset=1).reshape(u.shape)
    odd[...] = u
    for uu in (big[:, :, ::2], odd):
        got = wavetime.isf_self(uu, cell.astype(np.float32), Q.astype(float),
                                SHELL.astype(np.int64), 0.0, 1.0, 1.0, 3, LAGS + 0.0, 1,
                                np.array([[0.0, T + 0.0]]), True)
        assert_same(got, ref_s)


def test_module_surface():
    assert wavetime.__doc__ == "Intermediate scattering function kernels for Corvane"
    assert [n for n in dir(wavetime) if not n.startswith("_")] == ["isf_distinct", "isf_self"]
    F, counts, n_origins = wavetime.isf_self(
        posA_unwrap=G_POS, cell=G_CELL, q_int=np.array([[1, 0, 0]]), shell_id=None, q_min=0.0,
        q_max=10.0, dq_shell=1.0, nbins=2, lags=np.array([1]), n_threads=1,
        t1_slices=np.array([[0, 4]]), cell_static=False)
    assert F.shape == counts.shape == (1, 2) and n_origins.shape == (1,)
    F, counts, n_origins = wavetime.isf_distinct(
        posA=G_POS, posB=G_POS, posA_unwrap=G_POS, cell=G_CELL, q_int=np.array([[1, 0, 0]]),
        shell_id=np.array([1]), q_min=0.0, q_max=10.0, dq_shell=1.0, nbins=2, same=True,
        lags=np.array([0, 1]), n_threads=2, t1_slices=np.array([[0, 4]]), cell_static=True)
    assert F.shape == (2, 2) and n_origins.tolist() == [4, 3]


@pytest.mark.parametrize("fn", ["self", "distinct"])
def test_the_interpreter_lock_is_released_during_the_loops(fn):
    rng = np.random.default_rng(0)
    u = rng.random((60, 400, 3))
    cell = np.tile(5.0 * np.eye(3), (60, 1, 1))
    if fn == "self":
        call = lambda: isf_self(u, cell, STATIC, lags=range(20), rows=[[0, 60]], cell_static=True)
    else:
        call = lambda: isf_distinct(u, u, u, cell, STATIC, True, lags=range(20), rows=[[0, 60]],
                                    cell_static=True)
    assert lock_released_during(call)


def test_malformed_input_never_crashes():
    code = textwrap.dedent("""
        import numpy as np, wavetime
        rng = np.random.default_rng(0)
        u = rng.normal(size=(6, 5, 3))
        cell = np.tile(np.eye(3), (6, 1, 1))
        q = np.array([[1, 0, 0], [2**31 - 1, -2**31, 5]], np.int32)
        cases = [
            (u, cell, q, [0, 5], [[-2**31, 2**31 - 1]], 1e300, 1e-300, 5),
            (u, cell, q, [0, 5], [[2**31 - 1, -2**31]] * 3, 1.0, 0.1, 2**31 - 1 >> 12),
            (u, np.full((6, 3, 3), np.nan), q, [1, 2], [[0, 6]], np.nan, np.nan, 3),
            (u, np.full((6, 3, 3), np.inf), q, [1, 2], [[0, 6]], np.inf, 5e-324, 3),
            (u * 1e300, cell * 1e-200, q, [0, 1], [[0, 6]], 1e308, 1e-10, 4),
            (np.full_like(u, np.nan), cell * 1e200, q, [0, 1], [[0, 6], [0, 6]], 10.0, 1.0, 4),
            (u[:, :0], cell, q, [0], [[0, 1]], 1.0, 1.0, 1),
            (u, cell, q[:0], [0], [[0, 1]], 1.0, 1.0, 1),
            (u[:3], cell, q, [0], [[0, 1]], 1.0, 1.0, 1),
            (u, cell, q, [0, 2**31 - 1], [[0, 6]], 1.0, 1.0, 1),
        ]
        for p, c, qq, lags, rows, q_max, dq, nbins in cases:
            for cs in (False, True):
                for sid in (None, [0, 1], [2**31 - 1, 0], [-5, 0]):
                    for fn in ("self", "distinct"):
                        try:
                            if fn == "self":
                                wavetime.isf_self(p, c, qq, sid, -1.0, q_max, dq, nbins,
                                                  np.array(lags), 4, np.array(rows), cs)
                            else:
                                wavetime.isf_distinct(p, p, p, c, qq, sid, -1.0, q_max, dq, nbins,
                                                      True, np.array(lags), 4, np.array(rows), cs)
                        except (ValueError, RuntimeError):
                            pass
        print("ok")
    """)
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert res.returncode == 0 and res.stdout.strip() == "ok", res.stderr

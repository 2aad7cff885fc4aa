import pickle

import numpy as np
import pytest

import groupdisp
from conftest import lock_released_during

F32 = np.float32
F64 = np.float64


def brute_cmsd(S, n_sel, lags):
    """M(L) = sum_t d d^T / (n_sel (T - L)), d = S(t+L) - S(t), by plain NumPy."""
    S = np.asarray(S, dtype=np.float64)
    T = len(S)
    out = np.zeros((len(lags), 3, 3))
    for r, L in enumerate(lags):
        if L == 0:
            continue
        d = S[L:] - S[:T - L]
        out[r] = np.einsum("ti,tj->ij", d, d) / (n_sel * (T - L))
    return out


def sequential_rows(S, n_sel, lags):
    """The kernels' exact arithmetic: each of the six sums adds its terms one by one in
    ascending origin order (np.cumsum is a strict left-to-right sum) and is multiplied by the
    reciprocal of n_sel (T - L)."""
    T = len(S)
    out = np.zeros((len(lags), 3, 3))
    for r, L in enumerate(lags):
        if L == 0:
            continue
        d = S[L:] - S[:T - L]
        f = 1.0 / (float(n_sel) * float(T - L))
        for i in range(3):
            for j in range(i, 3):
                out[r, i, j] = out[r, j, i] = np.cumsum(d[:, i] * d[:, j])[-1] * f
    return out


def brute_partial(S, start_t1, stop_t1):
    S = np.asarray(S, dtype=np.float64)
    out = np.zeros((stop_t1, 3, 3))
    for t1 in range(max(start_t1, 1), stop_t1):
        for t0 in range(t1):
            d = S[t1] - S[t0]
            out[t1 - t0] += np.outer(d, d)
    return out


def walkers(T, N, dtype=F64, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.normal(scale=0.3, size=(T, N, 3)).cumsum(axis=0) + 5.0).astype(dtype)


# --- module, import and binding -----------------------------------------------------------

def test_module_docstrings_and_keywords():
    assert groupdisp.__doc__ == "Collective MSD tensor kernels"
    docs = {
        "cmsd_tensor": ("(pos: numpy.ndarray, start_lag: ",
                        "Compute cMSD tensor curve for lags in [start_lag, stop_lag). "
                        "Returns (n_lag,3,3) float64."),
        "cmsd_tensor_sumpos": ("(sum_pos: numpy.ndarray, N_sel: ",
                               "Compute the full cMSD tensor curve for lags 0..T-1 from "
                               "precomputed sum_pos using C++ threads."),
        "cmsd_t1_partial_sumpos": ("(sum_pos: numpy.ndarray, start_t1: ",
                                   "Compute partial numerator sums over a slice of t1 for cMSD, "
                                   "given precomputed sum_pos (T,3). Returns (stop_t1,3,3) "
                                   "float64."),
    }
    for name, (sig, doc) in docs.items():
        text = getattr(groupdisp, name).__doc__
        assert text.startswith(name + sig)
        assert text.rstrip().endswith(doc)
    S = walkers(6, 1)[:, 0, :]
    np.testing.assert_array_equal(
        groupdisp.cmsd_tensor_sumpos(sum_pos=S, N_sel=2, n_threads=3),
        groupdisp.cmsd_tensor_sumpos(S, 2, 3))
    np.testing.assert_array_equal(
        groupdisp.cmsd_t1_partial_sumpos(sum_pos=S, start_t1=1, stop_t1=4),
        groupdisp.cmsd_t1_partial_sumpos(S, 1, 4))
    pos = walkers(6, 2)
    np.testing.assert_array_equal(groupdisp.cmsd_tensor(pos=pos, start_lag=0, stop_lag=3),
                                  groupdisp.cmsd_tensor(pos, 0, 3))


def test_import_carries_version_gate(isolated):
    # The entry point refuses an interpreter of another minor version before creating the
    # module; the refusal text lives in the compiled module.
    with open(groupdisp.__file__, "rb") as fh:
        blob = fh.read()
    assert (b"Python version mismatch: module was compiled for Python %s, "
            b"but the interpreter version is incompatible: %s.") in blob
    assert b"initialization failed" in blob
    proc = isolated("import groupdisp, sys; print(sorted(n for n in dir(groupdisp) "
                    "if not n.startswith('_')))")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "['cmsd_t1_partial_sumpos', 'cmsd_tensor', 'cmsd_tensor_sumpos']"


@pytest.mark.parametrize("call", [
    lambda: groupdisp.cmsd_tensor([[[0.0, 0.0, 0.0]]], 0, 1),
    lambda: groupdisp.cmsd_tensor(np.zeros((2, 1, 3)), 0.5, 1),
    lambda: groupdisp.cmsd_tensor_sumpos(np.zeros((2, 3)), 1, 2 ** 64),
    lambda: groupdisp.cmsd_t1_partial_sumpos(None, 0, 1),
])
def test_unconvertible_arguments_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


# --- values --------------------------------------------------------------------------------

@pytest.mark.parametrize("dtype", [F32, F64])
@pytest.mark.parametrize("start_lag,stop_lag", [(0, 12), (0, 100), (3, 7), (11, 11), (11, 12),
                                                (5, 5), (20, 30), (0, 1)])
def test_cmsd_tensor_matches_brute_force(dtype, start_lag, stop_lag):
    pos = walkers(12, 7, dtype)
    got = groupdisp.cmsd_tensor(pos, start_lag, stop_lag)
    lags = list(range(start_lag, min(stop_lag, 12)))
    assert got.shape == (len(lags), 3, 3) and got.dtype == F64
    S = pos.astype(F64).sum(axis=1)
    np.testing.assert_allclose(got, brute_cmsd(S, 7, lags), rtol=1e-12, atol=1e-12)
    assert np.array_equal(got, got.transpose(0, 2, 1))


@pytest.mark.parametrize("dtype", [F32, F64])
def test_summation_order_is_exact(dtype):
    T, N = 40, 9
    pos = (walkers(T, N, seed=8) * 3.3 + 50).astype(dtype)
    S = np.cumsum(pos.astype(F64), axis=1)[:, -1, :]     # atoms added in index order
    np.testing.assert_array_equal(groupdisp.cmsd_tensor(pos, 0, T),
                                  sequential_rows(S, N, range(T)))
    S2 = S.astype(dtype)
    expect = sequential_rows(S2.astype(F64), 7, range(T))
    for n_threads in (1, 3, 39):
        np.testing.assert_array_equal(groupdisp.cmsd_tensor_sumpos(S2, 7, n_threads), expect)
    # partial sums: each row adds one term per later frame, in ascending order
    S64 = S2.astype(F64)
    for a, b in [(0, T), (13, 29)]:
        got = groupdisp.cmsd_t1_partial_sumpos(S2, a, b)
        for L in range(1, b):
            t1 = np.arange(max(a, 1, L), b)
            d = S64[t1] - S64[t1 - L]
            for i in range(3):
                for j in range(3):
                    assert got[L, i, j] == np.cumsum(d[:, i] * d[:, j])[-1]


def test_cmsd_tensor_examples():
    pos = walkers(9, 3)
    full = groupdisp.cmsd_tensor(pos, 0, 9)
    assert not full[0].any()
    # the last row is a single origin (t = 0) divided by N
    d = pos.sum(axis=1)[8] - pos.sum(axis=1)[0]
    np.testing.assert_allclose(full[-1], np.outer(d, d) / 3, rtol=1e-13)
    # a window of the lags equals the same rows of the full curve, bit for bit
    np.testing.assert_array_equal(groupdisp.cmsd_tensor(pos, 2, 6), full[2:6])
    # T = 1: only the zero row of lag 0
    np.testing.assert_array_equal(groupdisp.cmsd_tensor(pos[:1], 0, 5), np.zeros((1, 3, 3)))
    # N = 1: the plain displacement tensor of the atom
    one = groupdisp.cmsd_tensor(np.ascontiguousarray(pos[:, :1]), 0, 9)
    np.testing.assert_allclose(one, brute_cmsd(pos[:, 0], 1, range(9)), rtol=1e-12)
    # two atoms mirrored about the origin: S is zero in every frame
    mirror = np.array([[[1.0, 0, 0], [-1.0, 0, 0]], [[2.0, 0, 0], [-2.0, 0, 0]]])
    np.testing.assert_array_equal(groupdisp.cmsd_tensor(mirror, 0, 2), np.zeros((2, 3, 3)))


def test_float32_input_equals_its_float64_values():
    pos32 = walkers(15, 6, F32, seed=3)
    pos64 = pos32.astype(F64)
    np.testing.assert_array_equal(groupdisp.cmsd_tensor(pos32, 0, 15),
                                  groupdisp.cmsd_tensor(pos64, 0, 15))
    S32 = np.ascontiguousarray(pos32[:, 0, :])
    S64 = S32.astype(F64)
    np.testing.assert_array_equal(groupdisp.cmsd_tensor_sumpos(S32, 2, 3),
                                  groupdisp.cmsd_tensor_sumpos(S64, 2, 3))
    np.testing.assert_array_equal(groupdisp.cmsd_t1_partial_sumpos(S32, 2, 11),
                                  groupdisp.cmsd_t1_partial_sumpos(S64, 2, 11))


@pytest.mark.parametrize("dtype", [F32, F64])
@pytest.mark.parametrize("T", [1, 2, 3, 10, 37])
def test_sumpos_matches_brute_force_and_is_thread_independent(dtype, T):
    S = walkers(T, 1, dtype, seed=T)[:, 0, :] * dtype(4)
    ref = groupdisp.cmsd_tensor_sumpos(S, 4, 1)
    assert ref.shape == (T, 3, 3) and ref.dtype == F64
    np.testing.assert_allclose(ref, brute_cmsd(S, 4, range(T)), rtol=1e-12, atol=1e-12)
    for n_threads in (2, 3, 8, T + 5, 2 ** 62, 2 ** 63 - 1):
        np.testing.assert_array_equal(groupdisp.cmsd_tensor_sumpos(S, 4, n_threads), ref)


def test_sumpos_equals_cmsd_tensor_on_the_atom_sum():
    pos = walkers(25, 5)
    S = pos.sum(axis=1)
    # the same order of sums per lag, but S is summed by NumPy here: compare closely
    np.testing.assert_allclose(groupdisp.cmsd_tensor_sumpos(S, 5, 4),
                               groupdisp.cmsd_tensor(pos, 0, 25), rtol=1e-12, atol=1e-12)


def test_sumpos_single_frame_ignores_n_threads():
    S = np.ones((1, 3))
    for n_threads in (0, -5, 1, 2 ** 62):
        np.testing.assert_array_equal(groupdisp.cmsd_tensor_sumpos(S, 1, n_threads),
                                      np.zeros((1, 3, 3)))


def test_sumpos_two_frames():
    S = np.array([[0.0, 1.0, 2.0], [1.0, 3.0, 7.0]])
    got = groupdisp.cmsd_tensor_sumpos(S, 3, 8)
    d = S[1] - S[0]
    np.testing.assert_array_equal(got[0], np.zeros((3, 3)))
    np.testing.assert_array_equal(got[1], np.outer(d, d) * (1.0 / 3.0))


def test_sumpos_huge_selection_count():
    S = walkers(6, 1)[:, 0, :]
    got = groupdisp.cmsd_tensor_sumpos(S, 2 ** 63 - 1, 2)
    assert np.isfinite(got).all()
    np.testing.assert_allclose(got * float(2 ** 63 - 1), brute_cmsd(S, 1, range(6)), rtol=1e-12)


def test_nan_positions_propagate_without_error():
    pos = walkers(8, 3)
    pos[4, 1, 0] = np.nan
    got = groupdisp.cmsd_tensor(pos, 0, 8)
    # lags with an origin pair that touches frame 4 are NaN in their x entries, nothing else
    touched = np.array([L > 0 and (L <= 4 or 4 + L <= 7) for L in range(8)])
    np.testing.assert_array_equal(np.isnan(got[:, 0, 0]), touched)
    assert not np.isnan(got[:, 1, 1]).any()
    S = pos.sum(axis=1)
    np.testing.assert_array_equal(np.isnan(groupdisp.cmsd_tensor_sumpos(S, 3, 4)),
                                  np.isnan(got))


@pytest.mark.parametrize("dtype", [F32, F64])
@pytest.mark.parametrize("start_t1,stop_t1", [(0, 0), (5, 5), (0, 1), (1, 1), (4, 6), (0, 11),
                                              (3, 11), (10, 11), (0, 7)])
def test_partial_matches_brute_force(dtype, start_t1, stop_t1):
    S = walkers(11, 1, dtype, seed=7)[:, 0, :]
    got = groupdisp.cmsd_t1_partial_sumpos(S, start_t1, stop_t1)
    assert got.shape == (stop_t1, 3, 3) and got.dtype == F64
    np.testing.assert_allclose(got, brute_partial(S, start_t1, stop_t1), rtol=1e-12, atol=1e-12)
    assert np.array_equal(got, got.transpose(0, 2, 1))
    if stop_t1:
        assert not got[0].any()


def test_partial_examples():
    S = walkers(8, 1, seed=2)[:, 0, :]
    np.testing.assert_array_equal(groupdisp.cmsd_t1_partial_sumpos(S, 0, 6),
                                  groupdisp.cmsd_t1_partial_sumpos(S, 1, 6))
    got = groupdisp.cmsd_t1_partial_sumpos(S, 4, 6)
    d1, d2, d5 = S[4] - S[3], S[5] - S[4], S[5] - S[0]
    np.testing.assert_array_equal(got[1], np.outer(d1, d1) + np.outer(d2, d2))
    np.testing.assert_array_equal(got[5], np.outer(d5, d5))


def test_partial_slices_add_up_to_the_full_curve():
    T, n_sel = 13, 6
    S = walkers(T, 1, seed=5)[:, 0, :]
    total = np.zeros((T, 3, 3))
    for a, b in [(0, 4), (4, 7), (7, T)]:
        part = groupdisp.cmsd_t1_partial_sumpos(S, a, b)
        total[:len(part)] += part
    lags = np.arange(T)
    curve = total / (n_sel * (T - lags))[:, None, None]
    np.testing.assert_allclose(curve, groupdisp.cmsd_tensor_sumpos(S, n_sel, 3),
                               rtol=1e-12, atol=1e-14)


def test_read_only_and_pickled_inputs_are_read_in_place():
    pos = walkers(6, 4)
    pos.setflags(write=False)
    before = pos.copy()
    ref = groupdisp.cmsd_tensor(pos, 0, 6)
    np.testing.assert_array_equal(pos, before)
    np.testing.assert_array_equal(groupdisp.cmsd_tensor(pickle.loads(pickle.dumps(pos)), 0, 6),
                                  ref)
    S = pos.sum(axis=1)
    S.setflags(write=False)
    groupdisp.cmsd_tensor_sumpos(S, 4, 2)
    groupdisp.cmsd_t1_partial_sumpos(S, 0, 6)
    np.testing.assert_array_equal(S, before.sum(axis=1))


@pytest.mark.parametrize("call", [
    lambda S: groupdisp.cmsd_tensor(S[:, None, :], 0, len(S)),
    lambda S: groupdisp.cmsd_tensor_sumpos(S, 1, 1),
    lambda S: groupdisp.cmsd_t1_partial_sumpos(S, 0, len(S)),
], ids=["cmsd_tensor", "cmsd_tensor_sumpos", "cmsd_t1_partial_sumpos"])
def test_the_interpreter_lock_is_released_during_the_loops(call):
    S = np.ascontiguousarray(walkers(12000, 1)[:, 0, :])
    assert lock_released_during(lambda: call(S))


# --- refusals ------------------------------------------------------------------------------

def _every_second_atom():
    return walkers(4, 6)[:, ::2, :]


def _misaligned_big_endian():
    raw = np.zeros(4 * 2 * 3 * 8 + 4, dtype=np.uint8)
    return np.frombuffer(raw.data, ">f8", 24, 4).reshape(4, 2, 3)


def _big_endian():
    return walkers(4, 2).astype(">f8")


POS_CASES = [
    # (pos, start_lag, stop_lag, message)
    (np.zeros((4, 2, 3), np.float16), 0, 2, "pos dtype must be float32 or float64"),
    (np.zeros((4, 2, 3), np.int64), 0, 2, "pos dtype must be float32 or float64"),
    (np.zeros((4, 2, 3), np.complex128), 0, 2, "pos dtype must be float32 or float64"),
    (np.zeros((4, 2, 3), "datetime64[s]"), 0, 2, "pos dtype must be float32 or float64"),
    ("big_endian", 0, 2, "pos dtype must be float32 or float64"),
    ("misaligned_big_endian", 0, 2, "pos dtype must be float32 or float64"),
    # the native order written out ('<' on a little-endian machine), as newbyteorder gives it
    (np.zeros((4, 2, 3), np.dtype(">f8").newbyteorder()), 0, 2,
     "pos dtype must be float32 or float64"),
    (np.zeros((4, 6)), 0, 2, "pos must be a 3D array (T,N,3)"),
    (np.zeros((5, 4, 2)), 0, 2, "pos.shape[2] must be 3"),
    (np.zeros((0, 4, 3)), 0, 2, "pos has empty dimensions"),
    (np.zeros((4, 0, 3)), 0, 2, "pos has empty dimensions"),
    ("every_second_atom", 0, 2, "pos must be C-contiguous with shape (T,N,3)"),
    ("fortran", 0, 2, "pos must be C-contiguous with shape (T,N,3)"),
    (np.zeros((4, 2, 3)), 3, 2, "invalid lag range"),
    (np.zeros((4, 2, 3)), -1, 2, "invalid lag range"),
    (np.zeros((4, 2, 3)), 0, -1, "invalid lag range"),
    # two failures at once: the earlier check decides
    (np.zeros((4, 6), np.int32), 0, 2, "pos dtype must be float32 or float64"),
    (np.zeros((0, 4, 2)), 0, 2, "pos.shape[2] must be 3"),
    (np.zeros((0, 4)), 0, 2, "pos must be a 3D array (T,N,3)"),
    (np.zeros((0, 8, 3))[:, ::2, :], 0, 2, "pos has empty dimensions"),
    ("every_second_atom", 3, 2, "pos must be C-contiguous with shape (T,N,3)"),
    (np.zeros((0, 2, 3)), -1, 2, "pos has empty dimensions"),
]

SPECIAL = {
    "big_endian": _big_endian,
    "misaligned_big_endian": _misaligned_big_endian,
    "every_second_atom": _every_second_atom,
    "fortran": lambda: np.asfortranarray(walkers(4, 2)),
}


def _behind_record_marker(a, offset):
    """a's values in a packed buffer that starts `offset` bytes into an allocation, as a
    memory-mapped record file lays them out: not aligned for the element type."""
    raw = np.zeros(a.nbytes + offset, np.uint8)
    out = np.frombuffer(raw.data, a.dtype, a.size, offset).reshape(a.shape)
    out[...] = a
    return out


@pytest.mark.parametrize("dtype,offset", [(np.float64, 4), (np.float64, 1), (np.float32, 2)])
def test_packed_misaligned_arrays_are_read_in_place(dtype, offset):
    pos = walkers(40, 5).astype(dtype)
    S = pos.astype(np.float64).sum(axis=1).astype(dtype)
    odd_pos, odd_S = _behind_record_marker(pos, offset), _behind_record_marker(S, offset)
    assert not odd_pos.flags.aligned and not odd_S.flags.aligned
    for got, ref in [
        (groupdisp.cmsd_tensor(odd_pos, 0, 40), groupdisp.cmsd_tensor(pos, 0, 40)),
        (groupdisp.cmsd_tensor_sumpos(odd_S, 5, 3), groupdisp.cmsd_tensor_sumpos(S, 5, 3)),
        (groupdisp.cmsd_t1_partial_sumpos(odd_S, 7, 31),
         groupdisp.cmsd_t1_partial_sumpos(S, 7, 31)),
    ]:
        np.testing.assert_array_equal(got, ref)


def test_strides_are_those_of_the_exported_buffer():
    # NumPy exports packed strides for an array it holds as C-contiguous, whatever the internal
    # stride of a length-1 axis; such an array is read in place.
    pos = walkers(4, 1)
    odd = np.lib.stride_tricks.as_strided(pos, shape=(4, 1, 3), strides=(24, 8, 8))
    np.testing.assert_array_equal(groupdisp.cmsd_tensor(odd, 0, 4),
                                  groupdisp.cmsd_tensor(pos, 0, 4))
    one_row = np.zeros((1, 6))[:, :3]
    np.testing.assert_array_equal(groupdisp.cmsd_tensor_sumpos(one_row, 1, 1),
                                  np.zeros((1, 3, 3)))


def _first_three_columns():
    return np.zeros((5, 6))[:, :3]


SUMPOS_CASES = [
    # (sum_pos, N_sel, n_threads, message)
    (np.zeros((5, 3), np.float16), 1, 1, "sum_pos dtype must be float32 or float64"),
    (np.zeros((5, 3), np.int64), 1, 1, "sum_pos dtype must be float32 or float64"),
    (np.zeros((5, 3), ">f8"), 1, 1, "sum_pos dtype must be float32 or float64"),
    (np.zeros((5, 3), np.dtype(">f4").newbyteorder()), 1, 1,
     "sum_pos dtype must be float32 or float64"),
    (np.zeros((5, 3)), 0, 1, "N_sel must be positive"),
    (np.zeros((5, 3)), -3, 1, "N_sel must be positive"),
    (np.zeros(15), 1, 1, "sum_pos must be a 2D array (T,3)"),
    (np.zeros((5, 4)), 1, 1, "sum_pos.shape[1] must be 3"),
    (np.zeros((0, 3)), 1, 1, "sum_pos has empty dimensions"),
    (_first_three_columns(), 1, 1, "sum_pos must be C-contiguous with shape (T,3)"),
    (np.zeros((2, 3)), 1, 0, "n_threads must be >= 1"),
    (np.zeros((2, 3)), 1, -7, "n_threads must be >= 1"),
    # two failures at once
    (np.zeros(15), 0, 1, "N_sel must be positive"),
    (np.zeros(15, np.int8), 0, 1, "sum_pos dtype must be float32 or float64"),
    (np.zeros((0, 4)), 1, 0, "sum_pos.shape[1] must be 3"),
    (np.zeros((0, 6))[:, :3], 1, 1, "sum_pos has empty dimensions"),
    (_first_three_columns(), 1, 0, "sum_pos must be C-contiguous with shape (T,3)"),
]


PARTIAL_CASES = [
    # (sum_pos, start_t1, stop_t1, message)
    (np.zeros((5, 3), np.float16), 0, 1, "sum_pos dtype must be float32 or float64"),
    (np.zeros((5, 3), np.dtype(">f8").newbyteorder()), 0, 1,
     "sum_pos dtype must be float32 or float64"),
    (np.zeros(15), 0, 1, "sum_pos must be a 2D array (T,3)"),
    (np.zeros((5, 4)), 0, 1, "sum_pos.shape[1] must be 3"),
    (np.zeros((0, 3)), 0, 0, "sum_pos has empty dimensions"),
    (_first_three_columns(), 0, 1, "sum_pos must be C-contiguous with shape (T,3)"),
    (np.zeros((5, 3)), 0, 6, "invalid t1 range"),
    (np.zeros((5, 3)), 3, 2, "invalid t1 range"),
    (np.zeros((5, 3)), -1, 2, "invalid t1 range"),
    (np.zeros((5, 3)), 0, -1, "invalid t1 range"),
    (np.zeros((5, 3)), 0, 2 ** 63 - 1, "invalid t1 range"),
    (np.zeros((5, 3)), -2 ** 63, 2 ** 63 - 1, "invalid t1 range"),
    # two failures at once
    (np.zeros((5, 4), np.int32), 3, 2, "sum_pos dtype must be float32 or float64"),
    (_first_three_columns(), 3, 2, "sum_pos must be C-contiguous with shape (T,3)"),
]


REFUSALS = ([("cmsd_tensor",) + c for c in POS_CASES]
            + [("cmsd_tensor_sumpos",) + c for c in SUMPOS_CASES]
            + [("cmsd_t1_partial_sumpos",) + c for c in PARTIAL_CASES])


@pytest.mark.parametrize("name,array,first,second,message", REFUSALS)
def test_refusals(name, array, first, second, message):
    if isinstance(array, str):
        array = SPECIAL[array]()
    with pytest.raises(ValueError) as err:
        getattr(groupdisp, name)(array, first, second)
    assert str(err.value) == message


def test_huge_lag_range_gives_an_empty_result():
    pos = walkers(5, 2)
    for start, stop in [(2 ** 62, 2 ** 63 - 1), (5, 2 ** 63 - 1), (6, 6)]:
        got = groupdisp.cmsd_tensor(pos, start, stop)
        assert got.shape == (0, 3, 3) and got.dtype == F64
    np.testing.assert_array_equal(groupdisp.cmsd_tensor(pos, 0, 2 ** 63 - 1),
                                  groupdisp.cmsd_tensor(pos, 0, 5))


def test_malformed_inputs_never_crash(isolated):
    proc = isolated("""
        import numpy as np, groupdisp
        cases = [
            lambda: groupdisp.cmsd_tensor(np.broadcast_to(
                np.zeros(3), (1, 2 ** 40, 3)), 0, 1),
            lambda: groupdisp.cmsd_tensor(np.zeros((3, 2, 3)), 2 ** 63 - 1, 2 ** 63 - 1),
            lambda: groupdisp.cmsd_tensor_sumpos(np.broadcast_to(
                np.zeros(3), (2 ** 40, 3)), 1, 2),
            lambda: groupdisp.cmsd_t1_partial_sumpos(np.zeros((3, 3)), 2, 2 ** 62),
            lambda: groupdisp.cmsd_tensor_sumpos(np.full((4, 3), np.nan), 2 ** 63 - 1, 2 ** 62),
        ]
        for c in cases:
            try:
                c()
            except ValueError as e:
                print("ValueError:", e)
        print("done")
    """)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.strip().splitlines()
    assert lines == ["ValueError: pos must be C-contiguous with shape (T,N,3)",
                     "ValueError: sum_pos must be C-contiguous with shape (T,3)",
                     "ValueError: invalid t1 range",
                     "done"]


# --- lag blocks ------------------------------------------------------------------------------

def brute_lag_blocks(T, nb):
    """Block ends from exact integer arithmetic: block i ends after the last lag g at which the
    frame pairs of the lags 1..g stay within i/nb of all T(T-1)/2 pairs."""
    nb = min(nb, max(T, 1))
    if nb <= 1 or T <= 1:
        return [(0, T)]
    W2 = T * (T - 1)  # twice the pair count, to stay in integers
    ends = [0]
    for i in range(1, nb):
        # pairs(1..g) = g T - g (g + 1) / 2 <= i W / nb  <=>  nb (2 g T - g (g + 1)) <= i W2,
        # increasing in g on [0, T - 1]: bisect for the last g that satisfies it
        lo, hi = 0, T - 1
        while lo < hi:
            mid = (lo + hi + 1) // 2
            if nb * (2 * mid * T - mid * (mid + 1)) <= i * W2:
                lo = mid
            else:
                hi = mid - 1
        g = lo
        ends.append(min(max(g + 1, ends[-1] + 1), T + i - nb))
    ends.append(T)
    return list(zip(ends[:-1], ends[1:]))


def test_partition_lag_blocks_examples():
    from _corvane_testhelpers import partition_lag_blocks
    assert partition_lag_blocks(10, 3) == [(0, 2), (2, 5), (5, 10)]
    assert partition_lag_blocks(5, 4) == [(0, 1), (1, 2), (2, 3), (3, 5)]
    assert partition_lag_blocks(1, 8) == [(0, 1)]
    assert partition_lag_blocks(7, 1) == [(0, 7)]
    assert partition_lag_blocks(7, 0) == [(0, 7)]
    assert partition_lag_blocks(6, 100) == [(0, 1), (1, 2), (2, 3), (3, 4), (4, 5), (5, 6)]


def test_partition_lag_blocks_cover_every_lag_once():
    from _corvane_testhelpers import partition_lag_blocks
    for T in list(range(1, 70)) + [97, 250, 1001, 4096]:
        for nb in sorted({1, 2, 3, 4, 5, 7, 8, 16, T - 1, T, T + 3} - {0, -1}):
            blocks = partition_lag_blocks(T, nb)
            assert blocks == brute_lag_blocks(T, nb), (T, nb)
            assert len(blocks) == (min(nb, T) if T > 1 else 1)
            assert blocks[0][0] == 0 and blocks[-1][1] == T
            assert all(a < b for a, b in blocks)
            assert all(blocks[k][1] == blocks[k + 1][0] for k in range(len(blocks) - 1))


def extended_lag_blocks(T, nb):
    """The block ends in 80-bit extended precision (NumPy's longdouble on x86-64 Linux)."""
    ld = np.longdouble
    nb = min(nb, max(T, 1))
    if nb <= 1 or T <= 1:
        return [(0, T)]
    W = ld(T - 1) * ld(T) * ld(0.5)
    b = ld(2) * ld(T) - ld(1)
    ends = [0]
    for i in range(1, nb):
        D = b * b - ((W * ld(i)) / ld(nb)) * ld(8)
        e = ld(0) if D < 0 else np.sqrt(D)
        g = int(np.floor((b - e) * ld(0.5) + ld(1)))
        ends.append(min(max(g, ends[-1] + 1), T + i - nb))
    ends.append(T)
    return list(zip(ends[:-1], ends[1:]))


@pytest.mark.skipif(np.finfo(np.longdouble).nmant < 63, reason="needs 80-bit long double")
def test_partition_lag_blocks_use_extended_precision():
    from _corvane_testhelpers import partition_lag_blocks
    # a case where the root taken in double precision moves a block end by one lag
    assert partition_lag_blocks(273978287, 9)[-2:] == [(144823684, 182652191),
                                                       (182652191, 273978287)]
    rng = np.random.default_rng(11)
    for T, nb in zip(rng.integers(10 ** 6, 10 ** 12, 200), rng.integers(2, 64, 200)):
        assert partition_lag_blocks(int(T), int(nb)) == extended_lag_blocks(int(T), int(nb))


def test_partition_lag_blocks_balance_large_trajectories():
    from _corvane_testhelpers import partition_lag_blocks
    for T, nb in [(100_000, 8), (10 ** 7, 3), (2 ** 31 + 11, 6)]:
        blocks = partition_lag_blocks(T, nb)
        W = T * (T - 1) // 2
        pairs = [(b - a) * T - (b * (b - 1) - a * (a - 1)) // 2 - (T if a == 0 else 0)
                 for a, b in blocks]
        assert sum(pairs) == W
        assert max(pairs) - min(pairs) <= 2 * T

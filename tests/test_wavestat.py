import math
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import wavestat
from brute_chunks import split_frame_range
from brute_wavestat import ssf_static, ssf_varcell
from conftest import assert_sincos_paths_agree, on_every_sincos_path

T = 7


def run_isolated(body, stdin=b""):
    """Runs `body` in a fresh interpreter, so a crash fails one test, not the run."""
    script = "import sys\nsys.path[:0] = %r\nimport numpy as np\nimport wavestat\n" % (
        sys.path,) + textwrap.dedent(body)
    r = subprocess.run([sys.executable, "-c", script], input=stdin, capture_output=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr.decode()[-3000:]
    return r.stdout


def integer_vectors(n_max):
    g = np.arange(-n_max, n_max + 1)
    n = np.stack(np.meshgrid(g, g, g, indexing="ij"), axis=-1).reshape(-1, 3)
    return np.ascontiguousarray(n[(n * n).sum(axis=1) <= n_max * n_max], dtype=np.int32)


def positions(seed, NA=9, NB=6, dtype=np.float64):
    rng = np.random.default_rng(seed)
    return rng.random((T, NA, 3)).astype(dtype), rng.random((T, NB, 3)).astype(dtype)


def triclinic_cells(seed, left_handed=False):
    """Per-frame cells near side 5 with random tilts; a left-handed cell has det < 0."""
    rng = np.random.default_rng(seed)
    cells = np.empty((T, 3, 3))
    for t in range(T):
        H = np.diag(5.0 + rng.random(3))
        H[1, 0], H[2, 0], H[2, 1] = rng.uniform(-1.5, 1.5, 3)
        H += rng.uniform(-0.3, 0.3, (3, 3))
        if left_handed:
            H = H[[1, 0, 2]]
        cells[t] = H
    assert (np.linalg.det(cells) < 0).all() == left_handed
    return cells


K_STATIC = integer_vectors(2)
SHELL_STATIC = np.floor(np.sqrt((K_STATIC.astype(float) ** 2).sum(axis=1))).astype(np.int32)
K_VAR = integer_vectors(3)
VAR_WINDOW = dict(k_min=0.5, k_max=3.0, dk_shell=0.25)  # shells 10..12 fall beyond nbins
VAR_NBINS = 10


def static_call(posA, posB, same, start=0, stop=T, n_threads=1, k=K_STATIC, sid=SHELL_STATIC,
                nbins=3):
    return wavestat.ssf_shell_static(posA, posB, k, sid, same, start, stop, nbins, n_threads)


def varcell_call(posA, posB, cell, same, start=0, stop=T, n_threads=1, k=K_VAR,
                 nbins=VAR_NBINS, **window):
    w = dict(VAR_WINDOW, **window)
    return wavestat.ssf_shell_varcell(posA, posB, cell, k, w["k_min"], w["k_max"],
                                      w["dk_shell"], same, start, stop, nbins, n_threads)


def assert_bitwise(a, b):
    for x, y in zip(a, b):
        assert x.dtype == y.dtype and x.shape == y.shape
        assert x.tobytes() == y.tobytes()


def test_module_surface():
    assert wavestat.__doc__ == ("Corvane SSF extension: shell-accumulated partial SSF. "
                                "Provides static-cell and variable-cell kernels.")
    s, c = static_call(*positions(0), False)
    assert isinstance(s, np.ndarray) and s.dtype == np.float64 and s.shape == (3,)
    assert isinstance(c, np.ndarray) and c.dtype == np.int64 and c.shape == (3,)
    assert s.flags.c_contiguous and c.flags.c_contiguous
    # keywords in registration order, n_threads defaulting to 1
    posA, posB = positions(0)
    r = wavestat.ssf_shell_varcell(posA=posA, posB=posB, cell=triclinic_cells(0), k_int=K_VAR,
                                   k_min=0.5, k_max=3.0, dk_shell=0.25, same=False, start=0,
                                   stop=T, nbins=VAR_NBINS)
    assert r[0].shape == (VAR_NBINS,)


# ---------------------------------------------------------------- values against brute force

@pytest.mark.parametrize("same", [False, True])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("n_threads,start,stop", [(1, -3, T + 4), (4, 2, 5), (16, -3, T + 4)])
def test_static_matches_brute(same, dtype, n_threads, start, stop):
    posA, posB = positions(1, dtype=dtype)
    s, c = static_call(posA, posB, same, start, stop, n_threads)
    s_ref, c_ref = ssf_static(posA, posB, K_STATIC, SHELL_STATIC, same, start, stop, 3)
    np.testing.assert_array_equal(c, c_ref)
    np.testing.assert_allclose(s, s_ref, rtol=1e-11, atol=1e-9)


@pytest.mark.parametrize("left_handed", [False, True])
@pytest.mark.parametrize("same", [False, True])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("n_threads,start,stop", [(1, -2, T + 1), (5, 1, T)])
def test_varcell_matches_brute(left_handed, same, dtype, n_threads, start, stop):
    posA, posB = positions(2, dtype=dtype)
    cell = triclinic_cells(3, left_handed)
    s, c = varcell_call(posA, posB, cell, same, start, stop, n_threads)
    s_ref, c_ref, margin = ssf_varcell(posA, posB, cell, K_VAR, 0.5, 3.0, 0.25, same, start,
                                       stop, VAR_NBINS)
    assert margin > 1e-6  # no selection of this system is decided by rounding
    assert c.sum() > 100 and (c > 0).sum() >= 5
    np.testing.assert_array_equal(c, c_ref)
    np.testing.assert_allclose(s, s_ref, rtol=1e-11, atol=1e-9)


# ---------------------------------------------------------------- exact (bit-for-bit) identities

@pytest.mark.parametrize("n_threads", [1, 3])
def test_same_equals_posB_is_posA(n_threads):
    posA, posB = positions(4, NB=2)
    cell = triclinic_cells(5)
    assert_bitwise(static_call(posA, posB, True, n_threads=n_threads),
                   static_call(posA, posA, False, n_threads=n_threads))
    assert_bitwise(varcell_call(posA, posB, cell, True, n_threads=n_threads),
                   varcell_call(posA, posA, cell, False, n_threads=n_threads))


@pytest.mark.parametrize("same", [False, True])
def test_float32_equals_widened_float64(same):
    posA, posB = positions(6, dtype=np.float32)
    wA, wB = posA.astype(np.float64), posB.astype(np.float64)
    cell = triclinic_cells(7, left_handed=True)
    assert_bitwise(static_call(posA, posB, same), static_call(wA, wB, same))
    assert_bitwise(varcell_call(posA, posB, cell, same), varcell_call(wA, wB, cell, same))


@pytest.mark.parametrize("n_threads", [2, 3, 5, 100])
def test_chunked_result_is_chunk_order_sum(n_threads):
    """For a thread count the result is 0 + r(chunk 0) + r(chunk 1) + ... of serial chunk
    results, bit for bit; counts never depend on the thread count."""
    posA, posB = positions(8)
    cell = triclinic_cells(9)
    start, stop = -4, T - 1
    calls = [lambda a, b, n: static_call(posA, posB, False, a, b, n),
             lambda a, b, n: varcell_call(posA, posB, cell, False, a, b, n)]
    for call in calls:
        total = None
        for b, e in split_frame_range(0, T - 1, n_threads):
            s, c = call(b, e, 1)
            if total is None:
                total = [np.zeros_like(s), np.zeros_like(c)]
            total = [total[0] + s, total[1] + c]
        s, c = call(start, stop, n_threads)
        assert_bitwise((s, c), total)
        np.testing.assert_array_equal(c, call(start, stop, 1)[1])
        np.testing.assert_allclose(s, call(start, stop, 1)[0], rtol=1e-12, atol=1e-12)


def test_every_sincos_path_gives_the_same_bits():
    """The vector paths of the phase sine-cosine give identical results; the platform's scalar
    routine differs in the last bits only. A row with phases beyond the polynomial's range
    (|phase| > 2^17) mixes both kinds in one block."""
    results = on_every_sincos_path("""
        import numpy as np
        import wavestat
        rng = np.random.default_rng(30)
        T = 7
        k = np.array([[1, 0, 0], [0, 2, -1], [3, 1, 1], [1, 1, 1], [90001, -3, 70000],
                      [0, 0, 0], [5, -5, 5], [2, 2, 0], [4, 0, 1]], np.int32)
        sid = np.array([0, 1, 1, 0, 2, 2, 1, 0, 2], np.int32)
        cell = rng.random((T, 3, 3)) + np.eye(3) * 4
        out = []
        for dtype in (np.float32, np.float64):
            posA = rng.random((T, 700, 3)).astype(dtype) * 3 - 1
            posB = rng.random((T, 5, 3)).astype(dtype)
            for nt in (1, 3):
                for same in (True, False):
                    out.append(wavestat.ssf_shell_static(posA, posB, k, sid, same, 0, T, 3, nt))
                    out.append(wavestat.ssf_shell_varcell(posA, posB, cell, k, 0.1, 1e6, 0.5,
                                                          same, 0, T, 10, nt))
                    out.append(wavestat.ssf_shell_varcell(posA, posB, cell, k, 1e3, 1e6, 1e4,
                                                          same, 0, T, 100, nt))
    """)
    assert results["scalar"][-1][1].sum() == 7  # the large vector is in the window in every frame
    assert_sincos_paths_agree(results)


def test_unaligned_and_readonly_buffers_read_in_place():
    out = run_isolated("""
        rng = np.random.default_rng(10)
        T = 7
        posA, posB, cell = rng.random((T, 9, 3)), rng.random((T, 4, 3)), rng.random((T, 3, 3))
        cell += np.eye(3) * 4
        k = np.array([[1, 0, 0], [0, 2, -1], [3, 1, 1], [1, 1, 1]], np.int32)
        sid = np.array([0, 1, 1, 0], np.int32)

        def unaligned(a):
            raw = bytearray(a.nbytes + 1)
            u = np.frombuffer(raw, dtype=a.dtype, offset=1).reshape(a.shape)
            u[...] = a
            assert not u.flags.aligned
            return u

        def readonly(a):
            r = a.copy()
            r.flags.writeable = False
            return r

        def same_bits(x, y):
            return all(a.tobytes() == b.tobytes() for a, b in zip(x, y))

        for wrap in (unaligned, readonly):
            for nt in (1, 4):
                ref = wavestat.ssf_shell_static(posA, posB, k, sid, False, 0, T, 2, nt)
                got = wavestat.ssf_shell_static(wrap(posA), wrap(posB), wrap(k), wrap(sid),
                                                False, 0, T, 2, nt)
                assert same_bits(ref, got)
                ref = wavestat.ssf_shell_varcell(posA, posB, cell, k, 0.1, 9.0, 0.5, False,
                                                 0, T, 20, nt)
                got = wavestat.ssf_shell_varcell(wrap(posA), wrap(posB), wrap(cell), wrap(k),
                                                 0.1, 9.0, 0.5, False, 0, T, 20, nt)
                assert same_bits(ref, got) and ref[1].sum() > 0
        print("ok")
    """)
    assert out.startswith(b"ok")


# ---------------------------------------------------------------- static-cell edge cases

def test_static_rows_and_shells():
    posA, posB = positions(12, NA=5, NB=3)
    # no rows: zeros, no error
    s, c = static_call(posA, posB, False, k=np.zeros((0, 3), np.int32),
                       sid=np.zeros(0, np.int32))
    assert not s.any() and not c.any()
    # n = 0: every phase is 0; two rows in the last shell (nbins - 1 is accepted)
    k = np.array([[0, 0, 0], [0, 0, 0]], np.int32)
    sid = np.array([2, 2], np.int32)
    for same, v in ((True, (5.0 * 5.0) * (1.0 / 5.0)),
                    (False, (5.0 * 3.0) * (1.0 / math.sqrt(3.0 * 5.0)))):
        s, c = static_call(posA, posB, same, 1, 5, k=k, sid=sid)
        np.testing.assert_array_equal(c, [0, 0, 8])
        acc = 0.0
        for _ in range(8):
            acc = v + acc
        assert s[2] == acc and s[0] == s[1] == 0.0


def test_same_does_not_read_posB():
    posA, _ = positions(13)
    junk = np.full((T, 2, 3), np.nan)  # another atom count, NaN values
    cell = triclinic_cells(13)
    ref = static_call(posA, posA, True)
    assert_bitwise(static_call(posA, junk, True), ref)
    ref = varcell_call(posA, posA, cell, True)
    assert_bitwise(varcell_call(posA, junk, cell, True), ref)


# ---------------------------------------------------------------- variable-cell selection

def cubic(side, frames=T):
    return np.tile(np.eye(3) * side, (frames, 1, 1))


def selection(cell, k, k_min, k_max, dk, nbins, start=0, stop=T):
    posA, _ = positions(14, NA=4)
    return varcell_call(posA, posA, cell, True, start, stop, k=np.array(k, np.int32),
                        nbins=nbins, k_min=k_min, k_max=k_max, dk_shell=dk)[1]


def test_varcell_shell_rule_examples():
    # side 10, |k| = 0.6283185307179586, dk 0.1: shell 6 in every frame of the range
    c = selection(cubic(10.0), [[1, 0, 0]], 0.0, 1.0, 0.1, 10, 2, 6)
    np.testing.assert_array_equal(c, np.eye(10, dtype=np.int64)[6] * 4)
    # unit cube, dk = 2 pi / 21: |k| * (1 / dk) = 20.999999999999996, so shell 20, not 21
    dk = 2 * math.pi / 21
    c = selection(cubic(1.0), [[1, 0, 0]], 0.0, 10.0, dk, 22)
    assert c[20] == T and c.sum() == T
    # |k| = k_max is kept, |k| = k_min is not; n = 0 is never selected, even with k_min = 0
    two_pi = 2 * math.pi
    assert selection(cubic(1.0), [[0, 1, 0]], 1.0, two_pi, 1.0, 10)[6] == T
    assert selection(cubic(1.0), [[0, 1, 0]], two_pi, 10.0, 1.0, 10).sum() == 0
    # both bounds are padded by 1e-12: just below |k| still keeps it as k_max, drops it as k_min
    assert selection(cubic(1.0), [[0, 1, 0]], 1.0, two_pi - 4e-13, 1.0, 10)[6] == T
    assert selection(cubic(1.0), [[0, 1, 0]], two_pi - 4e-13, 10.0, 1.0, 10).sum() == 0
    assert selection(cubic(1.0), [[0, 0, 0]], 0.0, 10.0, 1.0, 10).sum() == 0
    # inside the window but shell >= nbins: dropped silently
    assert selection(cubic(1.0), [[0, 0, 1]], 0.0, 10.0, 1.0, 6).sum() == 0
    # shells counted from 0, not from k_min
    assert selection(cubic(1.0), [[0, 0, 1]], 5.0, 10.0, 1.0, 7)[6] == T


def test_varcell_vector_changes_shell_between_frames():
    cell = cubic(10.0)
    cell[4:] *= 0.9  # |k| of (2, 0, 0): 1.2566 (shell 12) in frames 0-3, 1.3963 (shell 13) after
    c = selection(cell, [[2, 0, 0]], 0.0, 1.3, 0.1, 20)
    assert c[12] == 4 and c.sum() == 4  # frames 4.. leave the window
    c = selection(cell, [[2, 0, 0]], 0.0, 2.0, 0.1, 20)
    assert c[12] == 4 and c[13] == T - 4 and c.sum() == T


@pytest.mark.parametrize("bad", ["zeros", "nan", "inf"])
@pytest.mark.parametrize("n_threads", [1, 4])
def test_varcell_singular_cell(bad, n_threads):
    posA, posB = positions(15)
    cell = cubic(5.0)
    if bad == "zeros":
        cell[5] = 0.0
    else:  # one non-finite entry: the determinant is not finite
        cell[5, 1, 2] = np.nan if bad == "nan" else np.inf
    with pytest.raises(RuntimeError) as e:
        varcell_call(posA, posB, cell, False, 0, T, n_threads)
    assert str(e.value) == "Singular cell encountered in variable-cell SSF."
    # outside the range the cell is never inverted
    s, c = varcell_call(posA, posB, cell, False, 0, 5, n_threads)
    assert c.sum() > 0


def test_varcell_extreme_window_values_select_safely():
    # a reciprocal width of +inf, a window reaching +inf, an overflowing inverse: the huge or
    # NaN products are outside the shells
    out = run_isolated("""
        T = 7
        pos = np.random.default_rng(16).random((T, 3, 3))
        k = np.array([[1, 0, 0], [2147483647, -2147483648, 7], [0, 0, 3]], np.int32)
        unit = np.tile(np.eye(3), (T, 1, 1))
        overflowing = np.tile(np.diag([1e200, 1e200, 1e-300]), (T, 1, 1))
        for cell, window, expect in ((unit, (0.0, 10.0, 5e-324), 0),
                                     (unit, (0.0, np.inf, 1.0), T),
                                     (overflowing, (0.0, np.inf, 1.0), 0)):
            s, c = wavestat.ssf_shell_varcell(pos, pos, cell, k, *window, True, 0, T, 8, 2)
            assert np.isfinite(s).all() and c.sum() == expect, (window, c)
        print("ok")
    """)
    assert out.startswith(b"ok")


# ---------------------------------------------------------------- messages, in check order

class Isolated(dict):
    """Arguments that would write out of bounds if their check were missing: the call runs in
    a fresh interpreter."""


def static_args(**kw):
    posA, posB = positions(17, NA=3, NB=2)
    a = dict(posA=posA, posB=posB, k_int=np.array([[1, 0, 0], [0, 1, 1]], np.int32),
             shell_id=np.array([0, 1], np.int32), same=False, start=0, stop=T, nbins=2,
             n_threads=1)
    a.update(kw)
    return a


def varcell_args(**kw):
    posA, posB = positions(17, NA=3, NB=2)
    a = dict(posA=posA, posB=posB, cell=cubic(5.0), k_int=np.array([[1, 0, 0]], np.int32),
             k_min=0.1, k_max=3.0, dk_shell=0.2, same=False, start=0, stop=T, nbins=20,
             n_threads=1)
    a.update(kw)
    return a


def f64(*shape):
    return np.zeros(shape)


def fortran(*shape):
    return np.asfortranarray(np.zeros(shape))


EVERY_SECOND_ATOM = np.zeros((T, 6, 3))[:, ::2]
CELL_PADDED = np.zeros((T, 3, 4))[..., :3]

SHAPE = "posA must have shape (T, NA, 3)."
SHAPE_B = "posB must have shape (T, NB, 3)."
SHAPE_K = "k_int must have shape (NK, 3)."
SHAPE_S = "shell_id must have shape (NK,) and match k_int."
SHAPE_C = "cell must have shape (T, 3, 3)."
DT_A = "posA dtype must be float32 or float64."
DT_B = "posB dtype must match posA dtype."
DT_K = "k_int dtype must be int32."
DT_S = "shell_id dtype must be int32."
DT_C = "cell dtype must be float64."
RANGE = "Invalid frame range."
THREADS = "n_threads must be >= 1"
NANB = "NA/NB must be positive."
NBINS = "nbins must be >= 1."
SID = "shell_id contains out-of-range sid; expect [0, nbins)."
DK = "dk_shell must be > 0."
WINDOW = "Invalid k_min/k_max."
LAST = " must be C-contiguous (last stride mismatch)."
STRIDE = " must be C-contiguous (stride mismatch)."

STATIC_ERRORS = [
    (dict(posA=f64(T, 3)), RuntimeError, SHAPE),
    (dict(posA=f64(T, 3, 2), posB=f64(T, 2)), RuntimeError, SHAPE),
    (dict(posA=np.array(1.0)), RuntimeError, SHAPE),
    (dict(posB=f64(T, 2, 3, 1)), RuntimeError, SHAPE_B),
    (dict(k_int=np.zeros((2, 2), np.int32)), RuntimeError, SHAPE_K),
    (dict(k_int=np.zeros(3, np.int32), shell_id=np.zeros((1, 1), np.int32)), RuntimeError,
     SHAPE_K),
    (dict(shell_id=np.zeros(3, np.int32)), RuntimeError, SHAPE_S),
    (dict(shell_id=np.zeros((2, 1), np.int32), posB=f64(T + 1, 2, 3)), RuntimeError, SHAPE_S),
    (dict(posB=f64(T + 1, 2, 3)), RuntimeError, "posA and posB must have same number of frames."),
    (dict(posB=np.zeros((T - 1, 2, 3), np.float32)), RuntimeError,
     "posA and posB must have same number of frames."),
    (dict(posA=np.zeros((T, 3, 3), np.int32)), RuntimeError, DT_A),
    (dict(posA=np.zeros((T, 3, 3), np.float16)), RuntimeError, DT_A),
    (dict(posA=np.zeros((T, 3, 3), np.complex64)), RuntimeError, DT_A),
    (dict(posA=np.zeros((T, 3, 3), ">f8")), RuntimeError, DT_A),
    (dict(posA=np.zeros((T, 3, 3), np.float32), posB=f64(T, 2, 3)), RuntimeError, DT_B),
    (dict(posB=np.zeros((T, 2, 3), np.float32)), RuntimeError, DT_B),
    (dict(posB=np.zeros((T, 2, 3), ">f8"), k_int=np.zeros((2, 3))), RuntimeError, DT_B),
    (dict(k_int=np.zeros((2, 3), np.int64), shell_id=np.zeros(2)), RuntimeError, DT_K),
    (dict(k_int=np.zeros((2, 3), np.uint32)), RuntimeError, DT_K),
    (dict(k_int=np.zeros((2, 3), ">i4")), RuntimeError, DT_K),
    (dict(shell_id=np.zeros(2, np.int64)), RuntimeError, DT_S),
    (dict(shell_id=np.zeros(2, np.uint32)), RuntimeError, DT_S),
    (dict(shell_id=np.zeros(2, ">i4"), posA=fortran(T, 3, 3)), RuntimeError, DT_S),
    (dict(posA=fortran(T, 3, 3), posB=fortran(T, 2, 3)), RuntimeError, "posA" + LAST),
    (dict(posA=EVERY_SECOND_ATOM), RuntimeError, "posA" + STRIDE),
    (dict(posB=EVERY_SECOND_ATOM, start=T), RuntimeError, "posB" + STRIDE),
    (dict(k_int=np.asfortranarray(np.zeros((2, 3), np.int32))), RuntimeError, "k_int" + LAST),
    (dict(shell_id=np.zeros(4, np.int32)[::2]), RuntimeError, "shell_id" + LAST),
    (dict(start=T), RuntimeError, RANGE),
    (dict(start=3, stop=3, n_threads=0), RuntimeError, RANGE),
    (dict(stop=0, posA=f64(T, 0, 3)), RuntimeError, RANGE),
    (dict(n_threads=0), ValueError, THREADS),
    (dict(n_threads=-3, nbins=0, posA=f64(T, 0, 3)), ValueError, THREADS),
    (dict(posA=f64(T, 0, 3), nbins=0), RuntimeError, NANB),
    (dict(posB=f64(T, 0, 3), n_threads=4), RuntimeError, NANB),
    (Isolated(nbins=0, shell_id=np.array([0, 5], np.int32)), RuntimeError, NBINS),
    (dict(nbins=-1), RuntimeError, NBINS),
    (Isolated(shell_id=np.array([1, 2], np.int32)), RuntimeError, SID),
    (Isolated(shell_id=np.array([-1, 0], np.int32)), RuntimeError, SID),
    (Isolated(shell_id=np.array([0, -2147483648], np.int32), n_threads=3), RuntimeError, SID),
    (Isolated(shell_id=np.array([2147483647, 0], np.int32), n_threads=2), RuntimeError, SID),
    (dict(posA=[[[0.0, 0.0, 0.0]]]), TypeError, None),
    (dict(nbins=2 ** 31), TypeError, None),
]

VARCELL_ERRORS = [
    (dict(posA=f64(T, 3), cell=f64(T, 3)), RuntimeError, SHAPE),
    (dict(posB=f64(T, 2, 2), k_int=np.zeros(3, np.int32)), RuntimeError, SHAPE_B),
    (dict(cell=f64(T, 3)), RuntimeError, SHAPE_C),
    (dict(cell=f64(T, 3, 2)), RuntimeError, SHAPE_C),
    (dict(cell=f64(T, 2, 3), k_int=np.zeros((1, 2), np.int32)), RuntimeError, SHAPE_C),
    (dict(k_int=np.zeros((1, 2), np.int32), cell=f64(T + 1, 3, 3)), RuntimeError, SHAPE_K),
    (dict(posB=f64(T + 1, 2, 3)), RuntimeError, "posA/posB/cell must have same number of frames."),
    (dict(cell=np.zeros((T - 1, 3, 3), np.float32)), RuntimeError,
     "posA/posB/cell must have same number of frames."),
    (dict(posA=np.zeros((T, 3, 3), np.int64), cell=np.zeros((T, 3, 3), np.float32)),
     RuntimeError, DT_A),
    (dict(posA=np.zeros((T, 3, 3), np.float32)), RuntimeError, DT_B),
    (dict(cell=np.zeros((T, 3, 3), np.float32), k_int=np.zeros((1, 3))), RuntimeError, DT_C),
    (dict(cell=np.eye(3, dtype=">f8")[None].repeat(T, 0)), RuntimeError, DT_C),
    (dict(k_int=np.zeros((1, 3), np.int16)), RuntimeError, DT_K),
    (dict(k_int=np.zeros((1, 3), ">i4")), RuntimeError, DT_K),
    (dict(posA=EVERY_SECOND_ATOM, cell=fortran(T, 3, 3)), RuntimeError, "posA" + STRIDE),
    (dict(cell=fortran(T, 3, 3)), RuntimeError, "cell" + LAST),
    (dict(cell=CELL_PADDED), RuntimeError, "cell" + STRIDE),
    (dict(k_int=np.zeros((1, 6), np.int32)[:, ::2]), RuntimeError, "k_int" + LAST),
    (dict(start=-5, stop=0, dk_shell=0.0), RuntimeError, RANGE),
    (dict(n_threads=0, dk_shell=0.0), ValueError, THREADS),
    (dict(posA=f64(T, 0, 3), nbins=0, n_threads=2), RuntimeError, NANB),
    (dict(nbins=0, dk_shell=0.0), RuntimeError, NBINS),
    (dict(dk_shell=0.0, k_min=5.0), RuntimeError, DK),
    (dict(dk_shell=-1.0), RuntimeError, DK),
    (dict(dk_shell=np.nan, k_min=np.nan), RuntimeError, DK),
    (dict(k_min=3.0), RuntimeError, WINDOW),
    (dict(k_min=-0.5), RuntimeError, WINDOW),
    (dict(k_min=0.0, k_max=0.0), RuntimeError, WINDOW),
    (dict(k_min=np.nan), RuntimeError, WINDOW),
    (dict(k_max=np.nan), RuntimeError, WINDOW),
    (dict(cell=np.zeros((T, 3, 3)), n_threads=3), RuntimeError,
     "Singular cell encountered in variable-cell SSF."),
    (dict(k_min="0.1"), TypeError, None),
]


def check_error(func, args, exc, msg, isolated=False):
    if isolated:
        out = run_isolated("""
            import pickle
            name, args = pickle.loads(sys.stdin.buffer.read())
            try:
                getattr(wavestat, name)(**args)
                r = (None, None)
            except Exception as e:
                r = (type(e).__name__, str(e))
            sys.stdout.buffer.write(pickle.dumps(r))
        """, stdin=pickle.dumps((func.__name__, args)))
        assert pickle.loads(out) == (exc.__name__, msg)
        return
    with pytest.raises(exc) as e:
        func(**args)
    if msg is not None:
        assert str(e.value) == msg


@pytest.mark.parametrize("kw,exc,msg", STATIC_ERRORS)
def test_static_messages(kw, exc, msg):
    check_error(wavestat.ssf_shell_static, static_args(**kw), exc, msg,
                isolated=isinstance(kw, Isolated))


@pytest.mark.parametrize("kw,exc,msg", VARCELL_ERRORS)
def test_varcell_messages(kw, exc, msg):
    check_error(wavestat.ssf_shell_varcell, varcell_args(**kw), exc, msg,
                isolated=isinstance(kw, Isolated))


def test_buffer_export_decides_first_and_normalises_strides():
    # NumPy's own error for a dtype with no buffer form comes before any shape check
    with pytest.raises(ValueError):
        wavestat.ssf_shell_static(**static_args(posA=np.zeros((2, 2), "M8[s]")))
    # a column-major array of one atom-frame is C-contiguous as exported; zero-size axes pass
    one = np.asfortranarray(np.full((1, 1, 3), 0.25))
    s, c = wavestat.ssf_shell_static(one, one, np.zeros((1, 3), np.int32),
                                     np.zeros(1, np.int32), True, 0, 1, 1)
    assert s[0] == 1.0 and c[0] == 1
    empty_rows = np.zeros((4, 6), np.int32)[:0, ::2]  # internal strides (24, 8)
    s, c = wavestat.ssf_shell_static(**static_args(k_int=empty_rows,
                                                   shell_id=np.zeros(0, np.int32)))
    assert not s.any() and not c.any()
    with pytest.raises(RuntimeError, match=r"^NA/NB must be positive\.$"):
        wavestat.ssf_shell_static(**static_args(posA=np.zeros((T, 4, 3))[:, 4:]))


# ---------------------------------------------------------------- no input crashes the process

def test_malformed_inputs_never_crash():
    script = textwrap.dedent("""
        import sys
        sys.path[:0] = %r
        import numpy as np
        import wavestat
        T = 3
        rng = np.random.default_rng(0)
        pos = rng.random((T, 4, 3))
        k = np.array([[1, 2, 3], [2147483647, -2147483648, 0]], np.int32)
        sid = np.array([0, 1], np.int32)
        cell = np.tile(np.eye(3), (T, 1, 1))
        weird_pos = [np.broadcast_to(pos[:1], pos.shape), pos[::-1], pos[:, ::-1],
                     np.full((T, 4, 3), np.nan), np.full((T, 4, 3), np.inf),
                     np.zeros((0, 4, 3)), np.zeros((T, 0, 3)), pos.astype(">f4"),
                     np.lib.stride_tricks.as_strided(pos, (T, 4, 3), (0, 0, 8))]
        weird_cell = [np.full((T, 3, 3), 1e200), np.full((T, 3, 3), -np.inf),
                      np.diag([1e200, 1e200, 1e-300])[None].repeat(T, 0),
                      np.broadcast_to(np.eye(3), (T, 3, 3)), np.zeros((0, 3, 3))]
        weird_sid = [np.array([2147483647, 0], np.int32), np.array([-2147483648, 0], np.int32),
                     np.broadcast_to(np.int32(0), (2,))]
        ranges = [(-2**63, 2**63 - 1), (2**63 - 1, -2**63), (1, 2)]
        threads = [1, 2, 2**63 - 1, -2**63]
        windows = [(0.0, np.inf, 1.0), (0.0, 1e300, 1e-300), (np.inf, np.inf, 1.0),
                   (0.0, 10.0, np.inf), (0.0, 10.0, 5e-324)]
        n = 0
        def attempt(f, *a):
            global n
            n += 1
            try:
                r = f(*a)
            except (RuntimeError, ValueError, TypeError, MemoryError):
                return
            assert r[1].sum() >= 0
        for p in weird_pos:
            for (a, b) in ranges:
                for nt in threads:
                    attempt(wavestat.ssf_shell_static, p, p, k, sid, False, a, b, 2, nt)
                    attempt(wavestat.ssf_shell_varcell, p, p, cell, k, 0.0, 50.0, 1.0,
                            False, a, b, 8, nt)
        for c in weird_cell:
            for w in windows:
                for nt in (1, 3):
                    attempt(wavestat.ssf_shell_varcell, pos, pos, c, k, *w, True, 0, T, 5, nt)
        for s in weird_sid:
            for nb in (1, 2):
                attempt(wavestat.ssf_shell_static, pos, pos, k, s, True, 0, T, nb, 2)
        print("ok", n)
    """) % (sys.path,)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("ok")

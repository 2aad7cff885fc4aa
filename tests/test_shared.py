"""Shared helpers: those no module exposes directly through the internal test module, and the
shared argument conversions through the modules that use them."""
from fractions import Fraction
from pathlib import Path
import math
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import _corvane_testhelpers
from brute_chunks import split_frame_range
from conftest import many_rows
import hetdyn
import pairtime
import wavetime


@pytest.mark.parametrize("start,stop,k,chunks", [
    (0, 10, 3, [(0, 4), (4, 7), (7, 10)]),
    (5, 7, 4, [(5, 6), (6, 7)]),
    (0, 5, 1, [(0, 5)]),
    (3, 3, 2, []),
    (4, 2, 3, []),
    (0, 2, 0, [(0, 2)]),
    (0, 7, 100, [(i, i + 1) for i in range(7)]),
    (-3, 4, 2, [(-3, 1), (1, 4)]),
    (0, 10, 2 ** 64 - 1, [(i, i + 1) for i in range(10)]),
    (-2 ** 63, 2 ** 63 - 1, 2, [(-2 ** 63, 0), (0, 2 ** 63 - 1)]),
])
def test_split_frame_range(start, stop, k, chunks):
    assert _corvane_testhelpers.split_frame_range(start, stop, k) == chunks


def test_split_frame_range_matches_the_reference():
    for start in (0, 3):
        for n in range(0, 40):
            for k in (0, 1, 2, 3, 5, 8, 39, 100):
                assert (_corvane_testhelpers.split_frame_range(start, start + n, k)
                        == (split_frame_range(start, start + n, k) if n > 0 else []))


# ---------------------------------------------------------------- phase sine-cosine


th = _corvane_testhelpers
ROUTINE_PATHS = [p for p in th.sincos_paths() if p != "platform"]
RANGE = 2.0 ** 17
# Below 1.5 ulp from the exact value, a double is at most 1 ulp from the correctly rounded one
# (2 are allowed); the routine measures below 1.0.
MAX_ULP = 1.5


def _pi(bits=400):
    """π as a Fraction within 2^-bits (Machin's formula in integers)."""
    one = 1 << (bits + 20)

    def arctan_inv(x):
        total, term, k, sign = 0, one // x, 1, 1
        while term:
            total += sign * (term // k)
            term //= x * x
            k += 2
            sign = -sign
        return total

    return Fraction(4 * (4 * arctan_inv(5) - arctan_inv(239)), one)


PIO2 = _pi() / 2


def exact_sincos(x):
    """(sin x, cos x) of a double, as Fractions within about 2^-300 of the true values."""
    k = round(Fraction(x) / PIO2)
    r = Fraction(x) - k * PIO2
    s = c = Fraction(0)
    term, n = Fraction(1), 0
    while n < 2 or abs(term) > Fraction(1, 1 << 320):  # Taylor series of exp(ir), |r| <= π/4
        if n % 2 == 0:
            c += term if n % 4 == 0 else -term
        else:
            s += term if n % 4 == 1 else -term
        n += 1
        term = term * r / n
    return [(s, c), (c, -s), (-s, -c), (-c, s)][k % 4]


def ulps(got, exact):
    """|got - exact| in units of the spacing of doubles at exact."""
    return float(abs(Fraction(got) - exact) / Fraction(math.ulp(float(exact))))


def hard_cases():
    """Doubles in every binade of [1, 2^17) that lie closest to a multiple of π/2: from the
    continued fraction of 2^(e-52)·2/π, multiples of the convergent denominators that fall into
    [2^52, 2^53) as mantissas."""
    out = []
    for e in range(0, 17):
        alpha = Fraction(1 << e, 1 << 52) / PIO2
        h0, h1, k0, k1 = 0, 1, 1, 0
        a = alpha
        while k1 < 1 << 53:
            q = math.floor(a)
            h0, h1, k0, k1 = h1, q * h1 + h0, k1, q * k1 + k0
            if 0 < k1 < 1 << 53:
                m = k1 * -(-(1 << 52) // k1)  # the first multiple in the binade
                if m < 1 << 53:
                    out.append(math.ldexp(m, e - 52))
            if a == q:
                break
            a = 1 / (a - q)
    return sorted(set(out))


@pytest.mark.parametrize("kind", ["uniform", "small", "near_pio2"])
def test_sincos_paths_agree_and_are_accurate(kind):
    """10^7 arguments: every vector path gives the one-element path's bits (also with the block
    shifted by one element); against long double every result lies within MAX_ULP of the exact
    value. 10^7 arguments in all are checked against long double."""
    n_ref = {"uniform": 4_000_000, "small": 2_000_000, "near_pio2": 4_000_000}[kind]
    r = th.sincos_check(kind, 10_000_000, n_ref, 7)
    assert set(r["mismatches"]) == set(ROUTINE_PATHS)
    assert all(v == 0 for v in r["mismatches"].values()), r
    if r["max_ulp_sin"] is None:
        pytest.skip("long double is double here")
    assert r["max_ulp_sin"] < MAX_ULP and r["max_ulp_cos"] < MAX_ULP, r


def test_sincos_hard_reductions_against_exact_values():
    x = np.array(hard_cases())
    assert len(x) > 100
    # the smallest reduced argument among them is near 2^-60 (the worst a double below 2^17
    # can reach is 2^-60.5)
    assert min(abs(Fraction(v) - round(Fraction(v) / PIO2) * PIO2) for v in x) < 2.0 ** -60
    results = {p: th.sincos(x, p) for p in ROUTINE_PATHS}
    for p in ROUTINE_PATHS[1:]:
        assert results[p][0].tobytes() == results["scalar"][0].tobytes()
        assert results[p][1].tobytes() == results["scalar"][1].tobytes()
    s, c = results["scalar"]
    for i, v in enumerate(x):
        es, ec = exact_sincos(float(v))
        assert ulps(s[i], es) < MAX_ULP and ulps(c[i], ec) < MAX_ULP, v


def test_sincos_special_values_and_range_edge():
    big = [np.nextafter(RANGE, np.inf), -np.nextafter(RANGE, np.inf), 1e6, -3e9, 1e300,
           np.inf, -np.inf, np.nan]
    x = np.array([0.0, -0.0, 5e-324, -1e-310, 1e-20, RANGE, -RANGE] + big)
    ref_s, ref_c = th.sincos(x, "platform")
    for p in ROUTINE_PATHS:
        s, c = th.sincos(x, p)
        # signed zeros and tiny arguments: sin x = x, cos x = 1
        assert s[:5].tobytes() == x[:5].tobytes() and (c[:5] == 1.0).all()
        # the range bounds themselves take the polynomial, within 1 ulp of the exact values
        for i in (5, 6):
            es, ec = exact_sincos(float(x[i]))
            assert ulps(s[i], es) < MAX_ULP and ulps(c[i], ec) < MAX_ULP
        # beyond it, and for inf and NaN, the platform's own results, bit for bit
        assert s[7:].tobytes() == ref_s[7:].tobytes() and c[7:].tobytes() == ref_c[7:].tobytes()
    assert np.isnan(ref_s[-3:]).all() and np.isnan(ref_c[-3:]).all()
    # a block mixing both kinds of argument: each element as if alone
    mixed = np.tile(x, 37)
    for p in ROUTINE_PATHS:
        s, c = th.sincos(mixed, p)
        assert s.tobytes() == np.tile(th.sincos(x, "scalar")[0], 37).tobytes()
        assert c.tobytes() == np.tile(th.sincos(x, "scalar")[1], 37).tobytes()


def on_routine_paths(call):
    """call(path) on every path of the routine; asserts that they give the same bits and
    returns the result of the one-element path."""
    results = {p: call(p) for p in ROUTINE_PATHS}
    ref = results["scalar"]
    for p, got in results.items():
        for x, y in zip(got, ref):
            assert np.asarray(x).tobytes() == np.asarray(y).tobytes(), p
    return ref


@pytest.mark.parametrize("weighted", [False, True])
def test_density_sum_many_is_density_sum_per_row(weighted):
    """Every vector of the multi-vector form, whatever its place in a group of 32, 16, 8, 4, 2
    or 1, gives the one-vector sums bit for bit, on every path of the routine (some phases lie
    beyond its range, so blocks mix both kinds); both match NumPy."""
    rng = np.random.default_rng(11)
    N = 1100  # several tiles for every group width
    s = rng.random((N, 3)) * 3 - 1
    s[7:10] *= 3e4  # phases beyond 2^17
    q_int = rng.integers(-9, 10, size=(63, 3)).astype(np.int32)
    w = None
    if weighted:
        w = rng.normal(size=N)
        w[::7] = 0.0
        s[14] = [np.inf, np.nan, 0.0]  # skipped: its weight is zero
    for rows in (None, [5, 5, 0, 22, 3, 17, 9, 1, 2, 11, 6, 4, 8, 13, 20]):
        C, S = on_routine_paths(lambda p: th.density_sum_many(q_int, rows, s, w, p))
        assert (C, S) == th.density_sum_many(q_int, rows, s, w)
        sel = range(len(q_int)) if rows is None else rows
        assert len(C) == len(sel)
        for i, r in enumerate(sel):
            c1, s1 = th.density_sum(q_int[r], s, w)
            assert (C[i], S[i]) == (c1, s1)
    finite = np.isfinite(s).all(axis=1)
    ww = np.ones(N) if w is None else w
    phase = 2 * np.pi * (s[finite] @ q_int.T.astype(float))
    C, S = th.density_sum_many(q_int, None, s, w)
    np.testing.assert_allclose(C, (ww[finite, None] * np.cos(phase)).sum(axis=0), atol=1e-9)
    np.testing.assert_allclose(S, (ww[finite, None] * np.sin(phase)).sum(axis=0), atol=1e-9)
    # no vectors, no atoms
    assert th.density_sum_many(q_int, [], s, w) == ([], [])
    assert th.density_sum_many(q_int, None, s[:0], None if w is None else w[:0]) == (
        [0.0] * len(q_int), [0.0] * len(q_int))


def test_self_term_many_on_every_path():
    """The cosine-only sums of the self term: the same bits on every path, and NumPy's sums."""
    rng = np.random.default_rng(12)
    ds = rng.normal(scale=0.7, size=(700, 3))
    ds[3] = [2.5e4, -1e5, 3.0]  # phases beyond 2^17
    q_int = rng.integers(-6, 7, size=(45, 3)).astype(np.int32)
    rows = [44, 0, 3, 3, 17, 30, 2]
    E = on_routine_paths(lambda p: (th.self_term_many(q_int, rows, ds, p),))[0]
    assert E == th.self_term_many(q_int, rows, ds)
    np.testing.assert_allclose(E, np.cos(2 * np.pi * (ds @ q_int[rows].T.astype(float))).sum(0),
                               rtol=1e-12, atol=1e-10)


def test_s4_block_on_every_path():
    """s4's block of vectors against several frame pairs: the same bits on every path, each
    pair's sums those of the weighted density sums bit for bit (atoms with a zero deviation
    skipped, also one whose position is not finite), and NumPy's sums."""
    rng = np.random.default_rng(13)
    N, P = 300, 3
    s0 = rng.random((N, 3)) * 2 - 0.5
    s0[5] *= 4e4  # phases beyond 2^17
    dw = rng.choice([0.0, -0.25, 0.75], size=(N, P))
    dw[9] = 0.0
    s0[9] = [np.nan, np.inf, 0.0]  # zero deviation for every pair: never evaluated
    dw[11, 0] = 0.0
    s0[11] = [np.inf, 0.5, 0.5]  # evaluated for pairs 1 and 2 only
    q_int = rng.integers(-5, 6, size=(27, 3)).astype(np.int32)
    C, S = on_routine_paths(lambda p: th.s4_block(q_int, s0, dw, p))
    assert C.shape == S.shape == (P, len(q_int))
    for p in range(P):
        c1, s1 = th.density_sum_many(q_int, None, s0, dw[:, p].copy())
        assert C[p].tobytes() == np.array(c1).tobytes()
        assert S[p].tobytes() == np.array(s1).tobytes()
    use = dw[:, 0] != 0.0
    phase = 2 * np.pi * (s0[use] @ q_int.T.astype(float))
    np.testing.assert_allclose(C[0], (dw[use, 0, None] * np.cos(phase)).sum(0), atol=1e-10)
    np.testing.assert_allclose(S[0], (dw[use, 0, None] * np.sin(phase)).sum(0), atol=1e-10)
    assert np.isfinite(C[0]).all() and not np.isfinite(C[1:]).any()


@pytest.mark.parametrize("cxx,branch", [("c++", "-DCORVANE_AS_GENERIC"),
                                         ("c++", "-DCORVANE_AS_MSVC"), ("clang++", None)],
                         ids=["no-gcc-no-msvc", "msvc-macros", "clang"])
def test_sincos_built_for_other_compilers(cxx, branch, tmp_path):
    """The routine and the shared sums compiled by Clang, or by this compiler with the branch
    for MSVC or for other compilers forced, give the installed modules' bits."""
    src = Path(__file__).parent / "native" / "sincos_portable.cpp"
    include = Path(__file__).resolve().parents[1] / "src"
    exe = shutil.which(os.environ.get("CXX", "c++") if cxx == "c++" else cxx)
    if exe is None or not (include / "shared" / "phase_sincos.hpp").exists():
        pytest.skip(f"{cxx} or the sources not found")
    prog = tmp_path / "sincos_portable"
    flags = ["-std=c++17", "-O2", "-ffp-contract=off", "-I", str(include)]
    build = subprocess.run([exe, *flags, *([branch] if branch else []), str(src), "-o", str(prog)],
                           capture_output=True, text=True, timeout=300)
    assert build.returncode == 0, build.stderr[-3000:]
    rng = np.random.default_rng(21)
    phi = np.concatenate([rng.uniform(-RANGE, RANGE, 60_000), rng.uniform(-8, 8, 20_000),
                          rng.uniform(-1e7, 1e7, 5_000), hard_cases(),
                          [0.0, -0.0, 5e-324, RANGE, np.nextafter(RANGE, np.inf), np.inf,
                           -np.inf, np.nan]])
    s = rng.random((300, 3)) * 2 - 0.5
    s[3] = [3e4, 1.0, -2.0]  # phases beyond 2^17
    w = rng.normal(size=300)
    w[::4] = 0.0
    q = rng.integers(-7, 8, size=(37, 3)).astype(np.int32)
    data = tmp_path / "in.bin"
    data.write_bytes(np.array([len(phi), len(s), len(q)], np.int64).tobytes() + phi.tobytes()
                     + s.tobytes() + w.tobytes() + q.tobytes())
    run = subprocess.run([str(prog), str(data), str(tmp_path / "out.bin")],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    out = np.fromfile(tmp_path / "out.bin", dtype=np.float64)
    n = len(phi)
    sn, cs = th.sincos(phi, None)
    C, S = th.density_sum_many(q, None, s, w)
    E = th.self_term_many(q, None, s)
    assert out[:n].tobytes() == sn.tobytes() and out[n:2 * n].tobytes() == cs.tobytes()
    assert out[2 * n:].tobytes() == np.array(C + S + E).tobytes()


def test_no_module_reads_the_environment():
    """Without the development switch, no module imports the C library's getenv and the routine
    takes the fastest path whatever CORVANE_SINCOS says."""
    if th.sincos_switch():
        pytest.skip("a development build with CORVANE_SINCOS_SWITCH reads CORVANE_SINCOS")
    assert th.sincos_path() == ROUTINE_PATHS[-1]
    for want in ["platform", "scalar"]:
        out = subprocess.run(
            [sys.executable, "-c", "import _corvane_testhelpers as t; print(t.sincos_path())"],
            env=dict(os.environ, CORVANE_SINCOS=want), capture_output=True, text=True,
            timeout=60)
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == ROUTINE_PATHS[-1]
    objdump = shutil.which("objdump")
    if objdump is None:
        pytest.skip("objdump not found: the modules' imports are not read")
    import groupdisp, hetdyn, pairstat, pairtime, segdisp, wavestat, wavetime
    for mod in (groupdisp, hetdyn, pairstat, pairtime, segdisp, wavestat, wavetime, th):
        dyn = subprocess.run([objdump, "-T", mod.__file__], capture_output=True, text=True,
                             timeout=60)
        assert dyn.returncode == 0, dyn.stderr
        assert "getenv" not in dyn.stdout, mod.__name__


def test_sincos_path_switch():
    """A development build with CORVANE_SINCOS_SWITCH: CORVANE_SINCOS picks a path for the
    process; the fastest available is the default."""
    if not th.sincos_switch():
        pytest.skip("the path switch is not compiled in (build with "
                    "-Ccmake.define.CORVANE_SINCOS_SWITCH=ON)")
    assert th.sincos_path() == ROUTINE_PATHS[-1] or "CORVANE_SINCOS" in os.environ
    for want in ["platform"] + ROUTINE_PATHS + ["nonsense"]:
        out = subprocess.run(
            [sys.executable, "-c", "import _corvane_testhelpers as t; print(t.sincos_path())"],
            env=dict(os.environ, CORVANE_SINCOS=want), capture_output=True, text=True,
            timeout=60)
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == (ROUTINE_PATHS[-1] if want == "nonsense" else want)


# ---------------------------------------------------------------- checked int32 casts


_T, _EYE = 6, np.tile(np.eye(3), (6, 1, 1))
_U = np.random.default_rng(4).random((_T, 3, 3))
_Q = np.array([[1, 0, 0], [0, 1, 0]], np.int32)
_ARGS = {
    "vhf_self": (pairtime.vhf_self, dict(
        posA_unwrap=_U, cell=_EYE, r_max=1.0, dr=0.5, nbins=2, mode_int=1, n_threads=2,
        lags=np.array([0, 2], np.int32), lag_idx_slices=np.array([[0, 2]], np.int32),
        cell_static=False)),
    "vhf_distinct": (pairtime.vhf_distinct, dict(
        posA=_U, posB=_U, cell=_EYE, pbc=np.ones((_T, 3), bool), vol=np.ones(_T),
        periodic_all=False, cell_static=False, same=True, r_max=0.4, dr=0.1, nbins=4,
        mode_int=1, n_threads=2, lags=np.array([0, 2], np.int32),
        t1_slices=np.array([[0, 3], [3, 6]], np.int32))),
    "isf_self": (wavetime.isf_self, dict(
        posA_unwrap=_U, cell=_EYE, q_int=_Q, shell_id=np.array([0, 1], np.int32), q_min=0.0,
        q_max=1.0, dq_shell=1.0, nbins=2, lags=np.array([0, 2], np.int32), n_threads=2,
        t1_slices=np.array([[0, 6]], np.int32), cell_static=True)),
    "isf_distinct": (wavetime.isf_distinct, dict(
        posA=_U, posB=_U, posA_unwrap=_U, cell=_EYE, q_int=_Q, shell_id=np.array([0, 1], np.int32),
        q_min=0.0, q_max=1.0, dq_shell=1.0, nbins=2, same=True, lags=np.array([0, 2], np.int32),
        n_threads=2, t1_slices=np.array([[0, 6]], np.int32), cell_static=True)),
    "chi4": (hetdyn.chi4, dict(pos_unwrap=_U, a=0.5, lags=np.array([0, 2], np.int32),
                               n_threads=2, t1_slices=np.array([[0, 6]], np.int32))),
    "g4": (hetdyn.g4, dict(pos=_U, pos_unwrap=_U, cell=_EYE, a=0.5, r_max=0.4, dr=0.1, nbins=4,
                           lags=np.array([0, 2], np.int32), n_threads=2,
                           t1_slices=np.array([[0, 6]], np.int32))),
    "s4": (hetdyn.s4, dict(pos=_U, pos_unwrap=_U, cell=_EYE, q_int=_Q,
                           shell_id=np.array([0, 1], np.int32), q_min=0.0, q_max=1.0,
                           dq_shell=1.0, nbins=2, a=0.5, lags=np.array([0, 2], np.int32),
                           n_threads=2, t1_slices=np.array([[0, 6]], np.int32), cell_static=True)),
}
_INT_ARGS = [(f, a) for f, args in [
    ("vhf_self", ["lag_idx_slices", "lags"]), ("vhf_distinct", ["t1_slices", "lags"]),
    ("isf_self", ["t1_slices", "lags", "q_int", "shell_id"]),
    ("isf_distinct", ["t1_slices", "lags", "q_int", "shell_id"]),
    ("chi4", ["t1_slices", "lags"]), ("g4", ["t1_slices", "lags"]),
    ("s4", ["t1_slices", "lags", "q_int", "shell_id"])] for a in args]
_INTEGRAL_MSG = {"lags": "lags must be integers"}


def _int_call(fn, **over):
    func, args = _ARGS[fn]
    return func(**{**args, **over})


def _with_value(arr, value):
    out = np.asarray(arr).astype(np.result_type(np.asarray(value).dtype, np.float64))
    out.flat[-1] = value
    return out


@pytest.mark.parametrize("fn,arg", _INT_ARGS)
def test_int32_casts_convert_integral_floats_and_refuse_fractions(fn, arg):
    ref = _int_call(fn)
    given = _ARGS[fn][1][arg]
    # only shell_id is taken as any object; the other arguments must be arrays
    as_list = [given.tolist()] if arg == "shell_id" else []
    for same_values in [given.astype(np.float64), given.astype(np.float32)] + as_list:
        for a, b in zip(_int_call(fn, **{arg: same_values}), ref):
            assert np.array_equal(a, b, equal_nan=True)
    msg = _INTEGRAL_MSG.get(arg, f"{arg} values must be integers")
    last = given.flat[-1]
    for bad in [_with_value(given, last + 0.5), _with_value(given, last - 1e-9),
                _with_value(given, last + 1e-3).astype(np.float32),
                _with_value(given, complex(last, 1.0))] + (
                    [_with_value(given, last + 0.5).tolist()] if as_list else []):
        with pytest.raises(ValueError) as info:
            _int_call(fn, **{arg: bad})
        assert str(info.value) == msg, (bad, str(info.value))


@pytest.mark.parametrize("fn,first,second,msg", [
    # a value out of range is judged over the whole array before any fraction
    ("chi4", "lags", None, "lags must satisfy 0 <= lag < T"),
    # arrays are converted in the order of their checks: the first refused one decides
    ("vhf_self", "lag_idx_slices", "lags", "lag_idx_slices values must be integers"),
    ("vhf_distinct", "t1_slices", "lags", "t1_slices values must be integers"),
    ("isf_self", "lags", "q_int", "lags must be integers"),
    ("s4", "q_int", "shell_id", "q_int values must be integers"),
])
def test_int32_cast_refusals_in_order(fn, first, second, msg):
    over = {first: _with_value(_ARGS[fn][1][first], 1.5)}
    if second is None:
        over[first].flat[0] = 1e20
    else:
        over[second] = _with_value(_ARGS[fn][1][second], 1.5)
    with pytest.raises(ValueError) as info:
        _int_call(fn, **over)
    assert str(info.value) == msg


@pytest.mark.parametrize("fn,arg", [("vhf_self", "lags"), ("vhf_distinct", "t1_slices"),
                                    ("isf_distinct", "q_int"), ("s4", "shell_id")])
def test_int32_casts_refuse_fractions_in_object_and_long_double_arrays(fn, arg):
    # NumPy's cast drops a fraction held by a Python number in an object array, or one below
    # float64's resolution in a long double, as it does for float64 values
    ref = _int_call(fn)
    given = _ARGS[fn][1][arg]
    msg = _INTEGRAL_MSG.get(arg, f"{arg} values must be integers")
    last = int(given.flat[-1])
    same_values = [given.astype(object)]
    bad = [_with_value(given, last + 0.5).astype(object),
           _with_value(given, 0.0).astype(object)]
    bad[1].flat[-1] = Fraction(2 * last + 1, 2)
    if np.finfo(np.longdouble).nmant > np.finfo(np.float64).nmant:
        same_values.append(given.astype(np.longdouble))
        bad.append(given.astype(np.longdouble))
        bad[-1].flat[-1] = np.longdouble(last + 1) - np.longdouble(2) ** -60  # 1.0 in float64
    if arg == "shell_id":  # any object: a list is converted element by element
        bad.append(given.tolist()[:-1] + [Fraction(2 * last + 1, 2)])
        bad.append([str(x) for x in given.tolist()[:-1]] + [last + 0.5])  # a string array
    for values in same_values:
        for a, b in zip(_int_call(fn, **{arg: values}), ref):
            assert np.array_equal(a, b, equal_nan=True)
    for values in bad:
        with pytest.raises(ValueError) as info:
            _int_call(fn, **{arg: values})
        assert str(info.value) == msg, (values, str(info.value))


# ---------------------------------------------------------------- slice records


def strided_sums_reference(rows, values, lags):
    """Per lag, the frame pairs of every row and the sum of values[t0] over them: each row summed
    in frame order into its own record, the records added in row order."""
    T, K = len(values), len(lags)
    n, total = [0] * K, [0.0] * K
    for s0, s1 in rows:
        rec, cnt = [0.0] * K, [0] * K
        for t1 in range(max(s0, 0), min(s1, T)):
            for k, lag in enumerate(lags):
                if lag <= t1:
                    cnt[k] += 1
                    rec[k] += values[t1 - lag]
        for k in range(K):
            n[k] += cnt[k]
            total[k] += rec[k]
    return n, total


def mixed_values(T, seed=0):
    """Values over sixteen decades, so that every other order of the additions changes bits."""
    rng = np.random.default_rng(seed)
    return rng.normal(size=T) * 10.0 ** rng.integers(-8, 9, T)


LAGS_S = np.array([0, 1, 4, 11, 30], np.int32)


@pytest.mark.parametrize("table", ["one per frame", "shuffled"])
@pytest.mark.parametrize("n_threads", [1, 2, 3, 8])
def test_slice_records_added_in_row_order_with_few_records(table, n_threads):
    T = 120
    rows = (np.array([[t, t + 1] for t in range(T)], np.int32) if table == "one per frame"
            else many_rows(T, seed=n_threads))
    values = mixed_values(T)
    err, n, sums, created = th.strided_sums(rows, values, LAGS_S, n_threads, {}, set())
    ref_n, ref_sums = strided_sums_reference(rows.tolist(), values.tolist(), LAGS_S.tolist())
    assert err is None and n == ref_n and sums == ref_sums
    # a record serves one row after another: at most two per worker ever exist
    assert created <= 2 * max(1, min(n_threads, len(rows)))


@pytest.mark.parametrize("slow_row", [0, 1, 57])
def test_slow_row_holds_back_the_others_without_piling_records(slow_row):
    """The rows after a slow one finish first; their records wait for it and are added after
    it, and the other workers stop starting rows rather than hold one record per row."""
    T = 120
    rows = np.array([[t, t + 1] for t in range(T)], np.int32)
    values = mixed_values(T, seed=1)
    err, n, sums, created = th.strided_sums(rows, values, LAGS_S, 4, {slow_row: 60}, set())
    assert err is None
    assert (n, sums) == strided_sums_reference(rows.tolist(), values.tolist(), LAGS_S.tolist())
    assert created <= 8


def test_failing_rows_do_not_hold_back_the_others():
    """Failed rows, the lowest included, count as finished: the call ends, with the newest error
    of the first failing worker, and the other rows are all added."""
    T = 60
    rows = np.array([[t, t + 1] for t in range(T)], np.int32)
    values = mixed_values(T, seed=2)
    for n_threads, fail, msg in ((3, {0, 9, 31}, "row 9"), (4, {2, 5, 6}, "row 5"),
                                 (1, {0}, "row 0")):
        err, n, sums, created = th.strided_sums(rows, values, LAGS_S, n_threads, {0: 20}, fail)
        kept = [r for i, r in enumerate(rows.tolist()) if i not in fail]
        assert err == msg
        assert (n, sums) == strided_sums_reference(kept, values.tolist(), LAGS_S.tolist())
        assert created <= 2 * n_threads + len(fail)  # a failed row's record is dropped


MEMORY_SCRIPT = r"""
import resource, sys
import numpy as np
kernel, layout = sys.argv[1], sys.argv[2]
T, K, NB, N, L = 300, 50, 2000, 8, 10.0
rng = np.random.default_rng(0)
frac = rng.random((T, N, 3))
unwrap = frac * L + np.cumsum(rng.normal(scale=0.1, size=(T, N, 3)), axis=0)
cell = np.tile(np.eye(3) * L, (T, 1, 1))
lags = (np.arange(K) * 3).astype(np.int32)
if layout == "frames":
    rows = np.stack([np.arange(T), np.arange(1, T + 1)], 1).astype(np.int32)
else:
    edges = np.linspace(0, T, 5).astype(np.int32)
    rows = np.stack([edges[:-1], edges[1:]], 1)
if kernel == "g4":
    import hetdyn
    run = lambda: hetdyn.g4(frac, unwrap, cell, 0.5, 4.9, 4.9 / NB, NB, lags, 2, rows)
elif kernel == "isf_self":
    import wavetime
    q = rng.integers(-3, 4, size=(8, 3)).astype(np.int32)
    shell_id = rng.integers(0, NB, size=8).astype(np.int32)
    run = lambda: wavetime.isf_self(unwrap, cell, q, shell_id, 0.0, 10.0, 0.01, NB, lags, 2,
                                    rows, True)
else:
    import pairtime
    pbc, vol = np.ones((T, 3), bool), np.full(T, L ** 3)
    run = lambda: pairtime.vhf_distinct(frac, frac, cell, pbc, vol, True, True, True, 4.9,
                                        4.9 / NB, NB, 1, 2, lags, rows)
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
run()
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base)
"""


@pytest.mark.skipif(sys.platform == "win32", reason="needs the resource module")
@pytest.mark.parametrize("kernel", ["g4", "isf_self", "vhf_distinct"])
def test_peak_memory_does_not_grow_with_the_rows(kernel):
    """One row per frame (300 rows) against 4 rows, two workers, records of 50 lags x 2000
    bins: the growth of the peak resident size stays within twice that of the 4-row call (one
    record per row would take some 60 times as much)."""
    def growth(layout):
        # Started through a small launcher: a child started straight from this process would
        # report this process's peak as its own, as the peak is carried across exec.
        launch = "import subprocess, sys; sys.exit(subprocess.call(sys.argv[1:]))"
        proc = subprocess.run([sys.executable, "-c", launch, sys.executable, "-c", MEMORY_SCRIPT,
                               kernel, layout], capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0, proc.stderr
        return int(proc.stdout)

    four, frames = growth("rows"), growth("frames")
    assert 0 < frames <= 2 * four, (frames, four)

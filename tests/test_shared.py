"""Shared helpers: those no module exposes directly through the internal test module, and the
shared argument conversions through the modules that use them."""
from decimal import Decimal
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
from brute_pairtime import MODE_ROWS, mic_d2, wide_shells, wrap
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
           _with_value(given, 0.0).astype(object),
           _with_value(given, complex(last, 1.0)).astype(object)]  # Python complex numbers
    bad[1].flat[-1] = Fraction(2 * last + 1, 2)
    if np.finfo(np.longdouble).nmant > np.finfo(np.float64).nmant:
        same_values.append(given.astype(np.longdouble))
        bad.append(given.astype(np.longdouble))
        bad[-1].flat[-1] = np.longdouble(last + 1) - np.longdouble(2) ** -60  # 1.0 in float64
    same_values.append(given.astype(object))
    same_values[-1].flat[-1] = np.array(last)  # a 0-d array, cast as its scalar
    bad.append(given.astype(object))
    bad[-1].flat[-1] = np.array(complex(last, 1.0))
    if arg == "shell_id":  # any object: a list is converted element by element
        bad.append(given.tolist()[:-1] + [Fraction(2 * last + 1, 2)])
        bad.append([str(x) for x in given.tolist()[:-1]] + [last + 0.5])  # a string array
        bad.append([str(x) for x in given.tolist()[:-1]] + [complex(last, 1.0)])
    for values in same_values:
        for a, b in zip(_int_call(fn, **{arg: values}), ref):
            assert np.array_equal(a, b, equal_nan=True)
    for values in bad:
        with pytest.raises(ValueError) as info:
            _int_call(fn, **{arg: values})
        assert str(info.value) == msg, (values, str(info.value))


_RANGE_MSG = {"lags": "lags must satisfy 0 <= lag < T",
              "shell_id": "shell_id contains out-of-range values"}


@pytest.mark.parametrize("fn,arg", [("vhf_self", "lags"), ("vhf_distinct", "t1_slices"),
                                    ("isf_distinct", "q_int"), ("s4", "shell_id")])
@pytest.mark.parametrize("value", [
    2**31, -2**31 - 1, 2**70, float("nan"), float("-inf"),
    # numbers of every kind without a whole value, which int() refuses with its own error
    np.float32("nan"), np.float16("-inf"), np.longdouble("nan"), np.longdouble("inf"),
    Decimal("NaN"), Decimal("sNaN"), Decimal("-Infinity"),
    complex(float("nan"), 1.0), np.complex64(complex(float("inf"), 0.0)),  # judged by real part
    np.array(np.nan), np.array(np.inf, np.float32), np.array(2**40),  # 0-d: as their scalar
    Decimal("1e400000"), Decimal("-1e999999999999999999"),  # refused without writing them out
])
def test_int32_casts_refuse_objects_out_of_range_with_the_range_message(fn, arg, value):
    # an object array is judged as a number array is, the range over all values first
    bad = _ARGS[fn][1][arg].astype(object)
    bad.flat[0] = Fraction(1, 2)
    bad.flat[-1] = value
    msg = _RANGE_MSG.get(arg, f"{arg} values must be finite and within the int32 range")
    with pytest.raises(ValueError) as info:
        _int_call(fn, **{arg: bad})
    assert str(info.value) == msg


@pytest.mark.parametrize("fn", ["isf_self", "isf_distinct", "s4"])
@pytest.mark.parametrize("values,msg", [
    ([0, 2**31], "shell_id contains out-of-range values"),
    ([0, 2**64], "shell_id contains out-of-range values"),  # an object array
    ([0, np.nan], "shell_id contains out-of-range values"),
    ([2**40 + 0.5, 0.5], "shell_id contains out-of-range values"),  # range judged first
    ([0, 1.5], "shell_id values must be integers"),
    ([0, True], None),
    ([0.0, 1.0], None),
])
def test_shell_id_lists_are_judged_as_the_array_numpy_makes_of_them(fn, values, msg):
    # a list takes the checks and messages of np.asarray(list), the same as that array passed
    for given in (values, np.asarray(values)):
        if msg is None:
            for a, b in zip(_int_call(fn, shell_id=given), _int_call(fn)):
                assert np.array_equal(a, b, equal_nan=True)
            continue
        with pytest.raises(ValueError) as info:
            _int_call(fn, shell_id=given)
        assert str(info.value) == msg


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


# ---------------------------------------------------------------- shared real-space helpers
# (reached through the test-only module where the kernel does not exercise every path)

SKEW = np.array([[4.0, 0.0, 0.0], [3.1, 3.5, 0.0], [-2.2, 1.7, 5.0]])


def test_metrics(th):
    gram, inv, h = th.metric3(np.eye(3), 0, 1, 2)
    assert gram == list(np.eye(3).ravel()) and inv == gram and h == [1.0, 1.0, 1.0]
    gram, inv, h = th.metric3(np.diag([2.0, 3.0, 4.0]), 0, 1, 2)
    np.testing.assert_allclose(h, [0.5, 1 / 3, 0.25], rtol=1e-15)
    assert th.metric1(np.diag([2.0, 3.0, 4.0]), 2) == (16.0, 0.25)
    # reciprocal plane spacings of a skewed cell against NumPy
    gram, inv, h = th.metric3(SKEW, 0, 1, 2)
    np.testing.assert_allclose(np.reshape(gram, (3, 3)), SKEW @ SKEW.T, rtol=1e-14)
    np.testing.assert_allclose(np.reshape(inv, (3, 3)), np.linalg.inv(SKEW @ SKEW.T), rtol=1e-12)
    np.testing.assert_allclose(h, np.linalg.norm(np.linalg.inv(SKEW), axis=0), rtol=1e-12)
    gram, inv, h = th.metric2(SKEW, 1, 2)
    sub = SKEW[[1, 2]] @ SKEW[[1, 2]].T
    np.testing.assert_allclose(np.reshape(inv, (2, 2)), np.linalg.inv(sub), rtol=1e-12)
    np.testing.assert_allclose(h, np.sqrt(np.diag(np.linalg.inv(sub))), rtol=1e-12)
    # a NaN cell passes: NaN inverse entries, zero heights
    gram, inv, h = th.metric3(np.full((3, 3), np.nan), 0, 1, 2)
    assert np.isnan(inv).all() and h == [0.0, 0.0, 0.0]


@pytest.mark.parametrize("fn,args,msg", [
    ("metric2", (np.array([[1.0, 0, 0], [2.0, 0, 0], [0, 0, 1.0]]), 0, 1), "metric2: non-positive determinant"),
    ("metric3", (np.array([[1.0, 0, 0], [0, 1.0, 0], [1.0, 1.0, 0]]), 0, 1, 2), "metric3: non-positive determinant"),
    ("metric1", (np.diag([0.0, 1.0, 1.0]), 0), "metric1: non-positive length"),
])
def test_metric_refusals(th, fn, args, msg):
    with pytest.raises(RuntimeError) as info:
        getattr(th, fn)(*args)
    assert str(info.value) == msg


def test_invert3x3(th):
    prev = np.full((3, 3), 7.0)
    assert th.invert3x3(np.diag([1, 1, 1e-18]), prev)[0]
    for M in (np.diag([1, 1, 9e-19]), np.diag([1e-6, 1e-6, 1e-6])):
        ok, out = th.invert3x3(M, prev)
        assert not ok and out == [7.0] * 9
    M = np.array([[0.0, 1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 2.0]])  # det = -2
    ok, out = th.invert3x3(M, prev)
    assert ok
    np.testing.assert_allclose(np.reshape(out, (3, 3)), np.linalg.inv(M), rtol=1e-15)
    ok, out = th.invert3x3(SKEW, prev)
    ok2, back = th.invert3x3(np.reshape(out, (3, 3)), prev)
    np.testing.assert_allclose(np.reshape(back, (3, 3)), SKEW, rtol=1e-13, atol=1e-14)
    ok, out = th.invert3x3(np.full((3, 3), np.nan), prev)
    assert ok and np.isnan(out).all()


def test_checked_int(th):
    assert th.checked_int(2147483647) == 2147483647
    with pytest.raises(ValueError, match="^size exceeds int range$"):
        th.checked_int(2147483648)


@pytest.mark.parametrize("lags,msg", [
    ([0], None), ([0, 9], None), ([1.9, 3.2], None),
    ([], "lags must be non-empty"),
    ([10], "lags must satisfy 0 <= lag < T"), ([-1], "lags must satisfy 0 <= lag < T"),
    ([3, 3], "lags must be strictly increasing"), ([4, 2], "lags must be strictly increasing"),
    ([2, 2, 99], "lags must be strictly increasing"), ([99, 2, 2], "lags must satisfy 0 <= lag < T"),
])
def test_validate_lags(th, lags, msg):
    if msg is None:
        th.validate_lags(np.array(lags), 10)
    else:
        with pytest.raises(ValueError) as info:
            th.validate_lags(np.array(lags), 10)
        assert str(info.value) == msg


def test_modes_and_measures(th):
    assert th.decode_mode(1) == (3, [0, 1, 2])
    assert th.decode_mode(4) == (2, [1, 2, -1])
    assert th.decode_mode(7) == (1, [2, -1, -1])
    for bad in (0, 8, -1):
        with pytest.raises(ValueError, match=r"^mode_int must be in \[1\.\.7\]$"):
            th.decode_mode(bad)
    H = np.array([[2.0, 0, 0], [0, 3.0, 0], [3.0, 4.0, 0]])
    assert th.mode_measure(2, H, 99.0) == 6.0
    assert th.mode_measure(1, H, 99.0) == 99.0
    assert th.mode_measure(7, H, 99.0) == 5.0
    assert th.cell_abs_det(SKEW) == pytest.approx(abs(np.linalg.det(SKEW)), rel=1e-14)


def test_shell_volumes(th):
    assert th.shell_volume(3, 0.5, 3) == [0.5235987755982988, 3.665191429188092, 9.948376736367678]
    assert th.shell_volume(2, 0.5, 3) == [0.7853981633974483, 2.356194490192345, 3.9269908169872414]
    assert th.shell_volume(1, 0.5, 3) == [1.0, 1.0, 1.0]
    r_hi = 5 * 0.1 + 0.1  # 0.6, not 6 * 0.1
    assert th.shell_volume(2, 0.1, 6)[5] == (r_hi * r_hi - 0.5 * 0.5) * 3.141592653589793


@pytest.mark.parametrize("d2,r_max2,inv_dr,nbins,expect", [
    (4.0, 4.0, 1.0, 5, -1),          # at the cutoff: dropped
    (0.0, 4.0, 1.0, 5, 0),
    (-0.0, 4.0, 1.0, 5, 0),
    (-1e-18, 4.0, 1.0, 5, -1),       # root is NaN
    (49.0, 100.0, 1.0, 5, -1),       # passes the cutoff, beyond the last bin
    (4.0, 100.0, 2.0**40, 5, -1),    # bin value beyond the int range
    (4.0, np.inf, np.inf, 5, -1),
    (4.0, np.nan, 1.0, 5, -1),
    (4.0, 100.0, np.nan, 5, -1),
    (2.25, 100.0, 2.0, 5, 3),
    (4.0, 100.0, -1.0, 5, -1),       # a negative bin never comes out
])
def test_radial_bin(th, d2, r_max2, inv_dr, nbins, expect):
    assert th.radial_bin(d2, r_max2, inv_dr, nbins) == expect


def test_wave_vectors_and_selection(th):
    q, q2 = th.wave_vector(np.eye(3) * 0.1, [1, 0, 0])
    assert q == [0.6283185307179586, 0.0, 0.0]
    H = np.eye(3) * 10.0
    q_int = np.array([[1, 0, 0], [0, 0, 0], [0, 2, 0], [1, 1, 0], [0, 0, 9]], np.int32)
    ok, rows, shells, counts, Hinv = th.shell_selection_varcell(H, q_int, 20, 0.0, 1.3, 0.1)
    assert ok and rows == [0, 2, 3] and shells == [6, 12, 8] and sum(counts) == 3 and counts[6] == 1
    for q_max, expect in ((0.6, []), (0.6283185307179586, [0])):
        assert th.shell_selection_varcell(H, q_int[:1], 20, 0.0, q_max, 0.1)[1] == expect
    # shell beyond nbins dropped; negative q_min acts as its absolute value
    assert th.shell_selection_varcell(H, q_int, 7, 0.0, 1.3, 0.1)[1] == [0]
    assert th.shell_selection_varcell(H, q_int, 20, -0.7, 1.3, 0.1)[1] == [2, 3]
    # an infinite reciprocal width or NaN bounds drop everything; a singular cell, or one that
    # is not finite, is reported
    assert th.shell_selection_varcell(H, q_int, 20, 0.0, 1.3, 5e-324)[1] == []
    assert th.shell_selection_varcell(H, q_int, 20, np.nan, 1.3, 0.1)[1] == []
    ok, rows, shells, counts, _ = th.shell_selection_varcell(np.eye(3) * 1e-7, q_int, 20, 0, 1e9, 0.1)
    assert not ok and rows == [] and not any(counts)
    for bad in (np.nan, np.inf):
        cell = H.copy()
        cell[2, 0] = bad
        ok, rows, shells, counts, _ = th.shell_selection_varcell(cell, q_int, 20, 0, 1e9, 0.1)
        assert not ok and rows == [] and not any(counts)
    # skewed cell: |q| against NumPy's reciprocal vectors
    ok, rows, shells, counts, Hinv = th.shell_selection_varcell(SKEW, q_int, 100, 0.0, 20.0, 0.05)
    qn = np.linalg.norm(2 * np.pi * q_int[rows] @ np.linalg.inv(SKEW).T, axis=1)
    np.testing.assert_array_equal(shells, np.floor(qn / 0.05).astype(int))


def test_static_shell_selection(th):
    rows, counts = th.shell_selection_static(np.array([0, 2, 2]), 3)
    assert rows == [0, 1, 2] and counts == [1, 0, 2]
    for bad in ([0, 3, 0], [-1, 0]):
        with pytest.raises(ValueError, match="^shell_id contains out-of-range values$"):
            th.shell_selection_static(np.array(bad), 3)


def test_density_sums_transfer_and_displacement(th):
    rng = np.random.default_rng(5)
    s = rng.random((7, 3))
    w = rng.random(7)
    n = [1, -2, 3]
    phase = 2 * np.pi * (s @ np.array(n))
    C, S = th.density_sum(n, s, None)
    assert C == pytest.approx(np.cos(phase).sum(), abs=1e-12)
    assert S == pytest.approx(np.sin(phase).sum(), abs=1e-12)
    C, S = th.density_sum(n, s, w)
    assert C == pytest.approx((w * np.cos(phase)).sum(), abs=1e-12)
    assert th.density_sum([0, 0, 0], s, None) == (7.0, 0.0)
    # a zero weight skips the atom, even at a non-finite coordinate; a NaN weight does not
    bad = np.vstack([s, [[np.inf, 0.0, 0.0]]])
    assert th.density_sum(n, bad, np.append(w, 0.0)) == th.density_sum(n, s, w)
    assert np.isnan(th.density_sum(n, s, np.append(w[:-1], np.nan))).all()
    # transfer into another frame's basis keeps the Cartesian point
    H1 = SKEW * 1.1
    ok, Hinv1 = th.invert3x3(H1, np.zeros((3, 3)))
    M = np.reshape(th.cell_transfer(SKEW, np.reshape(Hinv1, (3, 3))), (3, 3))
    s1 = th.transfer_row(s[0], M)
    np.testing.assert_allclose(np.array(s1) @ H1, s[0] @ SKEW, rtol=1e-13)
    ok, Hinv0 = th.invert3x3(SKEW, np.zeros((3, 3)))
    M0 = th.cell_transfer(SKEW, np.reshape(Hinv0, (3, 3)))
    np.testing.assert_allclose(np.reshape(M0, (3, 3)), np.eye(3), atol=1e-15)
    u0, u1 = rng.normal(size=3), rng.normal(size=3)
    ds = th.fractional_displacement(u1, u0, np.reshape(Hinv1, (3, 3)))
    np.testing.assert_allclose(np.array(ds) @ H1, u1 - u0, rtol=1e-12, atol=1e-14)


def test_strided_slices_rows_workers_and_errors(th):
    rows = np.array([[-5, 3], [7, 20], [6, 6], [8, 2], [12, 15], [0, 5], [3, 8]], np.int32)
    lags = np.array([0, 2, 9], np.int32)
    frames = [0, 1, 2, 7, 8, 9, 0, 1, 2, 3, 4, 3, 4, 5, 6, 7]  # overlapping rows count twice
    ref_n = [sum(1 for t in frames if t >= L) for L in lags]
    ref_t0 = [float(sum(t - L for t in frames if t >= L)) for L in lags]
    results = {}
    for n_threads in (0, -2, 1, 2, 3, 16):
        err, n, t0, worker, sized = th.strided_probe(rows, 10, lags, n_threads, {})
        W = max(1, min(n_threads, len(rows)))
        assert err is None and n == ref_n and t0 == ref_t0
        assert worker == [r % W for r in range(len(rows))]
        assert sized == [1, 1, 0, 0, 0, 1, 1]
        results[n_threads] = (n, t0)
    assert len(set(map(repr, results.values()))) == 1
    # errors in workers 1 and 3: worker 1's is raised; a failing worker still runs its later rows
    err, *_ = th.strided_probe(rows, 10, lags, 4, {1: "w1", 3: "w3"})
    assert err == "w1"
    err, *_ = th.strided_probe(rows, 10, lags, 2, {1: "first", 5: "second"})
    assert err == "second"
    err, n, _, _, sized = th.strided_probe(rows, 10, lags, 1, {0: "boom"})
    assert err == "boom" and sized[0] == 1 and n[0] == len(frames) - 3  # row 0 abandoned only
    err, n, _, worker, sized = th.strided_probe(np.zeros((0, 2), np.int32), 10, lags, 8, {})
    assert err is None and n == [0, 0, 0] and worker == [] and sized == []


# ---------------------------------------------------------------- linked-cell grids

@pytest.mark.parametrize("g,n,reach", [
    ((0.3, 0.3, 0.3), [3, 3, 3], [2, 2, 2]),
    ((0.1, 0.1, 0.1), [10, 10, 10], [2, 2, 2]),
    ((0.01, 0.01, 0.01), [100, 100, 100], [2, 2, 2]),
    ((0.009, 0.009, 0.009), [56, 111, 111], [2, 2, 2]),     # halved once, axis 0 first
    ((0.6, 0.4, 0.2), [1, 2, 5], [0, 1, 2]),
    ((1e-17, 1e-17, 1e-17), [64, 128, 128], [2, 2, 2]),     # saturated counts, then capped
    ((0.0, 0.0, 0.0), [64, 128, 128], [1, 1, 1]),           # infinite plane spacing
    ((np.nan, 0.5, 2.0), [1, 2, 1], [0, 1, 0]),             # NaN counts as 1
    ((1e-17, 1e-17), [1024, 1024], [2, 2]),
    ((0.25, 1e-17), [4, 262144], [2, 2]),
])
def test_grid_sizes(th, g, n, reach):
    s = np.random.default_rng(0).random((7, len(g)))
    got_n, got_reach, head, nxt = th.cell_grid(s, list(g), 1.0)
    assert got_n == n and got_reach == reach
    assert len(head) == np.prod(n) <= 0x100000 and len(nxt) == 7


@pytest.mark.parametrize("n,reach,c,periodic,cells", [
    ([3, 3, 3], [2, 2, 2], [1, 2, 0], [True] * 3, list(range(27))),
    ([10, 1], [2, 0], [0, 0], [True, True], [8, 9, 0, 1, 2]),
    ([10, 1], [2, 0], [0, 0], [False, True], [0, 1, 2]),
    ([10, 1], [2, 0], [9, 0], [False, False], [7, 8, 9]),
    ([5, 1], [2, 0], [3, 0], [True, True], [0, 1, 2, 3, 4]),
    ([6, 1], [2, 0], [5, 0], [True, True], [3, 4, 5, 0, 1]),
    ([1, 6], [0, 2], [0, 5], [True, True], [3, 4, 5, 0, 1]),
    # axis 0 outermost: window (9, 0) on axis 0, (0, 1) clipped on an open axis 1
    ([10, 4], [1, 1], [0, 0], [True, False], [36, 37, 0, 1, 4, 5]),
])
def test_grid_windows(th, n, reach, c, periodic, cells):
    assert th.grid_window(n, reach, c, periodic) == cells


def test_grid_lists_clamping_and_order(th):
    # atoms 3, 7 and 9 share a cell and come out as 9, 7, 3; open-axis coordinates beyond
    # [0, 1) and NaN are clamped into edge cells
    s = np.full((10, 2), 0.95)
    s[[3, 7, 9]] = 0.05
    atoms, start, order = th.grid_walk(s, [0.1, 0.1], 1.0, [0.05, 0.05], [False, False])
    assert atoms == [9, 7, 3]
    assert order[start[0]:start[1]] == [9, 7, 3] and sorted(order) == list(range(10))
    assert [th.grid_cell(x, 10) for x in (1.7, -0.3, np.nan, 0.0, 0.9999999999999999, 1.0)] == \
        [9, 0, 0, 0, 9, 9]
    n, reach, head, nxt = th.cell_grid(np.zeros((0, 3)), [0.1] * 3, 1.0)
    assert set(head) == {-1} and nxt == []
    assert th.grid_walk(np.zeros((0, 3)), [0.1] * 3, 1.0, [0.5] * 3, [True] * 3)[0] == []


@pytest.mark.parametrize("mode", [1, 2, 4])
@pytest.mark.parametrize("r", [0.9, 1.7, 3.1])
def test_grid_window_holds_every_atom_within_the_cutoff(th, mode, r):
    rng = np.random.default_rng(mode * 10 + int(r * 10))
    rows = list(MODE_ROWS[mode])
    H = SKEW[rows]
    inv_h = np.sqrt(np.diag(np.linalg.inv(H @ H.T)))
    for _ in range(6):
        per = list(rng.random(len(rows)) < 0.6)
        s = rng.uniform(-0.3, 1.3, (150, len(rows)))
        s[:, per] = wrap(s[:, per])
        q = rng.uniform(-0.2, 1.2, len(rows))
        q[per] = wrap(q[per])
        atoms, _, _ = th.grid_walk(s, list(inv_h), r, list(q), per)
        assert len(atoms) == len(set(atoms))
        d2 = mic_d2(s - q, H, per, wide_shells(H, r))
        assert set(np.nonzero(d2 < r * r)[0]) <= set(atoms)


# ---------------------------------------------------------------- minimum image

def test_wrap_and_image_shells(th):
    for s, v in ((0.25, 0.25), (1.0, 0.0), (-0.25, 0.75), (3.5, 0.5), (-1e-20, 0.9999999999999999)):
        assert th.wrap_fractional(s) == v
    assert np.isnan(th.wrap_fractional(np.nan)) and np.isnan(th.wrap_fractional(np.inf))
    assert th.image_shells(0.1, 4.0) == 1
    assert th.image_shells(0.1, 10.0) == 2  # 0.1 * 10 is exactly 1, one more shell
    assert th.image_shells(0.0, 3.0) == 0
    assert th.image_shells(0.5, np.nan) == 0
    assert th.image_shells(0.5, np.inf) == th.image_shells(1.0, 1e300) == 2**31 - 1


def test_minimum_image_examples(th):
    H = np.eye(3) * 10.0
    assert th.mic(H, 1, [True] * 3, 4.0, [0.75, 0, 0]) == 6.25
    assert th.mic(H, 1, [False, True, True], 4.0, [0.75, 0, 0], filtered=False) == 56.25
    assert th.mic(H, 1, [False, True, True], 4.0, [0.75, 0, 0]) >= 16.0  # beyond the cutoff
    assert th.r_max_limit(H, 1) == 5.0
    assert th.r_max_limit(np.array([[3.0, 4.0, 0], [0, 1, 0], [0, 0, 1]]), 5) == 2.5
    assert th.r_max_limit(SKEW, 1) == pytest.approx(0.5 / np.linalg.norm(np.linalg.inv(SKEW), axis=0).max())
    assert np.isnan(th.r_max_limit(np.full((3, 3), np.nan), 6))
    with pytest.raises(RuntimeError, match="^metric1: non-positive length$"):
        th.r_max_limit(np.zeros((3, 3)), 5)


@pytest.mark.parametrize("mode", [1, 2, 3, 5])
@pytest.mark.parametrize("r", [0.8, 1.9, 4.5])  # below and beyond half a plane spacing of SKEW
def test_minimum_image_against_explicit_images(th, mode, r):
    rng = np.random.default_rng(mode * 100 + int(r * 10))
    rows = list(MODE_ROWS[mode])
    for shear in (SKEW, SKEW * [[1.0], [1.0], [0.3]], np.array([[5.0, 0, 0], [4.6, 1.1, 0], [2.0, 1.0, 3.0]])):
        H = shear[rows]
        for _ in range(40):
            per = list(rng.random(len(rows)) < 0.7)
            ds = rng.uniform(-1, 1, len(rows))
            ds[~np.array(per)] *= 2.0
            ref = mic_d2(ds, H, per, wide_shells(H, r))
            full = th.mic(shear, mode, per, r, list(ds), filtered=False)
            cut = th.mic(shear, mode, per, r, list(ds))
            if ref < r * r * (1 - 1e-9):
                assert full == pytest.approx(ref, rel=1e-12) and cut == full
            elif ref > r * r * (1 + 1e-9):
                assert full >= r * r and cut >= r * r


def test_minimum_image_search_is_bounded(th):
    # Enormous or infinite radii: the search stops at the cell's own geometry and still finds
    # the nearest image, with open axes that shift the centre of the search as well.
    H = np.array([[5.0, 0, 0], [4.6, 1.1, 0], [2.0, 1.0, 3.0]])
    ds = [0.45, -0.8, 0.3]
    for per in ([True] * 3, [True, True, False], [False, True, True], [True, False, False]):
        ref = mic_d2(np.array(ds) * [1 if p else 40 for p in per], H, per, 40)
        for r in (1e300, np.inf, 1e6):
            shells, wide, _, _ = th.mic(H, 1, per, r, ds, info=True)
            assert wide and max(shells) >= 10**5
            d2 = th.mic(H, 1, per, r, list(np.array(ds) * [1 if p else 40 for p in per]))
            assert d2 == pytest.approx(ref, rel=1e-12)
    # a cell too thin for any bound is refused rather than searched for ever
    thin = np.diag([1e4, 1.0, 1e-4])
    with pytest.raises(ValueError, match="^Minimum-image search too large"):
        th.mic(thin, 1, [True] * 3, 1e300, [0.1, 0.2, 0.3])
    # a NaN radius searches no shift and counts nothing
    assert th.mic(H, 1, [True] * 3, np.nan, ds, info=True)[0] == [0, 0, 0]

// Test access to the phase sine-cosine routine: each of its paths on an array, and C++ loops
// that hold every path to the one-element path and measure the error against long double on
// millions of arguments; the tiled sums built on it (the shared density sums and s4's block of
// vectors), each on a path named by the test.
#pragma once

#include "hetdyn/s4.hpp"
#include "shared/density_sums.hpp"
#include "shared/phase_sincos.hpp"
#include "shared/sincos_dispatch.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testhelpers {

namespace py = pybind11;

namespace sd = corvane::sincos_detail;

// The paths this processor offers, slowest first.
inline std::vector<corvane::sincos_isa> sincos_paths() {
    std::vector<corvane::sincos_isa> out;
    for (int i = 0; i < corvane::n_sincos_isa; ++i)
        if (corvane::sincos_isa_available(static_cast<corvane::sincos_isa>(i)))
            out.push_back(static_cast<corvane::sincos_isa>(i));
    return out;
}

inline const char* path_name(corvane::sincos_isa i) {
    return corvane::sincos_isa_names[static_cast<int>(i)];
}

inline corvane::sincos_isa sincos_path_named(const std::string& name) {
    for (const auto p : sincos_paths())
        if (name == path_name(p)) return p;
    throw std::invalid_argument("no sincos path " + name);
}

inline void sincos_on(corvane::sincos_isa p, const double* phi, std::size_t n, double* s,
                      double* c) {
    corvane::run_on_path<sd::block_kernel>(p, phi, n, s, c);
}

inline std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Uniform in [-1, 1).
inline double uniform_pm1(std::uint64_t& state) {
    return static_cast<double>(static_cast<std::int64_t>(splitmix64(state)) >> 11) * 0x1p-52;
}

// Arguments of one kind: "uniform" on [-range, range], "small" on [-8, 8], or "near_pio2":
// the doubles within 20 steps of k·π/2 for random |k| up to range·2/π.
inline void sincos_arguments(const std::string& kind, std::uint64_t seed, double* x,
                             std::size_t n) {
    std::uint64_t st = seed;
    const double R = corvane::phase_sincos_range;
    if (kind == "uniform" || kind == "small") {
        const double span = kind == "uniform" ? R : 8.0;
        for (std::size_t i = 0; i < n; ++i) x[i] = uniform_pm1(st) * span;
    } else if (kind == "near_pio2") {
        const long double pio2 = 1.570796326794896619231321691639751442L;
        const std::int64_t kmax = static_cast<std::int64_t>(R / 1.5707963267948966);
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t k = static_cast<std::int64_t>(
                splitmix64(st) % static_cast<std::uint64_t>(2 * kmax + 1)) - kmax;
            const int steps = static_cast<int>(splitmix64(st) % 41) - 20;
            if (k == 0) {
                x[i] = steps * 0x1p-1074;
                continue;
            }
            // Away from zero, a step of one double is a step of one in the bits.
            const double y = static_cast<double>(static_cast<long double>(k) * pio2);
            x[i] = sd::double_of(sd::bits_of(y) +
                                                     static_cast<std::uint64_t>(steps));
        }
    } else {
        throw std::invalid_argument("kind must be uniform, small or near_pio2");
    }
}

// |got − ref| in units of the spacing of doubles at ref.
inline double ulp_error(double got, long double ref) {
    if (ref == 0.0L) return got == 0.0 ? 0.0 : HUGE_VAL;
    int e;
    std::frexp(static_cast<long double>(std::fabs(ref)), &e);
    return static_cast<double>(std::fabs(static_cast<long double>(got) - ref) /
                               std::ldexp(1.0L, e - 53));
}

using i32_array = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
using f64_array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The named path, or the process's own for None.
inline corvane::sincos_isa path_or_chosen(const py::object& path) {
    return path.is_none() ? corvane::chosen_isa() : sincos_path_named(path.cast<std::string>());
}

// The rows of q_int a helper sums over: `rows` checked against q_int, or every row (a null
// pointer for the sums) when rows is None.
struct row_list {
    std::vector<std::int32_t> r;
    bool all = true;
    std::size_t nv = 0;
    const std::int32_t* data() const { return all ? nullptr : r.data(); }
};

inline row_list checked_rows(const i32_array& q_int, const py::object& rows) {
    if (q_int.ndim() != 2 || q_int.shape(1) != 3) throw std::invalid_argument("q_int (NQ,3)");
    row_list out;
    out.nv = static_cast<std::size_t>(q_int.shape(0));
    if (rows.is_none()) return out;
    out.r = rows.cast<std::vector<std::int32_t>>();
    for (const auto i : out.r)
        if (i < 0 || i >= q_int.shape(0)) throw std::invalid_argument("row out of range");
    out.all = false;
    out.nv = out.r.size();
    return out;
}

inline void register_phase_sincos(py::module_& m) {
    m.def("sincos_paths", [] {
        std::vector<std::string> names;
        for (const auto p : sincos_paths()) names.emplace_back(path_name(p));
        return names;
    });
    m.def("sincos_path", [] { return std::string(corvane::phase_sincos_path()); });
    // Whether this build lets CORVANE_SINCOS choose the path (the CMake option
    // CORVANE_SINCOS_SWITCH).
    m.def("sincos_switch", [] { return corvane::sincos_switch_compiled; });
    // (sin, cos) of phi by the named path, or by the chosen one when path is None.
    m.def("sincos", [](const py::array_t<double, py::array::c_style | py::array::forcecast>& phi,
                       py::object path) {
        const std::size_t n = static_cast<std::size_t>(phi.size());
        py::array_t<double> s(phi.size()), c(phi.size());
        if (path.is_none())
            corvane::phase_sincos(phi.data(), n, s.mutable_data(), c.mutable_data());
        else
            sincos_on(sincos_path_named(path.cast<std::string>()), phi.data(), n,
                      s.mutable_data(), c.mutable_data());
        return py::make_tuple(s, c);
    });
    // On n arguments of one kind: for every path of the routine, the number of results whose
    // bits differ from the one-element path, also when the block starts one element later; and
    // on n_ref of them the largest error in ulp of the chosen path against long double (None
    // where long double is double). The arguments are cut into one share per thread, each
    // with its own seed.
    m.def("sincos_check", [](const std::string& kind, std::size_t n, std::size_t n_ref,
                             std::uint64_t seed) {
        sincos_arguments(kind, 0, nullptr, 0);  // refuses an unknown kind with the lock held
        auto paths = sincos_paths();
        paths.erase(paths.begin());  // the platform routine is not held to the others
        const bool long_ref = std::numeric_limits<long double>::digits >= 64;
        const unsigned nt = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
        struct share {
            std::vector<std::size_t> bad;
            double max_sin = 0.0, max_cos = 0.0, worst_sin = 0.0, worst_cos = 0.0;
        };
        std::vector<share> shares(nt);
        {
            py::gil_scoped_release release;
            std::vector<std::thread> threads;
            for (unsigned t = 0; t < nt; ++t)
                threads.emplace_back([&, t] {
                    share& sh = shares[t];
                    const std::size_t m = n / nt + (t < n % nt ? 1 : 0);
                    std::vector<double> x(m), s0(m), c0(m), s1(m), c1(m);
                    sincos_arguments(kind, seed * 1000003u + t, x.data(), m);
                    sd::sincos_block_scalar(x.data(), m, s0.data(), c0.data());
                    for (const auto p : paths) {
                        std::size_t bad = 0;
                        for (std::size_t shift = 0; shift < 2 && shift < m; ++shift) {
                            sincos_on(p, x.data() + shift, m - shift, s1.data(), c1.data());
                            for (std::size_t i = shift; i < m; ++i)
                                bad += (sd::bits_of(s1[i - shift]) !=
                                        sd::bits_of(s0[i])) +
                                       (sd::bits_of(c1[i - shift]) !=
                                        sd::bits_of(c0[i]));
                        }
                        sh.bad.push_back(bad);
                    }
                    if (!long_ref) return;
                    corvane::phase_sincos(x.data(), m, s1.data(), c1.data());
                    const std::size_t m_ref = std::min(m, n_ref / nt + 1);
                    for (std::size_t i = 0; i < m_ref; ++i) {
                        const long double xl = x[i];
                        const double es = ulp_error(s1[i], std::sin(xl));
                        const double ec = ulp_error(c1[i], std::cos(xl));
                        if (!(es <= sh.max_sin)) sh.max_sin = es, sh.worst_sin = x[i];
                        if (!(ec <= sh.max_cos)) sh.max_cos = ec, sh.worst_cos = x[i];
                    }
                });
            for (auto& th : threads) th.join();
        }
        py::dict mismatches, out;
        share all;
        for (std::size_t p = 0; p < paths.size(); ++p) {
            std::size_t bad = 0;
            for (const auto& sh : shares) bad += sh.bad[p];
            mismatches[py::str(path_name(paths[p]))] = bad;
        }
        for (const auto& sh : shares) {
            if (!(sh.max_sin <= all.max_sin))
                all.max_sin = sh.max_sin, all.worst_sin = sh.worst_sin;
            if (!(sh.max_cos <= all.max_cos))
                all.max_cos = sh.max_cos, all.worst_cos = sh.worst_cos;
        }
        out["mismatches"] = mismatches;
        out["max_ulp_sin"] =
            long_ref ? py::object(py::float_(all.max_sin)) : py::object(py::none());
        out["max_ulp_cos"] =
            long_ref ? py::object(py::float_(all.max_cos)) : py::object(py::none());
        out["worst_sin"] = all.worst_sin;
        out["worst_cos"] = all.worst_cos;
        return out;
    });
    // density_sum_many over the q_int rows `rows` (all rows when None), with weights w or None,
    // on the named path (the process's own when None).
    m.def("density_sum_many", [](const i32_array& q_int, py::object rows, const f64_array& s,
                                 py::object w, py::object path) {
        if (s.ndim() != 2 || s.shape(1) != 3) throw std::invalid_argument("s (N,3)");
        const row_list r = checked_rows(q_int, rows);
        const std::size_t N = static_cast<std::size_t>(s.shape(0));
        f64_array wa;
        if (!w.is_none()) {
            wa = w.cast<f64_array>();
            if (static_cast<std::size_t>(wa.size()) != N) throw std::invalid_argument("w (N,)");
        }
        std::vector<double> C(r.nv), S(r.nv);
        corvane::density_sum_many(q_int.data(), r.data(), r.nv, s.data(), N,
                                  w.is_none() ? nullptr : wa.data(), C.data(), S.data(),
                                  path_or_chosen(path));
        return py::make_tuple(C, S);
    }, py::arg("q_int"), py::arg("rows"), py::arg("s"), py::arg("w"), py::arg("path") = py::none());
    // self_term_many over the q_int rows `rows` (all rows when None) on the displacements ds,
    // on the named path (the process's own when None).
    m.def("self_term_many", [](const i32_array& q_int, py::object rows, const f64_array& ds,
                               py::object path) {
        if (ds.ndim() != 2 || ds.shape(1) != 3) throw std::invalid_argument("ds (N,3)");
        const row_list r = checked_rows(q_int, rows);
        std::vector<double> E(r.nv);
        corvane::self_term_many(q_int.data(), r.data(), r.nv, ds.data(),
                                static_cast<std::size_t>(ds.shape(0)), E.data(),
                                path_or_chosen(path));
        return E;
    }, py::arg("q_int"), py::arg("rows"), py::arg("ds"), py::arg("path") = py::none());
    // s4's static-cell block on the named path: C[p, j], S[p, j] = Σ_i dw[i, p]·(cos, sin) of
    // the phase of atom i of s0 for vector j of q_int (at most one block of vectors), atoms
    // ascending, atoms with a zero deviation skipped.
    m.def("s4_block", [](const i32_array& q_int, const f64_array& s0, const f64_array& dw,
                         const std::string& path) {
        constexpr std::size_t QB = hetdyn::s4_vector_block;
        if (q_int.ndim() != 2 || q_int.shape(1) != 3 ||
            static_cast<std::size_t>(q_int.shape(0)) > QB)
            throw std::invalid_argument("q_int (NQ<=32,3)");
        if (s0.ndim() != 2 || s0.shape(1) != 3 || dw.ndim() != 2 || dw.shape(0) != s0.shape(0))
            throw std::invalid_argument("s0 (N,3), dw (N,P)");
        const std::size_t nq = static_cast<std::size_t>(q_int.shape(0));
        const std::size_t P = static_cast<std::size_t>(dw.shape(1));
        std::vector<double> triples(3 * QB, 0.0), C(P * QB, 0.0), S(P * QB, 0.0);
        for (std::size_t j = 0; j < nq; ++j)
            for (std::size_t d = 0; d < 3; ++d)
                triples[d * QB + j] = static_cast<double>(q_int.data()[3 * j + d]);
        const hetdyn::s4_block<double> blk{s0.data(), static_cast<std::size_t>(s0.shape(0)),
                                           dw.data(), P, triples.data(), C.data(), S.data()};
        corvane::run_on_path<hetdyn::s4_block_kernel<double>>(sincos_path_named(path), blk);
        py::array_t<double> Ca({P, nq}), Sa({P, nq});
        for (std::size_t p = 0; p < P; ++p)
            for (std::size_t j = 0; j < nq; ++j) {
                Ca.mutable_at(p, j) = C[p * QB + j];
                Sa.mutable_at(p, j) = S[p * QB + j];
            }
        return py::make_tuple(Ca, Sa);
    });
}

}  // namespace testhelpers

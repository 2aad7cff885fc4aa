// rdf over one frame range: argument checks and set-up with the interpreter lock held, then
// the frame loop without it (denominators, neighbour list, binning).
#pragma once

#include "pairstat/frame_coords.hpp"
#include "pairstat/geometry.hpp"
#include "pairstat/neighbor_list.hpp"
#include "shared/arrays.hpp"
#include "shared/format.hpp"
#include "shared/noinline.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace pairstat {

inline void check_ndim(const pybind11::array& a, pybind11::ssize_t expected) {
    if (a.ndim() != expected)
        throw std::invalid_argument("array has incorrect number of dimensions: " +
                                    std::to_string(a.ndim()) + "; expected " +
                                    std::to_string(expected));
}

// Ideal-gas volume of each bin: spherical shells in 3-D, annuli in 2-D, 2 dr in 1-D. Both edges
// come from the bin index, b·dr and (b + 1)·dr, where corvane::shell_volume ends a shell at
// b·dr + dr; the two differ in the last bits and rdf's denominators are pinned to these.
inline std::vector<double> shell_volume_indexed_edges(std::int32_t ndim, double dr,
                                                      std::int32_t nbins) {
    std::vector<double> shell(static_cast<std::size_t>(nbins));
    for (int b = 0; b < nbins; ++b) {
        const double lo = static_cast<double>(b) * dr;
        const double hi = static_cast<double>(b + 1) * dr;
        double v;
        if (ndim == 3)
            v = (hi * hi * hi - lo * lo * lo) * 4.1887902047863905;
        else if (ndim == 2)
            v = (hi * hi - lo * lo) * 3.141592653589793;
        else
            v = dr + dr;
        shell[static_cast<std::size_t>(b)] = v;
    }
    return shell;
}

// The pairs of frame t: the listed ones when the list still serves, else those of a rebuild.
template <class T, class U, int D>
void frame_pairs(neighbor_list& nl, const rdf_inputs<T>& in, const frame_coords<U>& f,
                 std::int64_t t, const image_search& s, bool store, const bin_sink& sink) {
    if (neighbor_list_reusable<T, U, D>(nl, in, f, t, s))
        bin_listed_pairs<T, U, D>(nl, in, f, s, sink);
    else
        rebuild_neighbor_list<T, U, D>(nl, in, f, t, s, store, sink);
}

// Frame t in its own cell: adds the frame's denominators and sets the search's metric; false,
// with nothing added, when the frame's measure gives no density and the frame is left out. A
// function of its own, so that the pair loops' register allocation does not follow it: inlined,
// its tests of the measure cost the float pair loop of mode xyz a register.
template <class T>
CORVANE_NOINLINE bool measure_frame(const rdf_inputs<T>& in, std::int64_t t, double pair_partners,
                                    const std::vector<double>& shell, double* denom,
                                    image_search& s) {
    const double* cell_t = in.cell + t * 9;
    const double m = corvane::mode_measure(in.mode, cell_t, in.vol[t]);
    if (!corvane::measure_usable(m, pair_partners)) return false;
    const double c = (pair_partners / m) * static_cast<double>(in.na);
    for (std::size_t b = 0; b < shell.size(); ++b) denom[b] = shell[b] * c + denom[b];
    s.g = strict_mode_metric(cell_t, in.mode);
    capped_image_shells(s.g, in.rc, s.shells);
    set_window_scale(s, cell_t, in.mode);
    return true;
}

template <class T, int D>
void rdf_frame_loop(const rdf_inputs<T>& in, std::int64_t start, std::int64_t stop,
                    const image_search& static_search, const std::vector<double>& shell,
                    double* denom, std::int64_t* hist) {
    neighbor_list nl(in.na, in.nb, D);
    const bin_sink sink{hist, in.r_eff2, in.dr, static_cast<double>(in.nbins),
                        in.symmetric ? 2 : 1};
    const bool store = in.skin > 0;
    const double pair_partners =
        static_cast<double>(std::max<std::int64_t>(in.nb - (in.same ? 1 : 0), 0));
    image_search s = static_search;
    std::vector<double> wrapped_a, wrapped_b;  // sized at the first frame that needs them
    for (std::int64_t t = start; t < stop; ++t) {
        if (!in.cell_static && !measure_frame(in, t, pair_partners, shell, denom, s)) continue;
        for (int k = 0; k < D; ++k)
            s.periodic[k] = in.periodic_all || in.pbc[t * 3 + in.mode.axis[k]] != 0;
        set_simple(s);
        const T* fa = in.pos_a + t * in.na * 3;
        const T* fb = in.pos_b + t * in.nb * 3;
        // Coordinates already in [0, 1) on the periodic axes are read in place; otherwise the
        // frame is read from a wrapped copy (one buffer for both sets stays one buffer).
        const bool wrap =
            outside_unit_cell<T, D>(fa, in.na, in.mode, s.periodic) ||
            (!in.symmetric && outside_unit_cell<T, D>(fb, in.nb, in.mode, s.periodic));
        if (!wrap) {
            frame_pairs<T, T, D>(nl, in, frame_coords<T>{fa, fb}, t, s, store, sink);
            continue;
        }
        wrap_frame<T, D>(fa, in.na, in.mode, s.periodic, wrapped_a);
        const double* wb = wrapped_a.data();
        if (!in.symmetric) {
            wrap_frame<T, D>(fb, in.nb, in.mode, s.periodic, wrapped_b);
            wb = wrapped_b.data();
        }
        frame_pairs<T, double, D>(nl, in, frame_coords<double>{wrapped_a.data(), wb}, t, s, store,
                                  sink);
    }
}

template <class T>
pybind11::tuple rdf_range(const pybind11::array& posA, const pybind11::array& posB,
                          const pybind11::array& cell, const pybind11::array& pbc,
                          const pybind11::array& vol, double r_max, double dr, double skin,
                          bool periodic_all, bool cell_static, bool same, std::int64_t start,
                          std::int64_t stop, int nbins, int mode_int) {
    namespace py = pybind11;
    check_ndim(posA, 3);
    check_ndim(posB, 3);
    check_ndim(cell, 3);
    check_ndim(pbc, 2);
    check_ndim(vol, 1);
    const py::ssize_t T_frames = posA.shape(0);
    if (posB.shape(0) != T_frames || cell.shape(0) != T_frames || pbc.shape(0) != T_frames ||
        vol.shape(0) != T_frames)
        throw std::runtime_error("T dimension mismatch.");
    if (posA.shape(2) != 3 || posB.shape(2) != 3 || cell.shape(1) != 3 || cell.shape(2) != 3 ||
        pbc.shape(1) != 3)
        throw std::runtime_error("Bad trailing dimensions.");
    // Atom indices are stored in 32 bits in the neighbour list.
    if (posA.shape(1) > std::numeric_limits<std::int32_t>::max() ||
        posB.shape(1) > std::numeric_limits<std::int32_t>::max())
        throw std::invalid_argument("Atom count exceeds the 32-bit index range.");
    // The driver clamps the range to [0, T) and refuses an empty one; a caller that did not is
    // refused here rather than read out of bounds.
    if (!(0 <= start && start < stop && stop <= T_frames))
        throw std::runtime_error("Empty [start,stop).");
    if (!(r_max > 0) || !(dr > 0)) throw std::runtime_error("r_max/dr must be positive.");
    if (nbins < 1) throw std::runtime_error("nbins < 1.");

    rdf_inputs<T> in;
    in.r_eff = dr * static_cast<double>(nbins);
    in.r_eff2 = in.r_eff * in.r_eff;
    in.skin = skin > 0 ? skin : 0.0;  // a skin that is not a number counts as none
    in.rc = in.skin + in.r_eff;
    in.rc2 = in.rc * in.rc;
    in.dr = dr;
    in.nbins = nbins;
    if (mode_int < 1 || mode_int > 7) throw std::runtime_error("mode_int must be in {1..7}.");
    in.mode = corvane::decode_mode(mode_int);
    const int D = in.mode.ndim;

    in.pos_a = static_cast<const T*>(posA.data());
    in.pos_b = static_cast<const T*>(posB.data());
    in.cell = static_cast<const double*>(cell.data());
    in.pbc = static_cast<const unsigned char*>(pbc.data());
    in.vol = static_cast<const double*>(vol.data());
    in.na = posA.shape(1);
    in.nb = posB.shape(1);
    in.same = same;
    in.skip_diagonal = same && in.na == in.nb;
    in.symmetric = in.skip_diagonal && posA.data() == posB.data();
    in.periodic_all = periodic_all;
    in.cell_static = cell_static;
    const std::int64_t frames = stop - start;
    const double pair_partners =
        static_cast<double>(std::max<std::int64_t>(in.nb - (same ? 1 : 0), 0));

    // Every check that can refuse the call comes before the nbins-long arrays are made: a
    // refused cutoff with a huge nbins costs neither the time nor the memory of filling them.
    image_search static_search;
    double static_measure = 0.0;
    if (cell_static) {
        const double* cs = in.cell + start * 9;
        static_search.g = strict_mode_metric(cs, in.mode);
        const double m = corvane::mode_measure(in.mode, cs, in.vol[start]);
        if (D == 3 && !(m > 0)) throw std::runtime_error("vol<=0 in cell_static.");
        if (D == 2 && !(m > 0)) throw std::runtime_error("area<=0 in cell_static.");
        static_measure = m;
        capped_image_shells(static_search.g, in.rc, static_search.shells);
        set_window_scale(static_search, cs, in.mode);
        const double L = lenient_r_max_limit(static_search.g);
        if (periodic_all) {
            if (!(L > 0)) throw std::runtime_error("Bad r_max_limit (<=0).");
            if (in.r_eff > L)
                throw std::runtime_error(
                    "r_max too large for periodic cell: r_max_eff=" + corvane::fmt_fixed(in.r_eff) +
                    " exceeds r_max_limit=" + corvane::fmt_fixed(L) +
                    " (mode_int=" + std::to_string(mode_int) + ", periodic_all=True).");
        }
        // After the limit, so that a cell refused there keeps its message: a measure that is
        // positive but infinite, or so small that the density overflows, gives no denominators.
        if (!corvane::measure_usable(m, pair_partners)) {
            const char* what = D == 3 ? "vol" : D == 2 ? "area" : "length";
            throw std::runtime_error(std::string(what) +
                                     " infinite or too small for a finite density in cell_static.");
        }
    } else if (periodic_all) {
        double L = std::numeric_limits<double>::infinity();
        for (std::int64_t t = start; t < stop; ++t) {
            const double lim = lenient_r_max_limit(strict_mode_metric(in.cell + t * 9, in.mode));
            if (lim < L) L = lim;
        }
        if (!(L > 0) || !std::isfinite(L))
            throw std::runtime_error("Bad r_max_limit computed in scan (<=0 or non-finite).");
        if (in.r_eff > L)
            throw std::runtime_error(
                "r_max too large for periodic cell (scanned): r_max_eff=" +
                corvane::fmt_fixed(in.r_eff) + " exceeds r_max_limit(min over frames)=" +
                corvane::fmt_fixed(L) + " (mode_int=" + std::to_string(mode_int) +
                ", periodic_all=True, cell_static=False).");
    }

    auto counts_sum = corvane::make_zeroed_array<double>({static_cast<py::ssize_t>(nbins)});
    auto denom_sum = corvane::make_zeroed_array<double>({static_cast<py::ssize_t>(nbins)});
    const std::vector<double> shell = shell_volume_indexed_edges(D, dr, nbins);
    double* denom = denom_sum.mutable_data();
    if (cell_static) {
        const double c = (pair_partners / static_measure) * static_cast<double>(in.na);
        for (int b = 0; b < nbins; ++b)
            denom[b] = (shell[static_cast<std::size_t>(b)] * c) * static_cast<double>(frames);
    }

    std::vector<std::int64_t> hist(static_cast<std::size_t>(nbins), 0);
    {
        py::gil_scoped_release release;
        if (D == 3)
            rdf_frame_loop<T, 3>(in, start, stop, static_search, shell, denom, hist.data());
        else if (D == 2)
            rdf_frame_loop<T, 2>(in, start, stop, static_search, shell, denom, hist.data());
        else
            rdf_frame_loop<T, 1>(in, start, stop, static_search, shell, denom, hist.data());
    }
    // Whole pair counts: the same value a running double sum of ones would hold.
    double* counts = counts_sum.mutable_data();
    for (int b = 0; b < nbins; ++b)
        counts[b] = static_cast<double>(hist[static_cast<std::size_t>(b)]);
    return py::make_tuple(counts_sum, denom_sum);
}

}  // namespace pairstat

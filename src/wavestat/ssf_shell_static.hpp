// Static-cell partial SSF over one frame range: every wave vector in every frame, in the shell
// the caller gives for it.
#pragma once

#include "shared/arrays.hpp"
#include "wavestat/density_sums.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace wavestat {

// Integer triples of k_int scaled by 2 pi, each component converted to double first.
inline std::vector<std::array<double, 3>> scaled_triples(const pybind11::buffer_info& k_int) {
    const auto* base = static_cast<const unsigned char*>(k_int.ptr);
    const std::size_t nk = static_cast<std::size_t>(k_int.shape[0]);
    std::vector<std::array<double, 3>> kappa(nk);
    for (std::size_t r = 0; r < nk; ++r)
        for (std::size_t c = 0; c < 3; ++c)
            kappa[r][c] =
                static_cast<double>(corvane::load_unaligned<std::int32_t>(base, 3 * r + c)) *
                two_pi;
    return kappa;
}

// Entered with the interpreter lock held; releases it around the frame loop.
template <class T>
pybind11::tuple ssf_shell_static_range(const pybind11::buffer_info& posA,
                                       const pybind11::buffer_info& posB,
                                       const pybind11::buffer_info& k_int,
                                       const pybind11::buffer_info& shell_id, bool same,
                                       std::int64_t start, std::int64_t stop,
                                       std::int32_t nbins) {
    namespace py = pybind11;
    const std::int64_t n_frames = posA.shape[0], NA = posA.shape[1], NB = posB.shape[1];
    const std::int64_t NK = k_int.shape[0];
    if (NA <= 0 || NB <= 0) throw std::runtime_error("NA/NB must be positive.");
    if (nbins <= 0) throw std::runtime_error("nbins must be >= 1.");
    start = std::max<std::int64_t>(start, 0);
    stop = std::min(stop, n_frames);
    if (start >= stop) throw std::runtime_error("Invalid frame range.");

    auto sum = corvane::make_zeroed_array<double>({nbins});
    auto counts = corvane::make_zeroed_array<std::int64_t>({nbins});
    std::int64_t* cnt = counts.mutable_data();

    // The shells are copied once they are checked, so the frame loop never indexes the result
    // with a value read from the caller's buffer.
    std::vector<std::int32_t> shell(static_cast<std::size_t>(NK));
    const auto* sid = static_cast<const unsigned char*>(shell_id.ptr);
    for (std::int64_t r = 0; r < NK; ++r) {
        const std::int32_t s =
            corvane::load_unaligned<std::int32_t>(sid, static_cast<std::size_t>(r));
        if (s < 0 || s >= nbins)
            throw std::runtime_error("shell_id contains out-of-range sid; expect [0, nbins).");
        shell[static_cast<std::size_t>(r)] = s;
        cnt[s] += 1;
    }
    for (std::int32_t b = 0; b < nbins; ++b) cnt[b] *= (stop - start);

    const sample_setup su = make_sample_setup(posA.ptr, posB.ptr, NA, NB, same);
    const auto kappa = scaled_triples(k_int);
    double* out = sum.mutable_data();
    frame_scratch scratch(kappa.size());
    std::vector<double> value(kappa.size());
    {
        py::gil_scoped_release release;
        for (std::int64_t t = start; t < stop; ++t) {
            // The rows of a frame are evaluated together; their samples are added in row order.
            sample_values<T>(su, t, kappa, nullptr, kappa.size(), scratch, value.data());
            for (std::size_t r = 0; r < kappa.size(); ++r)
                out[shell[r]] = value[r] + out[shell[r]];
        }
    }
    return py::make_tuple(sum, counts);
}

}  // namespace wavestat

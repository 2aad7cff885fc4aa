// A frame range cut into contiguous chunks, one worker thread per chunk, each running the
// module's range kernel; the per-chunk result tuples are added in chunk order.
#pragma once

#include "shared/arrays.hpp"
#include "shared/worker_pool.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace corvane {

using frame_range = std::pair<std::int64_t, std::int64_t>;

// count = min(k, stop - start) contiguous chunks covering [start, stop); the first
// (stop - start) mod count chunks are one frame longer. k of 0 or 1 gives one chunk.
inline std::vector<frame_range> split_frame_range(std::int64_t start, std::int64_t stop,
                                                  std::uint64_t k) {
    std::vector<frame_range> chunks;
    if (stop <= start) return chunks;
    const std::uint64_t n = static_cast<std::uint64_t>(stop) - static_cast<std::uint64_t>(start);
    std::uint64_t count = std::min(k, n);
    if (count < 2) count = 1;
    const std::uint64_t base = n / count, rem = n % count;
    chunks.reserve(count);
    // Offsets from start in unsigned arithmetic: every chunk end lies in (start, stop].
    std::uint64_t offset = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t next = offset + base + (i < rem ? 1 : 0);
        chunks.emplace_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(start) + offset),
                            static_cast<std::int64_t>(static_cast<std::uint64_t>(start) + next));
        offset = next;
    }
    return chunks;
}

namespace detail {

template <class E>
void add_chunk_into(pybind11::array_t<E>& total, const pybind11::handle& part) {
    auto src =
        pybind11::array_t<E, pybind11::array::c_style | pybind11::array::forcecast>::ensure(part);
    if (!src) throw pybind11::error_already_set();
    if (src.size() != total.size()) throw std::runtime_error("chunk result size mismatch");
    E* dst = total.mutable_data();
    const E* s = src.data();
    for (pybind11::ssize_t b = 0; b < total.size(); ++b) dst[b] = dst[b] + s[b];
}

template <class... Elems, std::size_t... I>
pybind11::tuple reduce_chunks(const std::vector<pybind11::object>& parts,
                              std::index_sequence<I...>) {
    pybind11::tuple first = pybind11::reinterpret_borrow<pybind11::tuple>(parts.front());
    std::tuple<pybind11::array_t<Elems>...> totals{make_zeroed_array<Elems>(
        std::vector<pybind11::ssize_t>(pybind11::array(first[I]).shape(),
                                       pybind11::array(first[I]).shape() +
                                           pybind11::array(first[I]).ndim()))...};
    for (const auto& p : parts) {
        pybind11::tuple t = pybind11::reinterpret_borrow<pybind11::tuple>(p);
        (add_chunk_into<Elems>(std::get<I>(totals), t[I]), ...);
    }
    return pybind11::make_tuple(std::get<I>(totals)...);
}

}  // namespace detail

// Runs kernel(begin, end) -> tuple of per-bin arrays over [start, stop) (already clamped and
// non-empty). With the lock held on entry. Elems are the element types of the tuple's arrays.
// The serial path (one frame or one thread) returns the kernel's tuple unchanged.
template <class... Elems, class RangeKernel>
pybind11::tuple frame_chunks(std::int64_t start, std::int64_t stop, std::int64_t n_threads,
                             RangeKernel&& kernel) {
    if (n_threads < 1) throw std::invalid_argument("n_threads must be >= 1");
    const std::int64_t frames = stop - start;
    if (frames == 1 || n_threads == 1) return kernel(start, stop);

    const auto chunks = split_frame_range(start, stop, static_cast<std::uint64_t>(n_threads));
    std::vector<pybind11::object> parts(chunks.size());
    for (auto& p : parts) p = pybind11::tuple();

    std::exception_ptr err;
    {
        pybind11::gil_scoped_release release;
        err = join_worker_pool(chunks.size(), [&](std::size_t w, std::exception_ptr&) {
            // A fresh thread: the guard creates its thread state and holds the lock for the
            // kernel's set-up and hand-over; the kernel releases it around its frame loop.
            pybind11::gil_scoped_acquire acquire;
            pybind11::tuple r = kernel(chunks[w].first, chunks[w].second);
            parts[w] = std::move(r);
        });
    }
    if (err) std::rethrow_exception(err);
    return detail::reduce_chunks<Elems...>(parts, std::index_sequence_for<Elems...>{});
}

}  // namespace corvane

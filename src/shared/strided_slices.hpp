// Rows of a slice table taken round robin by short-lived workers, and one record of partial
// sums per row, added in row order after every worker is joined. Each row's record is filled
// by one worker in a fixed order, so the totals do not depend on the number of workers.
#pragma once

#include "shared/worker_pool.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

namespace corvane {

// W = max(1, min(n_threads, rows)); a thread count below 1 means one worker.
inline std::size_t strided_worker_count(std::int32_t n_threads, std::int32_t n_rows) {
    const std::int32_t w = std::min(n_threads, n_rows);
    return static_cast<std::size_t>(w < 1 ? 1 : w);
}

// Row r of an (S, 2) int32 table clipped to [0, limit); lo >= hi means the row does nothing.
struct slice_bounds {
    std::int32_t lo;
    std::int32_t hi;
    bool empty() const { return lo >= hi; }
};

inline slice_bounds clip_slice(const std::int32_t* rows, std::int32_t r, std::int32_t limit) {
    const std::int32_t s0 = rows[2 * static_cast<std::size_t>(r)];
    const std::int32_t s1 = rows[2 * static_cast<std::size_t>(r) + 1];
    return {std::max<std::int32_t>(s0, 0), std::min(s1, limit)};
}

// Number of entries of the strictly increasing lags that are not larger than t1: the lags
// usable at later frame t1 are always this prefix.
inline std::int32_t lags_not_above(const std::int32_t* lags, std::int32_t K, std::int32_t t1) {
    return static_cast<std::int32_t>(std::upper_bound(lags, lags + K, t1) - lags);
}

// Worker w runs body(r, slot) for rows r = w, w + W, ... ascending, with its own error slot.
// An error in a row abandons that row only: it is stored in the slot (replacing the worker's
// earlier error) and the worker goes on with its next row. Returns the error of the
// lowest-numbered worker that has one, after every worker has been joined.
template <class Body>
std::exception_ptr join_strided_slices(std::int32_t n_rows, std::int32_t n_threads, Body&& body) {
    const std::size_t W = strided_worker_count(n_threads, n_rows);
    const std::size_t S = n_rows > 0 ? static_cast<std::size_t>(n_rows) : 0;
    return join_worker_pool(W, [&body, W, S](std::size_t w, std::exception_ptr& slot) {
        for (std::size_t r = w; r < S; r += W) {
            try {
                body(static_cast<std::int32_t>(r), slot);
            } catch (...) {
                slot = std::current_exception();
            }
        }
    });
}

// As join_strided_slices, re-raising the first stored error. Call with the interpreter lock
// released; the error then leaves through the caller's release guard, which re-takes it.
template <class Body>
void strided_slices(std::int32_t n_rows, std::int32_t n_threads, Body&& body) {
    if (auto err = join_strided_slices(n_rows, n_threads, body)) std::rethrow_exception(err);
}

// One record per slice row. Records start unsized; the worker that owns a non-empty row sizes
// its record (every field at full length, zero-filled) and fills it. Distinct rows are
// distinct objects (flags are bytes, not bits), so workers never share a write.
template <class Record>
struct slice_accumulator {
    explicit slice_accumulator(std::size_t n_rows) : records(n_rows), sized(n_rows, 0) {}

    // size(record) gives the record its full, zero-filled fields.
    template <class Size>
    Record& open(std::size_t r, Size&& size) {
        size(records[r]);
        sized[r] = 1;
        return records[r];
    }

    // add(record) for every sized record, rows ascending; unsized records are skipped.
    template <class Add>
    void reduce(Add&& add) const {
        for (std::size_t r = 0; r < records.size(); ++r)
            if (sized[r]) add(records[r]);
    }

    std::vector<Record> records;
    std::vector<unsigned char> sized;
};

// Row frame of a kernel over rows of later frames: row r of t1_slices clipped to [0, T);
// an empty row leaves its record unsized. Otherwise the record is sized and, for each later
// frame t1 ascending, frame(record, t1, m) runs with m the number of lags not larger than t1.
// frame does the kernel's per-frame set-up and skip test, and for k = 0 .. m-1 counts the pair
// (t1 - lags[k], t1) in n_origins[k] and adds its contributions.
template <class Record, class Size, class Frame>
void walk_slice_row(slice_accumulator<Record>& acc, const std::int32_t* t1_slices, std::int32_t r,
                    std::int32_t T, const std::int32_t* lags, std::int32_t K, Size&& size,
                    Frame&& frame) {
    const slice_bounds row = clip_slice(t1_slices, r, T);
    if (row.empty()) return;
    Record& rec = acc.open(static_cast<std::size_t>(r), size);
    for (std::int32_t t1 = row.lo; t1 < row.hi; ++t1) frame(rec, t1, lags_not_above(lags, K, t1));
}

}  // namespace corvane

// Rows of a slice table taken round robin by short-lived workers, and one record of partial
// sums per row, added into the totals in row order. Each row's record is filled by one worker
// in a fixed order, so the totals do not depend on the number of workers. A record is added
// as soon as every earlier row has been added and then serves a later row, so memory follows
// the number of workers, not the length of the table.
#pragma once

#include "shared/worker_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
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

// What a pool without records does around its rows: nothing.
struct no_row_hooks {
    void prepare(std::size_t) {}
    void admit(std::size_t) {}
    void finish(std::size_t, bool) {}
    void start_failed() noexcept {}
};

// hooks.prepare(W) runs on the calling thread; then worker w runs, for rows r = w, w + W, ...
// ascending, hooks.admit(r), body(r, slot) with its own error slot and hooks.finish(r,
// filled). An error in a row abandons that row only (filled is false): it is stored in the
// slot (replacing the worker's earlier error) and the worker goes on with its next row.
// hooks.start_failed() runs if a worker cannot be started. Returns the error of the
// lowest-numbered worker that has one, after every worker has been joined.
template <class Body, class Hooks>
std::exception_ptr join_strided_rows(std::int32_t n_rows, std::int32_t n_threads, Body&& body,
                                     Hooks& hooks) {
    const std::size_t W = strided_worker_count(n_threads, n_rows);
    const std::size_t S = n_rows > 0 ? static_cast<std::size_t>(n_rows) : 0;
    hooks.prepare(W);
    return join_worker_pool(
        W,
        [&body, &hooks, W, S](std::size_t w, std::exception_ptr& slot) {
            for (std::size_t r = w; r < S; r += W) {
                hooks.admit(r);
                bool filled = true;
                try {
                    body(static_cast<std::int32_t>(r), slot);
                } catch (...) {
                    slot = std::current_exception();
                    filled = false;
                }
                hooks.finish(r, filled);
            }
        },
        [&hooks] { hooks.start_failed(); });
}

template <class Body>
std::exception_ptr join_strided_slices(std::int32_t n_rows, std::int32_t n_threads, Body&& body) {
    no_row_hooks hooks;
    return join_strided_rows(n_rows, n_threads, body, hooks);
}

// As join_strided_slices, re-raising the first stored error. Call with the interpreter lock
// released; the error then leaves through the caller's release guard, which re-takes it.
template <class Body>
void strided_slices(std::int32_t n_rows, std::int32_t n_threads, Body&& body) {
    if (auto err = join_strided_slices(n_rows, n_threads, body)) std::rethrow_exception(err);
}

// One record per slice row, held only while it is needed. The worker that owns a non-empty
// row opens its record (every field at full length, zero-filled) and fills it; once the row
// is finished and every earlier row has been added, add(record) adds it into the totals. The
// additions run under the mutex in row order, so the totals get the same additions in the
// same order whatever the number of workers. Distinct rows are distinct objects (flags are
// bytes, not bits), so workers never share a write outside the mutex.
//
// Rows finished out of order wait for the rows before them, and a worker that runs ahead (of
// a slower neighbour, or of one busy adding) would pile them up without bound. So at most 2W
// rows past the added ones are under way or waiting: a worker waits before starting a row
// beyond that, and one place is kept for the lowest row not yet added, which always starts,
// so the added rows keep advancing. An added record is kept as a spare for a later row rather
// than freed, so the call holds at most 2W records whatever the allocator keeps.
template <class Record>
struct slice_accumulator {
    explicit slice_accumulator(std::size_t n_rows)
        : records(n_rows), sized(n_rows, 0), finished(n_rows, 0) {}

    std::int32_t n_rows() const { return static_cast<std::int32_t>(records.size()); }

    // size(record) gives every field of the record its full length, zero-filled: a spare
    // record still holds the sums of an earlier row.
    template <class Size>
    Record& open(std::size_t r, Size&& size) {
        if (!records[r]) records[r] = std::make_unique<Record>();
        size(*records[r]);
        sized[r] = 1;
        return *records[r];
    }

    // On the calling thread, before a pool of W workers starts.
    void prepare(std::size_t W) {
        limit = 2 * W;
        spare.reserve(limit);
    }

    // Row r may start (see above); it takes a spare record if there is one.
    void admit(std::size_t r) {
        std::unique_lock<std::mutex> lock(mutex);
        turn.wait(lock, [&] { return r == next || held + 1 < limit || stopped; });
        ++held;
        if (!spare.empty()) {
            records[r] = std::move(spare.back());
            spare.pop_back();
        }
    }

    // Row r is done: filled, never opened, or abandoned by an error (filled false; its partial
    // sums are dropped, as the call fails anyway). Adds the opened records of the longest run
    // of done rows after those already added, rows ascending, and keeps them as spares.
    template <class Add>
    void finish(std::size_t r, bool filled, Add&& add) {
        if (!filled) records[r].reset();
        bool advanced = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            finished[r] = 1;
            for (; next < records.size() && finished[next]; ++next, --held, advanced = true) {
                if (!records[next]) continue;
                if (sized[next]) add(*records[next]);
                // More than 2W records exist only once waiting has stopped: free the extra.
                if (spare.size() < spare.capacity()) spare.push_back(std::move(records[next]));
                else records[next].reset();
            }
        }
        if (advanced) turn.notify_all();
    }

    // A worker could not be started and its rows will never finish: nobody waits any more.
    void start_failed() noexcept {
        try {
            std::lock_guard<std::mutex> lock(mutex);
            stopped = true;
        } catch (...) {
        }
        turn.notify_all();
    }

    std::vector<std::unique_ptr<Record>> records;
    std::vector<unsigned char> sized;
    std::size_t limit = 0;
    // Guarded by the mutex: which rows are done, the rows below `next` are added, the rows
    // admitted and not yet added, the spare records, and whether waiting has stopped.
    std::vector<unsigned char> finished;
    std::size_t next = 0;
    std::size_t held = 0;
    std::vector<std::unique_ptr<Record>> spare;
    bool stopped = false;
    std::mutex mutex;
    std::condition_variable turn;
};

// The pool's hooks for a slice_accumulator whose records are added through add(record).
template <class Record, class Add>
struct accumulator_hooks {
    slice_accumulator<Record>& acc;
    Add& add;
    void prepare(std::size_t W) { acc.prepare(W); }
    void admit(std::size_t r) { acc.admit(r); }
    void finish(std::size_t r, bool filled) { acc.finish(r, filled, add); }
    void start_failed() noexcept { acc.start_failed(); }
};

// Runs body(r, slot) over the rows of acc as join_strided_slices does, every record being added
// through add(record) in row order during the run. Returns the first stored error after the
// join; the totals are then of no use.
template <class Record, class Body, class Add>
std::exception_ptr join_strided_slices(slice_accumulator<Record>& acc, std::int32_t n_threads,
                                       Body&& body, Add&& add) {
    accumulator_hooks<Record, std::remove_reference_t<Add>> hooks{acc, add};
    return join_strided_rows(acc.n_rows(), n_threads, body, hooks);
}

// As above, re-raising the first stored error (call with the interpreter lock released).
template <class Record, class Body, class Add>
void strided_slices(slice_accumulator<Record>& acc, std::int32_t n_threads, Body&& body,
                    Add&& add) {
    if (auto err = join_strided_slices(acc, n_threads, body, add)) std::rethrow_exception(err);
}

// Row frame of every kernel over rows of t1_slices: row r clipped to [0, T); an empty row leaves
// its record unopened, any other opens it (size) and fill(record, row) fills it.
template <class Record, class Size, class Fill>
void fill_slice_row(slice_accumulator<Record>& acc, const std::int32_t* t1_slices, std::int32_t r,
                    std::int32_t T, Size&& size, Fill&& fill) {
    const slice_bounds row = clip_slice(t1_slices, r, T);
    if (row.empty()) return;
    fill(acc.open(static_cast<std::size_t>(r), size), row);
}

// The walk of a row by later frame: for each later frame t1 of the row ascending,
// frame(record, t1, m) runs with m the number of lags not larger than t1. frame does the
// kernel's per-frame set-up and skip test, and for k = 0 .. m-1 counts the pair
// (t1 - lags[k], t1) in n_origins[k] and adds its contributions.
template <class Record, class Frame>
void walk_later_frames(Record& rec, slice_bounds row, const std::int32_t* lags, std::int32_t K,
                       Frame&& frame) {
    for (std::int32_t t1 = row.lo; t1 < row.hi; ++t1) frame(rec, t1, lags_not_above(lags, K, t1));
}

}  // namespace corvane

// Walking one row of later frames by origin frame. Where a pair's work at its origin frame t0
// does not depend on the lag (g4's grid, s4's static-cell phases), the row visits each t0 once
// and serves every pair (t0, t0 + lag) whose later frame lies in the row. For one lag the pairs
// still come in ascending t1, so every per-lag sum receives its terms in the order of a walk
// over later frames.
#pragma once

#include "shared/strided_slices.hpp"

#include <algorithm>
#include <cstdint>

namespace hetdyn {

// The lag indices [begin, end) whose later frame t0 + lag lies in the row's [lo, hi).
struct lag_span {
    std::int32_t begin;
    std::int32_t end;
};

inline lag_span lags_from_origin(const std::int32_t* lags, std::int32_t K, std::int32_t t0,
                                 corvane::slice_bounds row) {
    const auto b = std::lower_bound(lags, lags + K, row.lo - t0);
    const auto e = std::lower_bound(lags, lags + K, row.hi - t0);
    return {static_cast<std::int32_t>(b - lags), static_cast<std::int32_t>(e - lags)};
}

// The first origin frame of a row: no pair starts before lo − (largest lag), nor before 0.
inline std::int32_t first_origin(const std::int32_t* lags, std::int32_t K,
                                 corvane::slice_bounds row) {
    return std::max(0, row.lo - lags[K - 1]);
}

// Pairs of one origin frame handled together: their deviations (one double per atom and pair)
// stay within about 8 MB however many atoms there are.
inline std::int32_t pair_group_size(std::int32_t N, std::int32_t K) {
    const std::int64_t budget = std::int64_t(1) << 20;
    const std::int64_t g = std::min<std::int64_t>(32, budget / std::max(N, 1));
    return static_cast<std::int32_t>(std::max<std::int64_t>(1, std::min<std::int64_t>(g, K)));
}

}  // namespace hetdyn

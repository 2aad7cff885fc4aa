// Extents held as 32-bit ints and the lag lists of the two-time kernels.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace corvane {

// An array extent as a 32-bit int; anything above 2147483647 is refused.
inline std::int32_t checked_int(std::int64_t extent) {
    if (extent > 2147483647) throw std::invalid_argument("size exceeds int range");
    return static_cast<std::int32_t>(extent);
}

// Lags index result rows and must each have an origin frame: non-empty, every entry in
// [0, T), strictly increasing (so the lags up to any later frame form a prefix). For one
// entry the range test comes before the order test.
inline void validate_lags(const std::int32_t* lags, std::int32_t K, std::int32_t T) {
    if (K <= 0) throw std::invalid_argument("lags must be non-empty");
    std::int32_t prev = -1;
    for (std::int32_t k = 0; k < K; ++k) {
        const std::int32_t v = lags[k];
        if (v < 0 || v >= T) throw std::invalid_argument("lags must satisfy 0 <= lag < T");
        if (v <= prev) throw std::invalid_argument("lags must be strictly increasing");
        prev = v;
    }
}

}  // namespace corvane

// Contiguous blocks of lags with balanced work: lag L has T − L frame pairs, so equal numbers
// of lags per block would leave the first block with most of the work.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace groupdisp {

using lag_block = std::pair<std::int64_t, std::int64_t>;

// nb blocks [c_{i−1}, c_i) covering [0, T). c_i − 1 is the last lag g at which the frame pairs
// of the lags 1 … g stay within i/nb of all T(T − 1)/2 pairs: the smaller root of
// g·T − g(g + 1)/2 = i·W/nb. Every block keeps at least one lag and leaves one for each block
// still to come. The root is taken in extended precision (long double, 80-bit on x86-64 Linux):
// in double precision a block end of a long trajectory can move by one lag. Where long double
// is plain double (MSVC) such ends may differ; the results never do.
inline std::vector<lag_block> partition_lag_blocks(std::int64_t T, std::int64_t nb) {
    nb = std::min(nb, std::max<std::int64_t>(T, 1));
    std::vector<lag_block> blocks;
    if (nb <= 1 || T <= 1) {
        blocks.emplace_back(0, T);
        return blocks;
    }
    const long double W = static_cast<long double>(T - 1) * static_cast<long double>(T) * 0.5L;
    const long double b = 2.0L * static_cast<long double>(T) - 1.0L;
    blocks.reserve(static_cast<std::size_t>(nb));
    std::int64_t prev = 0;
    for (std::int64_t i = 1; i <= nb; ++i) {
        std::int64_t c = T;
        if (i < nb) {
            const long double D = b * b - ((W * static_cast<long double>(i)) /
                                           static_cast<long double>(nb)) * 8.0L;
            const long double e = D < 0.0L ? 0.0L : std::sqrt(D);
            const auto g = static_cast<std::int64_t>(std::floor((b - e) * 0.5L + 1.0L));
            c = std::min(std::max(g, prev + 1), T - (nb - i));
        }
        if (prev < c) blocks.emplace_back(prev, c);
        prev = c;
    }
    return blocks;
}

}  // namespace groupdisp

// In-place reading of a caller's array through the buffer protocol (no conversion, no copy).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>

namespace corvane {

// True when the strides are exactly those of a packed C-order array with this item size:
// the last stride equals the item size and every other stride is the next stride times the
// next extent. Axes of length 0 or 1 are compared too.
inline bool has_packed_strides(const pybind11::buffer_info& buf, std::int64_t item_size) {
    std::int64_t expect = item_size;
    for (pybind11::ssize_t i = buf.ndim - 1; i >= 0; --i) {
        if (static_cast<std::int64_t>(buf.strides[i]) != expect) return false;
        const std::int64_t extent = static_cast<std::int64_t>(buf.shape[i]);
        if (i > 0) {
            // No real packed array has a byte size beyond int64; a larger product cannot match.
            if (extent != 0 && expect > std::numeric_limits<std::int64_t>::max() / extent)
                return false;
            expect *= extent;
        }
    }
    return true;
}

}  // namespace corvane

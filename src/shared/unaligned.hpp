// Element loads from a caller's buffer that need not be aligned for the element type
// (a NumPy view at an odd byte offset, data from a packed record). A fixed-size memcpy is
// defined for any address and compiles to a plain load.
#pragma once

#include <cstddef>
#include <cstring>

namespace corvane {

// Element `index` of an array of T starting at `base`.
template <class T>
inline T load_unaligned(const unsigned char* base, std::size_t index) {
    T v;
    std::memcpy(&v, base + index * sizeof(T), sizeof(T));
    return v;
}

// Element `index` of T, widened to double.
template <class T>
inline double load_widened(const unsigned char* base, std::size_t index) {
    return static_cast<double>(load_unaligned<T>(base, index));
}

}  // namespace corvane

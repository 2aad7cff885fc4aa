// The element type and layout tests of array arguments, one of each for every module: the
// converting modules (pairstat, pairtime, wavetime, hetdyn, through c_arrays.hpp) test the
// element type before their forced cast, and the modules that read the caller's buffer in place
// (wavestat, groupdisp, segdisp) test it and the packed C-order strides, each with its own
// messages. Alignment is not tested: converted arrays are aligned by their cast, and in-place
// readers load elements through unaligned loads (unaligned.hpp).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>

namespace corvane {

// The spellings of native byte order a test accepts: any (the implicit '=' or '|', or this
// machine's own '<' or '>' written out, as newbyteorder does), or the implicit ones only
// (groupdisp, which refuses a native order that is written out).
enum class native_spelling { any, implicit_only };

// True when a dtype holds native elements of E: E's type number, E's size, native byte order.
// The number is taken from the fixed-width type, never written as a literal: a C type's number
// names another width on another platform (7, NPY_LONG, is 32 bits on Windows), while NumPy and
// pybind11 give a fixed-width type the number of the same C type of that width (int32 is NPY_LONG
// where long has 32 bits, else NPY_INT), so np.int32 passes everywhere. A second C type of the
// same width (np.intc on Windows) does not. Comparing numbers, not descriptor objects, accepts an
// equal dtype rebuilt by pickle (every array sent through multiprocessing); byte-swapped data is
// refused, since elements are read as native values.
template <class E>
bool holds(const pybind11::dtype& dt, native_spelling spelling = native_spelling::any) {
    if (dt.num() != pybind11::dtype::of<E>().num() ||
        dt.itemsize() != static_cast<pybind11::ssize_t>(sizeof(E)))
        return false;
    if (spelling == native_spelling::implicit_only)
        return dt.byteorder() == '=' || dt.byteorder() == '|';
    return dt.attr("isnative").cast<bool>();
}

template <class E>
bool holds(const pybind11::array& arr, native_spelling spelling = native_spelling::any) {
    return holds<E>(arr.dtype(), spelling);
}

enum class element { f32, f64, other };

inline element element_of(const pybind11::dtype& dt,
                          native_spelling spelling = native_spelling::any) {
    if (holds<float>(dt, spelling)) return element::f32;
    if (holds<double>(dt, spelling)) return element::f64;
    return element::other;
}

inline element element_of(const pybind11::array& arr,
                          native_spelling spelling = native_spelling::any) {
    return element_of(arr.dtype(), spelling);
}

// Bytes of one position element (f32 or f64).
inline std::int64_t element_size(element e) { return e == element::f32 ? 4 : 8; }

// Two position arrays of one element type: same type number and both in native byte order.
inline bool same_element(const pybind11::array& a, const pybind11::array& b) {
    const pybind11::dtype da = a.dtype(), db = b.dtype();
    return da.num() == db.num() && da.attr("isnative").cast<bool>() ==
                                       db.attr("isnative").cast<bool>();
}

// Where strides depart from those of a packed C-order array: nowhere, at the last axis (its
// stride is not the item size), or at an outer axis (its stride is not the next stride times the
// next extent). Axes of length 0 or 1 are compared too; an array of no dimension is packed.
enum class stride_fault { none, last, outer };

inline stride_fault packed_stride_fault(pybind11::ssize_t ndim, const pybind11::ssize_t* shape,
                                        const pybind11::ssize_t* strides,
                                        std::int64_t item_size) {
    std::int64_t expect = item_size;
    for (pybind11::ssize_t i = ndim - 1; i >= 0; --i) {
        if (static_cast<std::int64_t>(strides[i]) != expect)
            return i == ndim - 1 ? stride_fault::last : stride_fault::outer;
        const std::int64_t extent = static_cast<std::int64_t>(shape[i]);
        if (i > 0) {
            // No real packed array has a byte size beyond int64; a larger product cannot match.
            if (extent != 0 && expect > std::numeric_limits<std::int64_t>::max() / extent)
                return stride_fault::outer;
            expect *= extent;
        }
    }
    return stride_fault::none;
}

inline stride_fault packed_stride_fault(const pybind11::buffer_info& buf,
                                        std::int64_t item_size) {
    return packed_stride_fault(buf.ndim, buf.shape.data(), buf.strides.data(), item_size);
}

inline bool has_packed_strides(const pybind11::buffer_info& buf, std::int64_t item_size) {
    return packed_stride_fault(buf, item_size) == stride_fault::none;
}

inline bool has_packed_strides(const pybind11::array& arr, std::int64_t item_size) {
    return packed_stride_fault(arr.ndim(), arr.shape(), arr.strides(), item_size) ==
           stride_fault::none;
}

}  // namespace corvane

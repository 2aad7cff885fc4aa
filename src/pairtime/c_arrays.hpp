// Array arguments of pairtime's functions, converted once with the lock held.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace pairtime {

// Converted arrays: C-contiguous, forced cast, and aligned for their element type (a view at an
// odd byte offset is copied like a strided one, so the kernels read whole elements only).
constexpr int c_array = static_cast<int>(pybind11::array::c_style) |
                        static_cast<int>(pybind11::array::forcecast) |
                        static_cast<int>(pybind11::detail::npy_api::NPY_ARRAY_ALIGNED_);

template <class T>
using c_array_t = pybind11::array_t<T, c_array>;

// A C-contiguous array of E, copying only when needed. NumPy's own conversion error is passed on
// as it is (not cleared and replaced, as array_t::ensure would).
template <class E>
c_array_t<E> cast_to_c_array(const pybind11::array& arr) {
    return c_array_t<E>(pybind11::reinterpret_borrow<pybind11::object>(arr));
}

}  // namespace pairtime

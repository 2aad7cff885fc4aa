// Result arrays: new, C-contiguous and zero-filled before any kernel writes into them.
#pragma once

#include <pybind11/numpy.h>

#include <algorithm>
#include <vector>

namespace corvane {

template <class T>
pybind11::array_t<T> make_zeroed_array(const std::vector<pybind11::ssize_t>& shape) {
    pybind11::array_t<T> out(shape);
    std::fill_n(out.mutable_data(), out.size(), T(0));
    return out;
}

}  // namespace corvane

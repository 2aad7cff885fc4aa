// Array arguments of the converting modules (pairstat, pairtime, wavetime, hetdyn): the
// conversion of every array to a C-contiguous array of a fixed element type with NumPy's forced
// cast, done once with the interpreter lock held (the element tests are in array_checks.hpp).
#pragma once

#include "shared/array_checks.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace corvane {

// Converted arrays: C-contiguous, forced cast, and aligned for their element type (a view at an
// odd byte offset is copied like a strided one, so the kernels read whole elements only).
constexpr int c_array_flags = static_cast<int>(pybind11::array::c_style) |
                              static_cast<int>(pybind11::array::forcecast) |
                              static_cast<int>(pybind11::detail::npy_api::NPY_ARRAY_ALIGNED_);

template <class T>
using c_array_t = pybind11::array_t<T, c_array_flags>;

// A C-contiguous array of E, copying only when needed. NumPy's own conversion error is passed on
// as it is (not cleared and replaced, as array_t::ensure would).
template <class E>
c_array_t<E> cast_to_c_array(const pybind11::handle& obj) {
    return c_array_t<E>(pybind11::reinterpret_borrow<pybind11::object>(obj));
}

namespace detail {

template <class W, class Fits>
bool all_fit(const pybind11::array& arr, Fits&& fits) {
    const c_array_t<W> wide = cast_to_c_array<W>(arr);
    const W* v = wide.data();
    for (pybind11::ssize_t i = 0; i < wide.size(); ++i)
        if (!fits(v[i])) return false;
    return true;
}

// What NumPy's forced cast to int32 would do to the values of an array.
enum class int32_cast { exact, out_of_range, inexact };

// Floats read as W (or the real parts of complex values, through a view of the pairs): out of
// range when a truncation falls outside int32 (NaN and infinities always do), inexact when a value
// has a fraction. The range is judged over the whole array first.
template <class W>
int32_cast judge_float_values(const pybind11::array& values) {
    const auto in_range = [](W x) { return x > W(-2147483649.0) && x < W(2147483648.0); };
    if (!all_fit<W>(values, in_range)) return int32_cast::out_of_range;
    if (!all_fit<W>(values, [](W x) { return std::trunc(x) == x; })) return int32_cast::inexact;
    return int32_cast::exact;
}

// Floats of up to 8 bytes are read exactly as double, wider ones (long double) as long double.
inline int32_cast judge_floats(const pybind11::array& values) {
    return values.dtype().itemsize() > 8 ? judge_float_values<long double>(values)
                                         : judge_float_values<double>(values);
}

// Numbers held as objects (an object array, or a list that NumPy converts element by element),
// Python's, NumPy's of any width or Decimals, judged as the same values in a number array: out
// of range when the whole value of one lies outside int32 or it has none (NaN or infinite, which
// int() refuses), judged over all of them first; inexact when int() of one drops a fraction or a
// complex one has an imaginary part. A complex number is judged by its real part, which the cast
// keeps of a NumPy one (it refuses a Python one whose real part passes, as int() does). A 0-d
// array is judged as the scalar it holds, which the cast takes. Strings, and values that are not
// numbers, are left to NumPy's own conversion.
inline int32_cast judge_objects(const pybind11::array& objects) {
    const pybind11::object number = pybind11::module_::import("numbers").attr("Number");
    const pybind11::object decimal = pybind11::module_::import("decimal").attr("Decimal");
    const pybind11::object np_complex = pybind11::module_::import("numpy").attr("complexfloating");
    const pybind11::int_ above(std::int64_t{INT32_MAX} + 1), below(std::int64_t{INT32_MIN} - 1);
    int32_cast verdict = int32_cast::exact;
    for (const pybind11::handle x : objects.attr("ravel")()) {
        pybind11::object value = pybind11::reinterpret_borrow<pybind11::object>(x);
        if (pybind11::isinstance<pybind11::array>(value) &&
            pybind11::reinterpret_borrow<pybind11::array>(value).ndim() == 0)
            value = value[pybind11::tuple()];
        if (pybind11::isinstance<pybind11::str>(value) ||
            pybind11::isinstance<pybind11::bytes>(value))
            continue;
        if (PyComplex_Check(value.ptr()) || pybind11::isinstance(value, np_complex)) {
            const pybind11::object imag = value.attr("imag");
            if (!imag.equal(pybind11::int_(0))) verdict = int32_cast::inexact;
            value = value.attr("real");
        }
        // int() of a Decimal writes out every digit of its exponent (1e400000 takes seconds, a
        // larger one runs out of memory): one beyond the range is refused by an exact comparison.
        if (pybind11::isinstance(value, decimal) && value.attr("is_finite")().cast<bool>() &&
            (value >= above || value <= below))
            return int32_cast::out_of_range;
        pybind11::object whole;
        try {
            whole = pybind11::int_(value);
        } catch (pybind11::error_already_set& e) {
            const bool refused = e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError);
            if (refused && pybind11::isinstance(value, number)) return int32_cast::out_of_range;
            continue;
        }
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
        if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) return int32_cast::out_of_range;
        if (!value.equal(whole)) verdict = int32_cast::inexact;
    }
    return verdict;
}

// Integers inside the int32 range and integral floats inside it are kept exactly. Values are read
// through a widening cast, which is exact. Strings and other kinds are left to NumPy, whose cast
// refuses what does not fit.
inline int32_cast judge_int32_cast(const pybind11::array& arr) {
    const pybind11::dtype dt = arr.dtype();
    switch (dt.kind()) {
        case 'i':
        case 'm':
        case 'M':
            if (dt.itemsize() <= 4) return int32_cast::exact;
            return all_fit<std::int64_t>(arr, [](std::int64_t x) {
                       return x >= INT32_MIN && x <= INT32_MAX;
                   })
                       ? int32_cast::exact
                       : int32_cast::out_of_range;
        case 'u':
            if (dt.itemsize() < 4) return int32_cast::exact;
            return all_fit<std::uint64_t>(arr, [](std::uint64_t x) { return x <= INT32_MAX; })
                       ? int32_cast::exact
                       : int32_cast::out_of_range;
        case 'f':
            return judge_floats(arr);
        case 'c': {
            // The cast keeps the real part and drops the imaginary one, which must then be 0.
            const int32_cast real = judge_floats(arr.attr("real"));
            if (real != int32_cast::exact) return real;
            return all_fit<long double>(arr.attr("imag"), [](long double x) { return x == 0; })
                       ? int32_cast::exact
                       : int32_cast::inexact;
        }
        case 'O':
            return judge_objects(arr);
        case 'V': {
            // A structure of one field is cast as that field (NumPy refuses several fields).
            const pybind11::object names = dt.attr("names");
            if (names.is_none() || pybind11::len(names) != 1) return int32_cast::exact;
            const pybind11::array field = arr[pybind11::tuple(names)[0]];
            return judge_int32_cast(field);
        }
        default:
            return int32_cast::exact;
    }
}

}  // namespace detail

// The messages of a checked int32 conversion: `range` for a value the cast would wrap or turn
// into an arbitrary integer (beyond the int32 range, NaN, infinite), `integral` for a value with
// a fraction or an imaginary part, which the cast would drop.
struct int32_messages {
    const char* range;
    const char* integral;
};

// The index arrays of the lag kernels (pairtime, wavetime, hetdyn), which share their messages.
namespace index_args {
inline constexpr int32_messages lags{"lags must satisfy 0 <= lag < T", "lags must be integers"};
inline constexpr int32_messages t1_slices{
    "t1_slices values must be finite and within the int32 range",
    "t1_slices values must be integers"};
inline constexpr int32_messages lag_idx_slices{
    "lag_idx_slices values must be finite and within the int32 range",
    "lag_idx_slices values must be integers"};
inline constexpr int32_messages q_int{"q_int values must be finite and within the int32 range",
                                      "q_int values must be integers"};
inline constexpr int32_messages shell_id{"shell_id contains out-of-range values",
                                         "shell_id values must be integers"};
}  // namespace index_args

// The forced int32 conversion of an index or lag array, refusing with ValueError any value that
// the cast would change: the range message when a value does not fit (judged over the whole
// array first), else the integral message when a value is not an integer. Integral floats convert
// as any forced cast converts them.
//
// Any other array-like (a list, a NumPy scalar) is first made an array by NumPy, as np.asarray
// makes it, and then judged and converted as that array, with the same messages. A list holding
// strings becomes a string array, while NumPy's cast converts the list element by element (the
// string "1" beside the number 0.0): such a list is converted so, its numbers judged first as
// an object array's are (NumPy's conversion would refuse a number out of range with its own
// error, and drop a fraction).
inline c_array_t<std::int32_t> cast_to_int32_checked(const pybind11::handle& obj,
                                                     const int32_messages& msg) {
    const auto refuse = [&msg](detail::int32_cast verdict) {
        throw std::invalid_argument(verdict == detail::int32_cast::out_of_range ? msg.range
                                                                                : msg.integral);
    };
    if (pybind11::isinstance<pybind11::array>(obj)) {
        const auto arr = pybind11::reinterpret_borrow<pybind11::array>(obj);
        const detail::int32_cast verdict = detail::judge_int32_cast(arr);
        if (verdict != detail::int32_cast::exact) refuse(verdict);
        return cast_to_c_array<std::int32_t>(arr);
    }
    const pybind11::module_ np = pybind11::module_::import("numpy");
    const pybind11::array values = np.attr("asarray")(obj);
    const char kind = values.dtype().kind();
    if (kind != 'U' && kind != 'S') return cast_to_int32_checked(values, msg);
    const detail::int32_cast verdict =
        detail::judge_objects(np.attr("asarray")(obj, pybind11::arg("dtype") = "O"));
    if (verdict != detail::int32_cast::exact) refuse(verdict);
    return cast_to_c_array<std::int32_t>(obj);
}

}  // namespace corvane

// Test access to the shared real-space and wave-vector helpers that no public kernel reaches
// on every path (cell metrics, lags, radial rules, wave vectors, strided slices).
#pragma once

#include "shared/cell_metrics.hpp"
#include "shared/cell_transfer.hpp"
#include "shared/density_sums.hpp"
#include "shared/distance_modes.hpp"
#include "shared/lags.hpp"
#include "shared/radial.hpp"
#include "shared/strided_slices.hpp"
#include "shared/wave_vectors.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testhelpers {

namespace py = pybind11;

using c_f64 = py::array_t<double, py::array::c_style | py::array::forcecast>;
using c_i32 = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;

// Only the shape is checked here, because the forcecast C-style array type has already converted
// the input to contiguous row-major doubles, so the nine values are read in order H[0][0],
// H[0][1], … H[2][2].
inline const double* matrix33(const c_f64& a) {
    if (a.ndim() != 2 || a.shape(0) != 3 || a.shape(1) != 3)
        throw std::invalid_argument("expected a (3,3) array");
    return a.data();
}

// Only the element count is checked, so (3,), (1,3) and (3,1) arrays are all accepted as the same
// three values.
inline const double* vector3(const c_f64& a) {
    if (a.size() != 3) throw std::invalid_argument("expected 3 values");
    return a.data();
}

// Copies n doubles into a vector, which pybind11's stl support returns to Python as a list.
inline std::vector<double> flat(const double* p, int n) { return std::vector<double>(p, p + n); }

// A row of a stand-in kernel: opened and walked by later frame, as the kernels do it.
template <class Record, class Size, class Frame>
void walk_slice_row(corvane::slice_accumulator<Record>& acc, const std::int32_t* t1_slices,
                    std::int32_t r, std::int32_t T, const std::int32_t* lags, std::int32_t K,
                    Size&& size, Frame&& frame) {
    // fill_slice_row opens the record for row r, with `size` run on it to set its lengths, and the
    // lambda hands that record and the row's bounds to walk_later_frames, which calls `frame(rec,
    // t1, m_lags)` for the row's later frames.
    corvane::fill_slice_row(acc, t1_slices, r, T, size,
                            [&](Record& rec, corvane::slice_bounds row) {
                                corvane::walk_later_frames(rec, row, lags, K, frame);
                            });
}

// The message of a stored error, or None.
inline py::object error_text(const std::exception_ptr& err) {
    // A null pointer means no worker stored an error, so Python sees None.
    if (!err) return py::none();
    // Only errors derived from std::exception are turned into text; any other thrown type leaves
    // this function.
    try {
        std::rethrow_exception(err);
    } catch (const std::exception& e) {
        return py::str(e.what());
    }
}

// Per-lag counters for one row of strided_probe, each resized to K zeros by the size callback
// before the row is walked.
struct probe_record {
    std::vector<std::int64_t> n_origins;
    std::vector<double> t0_sum;
};

// Per-lag counters for one row of strided_sums, with `sum` holding values[t0] totals instead of
// origin totals.
struct sums_record {
    std::vector<std::int64_t> n_origins;
    std::vector<double> sum;
    bool used = false;  // opened for an earlier row: a spare
};

// Each binding checks shapes, passes raw pointers to the shared helper, and returns flat lists or
// tuples, so the Python tests can compare every field element by element.
inline void register_real_space(py::module_& m) {
    // Returns (gram, gram_inv, inv_height) for the axes p0, p1, p2, with both 3x3 matrices
    // flattened row-major to nine values.
    m.def("metric3", [](const c_f64& H, int p0, int p1, int p2) {
        const corvane::metric3_t r = corvane::metric3(matrix33(H), p0, p1, p2);
        return py::make_tuple(flat(&r.gram[0][0], 9), flat(&r.gram_inv[0][0], 9),
                              flat(r.inv_height, 3));
    });
    m.def("metric2", [](const c_f64& H, int p0, int p1) {
        const corvane::metric2_t r = corvane::metric2(matrix33(H), p0, p1);
        return py::make_tuple(flat(&r.gram[0][0], 4), flat(&r.gram_inv[0][0], 4),
                              flat(r.inv_height, 2));
    });
    // The one-axis metric has only scalar fields, so they are returned as plain floats.
    m.def("metric1", [](const c_f64& H, int p0) {
        const corvane::metric1_t r = corvane::metric1(matrix33(H), p0);
        return py::make_tuple(r.len2, r.inv_len);
    });
    // out starts as `prev` so that a refused inversion shows it left out untouched.
    m.def("invert3x3", [](const c_f64& M, const c_f64& prev) {
        std::vector<double> out = flat(matrix33(prev), 9);
        // The tuple pairs the success flag with the nine output values, so a test can see both the
        // flag and what was written.
        const bool ok = corvane::invert3x3(matrix33(M), out.data());
        return py::make_tuple(ok, out);
    });
    // Any exception from checked_int reaches Python through pybind11's standard exception
    // translation.
    m.def("checked_int", [](std::int64_t extent) { return corvane::checked_int(extent); });
    m.def("validate_lags", [](const c_i32& lags, std::int32_t T) {
        // The lag count is narrowed to int32 to match the helper's signature.
        corvane::validate_lags(lags.data(), static_cast<std::int32_t>(lags.size()), T);
    });
    m.def("decode_mode", [](std::int32_t mode_int) {
        const corvane::mode_axes a = corvane::decode_mode(mode_int);
        // All three axis slots are returned whatever ndim is, so a test also sees the slots beyond
        // ndim.
        return py::make_tuple(a.ndim, std::vector<int>{a.axis[0], a.axis[1], a.axis[2]});
    });
    m.def("mode_measure", [](std::int32_t mode_int, const c_f64& H, double vol) {
        // The mode integer is decoded first, and the resulting axes, cell and volume give the
        // measure.
        return corvane::mode_measure(corvane::decode_mode(mode_int), matrix33(H), vol);
    });
    m.def("cell_abs_det", [](const c_f64& H) { return corvane::cell_abs_det(matrix33(H)); });
    m.def("shell_volume", &corvane::shell_volume);
    m.def("radial_bin", &corvane::radial_bin);
    // n is taken as a list so that its length can be checked here. The reciprocal basis is built
    // from Hinv into nine values, then wave_vector writes q and returns q2.
    m.def("wave_vector", [](const c_f64& Hinv, std::vector<std::int32_t> n) {
        if (n.size() != 3) throw std::invalid_argument("expected 3 values");
        double gamma[9], q[3];
        corvane::reciprocal_basis(matrix33(Hinv), gamma);
        const double q2 = corvane::wave_vector(gamma, n.data(), q);
        return py::make_tuple(flat(q, 3), q2);
    });
    m.def("shell_selection_varcell", [](const c_f64& H, const c_i32& q_int, std::int32_t nbins,
                                        double q_min, double q_max, double dq_shell) {
        if (q_int.ndim() != 2 || q_int.shape(1) != 3) throw std::invalid_argument("q_int (NQ,3)");
        corvane::shell_selection_t sel;
        // Zero-filled, so the returned nine values are never uninitialised.
        double Hinv[9] = {0};
        const bool ok = corvane::shell_selection_varcell(
            matrix33(H), q_int.data(), static_cast<std::int32_t>(q_int.shape(0)), nbins, q_min,
            q_max, dq_shell, sel, Hinv);
        // Returns the success flag together with the selected rows, their shells, the per-shell
        // counts and Hinv.
        return py::make_tuple(ok, sel.rows, sel.shells, sel.shell_counts, flat(Hinv, 9));
    });
    m.def("shell_selection_static", [](const c_i32& shell_id, std::int32_t nbins) {
        // The number of vectors is taken from the total size of shell_id, whatever its shape.
        const corvane::shell_selection_t sel = corvane::shell_selection_static(
            shell_id.data(), static_cast<std::int32_t>(shell_id.size()), nbins);
        return py::make_tuple(sel.rows, sel.shell_counts);
    });
    m.def("density_sum", [](std::vector<std::int32_t> n, const c_f64& s, py::object w) {
        if (n.size() != 3 || s.ndim() != 2 || s.shape(1) != 3)
            throw std::invalid_argument("n (3,), s (N,3)");
        const std::size_t N = static_cast<std::size_t>(s.shape(0));
        c_f64 wa;
        // The weights are optional. With None, a null pointer is passed, and a given array must
        // hold exactly one weight per row of s.
        if (!w.is_none()) {
            wa = w.cast<c_f64>();
            if (static_cast<std::size_t>(wa.size()) != N) throw std::invalid_argument("w (N,)");
        }
        // C and S start at zero and are filled by density_sum through references.
        double C = 0.0, S = 0.0;
        corvane::density_sum(n.data(), s.data(), N, w.is_none() ? nullptr : wa.data(), C, S);
        return py::make_tuple(C, S);
    });
    m.def("cell_transfer", [](const c_f64& H0, const c_f64& Hinv1) {
        double M[9];
        corvane::cell_transfer(matrix33(H0), matrix33(Hinv1), M);
        return flat(M, 9);
    });
    m.def("transfer_row", [](const c_f64& s, const c_f64& M) {
        double out[3];
        corvane::transfer_row(vector3(s), matrix33(M), out);
        return flat(out, 3);
    });
    m.def("fractional_displacement", [](const c_f64& u1, const c_f64& u0, const c_f64& Hinv) {
        double ds[3];
        corvane::fractional_displacement(vector3(u1), vector3(u0), matrix33(Hinv), ds);
        return flat(ds, 3);
    });
    // A stand-in kernel over rows of later frames: per lag, the number of frame pairs and the
    // sum of their origins. fail maps a row to a message raised at that row's first frame.
    // Returns (error text or None, n_origins, t0 sums, worker label per row, sized per row).
    m.def("strided_probe", [](const c_i32& t1_slices, std::int32_t T, const c_i32& lags,
                              std::int32_t n_threads, std::map<std::int32_t, std::string> fail) {
        // Each row of t1_slices is one (S,2) pair that fill_slice_row reads as the bounds of that
        // row.
        if (t1_slices.ndim() != 2 || t1_slices.shape(1) != 2) throw std::invalid_argument("(S,2)");
        const std::int32_t S = static_cast<std::int32_t>(t1_slices.shape(0));
        const std::int32_t K = static_cast<std::int32_t>(lags.size());
        const std::int32_t* lag = lags.data();
        const std::int32_t* rows = t1_slices.data();
        // One record slot per row.
        corvane::slice_accumulator<probe_record> acc(static_cast<std::size_t>(S));
        // A worker is known by the address of its own error slot.
        std::vector<const void*> owner(static_cast<std::size_t>(S));
        // Totals over all rows, one entry per lag. `add` folds each finished record's K entries
        // into them.
        std::vector<std::int64_t> n_origins(static_cast<std::size_t>(K), 0);
        std::vector<double> t0_sum(static_cast<std::size_t>(K), 0.0);
        auto add = [&](const probe_record& rec) {
            for (std::size_t k = 0; k < n_origins.size(); ++k) {
                n_origins[k] += rec.n_origins[k];
                t0_sum[k] += rec.t0_sum[k];
            }
        };
        // Receives the error that join_strided_slices returns, or a null pointer when no row
        // failed.
        std::exception_ptr err;
        {
            // The interpreter lock is released while the workers run. Nothing inside this block
            // touches a Python object, because `fail` was already converted to a std::map.
            py::gil_scoped_release release;
            err = corvane::join_strided_slices(
                acc, n_threads,
                [&](std::int32_t r, std::exception_ptr& slot) {
                    // Rows run by the same worker record the same slot address, which later gives
                    // them the same label.
                    owner[static_cast<std::size_t>(r)] = &slot;
                    // The failure lookup is done once per row, not once per frame.
                    const auto f = fail.find(r);
                    walk_slice_row(
                        acc, rows, r, T, lag, K,
                        [&](probe_record& rec) {
                            rec.n_origins.assign(static_cast<std::size_t>(K), 0);
                            rec.t0_sum.assign(static_cast<std::size_t>(K), 0.0);
                        },
                        [&](probe_record& rec, std::int32_t t1, std::int32_t m_lags) {
                            // The throw comes before any counting, so a failing row adds nothing
                            // to its record.
                            if (f != fail.end()) throw std::runtime_error(f->second);
                            // Only the first m_lags lags apply at this t1. For example, t1 = 10
                            // with lags {1, 4} and m_lags = 2 adds one pair to each lag and
                            // origins 9 and 6 to t0_sum.
                            for (std::int32_t k = 0; k < m_lags; ++k) {
                                ++rec.n_origins[static_cast<std::size_t>(k)];
                                rec.t0_sum[static_cast<std::size_t>(k)] += t1 - lag[k];
                            }
                        });
                },
                add);
        }
        // Labels are numbered in order of first appearance over the rows, because label.size() is
        // read before the new entry goes in. For example, owners [a, b, a] give [0, 1, 0].
        std::map<const void*, int> label;
        std::vector<int> worker;
        for (const auto& id : owner)
            worker.push_back(label.emplace(id, static_cast<int>(label.size())).first->second);
        const py::object msg = error_text(err);
        // Copied into ints so that the per-row sizing flags convert to a plain list.
        std::vector<int> sized(acc.sized.begin(), acc.sized.end());
        return py::make_tuple(msg, n_origins, t0_sum, worker, sized);
    });
    // A stand-in kernel whose totals depend on the order of the row additions: per lag, the
    // number of frame pairs and the sum of values[t0] over them. A row of `slow` sleeps that
    // many milliseconds before it starts; a row of `fail` raises "row <r>" at its first frame.
    // Returns (error text or None, n_origins, sums, number of records ever created).
    m.def("strided_sums", [](const c_i32& t1_slices, const c_f64& values, const c_i32& lags,
                             std::int32_t n_threads, std::map<std::int32_t, int> slow,
                             std::set<std::int32_t> fail) {
        if (t1_slices.ndim() != 2 || t1_slices.shape(1) != 2) throw std::invalid_argument("(S,2)");
        const std::int32_t S = static_cast<std::int32_t>(t1_slices.shape(0));
        // T is the number of values, so every origin t1 - lag[k] indexes `values`.
        const std::int32_t T = static_cast<std::int32_t>(values.size());
        const std::int32_t K = static_cast<std::int32_t>(lags.size());
        // The lags are checked against T before any thread starts, so a bad lag table raises with
        // nothing accumulated.
        corvane::validate_lags(lags.data(), K, T);
        const std::int32_t* lag = lags.data();
        const std::int32_t* rows = t1_slices.data();
        const double* v = values.data();
        const std::size_t nk = static_cast<std::size_t>(K);
        corvane::slice_accumulator<sums_record> acc(static_cast<std::size_t>(S));
        std::vector<std::int64_t> n_origins(nk, 0);
        std::vector<double> sums(nk, 0.0);
        auto add = [&](const sums_record& rec) {
            for (std::size_t k = 0; k < nk; ++k) {
                n_origins[k] += rec.n_origins[k];
                sums[k] += rec.sum[k];
            }
        };
        // Atomic, because size callbacks run on several worker threads at once.
        std::atomic<int> created{0};
        std::exception_ptr err;
        {
            py::gil_scoped_release release;
            err = corvane::join_strided_slices(
                acc, n_threads,
                [&](std::int32_t r, std::exception_ptr&) {
                    const auto pause = slow.find(r);
                    // The pause comes before the row is opened, which changes the order in which
                    // rows finish and are added.
                    if (pause != slow.end())
                        std::this_thread::sleep_for(std::chrono::milliseconds(pause->second));
                    const bool fails = fail.count(r) != 0;
                    walk_slice_row(
                        acc, rows, r, T, lag, K,
                        [&](sums_record& rec) {
                            // A record that is reopened for a later row already has `used` set, so
                            // `created` counts distinct records, not rows.
                            if (!rec.used) ++created;
                            rec.used = true;
                            rec.n_origins.assign(nk, 0);
                            rec.sum.assign(nk, 0.0);
                        },
                        [&](sums_record& rec, std::int32_t t1, std::int32_t m_lags) {
                            // The message names the failing row, for example "row 3", so a test
                            // can tell which failure was kept.
                            if (fails) throw std::runtime_error("row " + std::to_string(r));
                            for (std::int32_t k = 0; k < m_lags; ++k) {
                                ++rec.n_origins[static_cast<std::size_t>(k)];
                                // Reads values at the origin t0 = t1 - lag[k], which validate_lags
                                // and T keep inside the array.
                                rec.sum[static_cast<std::size_t>(k)] += v[t1 - lag[k]];
                            }
                        });
                },
                add);
        }
        const py::object msg = error_text(err);
        // `created` is read after every worker has joined, so the count is final.
        return py::make_tuple(msg, n_origins, sums, created.load());
    });
}

}  // namespace testhelpers

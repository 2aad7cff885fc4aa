// Density sums of a set of atoms on integer wave vectors, on fractional coordinates, and the
// tiled engine behind them.
#pragma once

#include "shared/phase_sincos.hpp"
#include "shared/sincos_dispatch.hpp"
#include "shared/wave_vectors.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace corvane {

// (n·s)·2π: the dot product with the integer triple first, then one multiplication by 2π.
inline double lattice_phase(const std::int32_t* n, double s0, double s1, double s2) {
    return ((static_cast<double>(n[0]) * s0 + static_cast<double>(n[1]) * s1) +
            static_cast<double>(n[2]) * s2) * two_pi;
}

// The phase coefficients of V wave vectors: the phase of an atom at (x, y, z) for vector v is
// (a0[v]·x + a1[v]·y) + a2[v]·z, times 2π afterwards where the caller's form asks for it.
template <std::size_t V>
struct phase_rows {
    double a0[V];
    double a1[V];
    double a2[V];
};

// What a tile adds up, as bits of the engine's template argument.
enum sum_form : unsigned {
    scale_2pi = 1,  // multiply the dot product by 2π (else the coefficients hold it)
    weighted = 2,   // C += w_j·cos φ, S += w_j·sin φ, atoms with w_j == 0 skipped
    sines = 4,      // form S as well as C
};

// V running sums side by side. With GCC and Clang they are vector values of at most 8 lanes,
// so an atom adds to all V in one vector instruction per 8 lanes and sum; as separate scalars
// the compiler would take the V chains for ordered reductions over the atoms and serialise
// them, and a wider vector it would keep in memory.
template <std::size_t V>
struct sum_lanes {
#if defined(__GNUC__) || defined(__clang__)
    static constexpr std::size_t W = V < 8 ? V : 8;
    static constexpr std::size_t P = V / W;
    typedef double vec __attribute__((vector_size(W * sizeof(double))));
    vec v[P];
    CORVANE_SINCOS_INLINE sum_lanes() {
        for (std::size_t i = 0; i < P; ++i) v[i] = vec{};
    }
    CORVANE_SINCOS_INLINE void add(const double* p) {
        for (std::size_t i = 0; i < P; ++i) {
            vec x;
            std::memcpy(&x, p + i * W, sizeof x);
            v[i] += x;
        }
    }
    CORVANE_SINCOS_INLINE void add(double w, const double* p) {
        for (std::size_t i = 0; i < P; ++i) {
            vec x;
            std::memcpy(&x, p + i * W, sizeof x);
            v[i] += w * x;
        }
    }
    CORVANE_SINCOS_INLINE void store(double* out) const { std::memcpy(out, v, sizeof v); }
#else
    double v[V];
    sum_lanes() {
        for (std::size_t i = 0; i < V; ++i) v[i] = 0.0;
    }
    void add(const double* p) {
        for (std::size_t i = 0; i < V; ++i) v[i] += p[i];
    }
    void add(double w, const double* p) {
        for (std::size_t i = 0; i < V; ++i) v[i] += w * p[i];
    }
    void store(double* out) const {
        for (std::size_t i = 0; i < V; ++i) out[i] = v[i];
    }
#endif
};

// Sums over the atoms j = 0..N−1, in ascending order, of cos φ_jv (and sin φ_jv) for V wave
// vectors at once. Each vector keeps its own accumulators, so its sums are the same chain of
// additions as with one vector at a time; running V chains side by side only keeps the adder
// busy. The phases of a tile of atoms are evaluated as one block. coords(j, x, y, z) reads atom
// j widened to double. C and S receive V sums each (S unused without sines). The whole tile
// loop is compiled once per path of the phase sine-cosine, so forming and adding the phases
// use the same instruction set as evaluating them.
template <std::size_t V, unsigned F, class Coords>
struct phase_sum_kernel {
    template <sincos_isa I>
    CORVANE_SINCOS_INLINE static void run(const phase_rows<V>& k, const std::size_t& N,
                                          const Coords& coords, const double* const& w,
                                          double* const& C, double* const& S) {
        constexpr std::size_t tile = 512 / V;  // atoms per tile: 512 phases
        alignas(64) double phi[tile * V];
        alignas(64) double sn[tile * V];
        alignas(64) double cs[tile * V];
        alignas(64) double wt[(F & weighted) ? tile : 1];
        sum_lanes<V> c, s;
        std::size_t j = 0;
        while (j < N) {
            std::size_t m = 0;
            for (; j < N && m < tile; ++j) {
                // A zero weight adds nothing: its phase is not evaluated, so a non-finite
                // coordinate of such an atom cannot turn the sums into NaN (a NaN weight is
                // kept).
                if constexpr ((F & weighted) != 0) {
                    if (w[j] == 0.0) continue;
                    wt[m] = w[j];
                }
                double x, y, z;
                coords(j, x, y, z);
                double* p = phi + m * V;
                for (std::size_t v = 0; v < V; ++v) {
                    const double d = (k.a0[v] * x + k.a1[v] * y) + k.a2[v] * z;
                    p[v] = (F & scale_2pi) ? d * two_pi : d;
                }
                ++m;
            }
            sincos_block<I>(phi, m * V, sn, cs);
            for (std::size_t i = 0; i < m; ++i) {
                if constexpr ((F & weighted) != 0) {
                    c.add(wt[i], cs + i * V);
                    if constexpr ((F & sines) != 0) s.add(wt[i], sn + i * V);
                } else {
                    c.add(cs + i * V);
                    if constexpr ((F & sines) != 0) s.add(sn + i * V);
                }
            }
        }
        c.store(C);
        if constexpr ((F & sines) != 0) s.store(S);
    }
};

// phase_sum_kernel over nv vectors in groups of 32, then 16, 8, 4, 2 and 1 (32 chains of
// additions side by side hide the latency of each addition). row(i, a) writes the
// three coefficients of vector i to a[0..2]; C[i] (and S[i]) receive its sums. isa is the
// path of the phase sine-cosine (the process's own unless a test names another).
template <unsigned F, class Row, class Coords>
void phase_sums(std::size_t nv, const Row& row, std::size_t N, const Coords& coords,
                const double* w, double* C, double* S,
                sincos_isa isa = chosen_isa()) {
    std::size_t i = 0;
    auto group = [&](auto width) {
        constexpr std::size_t V = decltype(width)::value;
        phase_rows<V> k;
        for (std::size_t v = 0; v < V; ++v) {
            double a[3];
            row(i + v, a);
            k.a0[v] = a[0];
            k.a1[v] = a[1];
            k.a2[v] = a[2];
        }
        double* const Ci = C + i;
        double* const Si = (F & sines) ? S + i : nullptr;
        run_on_path<phase_sum_kernel<V, F, Coords>>(isa, k, N, coords, w, Ci, Si);
        i += V;
    };
    while (nv - i >= 32) group(std::integral_constant<std::size_t, 32>{});
    if (nv - i >= 16) group(std::integral_constant<std::size_t, 16>{});
    if (nv - i >= 8) group(std::integral_constant<std::size_t, 8>{});
    if (nv - i >= 4) group(std::integral_constant<std::size_t, 4>{});
    if (nv - i >= 2) group(std::integral_constant<std::size_t, 2>{});
    if (nv - i >= 1) group(std::integral_constant<std::size_t, 1>{});
}

// Atom j of a packed (N, 3) array of T, widened to double.
template <class T>
struct packed_coords {
    const T* s;
    void operator()(std::size_t j, double& x, double& y, double& z) const {
        x = static_cast<double>(s[3 * j]);
        y = static_cast<double>(s[3 * j + 1]);
        z = static_cast<double>(s[3 * j + 2]);
    }
};

// Vector i is the integer triple of row rows[i] of q_int (row i when rows is null), as doubles.
struct q_int_rows {
    const std::int32_t* q_int;
    const std::int32_t* rows;
    void operator()(std::size_t i, double* a) const {
        const std::int32_t* n = q_int + 3 * static_cast<std::size_t>(rows ? rows[i] : i);
        for (int d = 0; d < 3; ++d) a[d] = static_cast<double>(n[d]);
    }
};

// Cosine and sine sums of nv wave vectors at once: vector i is row rows[i] of q_int (row i
// when rows is null), and C[i], S[i] are bit for bit what density_sum gives for that row.
template <class T>
void density_sum_many(const std::int32_t* q_int, const std::int32_t* rows, std::size_t nv,
                      const T* s, std::size_t N, const double* w, double* C, double* S,
                      sincos_isa isa = chosen_isa()) {
    const q_int_rows row{q_int, rows};
    if (w)
        phase_sums<scale_2pi | weighted | sines>(nv, row, N, packed_coords<T>{s}, w, C, S, isa);
    else
        phase_sums<scale_2pi | sines>(nv, row, N, packed_coords<T>{s}, nullptr, C, S, isa);
}

// Cosine and sine sums C = Σ w_j cos φ_j, S = Σ w_j sin φ_j over the N atoms of s (N×3, in the
// basis of the frame whose wave vector is meant), atoms ascending, φ_j = lattice_phase(n, s_j);
// w = nullptr means weights 1.
template <class T>
void density_sum(const std::int32_t* n, const T* s, std::size_t N, const double* w, double& C,
                 double& S) {
    density_sum_many(n, nullptr, 1, s, N, w, &C, &S);
}

// The self term of the scattering functions for nv wave vectors at once: E[i] = Σ_j cos φ_j over
// the N rows of ds (N×3, fractional displacements in the later frame's basis), atoms ascending
// from 0.0, φ_j = lattice_phase(n, ds_j) for n = row rows[i] of q_int (row i when rows is null).
inline void self_term_many(const std::int32_t* q_int, const std::int32_t* rows, std::size_t nv,
                           const double* ds, std::size_t N, double* E,
                           sincos_isa isa = chosen_isa()) {
    const q_int_rows row{q_int, rows};
    phase_sums<scale_2pi>(nv, row, N, packed_coords<double>{ds}, nullptr, E, nullptr, isa);
}

// Re[ρ_A·conj(ρ_B)]; a set with itself is C² + S².
inline double density_product(double CA, double SA, double CB, double SB) {
    return CA * CB + SA * SB;
}

}  // namespace corvane

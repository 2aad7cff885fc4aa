// The phase sine-cosine and the shared density sums built by another compiler, or by this one
// with the branch for other compilers forced (CORVANE_AS_GENERIC: neither GCC nor MSVC;
// CORVANE_AS_MSVC: MSVC's macros, spelled for GCC). Reads n phases and an (N, 3) system from
// argv[1] and writes to argv[2] the sines and cosines, then the weighted density sums and the
// self terms of the q_int rows, for the tests to hold to the installed modules bit for bit.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#if defined(CORVANE_AS_GENERIC) || defined(CORVANE_AS_MSVC)
#undef __GNUC__
#undef __clang__
#endif
#if defined(CORVANE_AS_MSVC)
#define _MSC_VER 1930
#define __forceinline inline __attribute__((always_inline))
#define __declspec(x) __attribute__((x))
#endif

#include "shared/density_sums.hpp"
#include "shared/phase_sincos.hpp"

template <class V>
static bool read_all(std::FILE* f, V& v, std::size_t n) {
    v.resize(n);
    return std::fread(v.data(), sizeof v[0], n, f) == n;
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::FILE* in = std::fopen(argv[1], "rb");
    if (!in) return 2;
    std::int64_t dims[3];  // phases, atoms, wave vectors
    std::vector<double> phi, s, w;
    std::vector<std::int32_t> q;
    if (std::fread(dims, sizeof dims[0], 3, in) != 3 || dims[0] < 0 || dims[1] < 0 || dims[2] < 0)
        return 2;
    const auto n = static_cast<std::size_t>(dims[0]), N = static_cast<std::size_t>(dims[1]),
               nq = static_cast<std::size_t>(dims[2]);
    if (!read_all(in, phi, n) || !read_all(in, s, 3 * N) || !read_all(in, w, N) ||
        !read_all(in, q, 3 * nq))
        return 2;
    std::fclose(in);
    std::vector<double> out(2 * n + 3 * nq);
    corvane::phase_sincos(phi.data(), n, out.data(), out.data() + n);
    double* C = out.data() + 2 * n;
    corvane::density_sum_many(q.data(), nullptr, nq, s.data(), N, w.data(), C, C + nq);
    corvane::self_term_many(q.data(), nullptr, nq, s.data(), N, C + 2 * nq);
    std::FILE* o = std::fopen(argv[2], "wb");
    if (!o || std::fwrite(out.data(), sizeof(double), out.size(), o) != out.size()) return 2;
    std::fclose(o);
    std::printf("%s\n", corvane::phase_sincos_path());
    return 0;
}

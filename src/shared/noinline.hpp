// CORVANE_NOINLINE compiles a function as a function of its own: where a hot loop's register
// allocation should not follow the code around the call.
#pragma once

#if defined(_MSC_VER)
#define CORVANE_NOINLINE __declspec(noinline)
#elif defined(__GNUC__) || defined(__clang__)
#define CORVANE_NOINLINE __attribute__((noinline))
#else
#define CORVANE_NOINLINE
#endif

// Numbers inside messages: floating-point values in fixed notation with six decimals ("%f").
#pragma once

#include <cstdio>
#include <string>

namespace corvane {

inline std::string fmt_fixed(double v) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

}  // namespace corvane

// How closely a result follows a reference: the largest absolute difference,
// the relative RMS difference (RMS of the difference over RMS of the
// reference) and the cosine of the two, in double.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace vx_test {

struct Agreement {
    double max_abs = 0.0;
    double rel_rms = 0.0;
    double cosine  = 0.0;

    std::string text() const {
        char buf[128];
        std::snprintf(buf, sizeof buf, "max abs %.3g, relative RMS %.3g, cosine %.9f", max_abs, rel_rms, cosine);
        return buf;
    }
};

// Both of the same size.
inline Agreement agreement(const std::vector<float>& ours, const std::vector<float>& want) {
    Agreement a;
    double diff2 = 0.0, want2 = 0.0, ours2 = 0.0, dot = 0.0;
    for (size_t i = 0; i < want.size() && i < ours.size(); ++i) {
        const double d = double(ours[i]) - double(want[i]);
        a.max_abs      = std::max(a.max_abs, std::fabs(d));
        diff2 += d * d;
        want2 += double(want[i]) * want[i];
        ours2 += double(ours[i]) * ours[i];
        dot += double(ours[i]) * want[i];
    }
    a.rel_rms = want2 > 0.0 ? std::sqrt(diff2 / want2) : std::sqrt(diff2);
    a.cosine  = ours2 > 0.0 && want2 > 0.0 ? dot / std::sqrt(ours2 * want2) : 0.0;
    return a;
}

} // namespace vx_test

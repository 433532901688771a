// How closely an output agrees with a reference computed elsewhere: the
// largest absolute difference, the root-mean-square difference over the
// reference's root-mean-square, and the cosine of the two as vectors. The
// real-weight tests print these figures and bound them.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace vx_test {

struct Agreement {
    double max_abs = INFINITY;
    double rel_rms = INFINITY;
    double cosine  = 0.0;
    bool finite    = false;

    std::string text() const {
        char buf[128];
        std::snprintf(buf, sizeof buf, "max abs %.3g, relative RMS %.3g, cosine %.9f", max_abs, rel_rms, cosine);
        return buf;
    }
};

inline Agreement agreement(const std::vector<float>& ours, const std::vector<float>& ref) {
    Agreement a;
    if (ours.size() != ref.size() || ours.empty()) {
        return a;
    }
    double diff2 = 0.0, ref2 = 0.0, ours2 = 0.0, dot = 0.0, peak = 0.0;
    bool finite = true;
    for (size_t i = 0; i < ours.size(); i++) {
        const double o = ours[i], r = ref[i], d = o - r;
        finite = finite && std::isfinite(o);
        peak   = std::fmax(peak, std::fabs(d));
        diff2 += d * d;
        ref2 += r * r;
        ours2 += o * o;
        dot += o * r;
    }
    a.finite  = finite;
    a.max_abs = finite ? peak : INFINITY;
    a.rel_rms = finite && ref2 > 0.0 ? std::sqrt(diff2 / ref2) : INFINITY;
    a.cosine  = finite && ref2 > 0.0 && ours2 > 0.0 ? dot / std::sqrt(ref2 * ours2) : 0.0;
    return a;
}

// Prints the figures under `what` and checks the relative RMS against its
// bound (the cosine follows from it: 1 - cos ~ rel_rms² / 2).
inline ::testing::AssertionResult agrees(const std::string& what, const std::vector<float>& ours,
                                         const std::vector<float>& ref, double max_rel_rms) {
    if (ours.size() != ref.size()) {
        return ::testing::AssertionFailure() << what << ": " << ours.size() << " values against " << ref.size();
    }
    const Agreement a = agreement(ours, ref);
    std::printf("%-48s max abs %.3e  relative RMS %.3e  cosine %.8f\n", what.c_str(), a.max_abs, a.rel_rms, a.cosine);
    if (!a.finite) {
        return ::testing::AssertionFailure() << what << ": the output holds values that are not finite";
    }
    if (!(a.rel_rms <= max_rel_rms)) {
        return ::testing::AssertionFailure() << what << ": relative RMS " << a.rel_rms << " above " << max_rel_rms
                                             << " (max abs " << a.max_abs << ", cosine " << a.cosine << ")";
    }
    return ::testing::AssertionSuccess();
}

} // namespace vx_test

// Step times under the sampler's and the model's flow shifts, and the rows of
// a learned time table.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/diffusion/minimax_h3/minimax_h3_times.h"

namespace {

using namespace MiniMaxH3;

// r follows t unless two_time is set and sigma_next is finite. Then r is sigma_next itself, which
// is not divided by 1000 as the timestep is, and is capped at 1. sigma_t and sigma_r are t and r
// carried from the sampler's shift to the model's.
TEST(MiniMaxH3Times, StepTimesFollowTheShifts) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        float timestep, sampler_shift, model_shift;
        bool two_time;
        float sigma_next;
        StepTimes expect;
    };
    // 600 with shifts 5 -> 3: u = 0.6/2.6, sigma = 3u/(1+2u) = 9/19.
    const Case cases[] = {
        {"zero time stays positive", 0.f, 3.f, 3.f, false, 0.5f, {1e-6f, 1e-6f, 1e-6f, 1e-6f}},
        {"full time", 1000.f, 5.f, 3.f, false, nan, {1.f, 1.f, 1.f, 1.f}},
        {"equal shifts keep t", 400.f, 1.f, 1.f, false, nan, {0.4f, 0.4f, 0.4f, 0.4f}},
        {"model shift", 600.f, 5.f, 3.f, false, 0.1f, {0.6f, 0.6f, 9.f / 19, 9.f / 19}},
        {"two times: r unscaled", 600.f, 5.f, 3.f, true, 0.6f, {0.6f, 0.6f, 9.f / 19, 9.f / 19}},
        {"two times clamp r", 600.f, 1.f, 1.f, true, 1.5f, {0.6f, 1.f, 0.6f, 1.f}},
        {"two times without endpoint", 600.f, 1.f, 1.f, true, inf, {0.6f, 0.6f, 0.6f, 0.6f}},
    };
    for (const Case& c : cases) {
        const StepTimes s = step_times(c.timestep, c.sampler_shift, c.model_shift, c.two_time, c.sigma_next);
        EXPECT_NEAR(s.t, c.expect.t, 1e-6f) << c.name;
        EXPECT_NEAR(s.r, c.expect.r, 1e-6f) << c.name;
        EXPECT_NEAR(s.sigma_t, c.expect.sigma_t, 1e-6f) << c.name;
        EXPECT_NEAR(s.sigma_r, c.expect.sigma_r, 1e-6f) << c.name;
    }
    // The tolerance of 1e-6 above cannot tell a floor of 1e-6 from zero, so the sign gets a strict
    // check. Going from shift 12 to shift 3 makes a tiny time about four times smaller still.
    EXPECT_GT(step_times(0.f, 12.f, 3.f, false, nan).sigma_t, 0.f);
}

TEST(MiniMaxH3Times, TableRowsInterpolateWithinTheTable) {
    // 5 rows: x = 4·clamp(tau); the last row is reached as lower 3, fraction 1.
    const TableRows r = table_rows({0.f, 0.3f, 1.f, -0.5f, 2.f}, 5);
    // 0.3 gives x = 1.2, so rows 1 and 2 with fraction 0.2. At tau 1, x is 4, and a plain floor
    // would put the upper row at 5, one past the table. -0.5 and 2 clamp to the two ends.
    EXPECT_EQ(r.lower, (std::vector<int32_t>{0, 1, 3, 0, 3}));
    EXPECT_EQ(r.upper, (std::vector<int32_t>{1, 2, 4, 1, 4}));
    const float expect[] = {0.f, 0.2f, 1.f, 0.f, 1.f};
    for (size_t i = 0; i < 5; ++i) EXPECT_NEAR(r.fractions[i], expect[i], 1e-6f) << i;
}

}  // namespace

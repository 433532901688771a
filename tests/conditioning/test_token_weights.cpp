#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "conditioning/conditioner.h"

namespace {

using Shape = std::vector<int64_t>;

vx::Tensor<float> hidden(Shape shape, std::vector<float> values) { return {std::move(shape), std::move(values)}; }

TEST(TokenWeights, WeightsScaleTokensAndKeepTheMean) {
    struct Case {
        const char* name;
        Shape shape;
        std::vector<float> values;
        std::vector<float> weights;
        std::vector<float> expected;
    };
    const float third = 4.0f / 3.0f;
    const Case cases[] = {
        // Token 0 doubled, token 1 cleared: both means are 1, nothing to rescale.
        {"double and clear", {2, 2}, {1, 1, 1, 1}, {2, 0}, {2, 2, 0, 0}},
        // Weighted mean 1.5 is brought back to 1.
        {"double one", {2, 2}, {1, 1, 1, 1}, {2, 1}, {third, third, third / 2, third / 2}},
        {"with batch extent", {2, 2, 1}, {1, 1, 1, 1}, {2, 1}, {third, third, third / 2, third / 2}},
        // A weighted mean of 0 leaves the weighted values as they are.
        {"zero mean", {2, 2}, {1, -1, 1, -1}, {2, 3}, {2, -2, 3, -3}},
        // A single extent is one token.
        {"one token", {3}, {1, 2, 3}, {0.5f}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        const vx::Tensor<float> out = apply_token_weights(hidden(c.shape, c.values), c.weights);
        ASSERT_EQ(out.numel(), static_cast<int64_t>(c.expected.size())) << c.name;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_NEAR(out.values()[i], c.expected[i], 1e-5f) << c.name << " value " << i;
        }
    }
}

TEST(TokenWeights, UnitOrMissingWeightsLeaveTheInputUntouched) {
    // Token extent 3 against two or no weights: no check, no arithmetic.
    const std::vector<float> values = {0.1f, 1e30f, -7.25f, 3.0f, 0.3f, 1e-30f};
    for (const std::vector<float>& weights : {std::vector<float>{}, std::vector<float>{1.0f, 1.0f}}) {
        const vx::Tensor<float> out = apply_token_weights(hidden({2, 3}, values), weights);
        EXPECT_EQ(out.shape(), (Shape{2, 3}));
        EXPECT_EQ(out.values(), values);
    }
    EXPECT_TRUE(apply_token_weights(vx::Tensor<float>(), {2.0f, 0.5f}).empty());
}

TEST(TokenWeightsDeathTest, WeightCountMustMatchTheTokens) {
    EXPECT_DEATH(apply_token_weights(hidden({2, 2}, {1, 1, 1, 1}), {2.0f, 1.0f, 1.0f}),
                 testing::HasSubstr("hidden_states.shape()[1]"));
}

} // namespace

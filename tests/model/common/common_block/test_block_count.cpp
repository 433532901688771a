/*
 * Checks how block_count_after turns the number following a marker in a tensor name into a count:
 * the index plus one, or 0 when the marker is absent or no digit follows it directly.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "model/common/block_count.h"

TEST(BlockCountAfter, ReadsTheIndexAfterTheMarker) {
    struct Case {
        const char* what;
        std::string name;
        std::string marker;
        int64_t count;
    };
    // Index 7 gives 8 because indices start at 0. The twenty-digit index does not fit even
    // int64_t, and its count is expected to stop at INT32_MAX.
    const Case cases[] = {
        {"first block", "layers.0.attention.qkv.weight", "layers.", 1},
        {"index under a prefix", "model.double_blocks.7.img_mod.weight", "double_blocks.", 8},
        {"marker absent", "final_layer.linear.weight", "layers.", 0},
        {"no digits after the marker", "layers.norm.weight", "layers.", 0},
        {"negative index", "layers.-3.weight", "layers.", 0},
        {"first occurrence counts", "noise_refiner.2.layers.9.weight", "noise_refiner.", 3},
        {"huge index clamped", "layers.99999999999999999999.weight", "layers.", INT32_MAX},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(block_count_after(c.name, c.marker), c.count) << c.what;
    }
}

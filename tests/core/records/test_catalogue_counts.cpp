// The bounded readers of counts, widths and indices in a weight catalogue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ordered_map.h"
#include "core/records/catalogue_counts.h"
#include "core/records/tensor_storage.h"

namespace {

// The extents go in ne order, so the first number is axis 0, and their count becomes n_dims.
TensorStorage stored(const std::string& name, std::initializer_list<int64_t> ne) {
    const std::vector<int64_t> extents(ne);
    return TensorStorage(name, GGML_TYPE_F16, extents.data(), (int)extents.size(), 0);
}

} // namespace

// The result is the index plus one, because blocks are numbered from 0: index 7 means at least 8
// blocks. Zero means that no number follows the marker, and a minus sign is not a digit. The bound
// applies to the value and not to the number of digits, so a long run of zeros before 12 still
// gives 13.
TEST(CatalogueCounts, BlockCountAfterTheMarker) {
    struct Case {
        const char* what;
        std::string name;
        std::string marker;
        int64_t count;
    };
    const Case cases[] = {
        {"first block", "layers.0.attention.qkv.weight", "layers.", 1},
        {"index under a prefix", "model.double_blocks.7.img_mod.weight", "double_blocks.", 8},
        {"marker absent", "final_layer.linear.weight", "layers.", 0},
        {"no digits after the marker", "layers.norm.weight", "layers.", 0},
        {"negative index", "layers.-3.weight", "layers.", 0},
        {"first occurrence counts", "noise_refiner.2.layers.9.weight", "noise_refiner.", 3},
        {"leading zeros", "layers.0000000000000000000000012.weight", "layers.", 13},
        {"the last index a model may have", "layers.1023.weight", "layers.", 1024},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(block_count_after(c.name, c.marker), c.count) << c.what;
    }
}

// Indices past the bound, however written, are refused with the tensor's
// name instead of sizing a network (an overflowing index included).
TEST(CatalogueCounts, IndicesBeyondTheBoundAreRefused) {
    // The first value is the smallest one refused. The next two are the largest 32-bit and 64-bit
    // signed integers, where adding one for the count would overflow, and the last does not fit in
    // 64 bits at all.
    for (const std::string index : {"1024", "2147483647", "9223372036854775807", "99999999999999999999999"}) {
        const std::string name = "model.layers." + index + ".weight";
        SCOPED_TRACE(name);
        // The whole message is compared, so all three readers must refuse with the same text and
        // name the full tensor.
        const auto refused = testing::ThrowsMessage<std::runtime_error>(
            "tensor '" + name + "' numbers a block or layer beyond the 1024 a model may have");
        EXPECT_THAT([&] { block_count_after(name, "layers."); }, refused);
        // 13 is the length of "model.layers.", the position where the digits start.
        EXPECT_THAT([&] { block_index_at(name, 13); }, refused);
        OrderedMap<std::string, TensorStorage> catalogue;
        catalogue[name] = stored(name, {4});
        EXPECT_THAT([&] { count_blocks_under(catalogue, "model.layers."); }, refused);
    }
    // This reader returns the index itself, not a count, so it needs -1 for "no number" to keep
    // that apart from block 0. Digits may run to the end of the name.
    EXPECT_EQ(block_index_at("blocks.17", 7), 17);
    EXPECT_EQ(block_index_at("blocks.", 7), -1);
    EXPECT_EQ(block_index_at("blocks.x", 7), -1);
}

// The count is the highest index under the head plus one, not the number of names found: 3 and 11
// give 12, and a lone 40 gives 41. The head has to match up to its dot, which keeps
// "m.blocks_extra.50.w" out.
TEST(CatalogueCounts, BlocksUnderAHead) {
    OrderedMap<std::string, TensorStorage> catalogue;
    for (const char* name : {"m.blocks.3.w", "m.blocks.11.w", "m.blocks.12", "m.blocks.x.w", "n.blocks.40.w",
                             "m.blocks_extra.50.w", "m.blocks.-9.w"}) {
        catalogue[name] = stored(name, {4});
    }
    EXPECT_EQ(count_blocks_under(catalogue, "m.blocks."), 12); // "12" has no dot after it
    EXPECT_EQ(count_blocks_under(catalogue, "n.blocks."), 41);
    EXPECT_EQ(count_blocks_under(catalogue, "o.blocks."), 0);
}

// A width or count read from an extent must be held by the tensor's bytes: a
// tensor of no elements (a zero extent anywhere) vouches for nothing.
TEST(CatalogueCounts, StoredExtentsAreBackedByElements) {
    struct Case {
        const char* what;
        TensorStorage tensor;
        int axis;
        int64_t extent;
    };
    // Extents are stored in five slots and unused ones hold 1, so axis 2 of a 2-D tensor answers 1
    // while axis 5 answers 0. One bad extent spoils every axis: with {-1, 5} even axis 1 gives 0.
    // Two extents of 2^40 multiply to 2^80, which does not fit in 64 bits, and count as unbacked
    // too.
    const Case cases[] = {
        {"a 4-D convolution's outputs", stored("w", {1, 1, 64, 80}), 3, 80},
        {"the first axis", stored("w", {7, 3}), 0, 7},
        {"an axis beyond the dimensions", stored("w", {7, 3}), 2, 1},
        {"zero bytes with a huge count", stored("w", {1, 1, 0, 2147483647}), 3, 0},
        {"the empty axis itself", stored("w", {0, 5}), 0, 0},
        {"a negative extent", stored("w", {-1, 5}), 1, 0},
        {"extents whose product overflows", stored("w", {1LL << 40, 1LL << 40}), 0, 0},
        {"an axis out of range", stored("w", {4}), 5, 0},
        {"a negative axis", stored("w", {4}), -1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stored_extent(c.tensor, c.axis), c.extent) << c.what;
    }
}

// Single-tensor files written by the test: valid files, element types, short
// files and invalid headers, for both readers.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/tensor/tensor_file.h"
#include "support/capture.h"

using namespace vx_test;

namespace {

// A file body: the header integers (n, L, type, extents), name bytes, then data bytes.
struct FileSpec {
    // Nothing ties the number of integers to the dimension count they state, so a case can
    // describe a header that promises more than the file holds.
    std::vector<int32_t> ints;
    std::string          name;
    std::vector<uint8_t> data;
};

// Writes the three parts back to back with no padding. The stream is closed when the function
// returns, so the bytes are on file before a reader opens the path.
std::string write_file(const std::string& dir, const std::string& stem, const FileSpec& spec) {
    const std::string path = dir + "/" + stem + ".bin";
    std::ofstream     out(path, std::ios::binary);
    // Each integer is stored as four bytes in the byte order of the host.
    out.write(reinterpret_cast<const char*>(spec.ints.data()), static_cast<std::streamsize>(spec.ints.size() * 4));
    out.write(spec.name.data(), static_cast<std::streamsize>(spec.name.size()));
    out.write(reinterpret_cast<const char*>(spec.data.data()), static_cast<std::streamsize>(spec.data.size()));
    return path;
}

template <typename T>
std::vector<uint8_t> bytes_of(const std::vector<T>& values) {
    // Copies the in-memory bytes of the values, so T has to be a plain type without pointers or
    // padding.
    const auto* p = reinterpret_cast<const uint8_t*>(values.data());
    return std::vector<uint8_t>(p, p + values.size() * sizeof(T));
}

struct FileContext {
    // The context also holds tensor data, so its size limits what the graph reader can load. One
    // test passes a small size to run out of room.
    explicit FileContext(size_t bytes = 1 << 20) { ctx = ggml_init({bytes, nullptr, false}); }
    ~FileContext() { ggml_free(ctx); }
    ggml_context* ctx;
};

TEST(TensorFile, ValidFilesReadByBothReaders) {
    const std::string dir = temp_dir();
    const std::vector<float> values = {1.5f, -2.0f, 3.25f, 0.0f, 7.0f, 8.0f};
    // [3, 2] with a four-byte name and trailing bytes that are ignored.
    FileSpec spec{{2, 4, 0, 3, 2}, "emb0", bytes_of(values)};
    // The shape needs 3 * 2 * 4 = 24 data bytes; this is the 25th, and neither reader may object
    // to it.
    spec.data.push_back(0xAB);
    const std::string path = write_file(dir, "valid", spec);

    vx::Tensor<float> host = vx::load_tensor_from_file_as_tensor<float>(path);
    // The host tensor keeps the two dimensions of the header, while the graph tensor below fills
    // the rest of its four extents with 1.
    EXPECT_EQ(host.shape(), (vx::TensorShape{3, 2}));
    EXPECT_EQ(host.values(), values);

    FileContext      c;
    ggml_tensor* t = load_tensor_from_file(c.ctx, path);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->type, GGML_TYPE_F32);
    EXPECT_EQ(t->ne[0], 3);
    EXPECT_EQ(t->ne[1], 2);
    EXPECT_EQ(t->ne[2], 1);
    EXPECT_EQ(std::vector<float>(static_cast<float*>(t->data), static_cast<float*>(t->data) + 6), values);

    // No dimensions: an empty host tensor, a one-element graph tensor.
    const std::string scalar = write_file(dir, "scalar", {{0, 0, 0}, "", bytes_of(std::vector<float>{4.0f})});
    vx::Tensor<float> empty  = vx::load_tensor_from_file_as_tensor<float>(scalar);
    EXPECT_TRUE(empty.shape().empty());
    EXPECT_TRUE(empty.values().empty());
    ggml_tensor* one = load_tensor_from_file(c.ctx, scalar);
    ASSERT_NE(one, nullptr);
    // With no extents in the header all four stay 1, and their product asks for one element, read
    // from the four data bytes.
    EXPECT_EQ(ggml_nelements(one), 1);
    EXPECT_EQ(static_cast<float*>(one->data)[0], 4.0f);
}

TEST(TensorFile, HalfPrecisionOnlyForTheGraphReader) {
    const std::vector<ggml_fp16_t> halves = {ggml_fp32_to_fp16(0.5f), ggml_fp32_to_fp16(-1.0f),
                                             ggml_fp32_to_fp16(2.0f)};
    // One dimension, no name, type 1 (F16) and extent 3, followed by 3 * 2 = 6 data bytes.
    const std::string path = write_file(temp_dir(), "half", {{1, 0, 1, 3}, "", bytes_of(halves)});
    try {
        // The file is well formed; the host reader refuses it because float does not match the
        // stored type. An exception of another type would pass the handler and fail the test.
        vx::load_tensor_from_file_as_tensor<float>(path);
        FAIL() << "expected the type to be rejected";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "tensor file type does not match requested vx::Tensor type");
    }
    FileContext      c;
    ggml_tensor* t = load_tensor_from_file(c.ctx, path);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->type, GGML_TYPE_F16);
    // The graph reader keeps the half-precision storage and does not widen it to F32.
    EXPECT_EQ(ggml_nbytes(t), 6u);
    EXPECT_EQ(ggml_fp16_to_fp32(static_cast<ggml_fp16_t*>(t->data)[1]), -1.0f);
}

// Short and invalid files: the graph reader logs and returns null, the host
// reader throws; neither allocates what the header merely claims.
TEST(TensorFile, ShortAndInvalidFilesAreRejected) {
    const std::string dir = temp_dir();
    const auto        f12 = bytes_of(std::vector<float>{1.0f, 2.0f, 3.0f});
    // One broken file together with what each reader has to say about it.
    struct Case {
        const char* stem;
        FileSpec    spec;
        const char* graph_log;  // part of the graph reader's error line
        const char* host_error; // part of the host reader's message; null: not run
    };
    // "header8" has 8 of the 12 fixed header bytes. "data_short" needs 16 data bytes and has 12.
    // "oversized" claims 65536 * 65536 * 4 bytes, 16 GiB, against 12 present. In
    // "empty_huge_extents" a zero extent makes the element count 0, yet the remaining 2^90 must
    // still be refused, so a check on the final product alone is not enough. "partial_block" has
    // 16 elements where a Q8_0 block needs 32.
    const std::vector<Case> cases = {
        {"header8", {{1, 0}, "", {}}, "incomplete file", "incomplete tensor file header"},
        {"extents_short", {{3, 0, 0, 2}, "", {}}, "incomplete file", "incomplete tensor file data"},
        {"name_short", {{1, 100, 0, 3}, "ab", {}}, "incomplete file", "incomplete tensor file data"},
        {"data_short", {{1, 0, 0, 4}, "", f12}, "incomplete file", "incomplete tensor file data"},
        {"five_dims", {{5, 0, 0, 1, 1, 1, 1, 1}, "", f12}, "invalid dimension count 5", nullptr},
        {"negative_dims", {{-1, 0, 0}, "", f12}, "invalid dimension count -1", nullptr},
        {"negative_name", {{1, -4, 0, 3}, "", f12}, "invalid name length -4", nullptr},
        {"deprecated_type", {{1, 0, 4, 3}, "", f12}, "invalid tensor type 4", nullptr},
        {"unknown_type", {{1, 0, 99, 3}, "", f12}, "invalid tensor type 99", nullptr},
        {"negative_extent", {{2, 0, 0, 3, -1}, "", f12}, "invalid extent -1", "non-negative"},
        {"huge_extents", {{4, 0, 0, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}, "", f12}, "invalid extents",
         "overflows"},
        {"oversized", {{2, 0, 0, 65536, 65536}, "", f12}, "incomplete file", "incomplete tensor file data"},
        {"empty_huge_extents", {{4, 0, 0, 1 << 30, 0, 1 << 30, 1 << 30}, "", {}}, "invalid extents",
         "invalid tensor file shape"},
        {"partial_block", {{1, 0, GGML_TYPE_Q8_0, 16}, "", f12}, "invalid extents", nullptr},
        {"huge_dim_count", {{INT32_MAX, 0, 0}, "", f12}, "invalid dimension count", "incomplete tensor file data"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.stem);
        const std::string path = write_file(dir, k.stem, k.spec);
        {
            // A fresh context and log for each case, so a line from an earlier file cannot satisfy
            // a later one.
            FileContext      c;
            LogCapture   log;
            ggml_tensor* t = load_tensor_from_file(c.ctx, path);
            EXPECT_EQ(t, nullptr);
            // The reason and the path must each be found exactly once, so a failure is reported
            // once and says which file it concerns.
            EXPECT_EQ(log.count(k.graph_log), 1u);
            EXPECT_EQ(log.count(path), 1u);
        }
        if (k.host_error != nullptr) {
            try {
                vx::load_tensor_from_file_as_tensor<float>(path);
                // A non-fatal failure lets the loop go on to the remaining cases, where FAIL would
                // end the test.
                ADD_FAILURE() << "expected an exception";
            } catch (const std::exception& e) {
                EXPECT_NE(std::string(e.what()).find(k.host_error), std::string::npos) << e.what();
            }
        }
    }
}

TEST(TensorFile, MissingFileAndFullContext) {
    const std::string dir     = temp_dir();
    const std::string missing = dir + "/missing.bin";
    {
        FileContext    c;
        LogCapture log;
        EXPECT_EQ(load_tensor_from_file(c.ctx, missing), nullptr);
        // The context is usable here, so the null result comes from the open failure alone.
        EXPECT_EQ(log.count("failed to open '" + missing + "'"), 1u);
    }
    try {
        vx::load_tensor_from_file_as_tensor<float>(missing);
        FAIL() << "expected an exception";
    } catch (const std::runtime_error& e) {
        // The host reader's message is compared whole, path included.
        EXPECT_EQ(std::string(e.what()), "failed to open tensor file: " + missing);
    }

    // Valid file, but the context has no room for its 64 KiB of data.
    const std::vector<float> big(16384, 1.0f);
    const std::string        path = write_file(dir, "big", {{1, 0, 0, 16384}, "", bytes_of(big)});
    FileContext                  small(4096);
    LogCapture               log;
    EXPECT_EQ(load_tensor_from_file(small.ctx, path), nullptr);
    EXPECT_EQ(log.count("not enough context memory"), 1u);
}

} // namespace

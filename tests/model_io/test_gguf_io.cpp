// GGUF files: byte-level fixtures for the header reader (folding, alignment,
// skipped metadata, damaged headers), files written by the tensor library's
// writer and by our writers, all read back through the model loader.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "gguf.h"
#include "loading_fixtures.h"
#include "model_io/gguf_io.h"
#include "model_io/model_loader.h"
#include "support/capture.h"

using namespace loading_test;

namespace {

// Metadata value types as the file stores them. The reader's log lines print the same numbers, as
// in "Invalid alignment type 10" for a u64.
constexpr uint32_t T_U32 = 4, T_STRING = 8, T_ARRAY = 9, T_U64 = 10;

// Writes the low byte first whatever the byte order of the host: le(64, 4) is 40 00 00 00. With 8
// bytes the last shift is 56, still within the width of the value.
std::string le(uint64_t value, int bytes) {
    std::string out(bytes, '\0');
    for (int i = 0; i < bytes; i++) {
        out[i] = (char)(value >> (8 * i));
    }
    return out;
}
std::string u32(uint32_t v) { return le(v, 4); }
std::string u64(uint64_t v) { return le(v, 8); }
// A GGUF string is an 8-byte length and then the characters without a terminator, so "toy" takes
// 11 bytes.
std::string gstr(const std::string& s) { return u64(s.size()) + s; }

// One metadata entry: key, value type and the value's bytes.
std::string kv(const std::string& key, uint32_t type, const std::string& value) { return gstr(key) + u32(type) + value; }

// Rounds the size up to a multiple: 131 bytes become 160 at alignment 32, while 160 or 0 bytes
// stay as they are. The alignment must not be 0, because it is a divisor.
std::string pad_to(std::string bytes, uint64_t alignment) {
    bytes.resize((bytes.size() + alignment - 1) / alignment * alignment, '\0');
    return bytes;
}

// Written as given: nothing compares dims and type with the size of data, so a fixture has to keep
// them consistent itself.
struct FixtureTensor {
    std::string name;
    std::vector<uint64_t> dims; // fastest first
    // The raw number from the file rather than a ggml_type, so a fixture can also carry a number
    // the library no longer accepts.
    uint32_t type;
    std::string data;
};

// A GGUF file written byte by byte. `alignment` is where the fixture places
// the data section and every tensor: the alignment the file's metadata is
// meant to give its reader.
struct GgufFixture {
    std::vector<std::string> metadata;
    std::vector<FixtureTensor> tensors;
    // Not written to the file by itself. A case with another value here also adds its own
    // general.alignment entry, and the cases whose entry is refused keep 32, the reader's
    // fallback.
    uint64_t alignment = 32;

    // `infos_end`: where the tensor infos end (the padding starts).
    std::string bytes(uint64_t* data_start = nullptr, uint64_t* infos_end = nullptr) const {
        // The fixed header is 24 bytes: magic, version 3, tensor count and metadata count. Both
        // counts come from the vectors; fixtures with false counts are put together by hand in the
        // tests.
        std::string out = "GGUF" + u32(3) + u64(tensors.size()) + u64(metadata.size());
        for (const std::string& entry : metadata) {
            out += entry;
        }
        // Offsets count from the start of the data section, not of the file, so the first tensor
        // has 0. They hold only while the data loop below uses the same order and the same
        // padding.
        uint64_t offset = 0;
        for (const FixtureTensor& t : tensors) {
            out += gstr(t.name) + u32((uint32_t)t.dims.size());
            for (uint64_t d : t.dims) {
                out += u64(d);
            }
            out += u32(t.type) + u64(offset);
            offset += pad_to(t.data, alignment).size();
        }
        // Taken before the padding, while data_start is taken after it. Between the two positions
        // lie padding bytes that belong to no tensor info.
        if (infos_end) {
            *infos_end = out.size();
        }
        out = pad_to(out, alignment);
        if (data_start) {
            *data_start = out.size();
        }
        for (const FixtureTensor& t : tensors) {
            out += pad_to(t.data, alignment);
        }
        return out;
    }
};

// Steps of 0.5 are exact in float, and the values within one tensor differ, so data read from a
// shifted position does not compare equal.
std::string floats(size_t n, float start) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = start + 0.5f * (float)i;
    }
    return raw(v);
}

// Loads every catalogue record into a host tensor of its type and extents;
// returns the bytes by record name (empty map when loading fails).
std::map<std::string, std::string> load_all(ModelLoader& loader, bool use_mmap) {
    // The destination tensors belong to this call; their contents are copied into strings before
    // it returns.
    HostTensors host;
    std::map<std::string, ggml_tensor*> dst;
    for (const auto& item : loader.tensor_storage_map) {
        const TensorStorage& t = item.second;
        // Type and extents come from the catalogue itself, so nothing is converted and the loaded
        // bytes can be compared with the stored ones.
        dst[item.first]        = host.make(t.type, {t.ne[0], t.ne[1], t.ne[2], t.ne[3]});
    }
    // The loader asks for a destination per record, and the callback finds it by the record's
    // name. Returning true lets the load go on.
    const bool ok = loader.load_tensors(
        [&](const TensorStorage& record, ggml_tensor** out) {
            *out = dst.at(record.name);
            return true;
        },
        use_mmap, nullptr, false);
    std::map<std::string, std::string> bytes;
    if (ok) {
        for (const auto& item : dst) {
            EXPECT_TRUE(host.guard_intact(item.second)) << item.first;
            bytes[item.first] = bytes_of(item.second);
        }
    }
    return bytes;
}

// Five extents, one more than a ggml tensor holds. The reader folds the last two into one, 5 * 6 =
// 30, and the 720 elements keep their order in memory.
const FixtureTensor FIVE_D = {"blocks.0.w", {2, 3, 4, 5, 6}, 0, floats(720, -3.0f)};
// 16 floats are 64 bytes, a multiple of each alignment used here. The name sorts after blocks.0.w,
// so name order and file order agree.
const FixtureTensor PLAIN  = {"blocks.1.b", {8, 2}, 0, floats(16, 1.0f)};

} // namespace

TEST(GgufFiles, FixturesReadThroughTheLoader) {
    const std::string dir = vx_test::temp_dir();
    // The longest key our reader takes; the cases below add one more character to go past it.
    const std::string long_key(4096, 'k');
    // An array value is the element type, the count and then the elements. Strings vary in length,
    // so a reader must step through them one by one, while the u64 array below can be skipped by
    // count times 8.
    const std::string tokens = kv("tokens", T_ARRAY, u32(T_STRING) + u64(2) + gstr("a") + gstr("bcd"));
    const std::string ids    = kv("ids", T_ARRAY, u32(T_U64) + u64(3) + u64(1) + u64(2) + u64(3));

    struct Case {
        const char* what;
        GgufFixture file;
        // The number of entries is also the expected n_dims; extents past the end of a list are
        // expected to be 1.
        std::vector<std::vector<int64_t>> ne; // expected extents per tensor, n_dims entries
        const char* log;                      // expected log line, or nullptr
    };
    // In the cases of a refused alignment the data sits where 32 puts it, so using the bad value
    // would show. With the 48 entry and FIVE_D the infos end at byte 24 + 33 + 74 = 131: alignment
    // 32 starts the data at 160, alignment 48 would start it at 144.
    const std::vector<Case> cases = {
        {"5-D tensor folds into four", {{}, {FIVE_D, PLAIN}, 32}, {{2, 3, 4, 30}, {8, 2}}, nullptr},
        {"alignment 64", {{kv("general.alignment", T_U32, u32(64)), tokens, ids}, {FIVE_D, PLAIN}, 64},
         {{2, 3, 4, 30}, {8, 2}}, "Found alignment: 64"},
        {"alignment 1", {{kv("general.alignment", T_U32, u32(1))}, {FIVE_D, PLAIN}, 1},
         {{2, 3, 4, 30}, {8, 2}}, "Found alignment: 1"},
        {"alignment 48 refused", {{kv("general.alignment", T_U32, u32(48))}, {FIVE_D}, 32}, {{2, 3, 4, 30}},
         "Invalid alignment value 48, fallback to default 32"},
        {"alignment 0 refused", {{kv("general.alignment", T_U32, u32(0))}, {FIVE_D}, 32}, {{2, 3, 4, 30}},
         "Invalid alignment value 0, fallback to default 32"},
        // An alignment of another type is skipped by its own size: the
        // entries after it are still read in step.
        {"alignment of type u64", {{kv("general.alignment", T_U64, u64(64)), tokens, ids}, {FIVE_D, PLAIN}, 32},
         {{2, 3, 4, 30}, {8, 2}}, "Invalid alignment type 10, fallback to default 32"},
        {"alignment of type string", {{kv("general.alignment", T_STRING, gstr("64")), tokens, ids}, {FIVE_D}, 32},
         {{2, 3, 4, 30}}, "Invalid alignment type 8"},
        {"alignment array", {{kv("general.alignment", T_ARRAY, u32(T_U32) + u64(2) + u32(64) + u32(64))}, {FIVE_D}, 32},
         {{2, 3, 4, 30}}, "Invalid alignment type 9"},
        {"key of 4096 bytes", {{kv(long_key, T_U32, u32(7))}, {FIVE_D}, 32}, {{2, 3, 4, 30}}, nullptr},
        // Our reader refuses the key; the library reads the file.
        {"key of 4097 bytes, library file", {{kv(long_key + "k", T_U32, u32(7))}, {PLAIN}, 32}, {{8, 2}},
         "read meta data failed"},
        // Trailing extents of 1 are not counted by the library.
        {"library counts dimensions", {{tokens, ids}, {{"v", {16, 1, 1, 1}, 0, floats(16, 2.0f)}}, 32}, {{16}},
         nullptr},
    };

    for (const Case& c : cases) {
        uint64_t data_start   = 0;
        const std::string path = write_file(dir + "/m.gguf", c.file.bytes(&data_start));
        ASSERT_TRUE(is_gguf_file(path));
        vx_test::LogCapture log;
        ModelLoader loader;
        // The second argument is a prefix for the stored names: blocks.0.w is catalogued as
        // model.blocks.0.w.
        ASSERT_TRUE(loader.add_file(path, "model.")) << c.what;
        if (c.log) {
            EXPECT_EQ(log.count(c.log), 1u) << c.what;
        }
        ASSERT_EQ(loader.tensor_storage_map.size(), c.file.tensors.size()) << c.what;

        uint64_t offset = data_start;
        size_t i        = 0;
        // One index walks the catalogue and the fixture together, so a case must list its tensors
        // in the order in which the catalogue yields them.
        for (const auto& item : loader.tensor_storage_map) {
            const TensorStorage& t = item.second;
            const FixtureTensor& f = c.file.tensors[i];
            EXPECT_EQ(item.first, "model." + f.name) << c.what;
            EXPECT_EQ(t.n_dims, (int)c.ne[i].size()) << c.what << " " << f.name;
            for (int d = 0; d < TensorStorage::MAX_DIMS; d++) {
                EXPECT_EQ(t.ne[d], d < (int)c.ne[i].size() ? c.ne[i][d] : 1) << c.what << " " << f.name << " " << d;
            }
            // The catalogue holds positions from the start of the file, while the file stores them
            // relative to the data section. After FIVE_D, 720 * 4 = 2880 bytes, PLAIN is expected
            // at data_start + 2880.
            EXPECT_EQ(t.offset, offset) << c.what << " " << f.name;
            EXPECT_EQ(t.index_in_zip, -1);
            offset += pad_to(f.data, c.file.alignment).size();
            i++;
        }
        // Both ways of reading must give the stored bytes, without the padding that follows them
        // in the file.
        for (bool use_mmap : {false, true}) {
            const auto loaded = load_all(loader, use_mmap);
            ASSERT_EQ(loaded.size(), c.file.tensors.size()) << c.what;
            for (const FixtureTensor& f : c.file.tensors) {
                EXPECT_EQ(loaded.at("model." + f.name), f.data) << c.what << " " << f.name;
            }
        }
    }
}

TEST(GgufFiles, DamagedFilesAreRefused) {
    const std::string dir = vx_test::temp_dir();
    // Large enough that a byte count wraps: 2^62 elements of 8 bytes are 2^65, which is 0 in 64
    // bits. A size check made by plain multiplication would let such an array pass.
    const uint64_t huge   = 1ull << 62;

    // Takes the counts separately from the entries, so they can promise more than the file holds.
    auto with_header = [](uint64_t n_tensors, uint64_t n_kv, const std::string& rest) {
        return "GGUF" + u32(3) + u64(n_tensors) + u64(n_kv) + rest;
    };
    // One tensor info with free extents and offset. No data is attached, so the offset can point
    // anywhere.
    auto info = [](const std::string& name, std::vector<uint64_t> dims, uint32_t type, uint64_t offset) {
        std::string out = gstr(name) + u32((uint32_t)dims.size());
        for (uint64_t d : dims) {
            out += u64(d);
        }
        return out + u32(type) + u64(offset);
    };
    const std::string body(256, '\0');
    // An array whose single element is again an array, here one u32 with the value 5.
    const GgufFixture nested{{kv("nested", T_ARRAY, u32(T_ARRAY) + u64(1) + u32(T_U32) + u64(1) + u32(5))}, {PLAIN}};
    // The same key is accepted in the test above, where the library reads the file. With a
    // five-dimensional tensor the library cannot take over, so the load fails.
    const GgufFixture long_key{{kv(std::string(4097, 'k'), T_U32, u32(7))}, {FIVE_D}};
    // Five extents keep this file away from the library, so the type number has to be refused by
    // our own reader.
    const GgufFixture withdrawn_type{{}, {{"w", {2, 2, 2, 2, 2}, 4, std::string(64, '\0')}}};

    struct Case {
        const char* what;
        std::string bytes;
        std::vector<const char*> logs;
    };
    // The offset that wraps is 2^64 - 9. The infos end at byte 89 and the data starts at 96, so a
    // plain sum would wrap to 87, and 87 + 16 bytes would appear to lie within the 345-byte file.
    // The two extent cases differ in size: 2^40 * 2^40 does not fit in 64 bits at all, while 2^63
    // fits unsigned but not in the signed extents of the catalogue.
    const std::vector<Case> cases = {
        {"6 bytes", std::string("GGUF\x03\x00", 6), {"with GGUFReader"}},
        {"nested array", nested.bytes(), {"Unknown metadata type=9", "with GGUFReader"}},
        {"key of 4097 bytes, 5-D tensor", long_key.bytes(), {"read meta data failed", "with GGUFReader"}},
        {"withdrawn type on our path", withdrawn_type.bytes(), {"unsupported GGUF tensor type (tensor 'w')"}},
        {"folded extent overflows", with_header(1, 0, info("w", {1, 1, 1, 1ull << 40, 1ull << 40}, 0, 0) + body),
         {"tensor 'w' has a shape that overflows 64 bits", "with GGUFReader"}},
        {"extent beyond the signed range", with_header(1, 0, info("w", {1, 1, 1, 1, 1ull << 63}, 0, 0) + body),
         {"tensor 'w' has a shape that overflows 64 bits"}},
        // The library refuses the element count; our reader passes the record
        // on and the loader's checks refuse it.
        {"elements overflow", with_header(1, 0, info("w", {1ull << 32, 1ull << 32, 4}, 0, 0) + body),
         {"invalid tensor dimensions for 'w'"}},
        {"offset wraps", with_header(1, 0, info("w", {2, 1, 1, 1, 2}, 0, ~0ull - 8) + body),
         {"tensor 'w' extends beyond its model file"}},
        {"data beyond the file", with_header(1, 0, info("w", {1024, 1, 1, 1, 2}, 0, 0) + body),
         {"tensor 'w' extends beyond its model file"}},
        {"huge tensor count", with_header(huge, 0, info("w", {2}, 0, 0)), {"read tensor name length failed"}},
        {"huge metadata count", with_header(0, huge, kv("a", T_U32, u32(1))), {"read meta data failed"}},
        {"huge array", with_header(0, 1, kv("a", T_ARRAY, u32(T_U64) + u64(huge))), {"read meta data failed"}},
        {"huge string array", with_header(0, 1, kv("a", T_ARRAY, u32(T_STRING) + u64(huge))), {"read meta data failed"}},
        {"string longer than the file", with_header(0, 1, kv("a", T_STRING, u64(huge))), {"read meta data failed"}},
        {"unknown value type", with_header(0, 1, kv("a", 13, u32(1))), {"Unknown metadata type=13"}},
        {"name longer than the file", with_header(1, 0, u64(huge) + "w"), {"read tensor name failed"}},
        {"dimension count beyond the file", with_header(1, 0, gstr("w") + u32(0xFFFFFFFFu) + u64(1)),
         {"read tensor shape failed"}},
        {"duplicate names", with_header(2, 0, info("w", {2, 1, 1, 1, 1}, 0, 0) + info("w", {2, 1, 1, 1, 1}, 0, 32) + body),
         {"duplicate tensor in model source: w"}},
    };

    for (const Case& c : cases) {
        const std::string path = write_file(dir + "/bad.gguf", c.bytes);
        // The magic is intact in each case, so the refusal comes from parsing the file and not
        // from recognising its format.
        ASSERT_TRUE(is_gguf_file(path)) << c.what;
        vx_test::LogCapture log;
        ModelLoader loader;
        EXPECT_FALSE(loader.add_file(path)) << c.what;
        // A refused file adds no record, not even the first of two duplicates, which is valid
        // taken alone.
        EXPECT_TRUE(loader.tensor_storage_map.empty()) << c.what;
        for (const char* line : c.logs) {
            // At least once rather than exactly once: the cases fix which message appears, not how
            // often.
            EXPECT_GE(log.count(line), 1u) << c.what << ": " << line;
        }
    }

    // The 6-byte file fails before any metadata is read.
    vx_test::LogCapture log;
    std::vector<TensorStorage> records;
    std::string error;
    // The length is passed explicitly because the text contains a zero byte, where a plain literal
    // would end. The file stops halfway through the 4-byte version.
    const std::string tiny = write_file(dir + "/tiny.gguf", std::string("GGUF\x03\x00", 6));
    EXPECT_FALSE(read_gguf_file(tiny, records, &error));
    EXPECT_EQ(error, "failed to open '" + tiny + "' with GGUFReader");
    EXPECT_EQ(log.count("read meta data failed"), 0u);
    // Three bytes are too few for the magic. That and a directory simply give false.
    EXPECT_FALSE(is_gguf_file(write_file(dir + "/short.gguf", "GGU")));
    EXPECT_FALSE(is_gguf_file(dir));
}

TEST(GgufFiles, EveryTruncationIsRefused) {
    const std::string dir = vx_test::temp_dir();
    const GgufFixture file{{kv("general.alignment", T_U32, u32(64)), kv("name", T_STRING, gstr("toy"))},
                           {FIVE_D, PLAIN},
                           64};
    uint64_t data_start     = 0;
    uint64_t infos_end      = 0;
    // The infos end at byte 208, the data starts at 256 and the file has 3200 bytes. PLAIN's 64
    // bytes fill the last aligned block, so there is no padding at the end and each cut removes
    // something a tensor needs. With padding there, a cut could leave a complete file that loads.
    const std::string bytes = file.bytes(&data_start, &infos_end);
    // A cut header fails to read; a cut padding or data section leaves
    // tensors beyond the end of the file, which the loader refuses (every
    // header byte, then a stride through the data).
    for (size_t size = 4; size < bytes.size(); size += size < data_start ? 1 : 61) {
        const std::string path = write_file(dir + "/cut.gguf", bytes.substr(0, size));
        vx_test::LogCapture log;
        std::vector<TensorStorage> records;
        ModelLoader loader;
        EXPECT_FALSE(loader.add_file(path)) << size;
        // From infos_end on the header is whole and can be parsed, so refusing the file is up to
        // the loader's check of the tensor ranges.
        if (size < infos_end) {
            EXPECT_FALSE(read_gguf_file(path, records)) << size;
        }
    }
}

// Files the tensor library's parser must refuse without ending the process: an
// extent of 0 beside extents whose product overflows (the tensor library would
// abort creating the tensor), and a file that ends right after a tensor's
// extents (no type to check). Both are load errors.
TEST(GgufFiles, LibraryParserRefusesWithoutAborting) {
    const std::string dir = vx_test::temp_dir();
    // Stops after the extents; the caller appends type and offset, or leaves them out to cut the
    // file there.
    auto info = [](const std::string& name, const std::vector<uint64_t>& dims) {
        std::string out = gstr(name) + u32((uint32_t)dims.size());
        for (uint64_t d : dims) {
            out += u64(d);
        }
        return out;
    };
    // The extents 2^62, 2 and 2 multiply to 2^64, one more than 64 bits hold, but the 0 among them
    // makes the element count 0. Looking at the total alone would therefore miss the overflow.
    const std::string empty_overflow = "GGUF" + u32(3) + u64(1) + u64(0) + info("w", {1ull << 62, 0, 2, 2}) +
                                       u32(0) + u64(0) + std::string(32, '\0');
    // A Q4_0 tensor first, then one whose row is no whole block and whose type is cut off.
    const std::string cut = "GGUF" + u32(3) + u64(2) + u64(0) + info("a", {32}) + u32(2) + u64(0) + info("b", {3, 2});

    std::vector<std::string> library_log;
    // The callback is global to the library and receives the address of library_log, so it has to
    // be removed before that local vector goes away. A lambda without captures is needed to
    // convert to the C function pointer.
    ggml_log_set(
        [](ggml_log_level, const char* text, void* lines) {
            static_cast<std::vector<std::string>*>(lines)->push_back(text);
        },
        &library_log);
    struct Case {
        const char* what;
        std::string bytes;
        const char* log;
    };
    const Case cases[] = {
        {"empty tensor with overflowing extents", empty_overflow, "invalid tensor dimensions for 'w'"},
        {"file ends after the extents", cut, "with GGUFReader"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        library_log.clear();
        const std::string path = write_file(dir + "/bad.gguf", c.bytes);
        vx_test::LogCapture log;
        ModelLoader loader;
        EXPECT_FALSE(loader.add_file(path));
        EXPECT_GE(log.count(c.log), 1u);
        // The library may deliver one message in several pieces, so they are joined before the
        // search.
        std::string parser_log;
        for (const std::string& line : library_log) {
            parser_log += line;
        }
        EXPECT_NE(parser_log.find("failed to read tensor info"), std::string::npos) << parser_log;
        EXPECT_EQ(parser_log.find("type"), std::string::npos) << parser_log; // no type was read
    }
    // Back to the library's default logging; otherwise later messages would be written through a
    // pointer to a vector that no longer exists.
    ggml_log_set(nullptr, nullptr);
}

TEST(GgufFiles, LibraryWrittenFileLoads) {
    const std::string dir  = vx_test::temp_dir();
    const std::string path = dir + "/lib.gguf";

    HostTensors src;
    std::vector<ggml_tensor*> tensors = {
        src.make(GGML_TYPE_F32, {4096}),
        src.make(GGML_TYPE_F16, {64, 3}),
        src.make(GGML_TYPE_Q8_0, {64, 2, 3}),
        src.make(GGML_TYPE_I32, {5, 1, 1, 2}),
    };
    const char* names[] = {"first_stage_model.a", "first_stage_model.b", "first_stage_model.c", "first_stage_model.d"};
    gguf_context* gguf  = gguf_init_empty();
    gguf_set_val_str(gguf, "general.architecture", "toy");
    for (size_t i = 0; i < tensors.size(); i++) {
        // The name has to be set before gguf_add_tensor, which records the tensor under the name
        // it has at that moment.
        ggml_set_name(tensors[i], names[i]);
        char* data = (char*)tensors[i]->data;
        for (size_t b = 0; b < ggml_nbytes(tensors[i]); b++) {
            // The pattern repeats only after 256 bytes, since 7 is odd, and the i * 13 term makes
            // the tensors start with different bytes, so swapped or shifted data is noticed.
            data[b] = (char)(b * 7 + i * 13 + 1);
        }
        gguf_add_tensor(gguf, tensors[i]);
    }
    // false asks for the tensor data as well as the metadata.
    ASSERT_TRUE(gguf_write_to_file(gguf, path.c_str(), false));
    gguf_free(gguf);

    // Names that already carry the source's prefix keep it once.
    ModelLoader loader;
    ASSERT_TRUE(loader.add_file(path, "first_stage_model."));
    ASSERT_EQ(loader.tensor_storage_map.size(), tensors.size());
    // The last tensor, {5, 1, 1, 2}, counts four dimensions: extents of 1 are dropped only at the
    // end, not in the middle.
    const int n_dims[] = {1, 2, 3, 4};
    size_t i           = 0;
    for (const auto& item : loader.tensor_storage_map) {
        EXPECT_EQ(item.first, names[i]);
        EXPECT_EQ(item.second.type, tensors[i]->type);
        EXPECT_EQ(item.second.n_dims, n_dims[i]) << names[i];
        // The file sets no general.alignment, so the default of 32 applies.
        EXPECT_EQ(item.second.offset % 32, 0u) << names[i];
        for (int d = 0; d < 4; d++) {
            EXPECT_EQ(item.second.ne[d], tensors[i]->ne[d]) << names[i];
        }
        i++;
    }
    for (bool use_mmap : {false, true}) {
        const auto loaded = load_all(loader, use_mmap);
        ASSERT_EQ(loaded.size(), tensors.size());
        for (size_t k = 0; k < tensors.size(); k++) {
            EXPECT_EQ(loaded.at(names[k]), bytes_of(tensors[k])) << names[k] << " mmap " << use_mmap;
        }
    }
}

TEST(GgufFiles, WritersRoundTrip) {
    const std::string dir = vx_test::temp_dir();
    HostTensors src;
    std::vector<TensorWritePlan> plans(4);
    const ggml_type types[]                  = {GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_F32, GGML_TYPE_F32};
    // Q8_0 rows must be whole blocks of 32, hence 64. The third tensor has no bytes but still
    // needs its record, its type and a valid place before the last one.
    const std::vector<std::vector<int64_t>> ne = {{3, 5}, {64, 2}, {0, 4}, {7}};
    std::vector<ggml_tensor*> tensors;
    for (size_t i = 0; i < plans.size(); i++) {
        plans[i].name   = "p." + std::to_string(i);
        plans[i].type   = types[i];
        plans[i].n_dims = (int)ne[i].size();
        for (size_t d = 0; d < ne[i].size(); d++) {
            plans[i].ne[d] = ne[i][d];
        }
        tensors.push_back(src.make(types[i], ne[i]));
        ggml_set_name(tensors.back(), plans[i].name.c_str());
        char* data = (char*)tensors.back()->data;
        for (size_t b = 0; b < ggml_nbytes(tensors.back()); b++) {
            data[b] = (char)(b * 3 + i + 5);
        }
    }

    // Streaming: data written in reverse order after the header.
    const std::string streamed = dir + "/streamed.gguf";
    GGUFStreamingWriter writer;
    std::string error;
    ASSERT_TRUE(writer.write_metadata(streamed, plans, &error)) << error;
    {
        // Opened for reading and writing because ios::out alone would truncate the file and lose
        // the header just written.
        std::fstream out(streamed, std::ios::in | std::ios::out | std::ios::binary);
        // The decrement happens in the test, so the body sees 3, 2, 1, 0 and the unsigned index
        // does not wrap inside it.
        for (size_t i = plans.size(); i-- > 0;) {
            ASSERT_TRUE(writer.write_tensor(out, i, tensors[i]->data, ggml_nbytes(tensors[i]), &error)) << error;
        }
        // A refused write leaves the data in place (checked when loading below).
        const std::string junk(ggml_nbytes(tensors[0]) - 1, '\xff');
        // One byte short: p.0 has 15 F16 elements, 30 bytes, and gets 29. The index tested next,
        // equal to the number of plans, is the first one out of range.
        EXPECT_FALSE(writer.write_tensor(out, 0, junk.data(), junk.size(), &error));
        EXPECT_EQ(error, "size mismatch while writing tensor 'p.0'");
        EXPECT_FALSE(writer.write_tensor(out, plans.size(), tensors[0]->data, 0, &error));
        EXPECT_EQ(error, "invalid GGUF tensor index");
    }
    // The stream is closed by the end of the block above, so its buffered bytes are in the file
    // when the size is read.
    EXPECT_EQ(writer.file_size(), std::filesystem::file_size(streamed));

    // Whole file through the library's writer.
    const std::string whole = dir + "/whole.gguf";
    std::vector<TensorWriteInfo> infos(tensors.size());
    for (size_t i = 0; i < tensors.size(); i++) {
        infos[i].tensor = tensors[i];
    }
    ASSERT_TRUE(write_gguf_file(whole, infos, &error)) << error;

    for (const std::string& path : {streamed, whole}) {
        ModelLoader loader;
        ASSERT_TRUE(loader.add_file(path)) << path;
        const auto loaded = load_all(loader, true);
        ASSERT_EQ(loaded.size(), plans.size()) << path;
        for (size_t i = 0; i < plans.size(); i++) {
            EXPECT_EQ(loaded.at(plans[i].name), bytes_of(tensors[i])) << path << " " << plans[i].name;
            EXPECT_EQ(loader.tensor_storage_map.find(plans[i].name)->second.type, types[i]);
        }
    }

    writer.close();
    EXPECT_EQ(writer.file_size(), 0u);
    // After close there is no plan left, so index 0 is refused before anything reaches the stream;
    // std::cout merely fills the parameter.
    EXPECT_FALSE(writer.write_tensor(std::cout, 0, tensors[0]->data, ggml_nbytes(tensors[0]), &error));
    EXPECT_EQ(error, "invalid GGUF tensor index");
}

TEST(GgufFiles, WriterRefusals) {
    const std::string dir = vx_test::temp_dir();
    std::string error;

    struct PlanCase {
        const char* what;
        TensorWritePlan plan;
        std::string message;
    };
    TensorWritePlan five;
    five.name   = "five";
    five.n_dims = 5;
    five.ne[4]  = 2;
    TensorWritePlan row;
    row.name   = "row";
    row.type   = GGML_TYPE_Q8_0;
    // One element more than a Q8_0 block of 32, so the row would end in a partial block.
    row.ne[0]  = 33;
    row.n_dims = 1;
    TensorWritePlan withdrawn;
    withdrawn.name = "gone";
    withdrawn.type = (ggml_type)4;
    TensorWritePlan long_name;
    // GGML_MAX_NAME counts the terminating zero, so a name of that many characters is one too
    // long.
    long_name.name = std::string(GGML_MAX_NAME, 'n');
    const std::vector<PlanCase> cases = {
        {"5-D", five, "ggml_new_tensor failed for tensor 'five'"},
        {"partial block", row, "ggml_new_tensor failed for tensor 'row'"},
        {"withdrawn type", withdrawn, "ggml_new_tensor failed for tensor 'gone'"},
        {"name too long", long_name, "ggml_new_tensor failed for tensor '" + long_name.name + "'"},
    };
    for (const PlanCase& c : cases) {
        GGUFStreamingWriter writer;
        TensorWritePlan ok;
        ok.name = "ok";
        // The valid plan comes first, so the writer has already accepted one tensor when it meets
        // the bad one. The write to index 0 below shows that nothing of it remains usable.
        EXPECT_FALSE(writer.write_metadata(dir + "/w.gguf", {ok, c.plan}, &error)) << c.what;
        EXPECT_EQ(error, c.message) << c.what;
        float value = 1.0f;
        EXPECT_FALSE(writer.write_tensor(std::cout, 0, &value, 4, &error)) << c.what;
        EXPECT_EQ(error, "invalid GGUF tensor index");
    }

    GGUFStreamingWriter writer;
    TensorWritePlan twice;
    twice.name = "twice";
    // Both plans are valid taken alone; the repeated name is the sole reason for the refusal.
    EXPECT_FALSE(writer.write_metadata(dir + "/w.gguf", {twice, twice}, &error));
    EXPECT_EQ(error, "duplicate tensor 'twice' cannot be written to GGUF");
    // The parent directory does not exist and the writer does not create it.
    EXPECT_FALSE(writer.write_metadata(dir + "/missing/w.gguf", {twice}, &error));
    EXPECT_EQ(error, "failed to open output file '" + dir + "/missing/w.gguf'");

    // The single entry still has no tensor, which is the null case.
    std::vector<TensorWriteInfo> infos(1);
    EXPECT_FALSE(write_gguf_file(dir + "/n.gguf", infos, &error));
    EXPECT_EQ(error, "null tensor cannot be written to GGUF");
    HostTensors src;
    infos[0].tensor = src.make(GGML_TYPE_F32, {2});
    ggml_set_name(infos[0].tensor, "a");
    // Adds the same tensor again under the same name. This writer's error names the output file,
    // where the streaming writer names the duplicate tensor.
    infos.push_back(infos[0]);
    EXPECT_FALSE(write_gguf_file(dir + "/d.gguf", infos, &error));
    EXPECT_EQ(error, "failed to write GGUF file '" + dir + "/d.gguf'");
    // Leaves one valid entry, so the directory that does not exist is the only cause of the next
    // failure.
    infos.pop_back();
    EXPECT_FALSE(write_gguf_file(dir + "/missing/d.gguf", infos, &error));
    EXPECT_EQ(error, "failed to write GGUF file '" + dir + "/missing/d.gguf'");
}

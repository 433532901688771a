/*
 * Checks reading, detection, shard index parsing and writing of safetensors files by building
 * small files byte by byte in a temporary directory and comparing the results with literal values.
 * The helpers stack up: a length prefix, header text and data section become a file, and the
 * header is either JSON built from per-tensor entries or hand-written text. Reader tests then
 * inspect the returned tensor list or compare the whole error message, so changing the wording of
 * a message breaks them. Writer tests go the other way, reading their output back through the same
 * reader and comparing the raw bytes on disk.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ggml.h"
#include "model_io/safetensors_io.h"
#include "support/capture.h"

using nlohmann::json;

namespace {

// Builds the 8-byte little-endian length prefix independently of the host's byte order. The cast
// keeps the low 8 bits after each shift, so 300 (0x012C) gives the bytes 2C 01 followed by six
// zeros.
std::string le64(uint64_t value) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; i++) {
        bytes[i] = (char)(value >> (8 * i));
    }
    return bytes;
}

// Opening for output truncates, so tests can reuse one name such as "bad" for many cases. The
// stream is destroyed on return, which flushes the bytes before the caller opens the path.
std::string write_raw(const std::string& dir, const std::string& name, const std::string& bytes) {
    const std::string path = dir + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), (std::streamsize)bytes.size());
    return path;
}

// A safetensors file: length, header text, data section.
std::string write_header_st(const std::string& dir, const std::string& name, const std::string& header,
                     const std::string& data = "") {
    return write_raw(dir, name, le64(header.size()) + header + data);
}

// Describes one tensor as the header stores it: the shape has its outermost dimension first, and
// begin and end count from the start of the data section, not of the file. Neither is checked
// against the other, which lets tests build contradictory entries.
json entry(const char* dtype, const json& shape, uint64_t begin, uint64_t end) {
    return {{"dtype", dtype}, {"shape", shape}, {"data_offsets", {begin, end}}};
}

// Expects the read to fail and hands back its message for comparison. The expectation is
// non-fatal, so a read that wrongly succeeds still returns, and the caller's comparison then runs
// as well.
std::string read_error(const std::string& path) {
    std::vector<TensorStorage> tensors;
    std::string error;
    EXPECT_FALSE(read_safetensors_file(path, tensors, &error)) << path;
    return error;
}

// Copies all five extents, so a comparison also covers the trailing dimensions that must be 1.
std::vector<int64_t> extents(const TensorStorage& t) { return std::vector<int64_t>(t.ne, t.ne + 5); }

} // namespace

// Puts one 2x3 tensor of each catalogued dtype into a single file, with a U8 tensor at the end,
// and checks type, flags, extents and absolute offset for each.
TEST(Safetensors, ReadsEveryDtype) {
    const std::string dir = vx_test::temp_dir();
    // The type is the one the tensor has after loading, while bytes_per_element is the size on
    // disk. They differ for F64 and I64, which are reported as F32 and I32 with a flag marking the
    // wider stored form. A null flag means that none of the four flags may be set.
    struct Case {
        const char* dtype;
        ggml_type type;
        bool TensorStorage::*flag;
        uint64_t bytes_per_element;
    };
    const Case cases[] = {
        {"F64", GGML_TYPE_F32, &TensorStorage::is_f64, 8},
        {"F32", GGML_TYPE_F32, nullptr, 4},
        {"F16", GGML_TYPE_F16, nullptr, 2},
        {"BF16", GGML_TYPE_BF16, nullptr, 2},
        {"I64", GGML_TYPE_I32, &TensorStorage::is_i64, 8},
        {"I32", GGML_TYPE_I32, nullptr, 4},
        {"I8", GGML_TYPE_I8, nullptr, 1},
        {"F8_E4M3", GGML_TYPE_F8_E4M3, &TensorStorage::is_f8_e4m3, 1},
        {"F8_E5M2", GGML_TYPE_F8_E5M2, &TensorStorage::is_f8_e5m2, 1},
    };
    json header          = json::object();
    // Only string values survive into the metadata map: "format" is returned and the number under
    // "count" is dropped.
    header["__metadata__"] = {{"format", "pt"}, {"count", 3}};
    uint64_t offset      = 0;
    for (const Case& c : cases) {
        // Tensors are packed without gaps: F64 takes 2 * 3 * 8 = 48 bytes at 0..48, F32 then takes
        // 24 bytes at 48..72, and so on. The nine tensors fill 186 bytes and the U8 entry brings
        // the data section to 191.
        const uint64_t size = 2 * 3 * c.bytes_per_element;
        header[std::string("t.") + c.dtype] = entry(c.dtype, {2, 3}, offset, offset + size);
        offset += size;
    }
    header["opaque"] = entry("U8", {5}, offset, offset + 5);
    offset += 5;
    const std::string text = header.dump();
    const std::string path = write_header_st(dir, "all.safetensors", text, std::string(offset, '\x01'));

    std::vector<TensorStorage> tensors;
    std::string error;
    // Preloaded with an entry to show that reading replaces the caller's map instead of adding to
    // it.
    std::map<std::string, std::string> metadata{{"stale", "x"}};
    std::set<std::string> names;
    ASSERT_TRUE(read_safetensors_file(path, tensors, &error, &metadata, &names)) << error;
    EXPECT_EQ(metadata, (std::map<std::string, std::string>{{"format", "pt"}}));
    // The name set is wider than the tensor list: a tensor whose dtype is not catalogued still has
    // its name reported, but the metadata block does not count as a tensor.
    EXPECT_TRUE(names.count("opaque"));
    EXPECT_FALSE(names.count("__metadata__"));
    ASSERT_EQ(tensors.size(), std::size(cases)); // U8 is not catalogued

    // Reported offsets are absolute file positions, so the 8 length bytes and the header text are
    // added to each offset from the header.
    const uint64_t data_start = 8 + text.size();
    for (const Case& c : cases) {
        const std::string name = std::string("t.") + c.dtype;
        auto it = std::find_if(tensors.begin(), tensors.end(), [&](const TensorStorage& t) { return t.name == name; });
        ASSERT_NE(it, tensors.end()) << name;
        EXPECT_EQ(it->type, c.type) << name;
        EXPECT_EQ(it->n_dims, 2);
        // Extents run innermost first, the reverse of the header's order, so shape [2,3] becomes
        // {3,2}, padded with ones.
        EXPECT_EQ(extents(*it), (std::vector<int64_t>{3, 2, 1, 1, 1}));
        EXPECT_EQ(it->nbytes_to_read(), 6 * c.bytes_per_element) << name;
        EXPECT_EQ(it->offset, data_start + header[name]["data_offsets"][0].get<uint64_t>());
        EXPECT_EQ(it->file_index, 0u);
        EXPECT_EQ(it->index_in_zip, -1);
        // Compares pointers to members, so exactly the flag named by the case must be true and the
        // other three false.
        for (auto flag : {&TensorStorage::is_f64, &TensorStorage::is_i64, &TensorStorage::is_f8_e4m3,
                          &TensorStorage::is_f8_e5m2}) {
            EXPECT_EQ((*it).*flag, flag == c.flag) << name;
        }
    }
    // The list is sorted by name.
    for (size_t i = 1; i < tensors.size(); i++) {
        // The strict comparison also fails if a name appears twice.
        EXPECT_LT(tensors[i - 1].name, tensors[i].name);
    }
}

// Covers shapes that don't map directly onto four extents, and the sorting of the result.
TEST(Safetensors, ShapesAndOrder) {
    const std::string dir = vx_test::temp_dir();
    // Members listed out of name order; shapes of 5, 0 and null dimensions.
    const std::string header = R"({"b.weight":{"dtype":"F32","shape":[2,3,4,5,6],"data_offsets":[0,2880]},)"
                               R"("a.weight":{"dtype":"F16","shape":[],"data_offsets":[2880,2882]},)"
                               R"("c":{"dtype":"I8","shape":null,"data_offsets":[2882,2883]},)"
                               R"("x.scale_input":{"dtype":"nonsense","shape":"bad","data_offsets":[9,1]},)"
                               R"("d":{"dtype":"F32","shape":[0,7],"data_offsets":[2883,2883]}})";
    const std::string path = write_header_st(dir, "shapes.safetensors", header, std::string(2883, '\0'));
    std::vector<TensorStorage> tensors;
    std::set<std::string> names;
    std::string error;
    ASSERT_TRUE(read_safetensors_file(path, tensors, &error, nullptr, &names)) << error;
    ASSERT_EQ(tensors.size(), 4u);
    EXPECT_EQ(tensors[0].name, "a.weight");
    EXPECT_EQ(tensors[0].n_dims, 1);
    EXPECT_EQ(extents(tensors[0]), (std::vector<int64_t>{1, 1, 1, 1, 1}));
    EXPECT_EQ(tensors[1].name, "b.weight");
    EXPECT_EQ(tensors[1].n_dims, 4);
    EXPECT_EQ(extents(tensors[1]), (std::vector<int64_t>{6, 5, 4, 6, 1}));
    EXPECT_EQ(tensors[2].name, "c");
    EXPECT_EQ(tensors[2].n_dims, 1);
    EXPECT_EQ(tensors[3].nbytes(), 0u);
    EXPECT_FALSE(names.count("x.scale_input"));

    // A zero-length header "{}" is not detected, but reads as an empty model.
    const std::string tiny = write_raw(dir, "tiny.safetensors", le64(2) + "{}");
    EXPECT_FALSE(is_safetensors_file(tiny));
    // A dummy element shows that a successful read of an empty model clears the list it is given.
    tensors.push_back(TensorStorage());
    EXPECT_TRUE(read_safetensors_file(tiny, tensors));
    EXPECT_TRUE(tensors.empty());
}

// Detection accepts any JSON value as the header, not just an object, and tolerates zero bytes
// after it. Whether the file can then be loaded is decided by the reader.
TEST(Safetensors, Detection) {
    const std::string dir = vx_test::temp_dir();
    EXPECT_TRUE(is_safetensors_file(write_header_st(dir, "ok", R"({"a":1})")));
    EXPECT_TRUE(is_safetensors_file(write_header_st(dir, "padded", std::string("[1]") + std::string(5, '\0'))));
    EXPECT_TRUE(is_safetensors_file(write_header_st(dir, "number", "123")));
    // This file has 9 bytes, and its one header byte is not JSON. The next two cases declare more
    // header than follows them: 3 bytes against none, then 100 against 4.
    EXPECT_FALSE(is_safetensors_file(write_raw(dir, "nine", le64(1) + "x")));
    EXPECT_FALSE(is_safetensors_file(write_raw(dir, "short", le64(3))));
    EXPECT_FALSE(is_safetensors_file(write_raw(dir, "long", le64(100) + "{}  ")));
    // The largest 64-bit length: adding the 8 prefix bytes to it would wrap around to 7, so a
    // bound check on that sum would let it through.
    EXPECT_FALSE(is_safetensors_file(write_raw(dir, "huge", le64(~0ull) + "{}  ")));
    EXPECT_FALSE(is_safetensors_file(write_header_st(dir, "text", "not json")));
    // The explicit length of 8 keeps the embedded zero, which would otherwise end the string
    // literal early. Zeros are tolerated only behind the JSON text, not inside it.
    EXPECT_FALSE(is_safetensors_file(write_header_st(dir, "inner-zero", std::string("{\"a\"\0:1}", 8))));
    EXPECT_FALSE(is_safetensors_file(dir + "/missing"));
    EXPECT_FALSE(is_safetensors_file(dir));
}

// Feeds the reader whole files that are broken first, then well-formed headers with one bad tensor
// entry, and compares each message exactly.
TEST(Safetensors, RefusesMalformedFiles) {
    const std::string dir = vx_test::temp_dir();
    // Wraps one entry as the sole tensor "t", the name that the expected messages below carry.
    auto one = [](const json& member) { return json{{"t", member}}.dump(); };
    struct Case {
        std::string file_bytes; // complete file
        std::string expected;   // message with "%" standing for the path
    };
    const std::string data(16, '\0');
    // 2^62 fits a signed 64-bit extent, but multiplying it by 4 gives 2^64, which wraps to 0 in 64
    // bits. The cases below use it to reach the overflow checks.
    const uint64_t big = 1ull << 62;
    // A length that cannot fit the file is an invalid file, while a length that fits but covers
    // bad text is a parse failure. A bare 8-byte file with length 0 falls in the first group; with
    // one byte behind it, the empty header reaches the parser. "[]" is valid JSON but is refused
    // because the header must be an object.
    const Case cases[] = {
        {le64(0), "invalid safetensor file '%'"},
        {le64(9) + "{}", "invalid safetensor file '%'"},
        {le64(~0ull) + "{}", "invalid safetensor file '%'"},
        {le64(4) + "{x}}", "parsing safetensors header failed: '%'"},
        {le64(8) + std::string("{\"t\"\0:1}", 8), "parsing safetensors header failed: '%'"},
        {le64(2) + "[]", "parsing safetensors header failed: '%'"},
        {le64(0) + "x", "parsing safetensors header failed: '%'"},
    };
    for (const Case& c : cases) {
        const std::string path = write_raw(dir, "bad", c.file_bytes);
        std::string expected   = c.expected;
        expected.replace(expected.find('%'), 1, path);
        EXPECT_EQ(read_error(path), expected);
    }

    struct HeaderCase {
        json member;
        std::string expected;
    };
    // Each entry is meant to fail at one particular check against 16 bytes of data. In the F64 and
    // I64 mismatches the byte range would fit the loaded type, 3 * 4 = 12 and 2 * 4 = 8, but the
    // size is checked against the stored width. U8 tensors are not catalogued, yet their size must
    // still match: 2^40 * 2^40 would wrap to 0 in 64 bits and has to be refused as well.
    const HeaderCase header_cases[] = {
        {entry("F32", {4}, 0, 17), "data offsets out of bounds for tensor 't'"},
        {entry("F32", {0}, 9, 8), "data offsets out of bounds for tensor 't'"},
        {{{"dtype", "F32"}, {"shape", {1}}, {"data_offsets", {-4, 0}}}, "data offsets out of bounds for tensor 't'"},
        {{{"dtype", "F32"}, {"shape", {1}}, {"data_offsets", {0.5, 4}}}, "data offsets out of bounds for tensor 't'"},
        {entry("F32", {-1, 4}, 0, 16), "invalid dimensions for tensor 't'"},
        {entry("F32", {big, big}, 0, 16), "invalid dimensions for tensor 't'"},
        {entry("F32", {2.5}, 0, 16), "invalid dimensions for tensor 't'"},
        // An extent of 0 empties the tensor, yet the others must still be countable.
        {entry("F32", {big, 0, 2, 2}, 0, 0), "invalid dimensions for tensor 't'"},
        {entry("F32", {2, 2, 0, big, 1}, 0, 0), "invalid dimensions for tensor 't'"},
        {entry("F64", {big}, 0, 16), "invalid storage size for tensor 't'"},
        {entry("F32", {1, 1, 1, 1, 1, 4}, 0, 16), "invalid tensor 't'"},
        {entry("f32", {4}, 0, 16), "unsupported dtype 'f32' (tensor 't')"},
        {entry("BOOL", {4}, 0, 16), "unsupported dtype 'BOOL' (tensor 't')"},
        {entry("F64", {3}, 0, 12), "size mismatch for tensor 't' (F64)"},
        {entry("I64", {2}, 0, 8), "size mismatch for tensor 't' (I64)"},
        {entry("F8_E5M2", {4}, 0, 8), "size mismatch for tensor 't' (F8_E5M2)"},
        {entry("U8", {5}, 0, 4), "size mismatch for tensor 't'"},
        {entry("U8", {-5}, 0, 4), "size mismatch for tensor 't'"},
        {entry("U8", {1ull << 40, 1ull << 40}, 0, 4), "size mismatch for tensor 't'"},
    };
    for (const HeaderCase& c : header_cases) {
        const std::string path = write_header_st(dir, "bad", one(c.member), data);
        EXPECT_EQ(read_error(path), c.expected) << c.member.dump();
    }
    // 3 F64 values need 24 stored bytes.
    std::vector<TensorStorage> tensors;
    EXPECT_TRUE(read_safetensors_file(write_header_st(dir, "f64", one(entry("F64", {3}, 0, 24)), std::string(24, '\0')),
                                      tensors));
    EXPECT_EQ(read_error(dir + "/missing"), "failed to open '" + dir + "/missing'");
    EXPECT_EQ(read_error(dir), "failed to open '" + dir + "'");
}

// Entries with a missing member or the wrong JSON kind do not come back as false with a message:
// the JSON library's exception leaves the reader, so callers have to be ready to catch it. An
// absent shape raises, unlike the explicit null accepted in ShapesAndOrder.
TEST(Safetensors, EntriesOfTheWrongKindRaise) {
    const std::string dir = vx_test::temp_dir();
    const json members[] = {
        {{"shape", {1}}, {"data_offsets", {0, 4}}},
        {{"dtype", 5}, {"shape", {1}}, {"data_offsets", {0, 4}}},
        {{"dtype", "F32"}, {"data_offsets", {0, 4}}},
        {{"dtype", "F32"}, {"shape", "4"}, {"data_offsets", {0, 4}}},
        {{"dtype", "F32"}, {"shape", {"4"}}, {"data_offsets", {0, 4}}},
        {{"dtype", "F32"}, {"shape", {1}}, {"data_offsets", {"0", "4"}}},
        {{"dtype", "F32"}, {"shape", {1}}, {"data_offsets", {0}}},
        {{"dtype", "F32"}, {"shape", {1}}},
        json(7),
    };
    for (const json& member : members) {
        const std::string path = write_header_st(dir, "kind", json{{"t", member}}.dump(), std::string(4, '\0'));
        std::vector<TensorStorage> tensors;
        EXPECT_THROW(read_safetensors_file(path, tensors), nlohmann::json::exception) << member.dump();
    }
}

namespace {

// A ComfyUI-quantised layer "x": its descriptor, weight and companions.
struct ComfyLayer {
    json header = json::object();
    std::string data;

    void add(const std::string& name, const char* dtype, const json& shape, uint64_t bytes) {
        header[name] = entry(dtype, shape, data.size(), data.size() + bytes);
        data += std::string(bytes, '\0');
    }
    // The layer's settings travel as an ordinary U8 tensor whose bytes are the text of a JSON
    // document, one element per byte.
    void descriptor(const std::string& layer, const std::string& document) {
        header[layer + ".comfy_quant"] = entry("U8", {document.size()}, data.size(), data.size() + document.size());
        data += document;
    }
    std::string write(const std::string& dir) { return write_header_st(dir, "comfy.safetensors", header.dump(), data); }
};

// The result points into the vector, so it is valid only until the vector changes. Callers that
// dereference it directly rely on the name being present.
const TensorStorage* find(const std::vector<TensorStorage>& tensors, const std::string& name) {
    for (const TensorStorage& t : tensors) {
        if (t.name == name) {
            return &t;
        }
    }
    return nullptr;
}

} // namespace

// Each block covers one descriptor format and checks what the reader copies onto the weight and
// how it reshapes the companion tensors.
TEST(Safetensors, ComfyQuantisedLayers) {
    const std::string dir = vx_test::temp_dir();
    {
        // convrot_w4a4 without a group size uses 256: K = 2 * 128 = 256.
        ComfyLayer layer;
        layer.descriptor("x", R"({"format":"convrot_w4a4"})");
        // The I8 weight packs two 4-bit values per byte, so a stored row of 128 bytes is 256
        // columns wide, exactly one group of 256.
        layer.add("x.weight", "I8", {64, 128}, 64 * 128);
        layer.add("x.weight_scale", "F32", {64, 1}, 64 * 4);
        layer.add("y.weight_scale", "F32", {64, 1}, 64 * 4); // no descriptor: stays 2-D
        std::vector<TensorStorage> tensors;
        std::set<std::string> names;
        std::string error;
        ASSERT_TRUE(read_safetensors_file(layer.write(dir), tensors, &error, nullptr, &names)) << error;
        // The descriptor is consumed while reading: its name is reported, but it does not appear
        // in the tensor list.
        EXPECT_TRUE(names.count("x.comfy_quant"));
        EXPECT_EQ(find(tensors, "x.comfy_quant"), nullptr);
        const TensorStorage* w = find(tensors, "x.weight");
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->w4_convrot_kind, 1);
        EXPECT_FALSE(w->int8_tensorwise);
        EXPECT_TRUE(w->convrot);
        EXPECT_EQ(w->convrot_group_size, 256);
        const TensorStorage* scale = find(tensors, "x.weight_scale");
        // A scale column of shape [64,1] would normally read as extents {1,64}. Belonging to a
        // described layer, it is flattened to {64}, while the same shape under "y" is left alone.
        EXPECT_EQ(scale->n_dims, 1);
        EXPECT_EQ(extents(*scale), (std::vector<int64_t>{64, 1, 1, 1, 1}));
        EXPECT_EQ(find(tensors, "y.weight_scale")->n_dims, 2);
    }
    {
        ComfyLayer layer;
        // The explicit group size of 16 divides K = 128. The columns of scales in
        // x.weight_s_channel are flattened just as weight_scale is above.
        layer.descriptor("x", R"({"format":"asym_w4a8_int8","convrot_groupsize":16})");
        layer.add("x.weight", "I8", {64, 64}, 64 * 64); // K = 128
        layer.add("x.weight_codebook", "F32", {16}, 64);
        layer.add("x.weight_s_channel", "F32", {64, 1}, 256);
        layer.add("x.weight_s_rel", "F8_E4M3", {64, 8}, 512);
        std::vector<TensorStorage> tensors;
        std::string error;
        ASSERT_TRUE(read_safetensors_file(layer.write(dir), tensors, &error)) << error;
        const TensorStorage* w = find(tensors, "x.weight");
        EXPECT_EQ(w->w4_convrot_kind, 2);
        EXPECT_TRUE(w->convrot);
        EXPECT_EQ(w->convrot_group_size, 16);
        EXPECT_EQ(find(tensors, "x.weight_s_channel")->n_dims, 1);
        EXPECT_EQ(find(tensors, "x.weight_s_channel")->ne[0], 64);
    }
    {
        ComfyLayer layer;
        // 12 columns are not a multiple of 7, but the group size is only validated when convrot is
        // on, and here it is off.
        layer.descriptor("x", R"({"format":"int8_tensorwise","convrot_groupsize":7})");
        layer.add("x.weight", "I8", {8, 12}, 96);
        layer.descriptor("u", R"({"format":"float8_e4m3fn"})"); // not a format handled here
        layer.add("u.weight", "F16", {2}, 4);
        std::vector<TensorStorage> tensors;
        std::string error;
        ASSERT_TRUE(read_safetensors_file(layer.write(dir), tensors, &error)) << error;
        const TensorStorage* w = find(tensors, "x.weight");
        EXPECT_TRUE(w->int8_tensorwise);
        EXPECT_EQ(w->w4_convrot_kind, 0);
        EXPECT_FALSE(w->convrot);
        EXPECT_EQ(w->convrot_group_size, 7); // copied even without convrot
        EXPECT_FALSE(find(tensors, "u.weight")->int8_tensorwise);
    }
}

// Each case spoils one property of an otherwise complete layer, so that the expected message can
// come from just one check.
TEST(Safetensors, RefusesBrokenComfyLayers) {
    const std::string dir = vx_test::temp_dir();
    struct Case {
        const char* descriptor;
        json weight_shape;
        const char* weight_dtype;
        bool with_scale;
        std::string expected;
    };
    // Group size 8 divides 256 evenly, so that case is refused for the value itself, not for a
    // remainder. 4294967312 is 2^32 + 16 and would shrink to the acceptable 16 if cut to 32 bits.
    // A number given for "convrot" is refused too, since it must be a boolean.
    const Case cases[] = {
        // K = 200 is no multiple of the default group size 256.
        {R"({"format":"convrot_w4a4"})", {64, 100}, "I8", true, "invalid ComfyUI convrot group size for tensor 'x.weight'"},
        {R"({"format":"convrot_w4a4","convrot_groupsize":8})", {64, 128}, "I8", true,
         "invalid ComfyUI convrot group size for tensor 'x.weight'"},
        {R"({"format":"int8_tensorwise","convrot":true,"convrot_groupsize":0})", {64, 128}, "I8", false,
         "invalid ComfyUI convrot group size for tensor 'x.weight'"},
        {R"({"format":"convrot_w4a4"})", {64, 128}, "I8", false, "invalid packed INT4 scales/codebook for tensor 'x.weight'"},
        {R"({"format":"asym_w4a8_int8","group_size":8})", {64, 128}, "I8", false,
         "invalid packed INT4 scales/codebook for tensor 'x.weight'"},
        {R"({"format":"convrot_w4a4"})", {64, 128}, "F16", true, "ComfyUI quantized weight is not I8: 'x.weight'"},
        {R"({"format":"convrot_w4a4"})", {2, 64, 128}, "I8", true, "invalid packed INT4 weight shape: 'x.weight'"},
        {R"({"format":"convrot_w4a4"})", {64, 0}, "I8", true, "invalid packed INT4 weight shape: 'x.weight'"},
        {R"([1,2])", {64, 128}, "I8", true, "parsing ComfyUI quantization metadata tensor failed: 'x.comfy_quant'"},
        {R"({"format":)", {64, 128}, "I8", true, "parsing ComfyUI quantization metadata tensor failed: 'x.comfy_quant'"},
        {R"({"format":"convrot_w4a4","convrot":1})", {64, 128}, "I8", true,
         "parsing ComfyUI quantization metadata tensor failed: 'x.comfy_quant'"},
        {R"({"format":"convrot_w4a4","convrot_groupsize":4294967312})", {64, 128}, "I8", true,
         "parsing ComfyUI quantization metadata tensor failed: 'x.comfy_quant'"},
    };
    for (const Case& c : cases) {
        ComfyLayer layer;
        layer.descriptor("x", c.descriptor);
        // Sizes the data to fit the declared shape and dtype, so the general size check passes and
        // the layer's own checks are reached. An extent of 0 gives a weight without bytes.
        uint64_t elements = 1;
        for (const json& e : c.weight_shape) {
            elements *= e.get<uint64_t>();
        }
        layer.add("x.weight", c.weight_dtype, c.weight_shape, elements * (std::string(c.weight_dtype) == "F16" ? 2 : 1));
        if (c.with_scale) {
            layer.add("x.weight_scale", "F32", {64}, 256);
        }
        EXPECT_EQ(read_error(layer.write(dir)), c.expected) << c.descriptor;
    }

    // Descriptor records themselves.
    const std::string path_suffix = "' in '";
    struct DescriptorCase {
        json member;
        std::string expected;
    };
    const DescriptorCase descriptor_cases[] = {
        {entry("I8", {2}, 0, 2), "invalid dtype for ComfyUI quantization metadata tensor 'x.comfy_quant'"},
        {entry("U8", {0}, 0, 0), "invalid ComfyUI quantization metadata tensor 'x.comfy_quant" + path_suffix},
        {entry("U8", {70000}, 0, 70000), "invalid ComfyUI quantization metadata tensor 'x.comfy_quant" + path_suffix},
        {entry("U8", {2}, 4, 2), "data offsets out of bounds for tensor 'x.comfy_quant'"},
    };
    for (const DescriptorCase& c : descriptor_cases) {
        const std::string path = write_header_st(dir, "desc.safetensors", json{{"x.comfy_quant", c.member}}.dump(),
                                          std::string(70000, ' '));
        const std::string error = read_error(path);
        EXPECT_EQ(error.substr(0, c.expected.size()), c.expected);
        if (c.expected.find(path_suffix) != std::string::npos) {
            EXPECT_EQ(error, c.expected + path + "'");
        }
    }
}

// Shard paths are resolved against the index file's directory, normalised and listed once each.
// The shard files themselves need not exist.
TEST(SafetensorsIndex, ListsShardsInFirstUseOrder) {
    const std::string dir = vx_test::temp_dir();
    std::filesystem::create_directories(dir + "/a/b");
    const std::string index = dir + "/a/b/model.safetensors.index.json";
    // The JSON library keeps object keys sorted, so the file lists a.weight first whatever the
    // order here. "First use" therefore gives one, two, m, z, with the second mention of
    // two.safetensors dropped. "../m" climbs from a/b to a, and an absolute path keeps its own
    // root.
    std::ofstream(index) << json{{"metadata", {{"total_size", 1}}},
                                 {"weight_map",
                                  {{"c.weight", "two.safetensors"},
                                   {"a.weight", "./one.safetensors"},
                                   {"b.weight", "two.safetensors"},
                                   {"d.weight", "../m.safetensors"},
                                   {"e.weight", "/abs/x/../z.safetensors"}}}}
                                .dump();
    std::vector<std::string> shards{"stale"};
    std::string error;
    ASSERT_TRUE(read_safetensors_index_file(index, shards, &error)) << error;
    EXPECT_EQ(shards, (std::vector<std::string>{dir + "/a/b/one.safetensors", dir + "/a/b/two.safetensors",
                                                dir + "/a/m.safetensors", "/abs/z.safetensors"}));

    struct Case {
        std::string text;
        std::string expected; // "%" stands for the path
    };
    const Case cases[] = {
        {"{", "parsing safetensors index failed: '%'"},
        {"[]", "invalid safetensors index '%'"},
        {R"({"weight_map":[]})", "invalid safetensors index '%'"},
        {R"({"metadata":{}})", "invalid safetensors index '%'"},
        {R"({"weight_map":{}})", "safetensors index has no tensors: '%'"},
        {R"({"weight_map":{"a":"x.safetensors","b":3}})", "invalid shard path for tensor 'b'"},
    };
    for (const Case& c : cases) {
        const std::string path = dir + "/index.json";
        std::ofstream(path) << c.text;
        std::string expected = c.expected;
        // The shard path error names a tensor and not the file, so it has no placeholder to
        // replace.
        if (expected.find('%') != std::string::npos) {
            expected.replace(expected.find('%'), 1, path);
        }
        // Refilled for each case, because a failed read must also leave the list empty. In the
        // last case shard "a" is fine and "b" is not, and still nothing partial may remain.
        shards = {"stale"};
        EXPECT_FALSE(read_safetensors_index_file(path, shards, &error)) << c.text;
        EXPECT_EQ(error, expected);
        EXPECT_TRUE(shards.empty());
    }
    EXPECT_FALSE(read_safetensors_index_file(dir + "/none.json", shards, &error));
    EXPECT_EQ(error, "failed to open '" + dir + "/none.json'");
}

namespace {

// Cuts out a tensor's bytes using the reader's absolute offset and its size on disk. If the file
// ends early the result is shorter, and the comparison fails.
std::string stored_bytes(const std::string& path, const TensorStorage& t) {
    return vx_test::read_file(path).substr(t.offset, t.nbytes_to_read());
}

} // namespace

TEST(SafetensorsWriter, WholeFileRoundTrip) {
    const std::string dir   = vx_test::temp_dir();
    // With no_alloc false, ggml places tensor data inside this 1 MiB context, so the loop below
    // can fill the data pointers directly.
    ggml_init_params params = {1024 * 1024, nullptr, false};
    ggml_context* ctx       = ggml_init(params);
    const ggml_type types[] = {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_I32, GGML_TYPE_BF16};
    const char* names[]     = {"z.f32", "b.f16", "c.i32", "a.bf16"};
    std::vector<TensorWriteInfo> infos;
    for (int i = 0; i < 4; i++) {
        ggml_tensor* t = ggml_new_tensor_3d(ctx, types[i], 5, 3, 2);
        ggml_set_name(t, names[i]);
        // The pattern depends on both byte position and tensor index, so shifted or swapped
        // tensors show up as differences.
        for (size_t b = 0; b < ggml_nbytes(t); b++) {
            ((uint8_t*)t->data)[b] = (uint8_t)(b * 7 + i);
        }
        TensorWriteInfo info;
        info.tensor = t;
        info.n_dims = 3;
        // ggml tensors have four extents while the info holds five, so the last keeps its default.
        std::copy(t->ne, t->ne + 4, info.ne);
        infos.push_back(info);
    }
    const std::string path = dir + "/out.safetensors";
    // Has to exist before the write to catch its log line.
    vx_test::LogCapture log;
    std::string error;
    ASSERT_TRUE(write_safetensors_file(path, infos, &error)) << error;
    EXPECT_EQ(log.count("trying to save tensors to " + path), 1u);
    EXPECT_TRUE(is_safetensors_file(path));

    // Header: compact, in list order, no metadata.
    const std::string bytes = vx_test::read_file(path);
    uint64_t header_size = 0;
    // Decodes the little-endian prefix from its highest byte down. The cast to uint8_t matters
    // where char is signed, since a byte above 127 would otherwise fill the upper bits with ones.
    for (int i = 7; i >= 0; i--) {
        header_size = (header_size << 8) | (uint8_t)bytes[i];
    }
    const std::string header = bytes.substr(8, header_size);
    EXPECT_EQ(header.find(' '), std::string::npos);
    // The file keeps the caller's order, z before b, although the reader returns the tensors
    // sorted by name.
    EXPECT_LT(header.find("z.f32"), header.find("b.f16"));

    std::vector<TensorStorage> tensors;
    ASSERT_TRUE(read_safetensors_file(path, tensors, &error)) << error;
    ASSERT_EQ(tensors.size(), 4u);
    for (int i = 0; i < 4; i++) {
        const TensorStorage* t = find(tensors, names[i]);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->type, types[i]);
        EXPECT_EQ(extents(*t), (std::vector<int64_t>{5, 3, 2, 1, 1}));
        ggml_tensor* source = ggml_get_tensor(ctx, names[i]);
        EXPECT_EQ(stored_bytes(path, *t), std::string((const char*)source->data, ggml_nbytes(source)));
    }
    // Each tensor has 5 * 3 * 2 = 30 elements: 120 bytes at 4 bytes each, 60 at 2. The exact sum
    // shows there is no padding between or after them.
    EXPECT_EQ(bytes.size(), 8 + header.size() + 120 + 60 + 120 + 60);

    // Every entry is checked before the output is touched.
    ggml_tensor* q = ggml_new_tensor_1d(ctx, GGML_TYPE_Q8_0, 32);
    ggml_set_name(q, "q");
    const std::string untouched = dir + "/untouched.safetensors";
    std::vector<TensorWriteInfo> bad = infos;
    // The refused entry comes last, behind four good ones, so a writer that opened the file before
    // checking the whole list would leave something behind.
    bad.push_back(TensorWriteInfo{{32, 1, 1, 1, 1}, 1, q});
    EXPECT_FALSE(write_safetensors_file(untouched, bad, &error));
    EXPECT_EQ(error, "unsupported safetensors dtype 'q8_0' for tensor 'q'");
    bad.back().tensor = nullptr;
    EXPECT_FALSE(write_safetensors_file(untouched, bad, &error));
    EXPECT_EQ(error, "null tensor cannot be written to safetensors");
    EXPECT_FALSE(std::filesystem::exists(untouched));
    EXPECT_FALSE(write_safetensors_file(dir + "/no/such/dir/x.safetensors", infos, &error));
    EXPECT_EQ(error, "failed to open '" + dir + "/no/such/dir/x.safetensors' for writing");
    // Frees the memory behind every tensor above, so the infos must not be used after it.
    ggml_free(ctx);
}

// The streaming writer works in two steps: write_metadata fixes the layout and writes the header,
// then write_tensor puts each tensor at its planned place, in any order, by its index in the plan.
TEST(SafetensorsWriter, StreamingInAnyOrder) {
    const std::string dir = vx_test::temp_dir();
    std::vector<TensorWritePlan> plans(3);
    plans[0].name = "w";
    plans[0].type = GGML_TYPE_F16;
    plans[0].ne[0] = 4;
    plans[0].ne[1] = 2;
    plans[0].n_dims = 2;
    plans[1].name   = "empty";
    plans[1].type   = GGML_TYPE_F32;
    plans[1].ne[0]  = 0;
    plans[1].n_dims = 1;
    plans[2].name   = "b";
    plans[2].type   = GGML_TYPE_I32;
    plans[2].ne[0]  = 3;
    plans[2].n_dims = 1;

    const std::string path = dir + "/stream.safetensors";
    SafetensorsStreamingWriter writer;
    std::string error;
    ASSERT_TRUE(writer.write_metadata(path, plans, &error)) << error;
    const uint64_t data_start = vx_test::read_file(path).size(); // length and header only so far
    // The reported size is already the final one: 4 * 2 F16 values take 16 bytes, the empty tensor
    // none, and 3 I32 values 12.
    EXPECT_EQ(writer.file_size(), data_start + 16 + 12);

    const std::string w_data(16, 'w'), b_data(12, 'b');
    {
        // Opening with both in and out keeps the existing content; out alone would truncate the
        // file and lose the header just written.
        std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
        // Tensor "b" starts 16 bytes into the data section, past the current end of the file. The
        // gap is filled when "w" is written last.
        ASSERT_TRUE(writer.write_tensor(out, 2, b_data.data(), 12, &error)) << error;
        ASSERT_TRUE(writer.write_tensor(out, 1, nullptr, 0, &error)) << error;
        ASSERT_TRUE(writer.write_tensor(out, 0, w_data.data(), 16, &error)) << error;
        // Refused calls must leave the stored data alone; the read-back below still finds all 16
        // bytes of "w".
        EXPECT_FALSE(writer.write_tensor(out, 3, w_data.data(), 16, &error));
        EXPECT_EQ(error, "invalid safetensors tensor index");
        EXPECT_FALSE(writer.write_tensor(out, 0, w_data.data(), 15, &error));
        EXPECT_EQ(error, "size mismatch while writing tensor 'w'");
    }
    // Measured after the block above has closed the stream, so buffered bytes have reached the
    // file.
    EXPECT_EQ(std::filesystem::file_size(path), writer.file_size());

    std::vector<TensorStorage> tensors;
    ASSERT_TRUE(read_safetensors_file(path, tensors, &error)) << error;
    ASSERT_EQ(tensors.size(), 3u);
    EXPECT_EQ(stored_bytes(path, *find(tensors, "w")), w_data);
    EXPECT_EQ(stored_bytes(path, *find(tensors, "b")), b_data);
    EXPECT_EQ(extents(*find(tensors, "w")), (std::vector<int64_t>{4, 2, 1, 1, 1}));
    EXPECT_EQ(find(tensors, "empty")->nbytes(), 0u);

    // A plan of a type safetensors cannot hold leaves nothing to write into.
    plans[1].type = GGML_TYPE_F8_E5M2;
    EXPECT_FALSE(writer.write_metadata(path, plans, &error));
    EXPECT_EQ(error, "unsupported safetensors dtype 'f8_e5m2' for tensor 'empty'");
    // A failed write_metadata also drops the earlier layout, so index 0, valid a moment ago, is
    // now refused. The reader accepts F8_E5M2, but the writer does not.
    EXPECT_EQ(writer.file_size(), 0u);
    std::stringstream sink;
    EXPECT_FALSE(writer.write_tensor(sink, 0, w_data.data(), 16, &error));
    EXPECT_EQ(error, "invalid safetensors tensor index");
}

/*
 * Recognises, reads and writes safetensors files: an 8-byte little-endian header length, a JSON
 * header, then the raw tensor data. Reading checks header entries against the file size and turns
 * them into TensorStorage records in two passes, first the ComfyUI quantisation descriptors, then
 * the tensors that depend on them. An index file is resolved to the list of its shards. Both
 * writers build the header from running offsets through the same helpers. The streaming writer
 * keeps those offsets, so write_metadata must succeed before write_tensor can place any data.
 */
#include "model_io/safetensors_io.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/tensor/tensor_extents.h"
#include "core/util.h"
#include "ggml-backend.h"

using json         = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// Upper bound for extents and element counts, held unsigned so that it compares with uint64_t
// values without a sign conversion.
constexpr uint64_t MAX_SIGNED_64      = (uint64_t)std::numeric_limits<int64_t>::max();
// Largest descriptor tensor, in bytes, that is read into memory.
constexpr uint64_t MAX_COMFY_METADATA = 65536;

// The part of a descriptor tensor's name before this suffix is the layer name, which is also the
// weight's name without ".weight".
const char* const COMFY_QUANT_SUFFIX = ".comfy_quant";
const char* const FORMAT_INT8        = "int8_tensorwise";
const char* const FORMAT_W4A4        = "convrot_w4a4";
const char* const FORMAT_ASYM_W4A8   = "asym_w4a8_int8";

// Values of TensorStorage::w4_convrot_kind.
constexpr int32_t W4_KIND_CONVROT_W4A4 = 1;
// A quantised weight of neither W4 format gets 0 instead.
constexpr int32_t W4_KIND_ASYM_W4A8    = 2;

// Returns false in all cases so that a caller can report and leave in one `return fail(...)`. With
// a null `error` the message is dropped.
bool fail(std::string* error, const std::string& message) {
    if (error) {
        *error = message;
    }
    return false;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Element types a safetensors file may hold, with the catalogue type and the
// storage width factor (2 for 8-byte values held as their 4-byte type).
struct DtypeInfo {
    const char* name;
    ggml_type type;
    int width;
};

// An F64 tensor of 10 elements takes 10 * 4 * 2 = 80 bytes in the file. U8 is not listed because
// the reader deals with it before it looks here.
const DtypeInfo DTYPES[] = {
    {"F64", GGML_TYPE_F32, 2},     {"F32", GGML_TYPE_F32, 1},         {"F16", GGML_TYPE_F16, 1},
    {"BF16", GGML_TYPE_BF16, 1},   {"I64", GGML_TYPE_I32, 2},         {"I32", GGML_TYPE_I32, 1},
    {"I8", GGML_TYPE_I8, 1},       {"F8_E4M3", GGML_TYPE_F8_E4M3, 1}, {"F8_E5M2", GGML_TYPE_F8_E5M2, 1},
};

// The match is exact and case-sensitive; null means the dtype is not supported.
const DtypeInfo* find_dtype(const std::string& name) {
    for (const DtypeInfo& info : DTYPES) {
        if (name == info.name) {
            return &info;
        }
    }
    return nullptr;
}

// Raises the JSON library's own exception type, so handlers for json::exception also catch the
// kind checks made here.
[[noreturn]] void throw_type_error(const json& value, const char* wanted) {
    throw json::type_error::create(302, std::string("type must be ") + wanted + ", but is " + value.type_name(), &value);
}

// An offset of "data_offsets". Values that are no unsigned integer (negative,
// fractional or huge numbers) give the largest value, which every bounds
// check refuses; a value that is no number raises the JSON library's error.
uint64_t json_offset(const json& value) {
    if (value.is_number_unsigned()) {
        return value.get<uint64_t>();
    }
    // The parser stores non-negative integers as unsigned, so an integer that gets this far is
    // negative.
    if (value.is_number_integer()) {
        return std::numeric_limits<uint64_t>::max();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The upper bound is 2^64 and must stay strict, because converting 2^64 itself to uint64_t
        // is undefined. NaN fails the comparisons. A value written as 1e3 gives 1000, while 1.5 is
        // refused.
        if (d >= 0.0 && d < 18446744073709551616.0 && std::floor(d) == d) {
            return (uint64_t)d;
        }
        return std::numeric_limits<uint64_t>::max();
    }
    throw_type_error(value, "number");
}

// One shape element as a signed 64-bit extent; false for a negative,
// fractional or too large value. A value that is no number raises.
bool json_extent(const json& value, int64_t& extent) {
    if (value.is_number_unsigned()) {
        const uint64_t v = value.get<uint64_t>();
        // Checked before the cast, which would turn larger values negative.
        if (v > MAX_SIGNED_64) {
            return false;
        }
        extent = (int64_t)v;
        return true;
    }
    if (value.is_number_integer()) {
        // `extent` is assigned before the test, so it can hold a negative number after a false
        // return and must then be ignored. Zero is a valid extent.
        extent = value.get<int64_t>();
        return extent >= 0;
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The bound is 2^63, the first double beyond the signed range; the largest int64_t has no
        // exact double of its own.
        if (d >= 0.0 && d < 9223372036854775808.0 && std::floor(d) == d) {
            extent = (int64_t)d;
            return true;
        }
        return false;
    }
    throw_type_error(value, "number");
}

// The elements of a "shape" value: null counts as no dimensions.
const json& shape_elements(const json& shape) {
    // Static because a reference to it is returned and has to outlive the call.
    static const json empty = json::array();
    if (shape.is_null()) {
        return empty;
    }
    if (!shape.is_array()) {
        throw_type_error(shape, "array");
    }
    return shape;
}

// Settings parsed from one layer's descriptor tensor. The defaults stand for members the
// descriptor leaves out, except where parse_comfy_quant sets others for the W4 formats.
struct ComfyQuantConfig {
    std::string format;
    bool convrot          = false;
    int convrot_groupsize = 0;
    int group_size        = 0;
};

// A descriptor with any other format is parsed and kept, but its layer is then read as ordinary
// tensors.
bool is_known_format(const std::string& format) {
    return format == FORMAT_INT8 || format == FORMAT_W4A4 || format == FORMAT_ASYM_W4A8;
}

// The formats that pack two 4-bit values into each stored byte, which is why
// apply_quantized_weight doubles the row length for them.
bool is_w4_format(const std::string& format) { return format == FORMAT_W4A4 || format == FORMAT_ASYM_W4A8; }

// An integer member of a descriptor; a value of another kind or outside the
// 32-bit range raises.
int descriptor_int(const json& doc, const char* key, int fallback) {
    // Looking up a key in a value that is no object finds nothing, so without this check the
    // fallback would hide the wrong kind.
    if (!doc.is_object()) {
        throw_type_error(doc, "object");
    }
    auto found = doc.find(key);
    if (found == doc.end()) {
        return fallback;
    }
    int64_t value = 0;
    // is_number_integer is also true for unsigned values, so these are excluded here and get their
    // own range check below.
    if (found->is_number_integer() && !found->is_number_unsigned()) {
        value = found->get<int64_t>();
    } else if (found->is_number_unsigned()) {
        const uint64_t v = found->get<uint64_t>();
        // Must come before the cast: 2^64 - 1 would become -1 and pass the final range check.
        if (v > (uint64_t)std::numeric_limits<int>::max()) {
            throw std::out_of_range(std::string(key) + " out of range");
        }
        value = (int64_t)v;
    } else {
        throw_type_error(*found, "integer");
    }
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        throw std::out_of_range(std::string(key) + " out of range");
    }
    return (int)value;
}

// Raises on malformed JSON, on members of the wrong kind and on integers out of range; the caller
// turns all of these into one error message.
ComfyQuantConfig parse_comfy_quant(const std::string& text) {
    const json doc = json::parse(text);
    ComfyQuantConfig config;
    config.format            = doc.value("format", std::string());
    config.convrot           = doc.value("convrot", false);
    config.convrot_groupsize = descriptor_int(doc, "convrot_groupsize", 0);
    config.group_size        = descriptor_int(doc, "group_size", 0);
    // The W4 formats imply convrot whatever the descriptor's "convrot" says. A descriptor holding
    // only the format convrot_w4a4 ends with convrot true and group size 256, while an explicit
    // group size is kept.
    if (is_w4_format(config.format)) {
        config.convrot           = true;
        config.convrot_groupsize = descriptor_int(doc, "convrot_groupsize", 256);
    }
    // Only the default is set here; apply_quantized_weight later refuses a group size other than
    // 16.
    if (config.format == FORMAT_ASYM_W4A8) {
        config.group_size = descriptor_int(doc, "group_size", 16);
    }
    return config;
}

// True when the header has a member `name` of exactly this dtype and shape.
bool companion_matches(const json& header, const std::string& name, const char* dtype,
                       const std::vector<int64_t>& shape) {
    // A missing or malformed companion gives false instead of an exception, so the caller can try
    // another accepted shape and then report its own error.
    auto member = header.find(name);
    if (member == header.end() || !member->is_object()) {
        return false;
    }
    auto d = member->find("dtype");
    if (d == member->end() || !d->is_string() || d->get_ref<const std::string&>() != dtype) {
        return false;
    }
    auto s = member->find("shape");
    if (s == member->end() || !s->is_array() || s->size() != shape.size()) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); i++) {
        const json& e = (*s)[i];
        // The unsigned test has to precede get<int64_t>(), which would wrap a huge value to a
        // negative one. Floating-point extents do not match, even whole ones.
        if (!e.is_number_integer() || (e.is_number_unsigned() && e.get<uint64_t>() > MAX_SIGNED_64) ||
            e.get<int64_t>() != shape[i]) {
            return false;
        }
    }
    return true;
}

// Applies the quantised-weight rules of a ComfyUI layer to its ".weight" record.
bool apply_quantized_weight(const json& header, const std::string& layer, const ComfyQuantConfig& config,
                            const std::string& dtype, TensorStorage& record, std::string* error) {
    const std::string& name = record.name;
    if (dtype != "I8") {
        return fail(error, "ComfyUI quantized weight is not I8: " + quoted(name));
    }
    const bool w4 = is_w4_format(config.format);
    // The limit on ne[0] keeps the doubling below within 64 bits: (2^62 - 1) * 2 = 2^63 - 2. Two
    // dimensions are required because ne[1] serves as the output count.
    if (w4 && (record.n_dims != 2 || record.ne[0] < 1 || record.ne[0] > ((int64_t)1 << 62) - 1 || record.ne[1] < 1)) {
        return fail(error, "invalid packed INT4 weight shape: " + quoted(name));
    }
    // The record is already in library order, so ne[0] is the row length and ne[1] the number of
    // rows. A packed weight stored as [320, 640] has ne[0] = 640 and stands for k = 1280 values in
    // each of out = 320 rows.
    const int64_t k   = w4 ? record.ne[0] * 2 : record.ne[0];
    const int64_t out = record.ne[1];

    if (config.convrot) {
        const int g = config.convrot_groupsize;
        // Testing the allowed sizes first also keeps a zero away from the modulo. With k = 1280 a
        // group size of 256 passes (5 groups); with k = 640 it fails, since 128 values are left
        // over. An int8 descriptor that turns convrot on without giving a size has g = 0 and is
        // refused.
        if (!(g == 1 || g == 4 || g == 16 || g == 64 || g == 256) || k % g != 0) {
            return fail(error, "invalid ComfyUI convrot group size for tensor " + quoted(name));
        }
    }

    const std::string bad_scales = "invalid packed INT4 scales/codebook for tensor " + quoted(name);
    if (config.format == FORMAT_W4A4) {
        // One F32 scale per output row is required, stored either as a vector or as a single
        // column.
        if (!companion_matches(header, layer + ".weight_scale", "F32", {out}) &&
            !companion_matches(header, layer + ".weight_scale", "F32", {out, 1})) {
            return fail(error, bad_scales);
        }
    } else if (config.format == FORMAT_ASYM_W4A8) {
        if (config.group_size != 16 || k % 16 != 0) {
            return fail(error, bad_scales);
        }
        const bool channel_ok = companion_matches(header, layer + ".weight_s_channel", "F32", {out}) ||
                                companion_matches(header, layer + ".weight_s_channel", "F32", {out, 1});
        // The codebook has 16 entries, as many as 4 bits can select, and weight_s_rel has one
        // value per group of 16 in each row. For k = 1280 and out = 320 its shape must be [320,
        // 80].
        if (!companion_matches(header, layer + ".weight_codebook", "F32", {16}) || !channel_ok ||
            !companion_matches(header, layer + ".weight_s_rel", "F8_E4M3", {out, k / 16})) {
            return fail(error, bad_scales);
        }
    }

    // The record is changed only after all checks have passed. An int8 layer reaches this point
    // without a check of companion tensors.
    record.int8_tensorwise    = config.format == FORMAT_INT8;
    record.w4_convrot_kind    = config.format == FORMAT_W4A4       ? W4_KIND_CONVROT_W4A4
                                : config.format == FORMAT_ASYM_W4A8 ? W4_KIND_ASYM_W4A8
                                                                    : 0;
    record.convrot            = config.convrot;
    record.convrot_group_size = config.convrot_groupsize;
    return true;
}

// Opens a regular file for binary reading and takes its size.
bool open_regular_file(const std::string& path, std::ifstream& in, uint64_t& size) {
    std::error_code ec;
    // The error_code overloads turn filesystem errors into a false return instead of an exception.
    // Directories and other non-regular files are refused.
    if (!std::filesystem::is_regular_file(path, ec)) {
        return false;
    }
    // `size` is assigned before the error check, so it has a meaning only when the function
    // returns true.
    size = (uint64_t)std::filesystem::file_size(path, ec);
    if (ec) {
        return false;
    }
    in.open(path, std::ios::binary);
    return (bool)in;
}

// A short read counts as a failure, and the bytes that did arrive stay in `data`.
bool read_bytes(std::ifstream& in, char* data, uint64_t count) {
    in.read(data, (std::streamsize)count);
    return (uint64_t)in.gcount() == count;
}

// Works from the last byte down so that bytes[0] ends up lowest, whatever the host's byte order.
// The bytes 10 01 followed by six zeros (hex) give 0x0110 = 272.
uint64_t decode_u64_le(const unsigned char* bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; i--) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// Inverse of decode_u64_le: 272 becomes the bytes 10 01 (hex) followed by six zeros.
void encode_u64_le(uint64_t value, char* bytes) {
    for (int i = 0; i < 8; i++) {
        bytes[i] = (char)(value >> (8 * i));
    }
}

// Covers fewer types than the reader accepts. Null makes both writers refuse the tensor, which
// includes the library's block-quantised types.
const char* writable_dtype(ggml_type type) {
    switch (type) {
        case GGML_TYPE_F32:
            return "F32";
        case GGML_TYPE_F16:
            return "F16";
        case GGML_TYPE_I32:
            return "I32";
        case GGML_TYPE_BF16:
            return "BF16";
        default:
            return nullptr;
    }
}

// Used for error messages; a value outside the enum is caught here and not passed to the library.
std::string type_name_of(ggml_type type) {
    if ((int)type < 0 || (int)type >= (int)GGML_TYPE_COUNT) {
        return "NONE";
    }
    return ggml_type_name(type);
}

// Shape in file order (outermost first) from library-order extents.
std::vector<int64_t> file_shape(const int64_t* ne, int n_dims) {
    // Extents {640, 320} with n_dims 2 give [320, 640], and n_dims 0 gives an empty shape. A count
    // outside 0 to 5 aborts the program instead of returning an error, because the extent arrays
    // hold five entries.
    GGML_ASSERT(n_dims >= 0 && n_dims <= 5);
    std::vector<int64_t> shape;
    for (int i = n_dims - 1; i >= 0; i--) {
        shape.push_back(ne[i]);
    }
    return shape;
}

// `begin` and `end` count from the first data byte after the header, with `end` exclusive.
ordered_json header_member(const char* dtype, const std::vector<int64_t>& shape, uint64_t begin, uint64_t end) {
    ordered_json member   = ordered_json::object();
    member["dtype"]       = dtype;
    member["shape"]       = shape;
    member["data_offsets"] = {begin, end};
    return member;
}

// Serialises the header compactly, creates (truncates) the file and writes
// the header length and text; `header_size` receives the text's length.
bool start_file(const std::string& path, const ordered_json& header, std::ofstream& out, uint64_t& header_size,
                std::string* error) {
    std::string text;
    try {
        // dump raises on text that is not valid UTF-8, such as a broken tensor name. Serialising
        // before the file is opened leaves an existing file untouched in that case.
        text = header.dump();
    } catch (const json::exception&) {
        return fail(error, "failed to write safetensors header to " + quoted(path));
    }
    LOG_INFO("trying to save tensors to %s", path.c_str());
    out.open(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        return fail(error, "failed to open " + quoted(path) + " for writing");
    }
    char length[8];
    // The length does not include its own 8 bytes, so tensor data begins at 8 + header_size.
    encode_u64_le((uint64_t)text.size(), length);
    out.write(length, 8);
    out.write(text.data(), (std::streamsize)text.size());
    if (!out) {
        return fail(error, "failed to write safetensors header to " + quoted(path));
    }
    header_size = text.size();
    return true;
}

} // namespace

// Reads and parses the whole header but does not look at the tensors it describes. Every failure,
// including a file that cannot be opened, gives false.
bool is_safetensors_file(const std::string& path) {
    std::ifstream in;
    uint64_t file_size = 0;
    if (!open_regular_file(path, in, file_size) || file_size < 9) {
        return false;
    }
    unsigned char length_bytes[8];
    if (!read_bytes(in, (char*)length_bytes, 8)) {
        return false;
    }
    const uint64_t header_size = decode_u64_le(length_bytes);
    // The file has at least 9 bytes here, so the subtraction cannot wrap. The lower limit means
    // that a bare `{}` header is not recognised.
    if (header_size < 3 || header_size > file_size - 8) {
        return false;
    }
    std::vector<char> buffer;
    try {
        // The extra zero byte ends the text for the parser, which takes the buffer as a C string.
        buffer.assign(header_size + 1, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!read_bytes(in, buffer.data(), header_size)) {
        return false;
    }
    // Parsing runs with exceptions turned off and yields a discarded value on bad text. Any valid
    // JSON is accepted here, while read_safetensors_file insists on an object.
    return !json::parse(buffer.data(), nullptr, false).is_discarded();
}

// Use `tensors` only after a true return: a failure in the second pass leaves the records gathered
// so far. `metadata` is replaced, but `names` is only added to, so one set can collect the names
// of several files. Missing members and values of the wrong JSON kind can raise the JSON library's
// exceptions instead of giving false.
bool read_safetensors_file(const std::string& path, std::vector<TensorStorage>& tensors, std::string* error,
                           std::map<std::string, std::string>* metadata, std::set<std::string>* names) {
    std::ifstream in;
    uint64_t file_size = 0;
    if (!open_regular_file(path, in, file_size)) {
        return fail(error, "failed to open " + quoted(path));
    }
    // Guarantees that the `file_size - 8` below cannot wrap.
    if (file_size <= 8) {
        return fail(error, "invalid safetensor file " + quoted(path));
    }
    unsigned char length_bytes[8];
    if (!read_bytes(in, (char*)length_bytes, 8)) {
        return fail(error, "read safetensors header size failed: " + quoted(path));
    }
    const uint64_t header_size = decode_u64_le(length_bytes);
    // Equality is allowed and describes a file with a header but no tensor data.
    if (header_size > file_size - 8) {
        return fail(error, "invalid safetensor file " + quoted(path));
    }

    json header;
    {
        // The buffer lives only in this block, so the raw text is freed before the tensors are
        // processed.
        std::vector<char> buffer;
        try {
            buffer.assign(header_size + 1, 0);
        } catch (const std::bad_alloc&) {
            return fail(error, "read safetensors header failed: " + quoted(path));
        }
        if (!read_bytes(in, buffer.data(), header_size)) {
            return fail(error, "read safetensors header failed: " + quoted(path));
        }
        // The text ends at its first zero byte (headers may be padded with zeros).
        header = json::parse(buffer.data(), nullptr, false);
    }
    // A header must describe its tensors as the members of one object.
    if (header.is_discarded() || !header.is_object()) {
        return fail(error, "parsing safetensors header failed: " + quoted(path));
    }

    if (metadata) {
        // Cleared even when the file has no metadata, so entries of an earlier file cannot remain.
        metadata->clear();
        auto found = header.find("__metadata__");
        if (found != header.end() && found->is_object()) {
            for (const auto& item : found->items()) {
                // Values that are not strings are left out without an error.
                if (item.value().is_string()) {
                    metadata->emplace(item.key(), item.value().get<std::string>());
                }
            }
        }
    }

    // Offsets in the header count from data_start. A 272-byte header in a file of 1304 bytes gives
    // data_start 280 and data_size 1024; the header size check above keeps this subtraction from
    // wrapping.
    const uint64_t data_start = 8 + header_size;
    const uint64_t data_size  = file_size - data_start;

    // ComfyUI quantisation descriptors, keyed by layer name.
    std::unordered_map<std::string, ComfyQuantConfig> quant_configs;
    // A separate pass, so that each descriptor is known before the second loop meets its layer's
    // weight or scales.
    for (const auto& item : header.items()) {
        const std::string& name = item.key();
        if (name == "__metadata__" || !ends_with(name, COMFY_QUANT_SUFFIX)) {
            continue;
        }
        const json& member = item.value();
        if (member.value("dtype", std::string()) != "U8") {
            return fail(error, "invalid dtype for ComfyUI quantization metadata tensor " + quoted(name));
        }
        const json& offsets  = member.at("data_offsets");
        const uint64_t begin = json_offset(offsets.at(0));
        const uint64_t end   = json_offset(offsets.at(1));
        // Refusing begin > end first keeps `end - begin` from wrapping, and the second test keeps
        // the read inside the file.
        if (begin > end || end > data_size) {
            return fail(error, "data offsets out of bounds for tensor " + quoted(name));
        }
        const uint64_t count = end - begin;
        // The size is limited before the string is allocated, and an empty descriptor is refused
        // because it could not be parsed.
        if (count < 1 || count > MAX_COMFY_METADATA) {
            return fail(error, "invalid ComfyUI quantization metadata tensor " + quoted(name) + " in " + quoted(path));
        }
        std::string text(count, '\0');
        // seekg does nothing useful on a stream in a failed state, so flags from earlier reads are
        // dropped first.
        in.clear();
        in.seekg((std::streamoff)(data_start + begin));
        if (!in || !read_bytes(in, text.data(), count)) {
            return fail(error, "read ComfyUI quantization metadata tensor failed: " + quoted(name));
        }
        ComfyQuantConfig config;
        try {
            config = parse_comfy_quant(text);
        } catch (const std::exception&) {
            return fail(error, "parsing ComfyUI quantization metadata tensor failed: " + quoted(name));
        }
        // The tensor blocks.0.attn.comfy_quant is stored under the key blocks.0.attn.
        quant_configs.emplace(name.substr(0, name.size() - std::string(COMFY_QUANT_SUFFIX).size()), config);
    }

    tensors.clear();
    // `json` keeps its members sorted by key, so the records come out in name order and not in the
    // order of the header or the data.
    for (const auto& item : header.items()) {
        const std::string& name = item.key();
        if (name == "__metadata__") {
            continue;
        }
        const json& member      = item.value();
        const std::string dtype = member.at("dtype").get<std::string>();
        const json& shape_value = member.at("shape");
        // These tensors are skipped before their offsets are examined, and they do not appear in
        // `names` either.
        if (ends_with(name, ".scale_input")) {
            continue;
        }
        const json& shape = shape_elements(shape_value);
        const json& offsets  = member.at("data_offsets");
        const uint64_t begin = json_offset(offsets.at(0));
        const uint64_t end   = json_offset(offsets.at(1));
        if (begin > end || end > data_size) {
            return fail(error, "data offsets out of bounds for tensor " + quoted(name));
        }
        // Inserted before the dtype is examined, so U8 tensors, the descriptors among them, are
        // listed here although they get no record.
        if (names) {
            names->insert(name);
        }

        if (dtype == "U8") {
            // Opaque bytes: checked against their shape, then left out of the catalogue.
            uint64_t count = 1;
            bool valid     = true;
            for (const json& element : shape) {
                int64_t extent = 0;
                if (!json_extent(element, extent)) {
                    valid = false;
                    break;
                }
                // Dividing the limit avoids overflow in the product, and the test for 0 avoids
                // dividing by zero. For [2^40, 2^30] the count 2^40 exceeds (2^64 - 1) / 2^30, so
                // the tensor is refused.
                if (extent != 0 && count > std::numeric_limits<uint64_t>::max() / (uint64_t)extent) {
                    valid = false;
                    break;
                }
                count *= (uint64_t)extent;
            }
            // One element is one byte here, so the count must equal the length of the data range.
            if (!valid || count != end - begin) {
                return fail(error, "size mismatch for tensor " + quoted(name));
            }
            continue;
        }
        const DtypeInfo* info = find_dtype(dtype);
        if (!info) {
            return fail(error, "unsupported dtype '" + dtype + "' (tensor " + quoted(name) + ")");
        }

        const size_t n = shape.size();
        // Five is the size of `extents`, so this check must stay ahead of the loop that fills it.
        if (n > 5) {
            return fail(error, "invalid tensor " + quoted(name));
        }
        int64_t extents[5] = {1, 1, 1, 1, 1};
        uint64_t count     = 1;
        uint64_t nonzero   = 1; // an extent of 0 empties the tensor but does not excuse the others
        for (size_t i = 0; i < n; i++) {
            int64_t extent = 0;
            // For [0, 2^40, 2^40] `count` is 0 throughout, but `nonzero` would pass the signed
            // limit at the last extent, so the shape is refused. `count` never exceeds `nonzero`
            // and therefore cannot overflow either.
            if (!json_extent(shape[i], extent) ||
                (extent != 0 && nonzero > MAX_SIGNED_64 / (uint64_t)extent)) {
                return fail(error, "invalid dimensions for tensor " + quoted(name));
            }
            extents[i] = extent;
            count *= (uint64_t)extent;
            nonzero *= extent != 0 ? (uint64_t)extent : 1;
        }

        const uint64_t block     = (uint64_t)ggml_blck_size(info->type);
        const uint64_t unit_size = (uint64_t)ggml_type_size(info->type) * (uint64_t)info->width;
        // The count must fill whole blocks, and the division shows that the byte size fits a
        // signed 64-bit value before anything multiplies it out. For F64 unit_size is 4 * 2 = 8.
        if (count % block != 0 || count / block > MAX_SIGNED_64 / unit_size) {
            return fail(error, "invalid storage size for tensor " + quoted(name));
        }

        int n_dims = (int)n;
        // Records keep at most four dimensions, so the two outermost are merged: [2, 3, 4, 5, 6]
        // becomes [6, 4, 5, 6]. This has to happen in file order, before reverse_ne, or the wrong
        // pair would be joined. The element count stays the same.
        if (n_dims == 5) {
            extents[0] *= extents[1];
            for (int i = 1; i < 4; i++) {
                extents[i] = extents[i + 1];
            }
            extents[4] = 1;
            n_dims     = 4;
        }

        // A scalar, with an empty or null shape, becomes a one-dimensional tensor of one element.
        // The offset is made absolute here, counted from the start of the file.
        TensorStorage record(name, info->type, extents, std::max(n_dims, 1), 0, data_start + begin);
        // The code below, including apply_quantized_weight, reads ne in library order, so the
        // reversal must come first.
        record.reverse_ne();
        if (!vx::extents_fit_tensor_library(record.ne, TensorStorage::MAX_DIMS)) {
            return fail(error, "invalid dimensions for tensor " + quoted(name));
        }

        // Gives null both for a layer without a descriptor and for one whose format is unknown, so
        // the two are treated alike.
        auto layer_config = [&](const std::string& layer) -> const ComfyQuantConfig* {
            auto found = quant_configs.find(layer);
            if (found == quant_configs.end() || !is_known_format(found->second.format)) {
                return nullptr;
            }
            return &found->second;
        };
        // The 7 is the length of ".weight"; what remains is the layer name used as key.
        const ComfyQuantConfig* weight_config =
            ends_with(name, ".weight") ? layer_config(name.substr(0, name.size() - 7)) : nullptr;
        if (weight_config) {
            // A failure has already stored its message in `error`, so nothing is added here.
            if (!apply_quantized_weight(header, name.substr(0, name.size() - 7), *weight_config, dtype, record,
                                        error)) {
                return false;
            }
        } else if (ends_with(name, ".weight_scale") || ends_with(name, ".weight_s_channel")) {
            // A per-channel scale stored as [N, 1] is used as a vector of N.
            const std::string layer = name.substr(0, name.rfind('.'));
            // A scale stored as [320, 1] has ne {1, 320} and becomes {320, 1} with one dimension.
            // The element count is unchanged, so the size check below is not affected. Without a
            // known descriptor the tensor keeps its shape.
            if (layer_config(layer) && record.n_dims == 2 && record.ne[0] == 1) {
                record.ne[0]  = record.ne[1];
                record.ne[1]  = 1;
                record.n_dims = 1;
            }
        }

        // F64 and I64 records carry the F32 and I32 types, so these flags are what marks their
        // 8-byte elements in the file. They have to be set before nbytes_to_read is compared with
        // the data range.
        record.is_f8_e4m3 = dtype == "F8_E4M3";
        record.is_f8_e5m2 = dtype == "F8_E5M2";
        record.is_f64     = dtype == "F64";
        record.is_i64     = dtype == "I64";
        if (end - begin != record.nbytes_to_read()) {
            return fail(error, "size mismatch for tensor " + quoted(name) + " (" + dtype + ")");
        }
        tensors.push_back(std::move(record));
    }
    return true;
}

// Both output lists are emptied first and filled only at the end, so a false return leaves them
// empty. The shard files themselves are not opened or checked for existence.
bool read_safetensors_index_file(const std::string& path, std::vector<std::string>& shard_paths, std::string* error,
                                 std::vector<std::pair<std::string, std::string>>* tensor_shards) {
    shard_paths.clear();
    if (tensor_shards != nullptr) {
        tensor_shards->clear();
    }
    std::ifstream in;
    uint64_t file_size = 0;
    if (!open_regular_file(path, in, file_size)) {
        return fail(error, "failed to open " + quoted(path));
    }
    json doc;
    try {
        doc = json::parse(in);
    } catch (const json::exception&) {
        return fail(error, "parsing safetensors index failed: " + quoted(path));
    }
    auto weight_map = doc.is_object() ? doc.find("weight_map") : doc.end();
    // Only "weight_map", which maps tensor names to shard files, is used; other members of the
    // index are ignored.
    if (!doc.is_object() || weight_map == doc.end() || !weight_map->is_object()) {
        return fail(error, "invalid safetensors index " + quoted(path));
    }

    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::vector<std::string> shards;
    std::vector<std::pair<std::string, std::string>> declared;
    std::set<std::string> seen;
    for (const auto& item : weight_map->items()) {
        if (!item.value().is_string()) {
            return fail(error, "invalid shard path for tensor " + quoted(item.key()));
        }
        std::filesystem::path shard(item.value().get<std::string>());
        // A relative shard path is taken from the index file's folder, not from the working
        // directory.
        if (!shard.has_root_directory()) {
            shard = folder / shard;
        }
        // Normalising the text makes `./a.safetensors` and `a.safetensors` count as the same
        // shard. It does not touch the disk, so symbolic links are not followed.
        const std::string resolved = shard.lexically_normal().string();
        // A shard is listed once, at its first use, while `declared` below gets an entry for each
        // tensor.
        if (seen.insert(resolved).second) {
            shards.push_back(resolved);
        }
        declared.emplace_back(item.key(), resolved);
    }
    if (shards.empty()) {
        return fail(error, "safetensors index has no tensors: " + quoted(path));
    }
    shard_paths = std::move(shards);
    if (tensor_shards != nullptr) {
        *tensor_shards = std::move(declared);
    }
    return true;
}

// All tensors are checked and the header is complete before the file is opened, so a refused
// tensor does not truncate an existing file. A failure while writing leaves a partial file behind.
bool write_safetensors_file(const std::string& path, const std::vector<TensorWriteInfo>& tensors, std::string* error) {
    ordered_json header = ordered_json::object();
    uint64_t offset     = 0;
    for (const TensorWriteInfo& info : tensors) {
        if (!info.tensor) {
            return fail(error, "null tensor cannot be written to safetensors");
        }
        const std::string name = ggml_get_name(info.tensor);
        const char* dtype      = writable_dtype(info.tensor->type);
        if (!dtype) {
            return fail(error, "unsupported safetensors dtype '" + type_name_of(info.tensor->type) + "' for tensor " +
                                   quoted(name));
        }
        const uint64_t nbytes = ggml_nbytes(info.tensor);
        // Only host memory can be written from here.
        const bool host_data =
            info.tensor->data && (!info.tensor->buffer || ggml_backend_buffer_is_host(info.tensor->buffer));
        // An empty tensor needs no data pointer, since nothing is read from it.
        if (nbytes > 0 && !host_data) {
            return fail(error, "failed to write tensor " + quoted(name) + " to " + quoted(path));
        }
        // Tensors are packed without padding: sizes of 1280 and 64 bytes give the ranges [0, 1280]
        // and [1280, 1344].
        header[name] = header_member(dtype, file_shape(info.ne, info.n_dims), offset, offset + nbytes);
        offset += nbytes;
    }
    std::ofstream out;
    uint64_t header_size = 0;
    if (!start_file(path, header, out, header_size, error)) {
        return false;
    }
    for (const TensorWriteInfo& info : tensors) {
        // No seek is needed because this loop keeps the order in which the offsets were assigned,
        // directly behind the header.
        out.write((const char*)info.tensor->data, (std::streamsize)ggml_nbytes(info.tensor));
        // Flushing after each tensor brings out errors such as a full disk while the tensor
        // concerned can still be named.
        out.flush();
        if (!out) {
            return fail(error, "failed to write tensor " + quoted(ggml_get_name(info.tensor)) + " to " + quoted(path));
        }
    }
    return true;
}

// Creates the file with only its header. The caller then opens it for the data without truncating
// it and passes that stream to write_tensor.
bool SafetensorsStreamingWriter::write_metadata(const std::string& path, const std::vector<TensorWritePlan>& plans,
                                                std::string* error) {
    path_  = path;
    plans_ = plans;
    // Old offsets are dropped first, so after a failed call write_tensor refuses every index
    // instead of using an earlier file's layout.
    offsets_.clear();
    data_start_ = 0;
    file_size_  = 0;

    ordered_json header = ordered_json::object();
    // Gathered locally and moved into the member only once the header is on its way to disk
    // without error.
    std::vector<uint64_t> offsets;
    uint64_t offset = 0;
    for (const TensorWritePlan& plan : plans) {
        const char* dtype = writable_dtype(plan.type);
        if (!dtype) {
            return fail(error, "unsupported safetensors dtype '" + type_name_of(plan.type) + "' for tensor " +
                                   quoted(plan.name));
        }
        const uint64_t nbytes = plan.nbytes();
        header[plan.name]     = header_member(dtype, file_shape(plan.ne, plan.n_dims), offset, offset + nbytes);
        offsets.push_back(offset);
        offset += nbytes;
    }
    std::ofstream out;
    uint64_t header_size = 0;
    if (!start_file(path, header, out, header_size, error)) {
        return false;
    }
    // Closing writes out what is still buffered, so the stream must be tested again before success
    // is reported.
    out.close();
    if (!out) {
        return fail(error, "failed to write safetensors header to " + quoted(path));
    }
    offsets_    = std::move(offsets);
    data_start_ = 8 + header_size;
    // This is the size the file will have once all tensors are written, not its present size. With
    // a 272-byte header and tensors of 1280 and 64 bytes it is 280 + 1344 = 1624.
    file_size_  = data_start_ + offset;
    return true;
}

bool SafetensorsStreamingWriter::write_tensor(std::ostream& out, size_t index, const void* data, uint64_t nbytes,
                                              std::string* error) const {
    // Both lengths are tested because plans_ is filled even when write_metadata fails, while
    // offsets_ then stays empty.
    if (index >= plans_.size() || index >= offsets_.size()) {
        return fail(error, "invalid safetensors tensor index");
    }
    const TensorWritePlan& plan = plans_[index];
    // The following offsets were computed from the planned size, so more bytes would run into the
    // next tensor and fewer would leave a gap.
    if (nbytes != plan.nbytes()) {
        return fail(error, "size mismatch while writing tensor " + quoted(plan.name));
    }
    // The position is absolute, so tensors may come in any order, but the stream's position 0 must
    // be the start of the model file.
    out.seekp((std::streamoff)(data_start_ + offsets_[index]));
    if (!out) {
        return fail(error, "failed to seek output for tensor " + quoted(plan.name));
    }
    // Placed before the null check so that an empty tensor may be passed without data.
    if (nbytes == 0) {
        return true;
    }
    if (!data) {
        return fail(error, "failed to write tensor " + quoted(plan.name) + " to " + quoted(path_));
    }
    out.write((const char*)data, (std::streamsize)nbytes);
    // The bytes may still sit in the stream's buffer, so the caller has to check its own flush or
    // close to notice later errors.
    if (!out) {
        return fail(error, "failed to write tensor " + quoted(plan.name) + " to " + quoted(path_));
    }
    return true;
}

// Reading a generation request body (JSON) over a VXGenerationParams record:
// the value readers per field kind, the LoRA list, and the media carried as
// base64 text (images, image lists, reference videos, WAV sound).
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common.h"
#include "media_io.h"
#include "media_io_decode.h"

using json = nlohmann::json;

// The RFC 4648 alphabet the base64 decoder reads.
const std::string k_base64_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

// Value of a base64 character, -1 for anything outside the alphabet.
struct Base64Table {
    // One slot for each possible byte, so a lookup needs no range check. The 64 digit values fit
    // int8_t and leave the negative numbers free for the "not in the alphabet" mark.
    int8_t value[256];
    Base64Table() {
        for (int i = 0; i < 256; ++i) {
            value[i] = -1;
        }
        for (size_t i = 0; i < k_base64_chars.size(); ++i) {
            // A character's position in the alphabet is its value: A gives 0, a gives 26, / gives
            // 63. The cast matters because plain char may be signed, and a negative index would
            // leave the array.
            value[static_cast<unsigned char>(k_base64_chars[i])] = static_cast<int8_t>(i);
        }
    }
};

// The table is built once, on the first call, and C++ makes that initialisation thread-safe. It
// reads k_base64_chars, so that string has to be constructed before the first call.
const Base64Table& base64_table() {
    static const Base64Table table;
    return table;
}

// A refused list of numbers: the first element that is no number, else the
// first that is no 32-bit integer (what refuses a list of integers).
std::string described_list(const json& v) {
    if (!v.is_array()) {
        return json_value_shown(v);
    }
    // Two passes, the looser test first: in [1.5, "x"] the first pass names the string, although
    // 1.5 comes earlier. Only when all elements are numbers does the second pass look for one that
    // is no 32-bit integer, such as 1.5 or 2147483648.
    for (const bool integers : {false, true}) {
        for (const json& element : v) {
            // Signed and unsigned numbers are read by separate types, since an unsigned value
            // above INT64_MAX would turn negative when fetched as int64_t and could pass the upper
            // bound.
            const bool fits = element.is_number_integer() &&
                              (element.is_number_unsigned() ? element.get<uint64_t>() <= uint64_t(INT32_MAX)
                                                            : element.get<int64_t>() >= INT32_MIN &&
                                                                  element.get<int64_t>() <= INT32_MAX);
            if (!element.is_number() || (integers && !fits)) {
                return "an array holding " + json_value_shown(element);
            }
        }
    }
    return "an array";
}

// Does not return, so read_key() needs no code after the call. A text under "width" gives: width:
// invalid value type or range (expected an integer from -2147483648 to 2147483647, not a string).
[[noreturn]] void invalid_value(const char* key, const json& v, const std::string& expected) {
    // Whether a list was wanted is told from the wording alone: the first eight characters of the
    // expected text. The two list texts of expected_value() therefore have to go on starting with
    // "an array", or the message no longer names the bad element.
    const bool list = expected.compare(0, 8, "an array") == 0;
    throw std::invalid_argument(std::string(key) + ": invalid value type or range (expected " + expected + ", not " +
                                (list ? described_list(v) : json_value_shown(v)) + ")");
}

// The value under `key`, or null when `j` is no object or lacks the key.
const json* find_key(const json& j, const char* key) {
    if (!j.is_object()) {
        return nullptr;
    }
    const auto it = j.find(key);
    // The pointer reaches into j and holds only as long as j lives unchanged. A key whose value is
    // JSON null gives a real pointer to that null, which is how callers tell "set to null" from
    // "not sent".
    return it == j.end() ? nullptr : &*it;
}

// An integer value that fits [lowest, highest]; false for anything else
// (fractional numbers and booleans included).
bool integer_in_range(const json& v, int64_t lowest, int64_t highest, int64_t& out) {
    // Asked first because is_number_integer() is true for unsigned numbers as well; fetched as
    // int64_t, 9223372036854775808 would wrap to a negative number and slip under the upper bound.
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        // A negative upper bound is ruled out before the cast, which would make it huge. The lower
        // bound is not compared here: the callers pass negative ones, and no unsigned value lies
        // below those.
        if (highest < 0 || u > static_cast<uint64_t>(highest)) {
            return false;
        }
        out = static_cast<int64_t>(u);
        return true;
    }
    if (v.is_number_integer()) {
        const int64_t i = v.get<int64_t>();
        if (i < lowest || i > highest) {
            return false;
        }
        out = i;
        return true;
    }
    // Numbers with a fraction or exponent arrive here, since the parser stores them as floating
    // point: 1.0 is refused just like 1.5. Wherever false is returned, out is untouched.
    return false;
}

} // namespace

// Numbers and null are short enough to quote as they are; strings, arrays and objects are named by
// type only, so a refusal never repeats a large part of the body.
std::string json_value_shown(const json& value) {
    if (value.is_number() || value.is_null()) {
        return value.dump();
    }
    if (value.is_string()) {
        return "a string";
    }
    if (value.is_boolean()) {
        return "a boolean";
    }
    return value.is_array() ? "an array" : "an object";
}

// ---- value readers ------------------------------------------------------------------------
// Absent key (or no object): nothing. Null: the kind's null rule (an optional
// is emptied, a plain field takes its zero value). A value of another type or
// out of range: std::invalid_argument naming the key.

namespace {

// One value of each kind; false for a value of another type or out of range.
bool read_value(const json& v, std::string& out) {
    if (!v.is_string()) {
        return false;
    }
    out = v.get<std::string>();
    return true;
}

// Reads into 64 bits first, so that 3000000000 is seen as out of range and refused instead of
// being narrowed to a wrong 32-bit number.
bool read_value(const json& v, int32_t& out) {
    int64_t value = 0;
    if (!integer_in_range(v, INT32_MIN, INT32_MAX, value)) {
        return false;
    }
    out = static_cast<int32_t>(value);
    return true;
}

bool read_value(const json& v, int64_t& out) { return integer_in_range(v, INT64_MIN, INT64_MAX, out); }

// Integers are accepted too, so 1 and 1.0 both give 1.0f. The value passes through double and is
// rounded to the nearest precision a float has.
bool read_value(const json& v, float& out) {
    if (!v.is_number()) {
        return false;
    }
    out = static_cast<float>(v.get<double>());
    return true;
}

// Strictly JSON true or false: the numbers 0 and 1 and the text "true" are all refused.
bool read_value(const json& v, bool& out) {
    if (!v.is_boolean()) {
        return false;
    }
    out = v.get<bool>();
    return true;
}

// A number list; false when an element is no number.
bool read_value(const json& v, std::vector<float>& out) {
    if (!v.is_array()) {
        return false;
    }
    // Elements are appended without clearing, so out must come in empty; read_key() hands over a
    // fresh vector. After a false return it may hold the elements read before the bad one.
    out.reserve(v.size());
    for (const json& element : v) {
        if (!element.is_number()) {
            return false;
        }
        out.push_back(element.get<float>());
    }
    return true;
}

// An integer list. Elements must be integers within 32 bits: a fractional
// or huge number is refused rather than converted, and so is any other kind.
bool read_value(const json& v, std::vector<int32_t>& out) {
    if (!v.is_array()) {
        return false;
    }
    out.reserve(v.size());
    for (const json& element : v) {
        int32_t value = 0;
        // Uses the single-integer reader, so one rule serves both: [1, 2.0] fails at its second
        // element, and the caller then throws for the whole list.
        if (!read_value(element, value)) {
            return false;
        }
        out.push_back(value);
    }
    return true;
}

// What each kind of value must be, for the refusals.
const char* expected_value(const std::string&) { return "a string"; }
// The argument only selects the overload by its type; its value is never looked at. The bounds in
// the text are those the matching read_value() tests.
const char* expected_value(const int32_t&) { return "an integer from -2147483648 to 2147483647"; }
const char* expected_value(const int64_t&) { return "an integer from -9223372036854775808 to 9223372036854775807"; }
const char* expected_value(const float&) { return "a number"; }
const char* expected_value(const bool&) { return "true or false"; }
const char* expected_value(const std::vector<float>&) { return "an array of numbers"; }
const char* expected_value(const std::vector<int32_t>&) { return "an array of integers"; }

// The key's value: false when the key is absent; an empty `out` for null.
template <typename T>
bool read_key(const json& j, const char* key, std::optional<T>& out) {
    const json* v = find_key(j, key);
    if (v == nullptr) {
        return false;
    }
    if (!v->is_null()) {
        // Read into a local first: if the value is refused, the exception leaves with out still as
        // it was, and half-filled lists are thrown away with the local.
        T value{};
        if (!read_value(*v, value)) {
            invalid_value(key, *v, expected_value(value));
        }
        out = std::move(value);
    }
    // True means "the key was there", also for null, where out keeps the state it came in with.
    // Both callers pass a fresh optional, so null reaches them as an empty one.
    return true;
}

// For members without an unset state. With upscale_repeats at 2, a body without the key leaves 2,
// a null makes it 0, and 3 makes it 3.
template <typename T>
void load_plain(const json& j, const char* key, T& field) {
    std::optional<T> value;
    if (read_key(j, key, value)) {
        field = value ? std::move(*value) : T{};
    }
}

// The member is replaced only after the read has succeeded; a null empties it, so a default held
// there before is gone as well.
template <typename T>
void load_optional(const json& j, const char* key, std::optional<T>& field) {
    std::optional<T> value;
    if (read_key(j, key, value)) {
        field = std::move(value);
    }
}

} // namespace

// One overload per member type keeps the templates private to this file. Another type needs a
// read_value() and an expected_value() overload besides its line here.
void load_json_input(const json& j, const char* key, std::string& field) { load_plain(j, key, field); }
void load_json_input(const json& j, const char* key, int32_t& field) { load_plain(j, key, field); }
void load_json_input(const json& j, const char* key, bool& field) { load_plain(j, key, field); }
void load_json_input(const json& j, const char* key, std::optional<std::string>& field) { load_optional(j, key, field); }
void load_json_input(const json& j, const char* key, std::optional<int32_t>& field) { load_optional(j, key, field); }
void load_json_input(const json& j, const char* key, std::optional<int64_t>& field) { load_optional(j, key, field); }
void load_json_input(const json& j, const char* key, std::optional<float>& field) { load_optional(j, key, field); }
void load_json_input(const json& j, const char* key, std::optional<bool>& field) { load_optional(j, key, field); }
void load_json_input(const json& j, const char* key, std::optional<std::vector<float>>& field) {
    load_optional(j, key, field);
}
void load_json_input(const json& j, const char* key, std::optional<std::vector<int32_t>>& field) {
    load_optional(j, key, field);
}

// ---- base64 and media ---------------------------------------------------------------------

std::vector<uint8_t> decode_base64_bytes(const std::string& text) {
    // Decoding never reports an error: it stops at the first character outside the alphabet, a
    // space or line break included, and returns the bytes gathered so far. Callers see unusable
    // text as an empty result or as bytes that no media reader accepts.
    const Base64Table& table = base64_table();
    std::vector<uint8_t> out;
    // Four characters make three bytes, and the extra three cover an incomplete last group: ten
    // characters reserve 2 * 3 + 3 = 9 bytes and fill seven.
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t group = 0;
    int count      = 0;
    for (const char c : text) {
        const int8_t value = table.value[static_cast<unsigned char>(c)];
        if (value < 0) { // '=' included
            break;
        }
        // Each character adds six bits at the low end. TWFu has the values 19, 22, 5 and 46, which
        // make 0x4D616E after four steps; cut into bytes from the top, that is "Man".
        group = (group << 6) | static_cast<uint32_t>(value);
        if (++count == 4) {
            out.push_back(static_cast<uint8_t>(group >> 16));
            out.push_back(static_cast<uint8_t>(group >> 8));
            out.push_back(static_cast<uint8_t>(group));
            group = 0;
            count = 0;
        }
    }
    // k leftover characters carry k - 1 bytes.
    if (count >= 2) {
        // Moves the leftover bits to where a full group would have them, so the same shifts
        // extract the bytes. TWE, three characters, moves up by 6 and gives "Ma"; TQ, two
        // characters, by 12 and gives "M". A single leftover character holds just six bits and is
        // dropped.
        group <<= 6 * (4 - count);
        out.push_back(static_cast<uint8_t>(group >> 16));
        if (count == 3) {
            out.push_back(static_cast<uint8_t>(group >> 8));
        }
    }
    return out;
}

namespace {

// The text after the first comma (a data-URL prefix), or all of it.
std::string strip_data_url(const std::string& text) {
    // A comma is not in the base64 alphabet, so bare base64 is never cut, while
    // data:image/png;base64,AAAA becomes AAAA. The prefix itself is not examined.
    const size_t comma = text.find(',');
    return comma == std::string::npos ? text : text.substr(comma + 1);
}

} // namespace

namespace {

// Hashes through a view, without copying what may be megabytes of text. Equal hashes do not prove
// equal texts, which is why RequestImages::read() compares the length as well.
size_t text_hash(const std::string& text) {
    return std::hash<std::string_view>{}(text);
}

// These names are the keys under which RequestImages::read() files an image and the array parsers
// later ask for it. Both sides have to build them alike, for example ref_images/0; a name that is
// not found costs a second base64 decoding.
std::string location_of(const char* key, size_t index) {
    return std::string(key) + "/" + std::to_string(index);
}

// Frames of a video list have two positions: ref_videos/1/4 is the fifth frame of the second
// video.
std::string location_of(const char* key, size_t index, size_t frame) {
    return location_of(key, index) + "/" + std::to_string(frame);
}

// For members of an object, where the id takes the place of the position, as in prompt_images/cat.
std::string location_of(const char* key, const std::string& id) {
    return std::string(key) + "/" + id;
}

// Decodes encoded bytes into the owner; false (the owner unchanged) when no
// image could be decoded.
bool decode_image_bytes(const std::vector<uint8_t>& bytes, int desired_channels, int desired_width,
                        int desired_height, VXImageOwner& image) {
    // The upper bound protects the cast to int below. Empty input is what decode_base64_bytes()
    // leaves of a text that holds no base64, so such texts are refused here.
    if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX)) {
        return false;
    }
    int width = 0, height = 0, channels = 0;
    uint8_t* pixels = load_image_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()),
                                             width, height, channels, desired_width, desired_height, desired_channels);
    if (pixels == nullptr) {
        return false;
    }
    // Nothing in this function frees the pixel buffer: the raw pointer goes to the owner, along
    // with the width, height and channel count that the loader filled in.
    image.reset(static_cast<uint32_t>(width), static_cast<uint32_t>(height), static_cast<uint32_t>(channels), pixels);
    return true;
}

} // namespace

// Decodes the base64 of all images in the body once, up front, and adds up their sizes from the
// image headers, so that the limits are applied before any pixels are decoded. The bytes stay in
// entries_, where decode() finds them by location. Entries of the preceding call are reused when
// the text at the same location has not changed.
bool RequestImages::read(const json& body, const RequestImageLimits& limits, std::string& error) {
    if (!body.is_object()) {
        entries_.clear();
        return true;
    }
    // The new set is collected apart from entries_, which serves as the source for reuse meanwhile
    // and is replaced only at the end.
    std::map<std::string, Entry> read;
    uint64_t pixels = 0;
    // Entries taken over from the held ones are gone from there: a failed
    // read holds nothing.
    const auto fail = [this]() {
        entries_.clear();
        return false;
    };
    const auto list_within = [&](const char* key, size_t count) {
        if (count <= limits.max_images_per_list) {
            return true;
        }
        // Filled only on a refusal; the caller logs it. Exactly max_images_per_list images still
        // pass.
        error = std::string(key) + " holds " + std::to_string(count) + " images, more than the limit of " +
                std::to_string(limits.max_images_per_list);
        return false;
    };
    // Non-string values are left to the readers, which refuse them.
    const auto image = [&](std::string location, const json& value) {
        if (!value.is_string()) {
            return true;
        }
        // A reference into the document, so the text is not copied just to be measured and hashed.
        const std::string& text = value.get_ref<const std::string&>();
        const size_t hash       = text_hash(text);
        Entry entry;
        const auto held = entries_.find(location);
        // Location, length and hash must all agree. An image that moved from ref_images/0 to
        // ref_images/1 is decoded again, since the lookup is by location.
        if (held != entries_.end() && held->second.text_size == text.size() && held->second.text_hash == hash) {
            // Moved, not copied, so the held entry loses its bytes at this point. That is why a
            // failure later in the same call has to clear entries_ altogether.
            entry = std::move(held->second);
        } else {
            entry.text_size   = text.size();
            entry.text_hash   = hash;
            entry.bytes       = decode_base64_bytes(strip_data_url(text));
            // Reads width and height from the start of the encoded bytes. The outcome is kept in
            // the entry, so a reused image counts toward the pixel limit without being looked at
            // again.
            entry.header_read = peek_encoded_image(entry.bytes.data(), entry.bytes.size(), entry.header);
            // Counts real base64 decodings only; reused entries do not raise it.
            ++decoded_;
        }
        // Bytes without a readable header add nothing to the sum and are no failure here: the
        // reader that later wants the pixels decides about them.
        if (entry.header_read) {
            // Widened before multiplying: 65536 by 65536 is 4294967296, one more than 32 bits can
            // hold.
            pixels += uint64_t(entry.header.width) * uint64_t(entry.header.height);
        }
        read[std::move(location)] = std::move(entry);
        // The running total covers all images of the request, not one list, and the walk ends at
        // the first image that takes it past the limit. Reaching the limit exactly is allowed.
        if (pixels <= limits.max_pixels) {
            return true;
        }
        error = "the images of the request hold more than " + std::to_string(limits.max_pixels) + " pixels";
        return false;
    };

    // The location of a single image is its plain key, the same string parse_single_image() passes
    // to decode(). A key that is read there but not listed here would be neither held nor counted.
    for (const char* key : {"init_image", "end_image", "mask_image", "control_image", "ip_adapter_image"}) {
        if (const json* v = find_key(body, key); v != nullptr && !image(key, *v)) {
            return fail();
        }
    }
    for (const char* key : {"ref_images", "control_frames", "prompt_images", "ref_videos"}) {
        const json* v = find_key(body, key);
        // Absent keys and values of another type are passed over without an error; the later
        // parsers judge the type.
        if (v == nullptr || !(v->is_array() || v->is_object())) {
            continue;
        }
        if (!list_within(key, v->size())) {
            return fail();
        }
        size_t index = 0;
        // One loop serves arrays and objects. The position is counted by hand because key() of the
        // iterator is valid for objects only.
        for (auto it = v->begin(); it != v->end(); ++it, ++index) {
            const json& element = it.value();
            // Anything that is not an array is taken as one image; an array is taken as the frames
            // of a video, as in ref_videos.
            if (!element.is_array()) {
                const std::string location = v->is_object() ? location_of(key, it.key()) : location_of(key, index);
                if (!image(location, element)) {
                    return fail();
                }
                continue;
            }
            // The list limit applies to the outer list and again to each inner one: with a limit
            // of 10, ten videos of ten frames pass here, and only the pixel total bounds them
            // together.
            if (!list_within(key, element.size())) {
                return fail();
            }
            for (size_t frame = 0; frame < element.size(); ++frame) {
                if (!image(location_of(key, index, frame), element[frame])) {
                    return fail();
                }
            }
        }
    }
    // Images that the new body no longer contains disappear with the old map.
    entries_ = std::move(read);
    return true;
}

// Expects the text of the same body that read() went through, since it compares only the length
// and not the hash. A location that is not held falls back to decoding the text itself, so an
// empty RequestImages works too, only slower.
bool RequestImages::decode(const std::string& location, const std::string& text, int desired_channels,
                           VXImageOwner& image) const {
    const auto held = entries_.find(location);
    if (held == entries_.end() || held->second.text_size != text.size()) {
        return decode_base64_image(text, desired_channels, 0, 0, image);
    }
    // The encoded bytes stay in place, so the same image can be decoded again, with another
    // channel count if need be.
    return decode_image_bytes(held->second.bytes, desired_channels, 0, 0, image);
}

// Sums the encoded bytes the entries hold; decoded pixels and the map's own memory are not part of
// it.
size_t RequestImages::byte_size() const {
    size_t bytes = 0;
    for (const auto& entry : entries_) {
        bytes += entry.second.bytes.size();
    }
    return bytes;
}

// The direct route without a RequestImages: prefix off, base64 to bytes, bytes to pixels. Text
// without any base64 ends as an empty byte list and returns false.
bool decode_base64_image(const std::string& text, int desired_channels, int desired_width, int desired_height,
                         VXImageOwner& image) {
    return decode_image_bytes(decode_base64_bytes(strip_data_url(text)), desired_channels, desired_width,
                              desired_height, image);
}

// Absent leaves the list alone, null empties it, an array replaces it. Returns false without
// logging; from_json() writes one line for all the lists.
bool parse_image_array_json_field(const json& j, const char* key, int desired_channels,
                                  std::vector<VXImageOwner>& images, const RequestImages& read) {
    const json* v = find_key(j, key);
    if (v == nullptr) {
        return true;
    }
    if (v->is_null()) {
        images.clear();
        return true;
    }
    if (!v->is_array()) {
        return false;
    }
    // From here on the old content is gone: a bad third element returns false with the first two
    // images already in the list.
    images.clear();
    for (size_t index = 0; index < v->size(); ++index) {
        const json& element = (*v)[index];
        if (!element.is_string()) {
            return false;
        }
        VXImageOwner image;
        // The index has to be the element's position in the array, as read() counted it.
        if (!read.decode(location_of(key, index), element.get_ref<const std::string&>(), desired_channels, image)) {
            return false;
        }
        images.push_back(std::move(image));
    }
    return true;
}

// Same rules for absent, null and array as for images, but the sound does not pass through
// RequestImages: its base64 is decoded here on each call and counts toward none of the image
// limits.
bool parse_audio_array_json_field(const json& j, const char* key, std::vector<VXAudioOwner>& audios) {
    const json* v = find_key(j, key);
    if (v == nullptr) {
        return true;
    }
    if (v->is_null()) {
        audios.clear();
        return true;
    }
    if (!v->is_array()) {
        return false;
    }
    audios.clear();
    for (const json& element : *v) {
        if (!element.is_string()) {
            return false;
        }
        // The bytes are a local of this loop pass, so the WAV reader has to be done with them
        // before the next element; what it fills are the samples, rate and channel count in the
        // owner.
        const std::vector<uint8_t> bytes = decode_base64_bytes(strip_data_url(element.get_ref<const std::string&>()));
        if (bytes.empty()) {
            return false;
        }
        VXAudioOwner audio;
        if (!load_wav_from_memory(bytes.data(), bytes.size(), audio.samples, audio.sample_rate, audio.channels)) {
            return false;
        }
        audios.push_back(std::move(audio));
    }
    return true;
}

bool parse_video_array_json_field(const json& j, std::vector<std::vector<VXImageOwner>>& videos,
                                  const RequestImages& read) {
    const json* v = find_key(j, "ref_videos");
    if (v == nullptr) {
        return true;
    }
    if (v->is_null()) {
        videos.clear();
        return true;
    }
    if (!v->is_array()) {
        return false;
    }
    videos.clear();
    for (size_t index = 0; index < v->size(); ++index) {
        const json& element = (*v)[index];
        // A video without frames is refused, while an empty outer array is accepted and leaves no
        // videos.
        if (!element.is_array() || element.empty()) {
            return false;
        }
        std::vector<VXImageOwner> frames;
        frames.reserve(element.size());
        for (size_t at = 0; at < element.size(); ++at) {
            const json& frame = element[at];
            if (!frame.is_string()) {
                return false;
            }
            VXImageOwner image;
            // Position of the video first, then of the frame, the order in which read() named
            // them.
            if (!read.decode(location_of("ref_videos", index, at), frame.get_ref<const std::string&>(), 0, image)) {
                return false;
            }
            frames.push_back(std::move(image));
        }
        videos.push_back(std::move(frames));
    }
    return true;
}

namespace {

// A single image: absent leaves it, null clears it (keeping the desired
// channel count), a string replaces it; anything else fails with a log line.
bool parse_single_image(const json& j, const char* key, int desired_channels, VXImageOwner& image,
                        const RequestImages& read) {
    const json* v = find_key(j, key);
    if (v == nullptr) {
        return true;
    }
    if (v->is_null()) {
        image.release();
        image.channel = static_cast<uint32_t>(desired_channels);
        return true;
    }
    // The type is tested first because get_ref() throws on a value that is no string; this way a
    // number gets the same log line as a text that does not decode.
    if (v->is_string() && read.decode(key, v->get_ref<const std::string&>(), desired_channels, image)) {
        return true;
    }
    EX_LOG_ERROR("invalid %s", key);
    return false;
}

// Serves both sampling passes. The main pass hands in its custom_sigmas; the high-noise pass has
// none and passes a null pointer, and the key is then ignored.
void read_sample_params(const json& j, VXSampleParams& sample, std::string& extra_args,
                        std::optional<std::vector<int32_t>>& skip_layers,
                        std::optional<std::vector<float>>* custom_sigmas) {
    load_json_input(j, "sample_steps", sample.sample_steps);
    load_json_input(j, "eta", sample.eta);
    load_json_input(j, "shifted_timestep", sample.shifted_timestep);
    load_json_input(j, "flow_shift", sample.flow_shift);
    load_json_input(j, "extra_sample_args", extra_args);
    if (custom_sigmas != nullptr) {
        load_json_input(j, "custom_sigmas", *custom_sigmas);
    }
    load_json_input(j, "sample_method", sample.sample_method);
    load_json_input(j, "scheduler", sample.scheduler);
    const json* guidance = find_key(j, "guidance");
    // A guidance value that is missing or no object ends the reading here without an error; the
    // settings above are kept. The same holds for slg inside it.
    if (guidance == nullptr || !guidance->is_object()) {
        return;
    }
    load_json_input(*guidance, "txt_cfg", sample.txt_cfg);
    load_json_input(*guidance, "img_cfg", sample.img_cfg);
    load_json_input(*guidance, "distilled_guidance", sample.distilled_guidance);
    const json* slg = find_key(*guidance, "slg");
    if (slg == nullptr || !slg->is_object()) {
        return;
    }
    load_json_input(*slg, "layers", skip_layers);
    load_json_input(*slg, "layer_start", sample.slg_layer_start);
    load_json_input(*slg, "layer_end", sample.slg_layer_end);
    load_json_input(*slg, "scale", sample.slg_scale);
}

// "prompt_images": an object of base64 images by id (not empty, without
// '>'); false for anything else or an image that does not decode.
bool read_prompt_images(const json& j, const RequestImages& read, std::map<std::string, VXImageOwner>& out) {
    // Null is refused as well, unlike for the other image fields: only an object is accepted.
    if (!j.is_object()) {
        return false;
    }
    std::map<std::string, VXImageOwner> images;
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& id = it.key();
        if (id.empty() || id.find('>') != std::string::npos || !it.value().is_string()) {
            return false;
        }
        VXImageOwner image;
        if (!read.decode(location_of("prompt_images", id), it.value().get_ref<const std::string&>(), 3, image)) {
            return false;
        }
        images[id] = std::move(image);
    }
    // The result is handed over only after all images have decoded, so on false the earlier map
    // stays complete.
    out = std::move(images);
    return true;
}

// The object under `key` when there is one of JSON type object.
const json* find_object(const json& j, const char* key) {
    // A null or a value of another type counts as absent, so a group such as "hires": null changes
    // none of its members.
    const json* v = find_key(j, key);
    return v != nullptr && v->is_object() ? v : nullptr;
}

// "seed": an integer, or the decimal text of one (as the generation info
// writes it, so that the info posted back reads the same seed).
void read_seed(const json& j, std::optional<int64_t>& seed) {
    const json* v = find_key(j, "seed");
    // Absent, null and numeric seeds take the common path, where null empties the seed and a wrong
    // type is refused. Only texts continue below.
    if (v == nullptr || !v->is_string()) {
        load_json_input(j, "seed", seed);
        return;
    }
    const std::string& text = v->get_ref<const std::string&>();
    int64_t value           = 0;
    const char* end         = text.data() + text.size();
    const auto [at, failed] = std::from_chars(text.data(), end, value);
    // The whole text must be the number: "-42" passes, "42x" stops before the end,
    // "9223372036854775808" is out of range, and a leading space or plus sign is not accepted by
    // from_chars.
    if (text.empty() || failed != std::errc() || at != end) {
        throw std::invalid_argument("seed: invalid value type or range (expected an integer or its decimal text, "
                                    "not a string that holds no 64-bit integer)");
    }
    seed = value;
}

// One "lora" entry's value under `key`: `fallback` when absent, else one of
// the JSON type `T` reads; a value of another type is refused naming it.
template <typename T>
T lora_value(const json& entry, size_t index, const char* key, T fallback) {
    // The type of the fallback chooses the reader: a std::string, 1.0f or false asks for a text, a
    // number or a flag. Null is not taken as absent here; it is refused like any other wrong type.
    const json* v = find_key(entry, key);
    if (v == nullptr) {
        return fallback;
    }
    T value{};
    if (!read_value(*v, value)) {
        throw std::invalid_argument("invalid lora: entry " + std::to_string(index) + ": \"" + key + "\" must be " +
                                    expected_value(value) + ", not " + json_value_shown(*v));
    }
    return value;
}

} // namespace

bool VXGenerationParams::parse_image_preprocess_json(const std::string& json_text) {
    // Throws on text that is not JSON. from_json() catches that; any other caller has to be ready
    // for it.
    const json j = json::parse(json_text);
    if (j.is_string()) {
        image_preprocess = j.get<std::string>();
        return true;
    }
    if (!j.is_array()) {
        EX_LOG_ERROR("image_preprocess must be a string or array of strings");
        return false;
    }
    // Collected apart, so a bad element leaves the earlier rules in place. ["a", "b"] becomes
    // "a;b", and an empty array gives an empty text.
    std::string rules;
    for (const json& element : j) {
        if (!element.is_string()) {
            EX_LOG_ERROR("image_preprocess must contain rule strings");
            return false;
        }
        if (!rules.empty()) {
            rules += ';';
        }
        rules += element.get_ref<const std::string&>();
    }
    image_preprocess = std::move(rules);
    return true;
}

std::string text_excerpt(const std::string& text, size_t limit) {
    if (text.size() <= limit) {
        return text;
    }
    size_t end = limit;
    // Steps back while the first byte to be cut off is a UTF-8 continuation byte (bits 10xxxxxx),
    // so no character is split. With a limit of 2, "aéb" (4 bytes) has such a byte at position 2
    // and becomes "a...". The dots come on top of the limit.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end) + "...";
}

namespace {

// The parser's message with the byte offset of the error, and the token it
// quotes (a whole string or number of the body, megabytes of it) cut to an
// excerpt.
std::string bounded_parse_error(const std::string& message, size_t position, const std::string& last_token) {
    constexpr size_t k_token_excerpt = 64;
    // Built from the parts around the token: no copy of it is made.
    const std::string head = "last read: '";
    const size_t at = message.find(head);
    const size_t token_at = at + head.size();
    std::string out;
    // The position is used only after the search has been checked. The comparison makes sure that
    // the token really stands there in full before it is skipped by its length.
    if (at != std::string::npos && message.compare(token_at, last_token.size(), last_token) == 0) {
        out = message.substr(0, token_at) + text_excerpt(last_token, k_token_excerpt) +
              text_excerpt(message.substr(token_at + last_token.size(), 1024), 1024);
    } else {
        out = text_excerpt(message, 1024);
    }
    const std::string where = "parse error at ";
    const size_t place = out.find(where);
    // The parser counts the bytes it has read, the one it stopped at (or
    // the end) included.
    const std::string offset = "byte " + std::to_string(position > 0 ? position - 1 : 0) + ", ";
    if (place != std::string::npos) {
        out.insert(place + where.size(), offset);
    } else {
        out = "at " + offset + out;
    }
    // Whatever else the message holds, it stays short.
    return text_excerpt(out, 1024);
}

} // namespace

// A single scan over the raw text, with no recursion and no memory of its own. It counts brackets
// only; whether they match is left to the parser.
bool json_nesting_within(const std::string& text, size_t max_depth) {
    size_t depth   = 0;
    bool in_string = false;
    bool escaped   = false;
    for (const char c : text) {
        if (in_string) {
            // The character after a backslash is skipped whatever it is. So \" does not end the
            // string, and in \\" the second backslash is the skipped one and the quote does end
            // it.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With max_depth 2, [[1]] passes and [[[1]]] stops at the third bracket, without
            // reading the rest.
            if (++depth > max_depth) {
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth test before it keeps a stray closing bracket from wrapping the unsigned
            // counter to a huge value.
            --depth;
        }
    }
    return true;
}

namespace {

// Builds the document from the parser's events, counting values and
// nesting, and stops at the first value past a bound. (The library's parser
// callback would do the counting too, but it scans the whole enclosing array
// at the end of every object.)
class BoundedDocument {
public:
    // Keeps a reference, so the bounds must outlive the document; in parse_request_json() they
    // belong to the caller.
    explicit BoundedDocument(const RequestJsonBounds& bounds) : bounds_(bounds) {}

    // This and the handlers below answer the parser with true to go on or false to stop. False
    // comes when put() or open() has met a bound, with the reason already in status_.
    bool null() { return put(nullptr) != nullptr; }
    bool boolean(bool value) { return put(value) != nullptr; }
    bool number_integer(json::number_integer_t value) { return put(value) != nullptr; }
    bool number_unsigned(json::number_unsigned_t value) { return put(value) != nullptr; }
    bool number_float(json::number_float_t value, const json::string_t&) { return put(value) != nullptr; }
    // The parser's own buffer is taken, not copied: it starts afresh at the next token.
    bool string(json::string_t& value) { return put(std::move(value)) != nullptr; }
    bool binary(json::binary_t& value) { return put(json::binary(std::move(value))) != nullptr; }
    bool start_object(std::size_t) { return open(json::object()); }
    bool key(json::string_t& name) {
        // Held until the value that follows is placed by put(). Names are not counted as elements
        // themselves.
        key_ = std::move(name);
        return true;
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string& last_token, const json::exception& e) {
        // Separates bad JSON from a bound that was met, which sets its own status; only this case
        // fills error_.
        status_ = RequestJsonStatus::invalid;
        error_  = bounded_parse_error(e.what(), position, last_token);
        return false;
    }

    // Complete only after a parse that returned true with status ok; otherwise it holds whatever
    // was built up to the stop.
    json root;
    size_t elements() const { return elements_; }
    RequestJsonStatus status() const { return status_; }
    const std::string& error() const { return error_; }

private:
    // Places a value in the open container (or as the root); null past the
    // value bound. Containers on the open stack get no new sibling while
    // they are open, so their addresses hold.
    template <typename Value>
    json* put(Value&& value) {
        // Containers count like single values: {"a": [1, 2]} is four elements, the object, the
        // array and two numbers. The one that passes the bound is counted but not stored.
        if (++elements_ > bounds_.max_elements) {
            status_ = RequestJsonStatus::too_many_elements;
            return nullptr;
        }
        if (open_.empty()) {
            root = json(std::forward<Value>(value));
            return &root;
        }
        json& container = *open_.back();
        if (container.is_array()) {
            // The new element's address is returned because open() needs it: a container is placed
            // while still empty and then filled through that pointer.
            container.emplace_back(std::forward<Value>(value));
            return &container.back();
        }
        json& slot = container[key_]; // a repeated key: the last value holds
        slot       = json(std::forward<Value>(value));
        return &slot;
    }
    bool open(json container) {
        // The depth is tested before the container is placed, so one that is too deep is not
        // counted as an element. With max_depth 1, [1] passes and [[1]] is refused.
        if (open_.size() + 1 > bounds_.max_depth) {
            status_ = RequestJsonStatus::too_deep;
            return false;
        }
        json* placed = put(std::move(container));
        if (placed == nullptr) {
            return false;
        }
        open_.push_back(placed);
        return true;
    }

    const RequestJsonBounds& bounds_;
    // The containers not yet closed, innermost last, as pointers into root. Empty means that the
    // next value becomes the root itself.
    std::vector<json*> open_;
    std::string key_;
    size_t elements_          = 0;
    RequestJsonStatus status_ = RequestJsonStatus::ok;
    std::string error_;
};

} // namespace

RequestJsonStatus parse_request_json(const std::string& text, const RequestJsonBounds& bounds, json& out,
                                     size_t& elements, std::string& error) {
    BoundedDocument document(bounds);
    bool parsed = false;
    try {
        // The two flags demand that nothing follows the document and that comments are errors. A
        // false result comes from a handler that stopped the parse.
        parsed = json::sax_parse(text, &document, json::input_format_t::json, true, false);
    } catch (const json::exception& e) {
        parsed = false;
        error  = text_excerpt(e.what(), 1024);
    }
    // Reported for failures too; after too_many_elements it is one more than the bound.
    elements = document.elements();
    if (!parsed || document.status() != RequestJsonStatus::ok) {
        // A partly built document is never handed out: out is null after any failure.
        out = json();
        if (document.status() == RequestJsonStatus::invalid) {
            error = document.error();
        }
        // An exception from the library leaves the status at ok, so it is turned into invalid
        // here. For the two bounds error stays as the caller passed it, and the status alone tells
        // the reason.
        return document.status() == RequestJsonStatus::ok ? RequestJsonStatus::invalid : document.status();
    }
    out = std::move(document.root);
    return RequestJsonStatus::ok;
}

bool VXGenerationParams::from_json_str(const std::string& json_text,
                                       const std::function<std::string(const std::string&)>& lora_resolver,
                                       const RequestImageLimits& image_limits, RequestImages* images) {
    json j;
    try {
        // Parsing is iterative, but copying and writing a value recurse: a
        // body nested deeper than any request needs is refused up front.
        if (!json_nesting_within(json_text, k_max_request_json_depth)) {
            // Thrown to reach the handler below, so a body nested too deep and a syntax error
            // share one log line and one return.
            throw std::invalid_argument("nested deeper than " + std::to_string(k_max_request_json_depth) + " levels");
        }
        // The arguments after the text mean no callback, exceptions on, comments refused.
        j = json::parse(json_text, nullptr, true, false);
    } catch (const std::exception& e) {
        EX_LOG_ERROR("json parse failed (%zu bytes): %s", json_text.size(), e.what());
        return false;
    }
    return from_json(j, lora_resolver, image_limits, images);
}

bool VXGenerationParams::from_json(const json& j, const std::function<std::string(const std::string&)>& lora_resolver,
                                   const RequestImageLimits& image_limits, RequestImages* images) {
    try {
        RequestImages own_images;
        // With a RequestImages from the caller, its entries survive this call and can be reused
        // for the next body; the local one lasts only for this call.
        RequestImages& read = images != nullptr ? *images : own_images;
        std::string too_much;
        // Comes before any member is written, so a body over the image limits leaves the record as
        // it was. Later failures return with the members read up to then already changed.
        if (!read.read(j, image_limits, too_much)) {
            EX_LOG_ERROR("invalid generation parameters: %s", too_much.c_str());
            return false;
        }
        // A body that is no object finds no keys anywhere below, so it changes none of the request
        // values and still succeeds.
        if (j.is_object()) {
            if (const json* v = find_key(j, "image_preprocess")) {
                // The generation info writes the rules as {"rules": text}.
                const json* rules = v->is_object() ? find_key(*v, "rules") : nullptr;
                // Written back to text because the method takes JSON text. An object without
                // "rules" is passed whole and refused there, being neither string nor array.
                if (!parse_image_preprocess_json(rules != nullptr ? rules->dump() : v->dump())) {
                    return false;
                }
            }
            if (const json* v = find_key(j, "prompt_images")) {
                if (!read_prompt_images(*v, read, prompt_images)) {
                    return false;
                }
            }
        }

        // From here each reader throws on a bad value, which ends in the handlers at the bottom;
        // their return values need no checks.
        load_json_input(j, "prompt", prompt);
        load_json_input(j, "negative_prompt", negative_prompt);
        load_json_input(j, "ad_model", ad_model_path);
        load_json_input(j, "ad_prompt", ad_prompt);
        load_json_input(j, "ad_negative_prompt", ad_negative_prompt);
        load_json_input(j, "extra_ad_args", extra_ad_args);
        load_json_input(j, "cache_mode", cache_mode);
        load_json_input(j, "cache_option", cache_option);
        load_json_input(j, "scm_mask", scm_mask);
        load_json_input(j, "ref_image_args", ref_image_args);

        load_json_input(j, "clip_skip", clip_skip);
        load_json_input(j, "width", width);
        load_json_input(j, "height", height);
        load_json_input(j, "batch_count", batch_count);
        load_json_input(j, "qwen_image_layers", qwen_image_layers);
        load_json_input(j, "video_frames", video_frames);
        load_json_input(j, "fps", fps);
        load_json_input(j, "upscale_repeats", upscale_repeats);
        read_seed(j, seed);
        load_json_input(j, "strength", strength);
        load_json_input(j, "control_strength", control_strength);
        load_json_input(j, "control_type", control_type);
        load_json_input(j, "ip_adapter_strength", ip_adapter_strength);
        load_json_input(j, "moe_boundary", moe_boundary);
        load_json_input(j, "vace_strength", vace_strength);
        load_json_input(j, "increase_ref_index", increase_ref_index);
        load_json_input(j, "embed_image_metadata", embed_image_metadata);

        if (const json* hires = find_object(j, "hires")) {
            load_json_input(*hires, "enabled", hires_enabled);
            load_json_input(*hires, "upscaler", hires_upscaler);
            load_json_input(*hires, "scale", hires_scale);
            load_json_input(*hires, "target_width", hires_target_width);
            load_json_input(*hires, "target_height", hires_target_height);
            load_json_input(*hires, "steps", hires_steps);
            load_json_input(*hires, "denoising_strength", hires_denoising_strength);
            load_json_input(*hires, "custom_sigmas", hires_custom_sigmas);
            load_json_input(*hires, "upscale_tile_size", hires_upscale_tile_size);
        }
        if (const json* sample = find_object(j, "sample_params")) {
            read_sample_params(*sample, sample_params, extra_sample_args, skip_layers, &custom_sigmas);
        }
        if (const json* sample = find_object(j, "high_noise_sample_params")) {
            // The high-noise pass fills its own set of members, and the null pointer says that it
            // has no list of custom sigmas.
            read_sample_params(*sample, high_noise_sample_params, high_noise_extra_sample_args,
                               high_noise_skip_layers, nullptr);
        }
        if (const json* tiling = find_object(j, "vae_tiling_params")) {
            load_json_input(*tiling, "enabled", vae_tiling_params.enabled);
            load_json_input(*tiling, "temporal_tiling", vae_tiling_params.temporal_tiling);
            load_json_input(*tiling, "tile_size_w", vae_tiling_params.tile_size_w);
            load_json_input(*tiling, "tile_size_h", vae_tiling_params.tile_size_h);
            load_json_input(*tiling, "target_overlap", vae_tiling_params.target_overlap);
            load_json_input(*tiling, "rel_size_w", vae_tiling_params.rel_size_w);
            load_json_input(*tiling, "rel_size_h", vae_tiling_params.rel_size_h);
            load_json_input(*tiling, "extra_tiling_args", extra_tiling_args);
        }

        // "loras" is the generation info's name for the list.
        const json* lora = find_key(j, "lora");
        // "lora" wins when both names are present. A null under it is a present value and is
        // refused below as no array.
        if (lora == nullptr) {
            lora = find_key(j, "loras");
        }
        if (lora != nullptr) {
            if (!lora->is_array()) {
                EX_LOG_ERROR("invalid lora: \"lora\" must be an array of {\"path\", \"multiplier\"} objects");
                return false;
            }
            // Both maps are emptied because one list feeds them both: is_high_noise sorts each
            // entry into its map. An empty array therefore removes all LoRAs.
            loras.clear();
            high_noise_loras.clear();
            size_t index = 0;
            for (const json& entry : *lora) {
                if (!entry.is_object()) {
                    EX_LOG_ERROR("invalid lora: entry %zu is no object", index);
                    return false;
                }
                std::string path       = lora_value(entry, index, "path", std::string());
                const float multiplier = lora_value(entry, index, "multiplier", 1.0f);
                const bool high_noise  = lora_value(entry, index, "is_high_noise", false);
                if (path.empty()) {
                    EX_LOG_ERROR("invalid lora: entry %zu has no \"path\"", index);
                    return false;
                }
                // An empty function means that paths are used as given. Otherwise its result
                // replaces the path, and an empty result refuses the request, naming the path as
                // it was sent.
                if (lora_resolver) {
                    const std::string given = path;
                    path                    = lora_resolver(given);
                    if (path.empty()) {
                        EX_LOG_ERROR("invalid lora: entry %zu: no LoRA has the path '%s' (the capabilities list "
                                     "them under \"loras\")",
                                     index, given.c_str());
                        return false;
                    }
                }
                // Raised after the checks, so the messages above count entries from zero.
                ++index;
                std::map<std::string, float>& target = high_noise ? high_noise_loras : loras;
                // A path not yet in the map starts at 0, and repeated ones add up: 0.5 and 0.25
                // for the same path give 0.75. Two spellings that the resolver maps to one path
                // merge likewise.
                target[path] += multiplier;
            }
        }

        // Evaluated in order and stopped at the first failure, which parse_single_image() has
        // logged. The numbers are the desired channel counts, 1 for the mask.
        if (!parse_single_image(j, "init_image", 0, init_image, read) ||
            !parse_single_image(j, "end_image", 3, end_image, read) ||
            !parse_single_image(j, "mask_image", 1, mask_image, read) ||
            !parse_single_image(j, "control_image", 3, control_image, read) ||
            !parse_single_image(j, "ip_adapter_image", 3, ip_adapter_image, read)) {
            return false;
        }
        if (!parse_image_array_json_field(j, "ref_images", 0, ref_images, read) ||
            !parse_image_array_json_field(j, "control_frames", 3, control_frames, read) ||
            !parse_audio_array_json_field(j, "ref_audios", ref_audios) ||
            !parse_audio_array_json_field(j, "ref_video_audios", ref_video_audios) ||
            !parse_video_array_json_field(j, ref_videos, read)) {
            EX_LOG_ERROR("invalid input image/audio/video array");
            return false;
        }
        // Runs after the last member has its value, since a pointer taken into a std::string can
        // dangle once that string is assigned anew.
        refresh_text_pointers();
    } catch (const json::exception& e) {
        // The readers name the key of a bad value; the JSON library's own
        // texts name its internals, so they stay in the debug log.
        EX_LOG_DEBUG("request reading: %s", e.what());
        EX_LOG_ERROR("invalid generation parameters: a value has the wrong type");
        return false;
    } catch (const std::exception& e) {
        // Takes the std::invalid_argument of the readers, whose text names the key. The JSON
        // exceptions also derive from std::exception, so their handler has to stand before this
        // one.
        EX_LOG_ERROR("invalid generation parameters: %s", e.what());
        return false;
    }
    return true;
}

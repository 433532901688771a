// Reading a request body over a generation parameter record: the value kinds
// with their null and error rules, nested blocks, the LoRA list, media in
// base64 (with data-URL prefixes, line breaks, lists, videos and WAV sound),
// the preprocessing rules and prompt images, and the exact log lines of every
// refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common.h"
#include "examples/common/frontend_params/frontend_test_util.h"
#include "media_io.h"
#include "support/capture.h"

namespace {

// Plain RFC 4648 encoder of the test's own, with padding.
std::string b64(const std::vector<uint8_t>& bytes) {
    // A character's position in this table is its six-bit value, so '+' stands for 62 and '/' for
    // 63.
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // The bound is written as i + 2 < size because size() is unsigned: size() - 2 would wrap round
    // on empty input. The loop takes whole groups of three and leaves i at the first of at most
    // two leftover bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // Three bytes become one 24-bit number that is cut into four six-bit indices. For "foo",
        // 0x666f6f gives 25, 38, 61 and 47, which is "Zm9v". The top index needs no mask, since
        // shifting 24 bits by 18 leaves just six.
        const uint32_t g = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out += a[g >> 18];
        out += a[(g >> 12) & 63];
        out += a[(g >> 6) & 63];
        out += a[g & 63];
    }
    // One leftover byte fills two characters, the second with four zero bits at its end, and "=="
    // completes the group: "f" (0x66) gives 25 and 32, so "Zg==".
    if (bytes.size() - i == 1) {
        const uint32_t g = uint32_t(bytes[i]) << 16;
        out += a[g >> 18];
        out += a[(g >> 12) & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        // Two leftover bytes are 16 bits, spread over three characters with two zero bits at the
        // end, so a single '=' completes the group: "fo" becomes "Zm8=".
        const uint32_t g = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8);
        out += a[g >> 18];
        out += a[(g >> 12) & 63];
        out += a[(g >> 6) & 63];
        out += '=';
    }
    return out;
}

// Copies the characters as unsigned values, so bytes above 0x7f compare equal to what a decoder
// returns. A literal passed in ends at its first zero byte, because it becomes a std::string on
// the way.
std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A w x h image with c channels whose bytes are all different from their
// neighbours, and its PNG in base64.
std::vector<uint8_t> pixels(int w, int h, int c) {
    // The product is formed in int before the cast, which is enough for the images of a few pixels
    // used here.
    std::vector<uint8_t> p(size_t(w * h * c));
    for (size_t i = 0; i < p.size(); ++i) {
        // The value is taken modulo 256: 11, 48, 85 and so on. As 37 is odd, no value comes back
        // within 256 bytes, and the largest image here has 4 * 3 * 3 = 36, so a swapped channel,
        // row or offset shows up in a comparison.
        p[i] = uint8_t(i * 37 + 11);
    }
    return p;
}

// PNG is lossless, so a test can compare the decoded image byte for byte with pixels() called with
// the same arguments.
std::string png_b64(int w, int h, int c) {
    const std::vector<uint8_t> p = pixels(w, h, c);
    return b64(encode_image_to_vector(EncodedImageFormat::PNG, p.data(), w, h, c));
}

// An image without data gives an empty vector, so a failed or cleared image shows as a plain
// mismatch in EXPECT_EQ and no range is built from a null pointer.
std::vector<uint8_t> bytes(const VXImageOwner& image) {
    return image.data ? std::vector<uint8_t>(image.data, image.data + image.byte_size()) : std::vector<uint8_t>();
}

// Runs the reader with a log capture; messages() holds the lines without
// their location suffix.
struct Read {
    bool ok = false;
    std::vector<std::string> log;
};

// The record comes in by reference so that a test can fill it beforehand and then see what a read
// replaced, cleared or left alone, also after a refusal. Leaving the resolver out passes an empty
// std::function.
Read read(VXGenerationParams& params, const std::string& text,
          const std::function<std::string(const std::string&)>& resolver = {}) {
    // The capture has to exist before the read starts, and its lines are copied out before it ends
    // with this function. One capture per call keeps the lines of successive reads apart.
    fe_test::FrontendLogCapture capture;
    Read r;
    r.ok  = params.from_json_str(text, resolver);
    r.log = capture.messages();
    return r;
}

// Follows the key's name in a refusal and comes before the parenthesis that gives the details.
const std::string kBadValue = ": invalid value type or range";

// The rows cover whole and partial groups, with and without padding, and the characters that end
// the data. Whatever was decoded before such a character is kept: the result is shorter, not
// empty.
TEST(RequestJsonBase64, DecodesTheRfcVectorsAndStopsWhereTheDataEnds) {
    const struct {
        const char* text;
        const char* bytes;
    } cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"},
        {"Zm9vYmFy=Zm9v", "foobar"},  // '=' ends the data
        {"Zm9v\nYmFy", "foo"},        // so does a line break
        {"Zm9v YmFy", "foo"},         // and a blank
        {"Zm9vY", "foo"},             // a lone leftover character carries nothing
        {"Zm9vYmE", "fooba"},         // unpadded final groups
        {"+/+/", "\xfb\xff\xbf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The "+/+/" row reaches the last two alphabet values: 62, 63, 62, 63 join to the bits of
        // fb ff bf. The expected bytes pass through a C string, so a row whose result holds a zero
        // byte would be cut short here.
        EXPECT_EQ(decode_base64_bytes(c.text), bytes_of(c.bytes));
    }
}

// One top-level key per row: whether the read passes, the log line of a
// refusal and what the field holds afterwards.
TEST(RequestJson, ValueKindsWithTheirNullAndErrorRules) {
    using Check = std::function<void(const VXGenerationParams&)>;
    // Rows that expect a refusal carry a null check. That is fine because the loop calls check
    // just for rows with an empty error, so a new passing row must bring a check: calling an empty
    // std::function throws.
    const struct Case {
        const char* body;
        const char* error; // "" when the read passes
        Check check;
    } cases[] = {
        {R"({"seed": null})", "", [](const VXGenerationParams& p) { EXPECT_FALSE(p.seed); }},
        {R"({"seed": -1})", "", [](const VXGenerationParams& p) { EXPECT_EQ(p.seed, -1); }},
        {R"({"seed": 9223372036854775807})", "",
         [](const VXGenerationParams& p) { EXPECT_EQ(p.seed, std::numeric_limits<int64_t>::max()); }},
        {R"({"seed": 18446744073709551615})", "seed", nullptr},
        {R"({"seed": 1.5})", "seed", nullptr},
        {R"({"width": 512.0})", "width", nullptr},
        {R"({"width": 2147483647})", "", [](const VXGenerationParams& p) { EXPECT_EQ(p.width, 2147483647); }},
        {R"({"width": 2147483648})", "width", nullptr},
        {R"({"height": -2147483649})", "height", nullptr},
        {R"({"batch_count": true})", "batch_count", nullptr},
        {R"({"clip_skip": "2"})", "clip_skip", nullptr},
        {R"({"width": null})", "", [](const VXGenerationParams& p) { EXPECT_FALSE(p.width); }},
        {R"({"strength": 1})", "", [](const VXGenerationParams& p) { EXPECT_EQ(p.strength, 1.0f); }},
        {R"({"strength": 1e300})", "", [](const VXGenerationParams& p) { EXPECT_TRUE(std::isinf(*p.strength)); }},
        {R"({"strength": "1"})", "strength", nullptr},
        {R"({"upscale_repeats": null})", "", [](const VXGenerationParams& p) { EXPECT_EQ(p.upscale_repeats, 0); }},
        {R"({"upscale_repeats": 3})", "", [](const VXGenerationParams& p) { EXPECT_EQ(p.upscale_repeats, 3); }},
        {R"({"prompt": null})", "", [](const VXGenerationParams& p) { EXPECT_EQ(p.prompt, ""); }},
        {R"({"prompt": 7})", "prompt", nullptr},
        {R"({"control_type": null})", "", [](const VXGenerationParams& p) { EXPECT_FALSE(p.control_type); }},
        {R"({"control_type": "depth"})", "", [](const VXGenerationParams& p) { EXPECT_EQ(p.control_type, "depth"); }},
        {R"({"embed_image_metadata": null})", "",
         [](const VXGenerationParams& p) { EXPECT_FALSE(p.embed_image_metadata); }},
        {R"({"increase_ref_index": 1})", "increase_ref_index", nullptr},
        {R"({"ad_model": "yolo.pt"})", "", [](const VXGenerationParams& p) { EXPECT_EQ(p.ad_model_path, "yolo.pt"); }},
        {R"({"hires": "yes"})", "", [](const VXGenerationParams& p) { EXPECT_FALSE(p.hires_enabled); }},
        {R"({"hires": {"steps": "10"}})", "steps", nullptr},
        {R"({"vae_tiling_params": {"tile_size_w": 1.5}})", "tile_size_w", nullptr},
        {R"({"sample_params": {"guidance": {"slg": {"layers": [7, 8.5]}}}})", "layers", nullptr},
        {R"({"sample_params": {"guidance": {"slg": {"layers": [4294967296]}}}})", "layers", nullptr},
        {R"({"sample_params": {"custom_sigmas": 1.0}})", "custom_sigmas", nullptr},
    };
    // The integer rows sit on both sides of the 32-bit and 64-bit limits: width 2147483647 passes
    // and 2147483648 is refused. Floats are looser: 1e300 is a valid double beyond the float
    // range, and it is accepted as infinity.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        VXGenerationParams params;
        // These values differ from an empty record on purpose. Without them a null that clears
        // seed, width, prompt or control_type would look the same as a null that is skipped.
        params.strength = 0.5f;
        params.seed     = 42;
        params.prompt   = "before";
        params.width    = 64;
        params.control_type = "canny";
        const Read r = read(params, c.body);
        if (*c.error == '\0') {
            EXPECT_TRUE(r.ok);
            EXPECT_TRUE(r.log.empty());
            c.check(params);
        } else {
            EXPECT_FALSE(r.ok);
            // An ASSERT, because the lines below index the first message, which an empty log would
            // not have.
            ASSERT_EQ(r.log.size(), 1u);
            // The log names the innermost key without its path: a bad "steps" inside "hires" gives
            // "invalid generation parameters: steps: invalid value type or range (".
            const std::string named = std::string("invalid generation parameters: ") + c.error + kBadValue + " (";
            // Searching backwards from position 0 can match nowhere but at the start, so this is a
            // starts-with test. The text in the parenthesis is left open here; the next test pins
            // it.
            EXPECT_EQ(r.log[0].rfind(named, 0), 0u) << r.log[0];
        }
    }
}

// A refusal says what the key takes and what it was given; a seed may be the
// decimal text the generation info writes.
TEST(RequestJson, RefusalsNameTheExpectedTypeAndSeedsReadAsText) {
    // Each message is compared in full, so a changed wording or integer range has to be changed
    // here too. Offending numbers are quoted by value (512.5), while strings, arrays and booleans
    // are named by kind. For a list, the text describes the element that does not fit.
    const struct {
        const char* body;
        const char* message; // after "invalid generation parameters: "; "" when the read passes
        // Compared in passing rows alone; the 0 in the refused rows is filler. The text form has
        // the same range as the number: 9223372036854775807 is read and one more is refused, as
        // are a plus sign, an inner blank and an empty string.
        int64_t seed;
    } cases[] = {
        {R"({"width": "128"})", "width: invalid value type or range (expected an integer from -2147483648 to "
                                "2147483647, not a string)", 0},
        {R"({"width": 512.5})", "width: invalid value type or range (expected an integer from -2147483648 to "
                                "2147483647, not 512.5)", 0},
        {R"({"strength": true})", "strength: invalid value type or range (expected a number, not a boolean)", 0},
        {R"({"prompt": ["a"]})", "prompt: invalid value type or range (expected a string, not an array)", 0},
        {R"({"hires": {"enabled": "yes"}})", "enabled: invalid value type or range (expected true or false, not a "
                                             "string)", 0},
        {R"({"sample_params": {"custom_sigmas": [3, "1", 0]}})",
         "custom_sigmas: invalid value type or range (expected an array of numbers, not an array holding a string)", 0},
        {R"({"sample_params": {"guidance": {"slg": {"layers": [7, null]}}}})",
         "layers: invalid value type or range (expected an array of integers, not an array holding null)", 0},
        {R"({"sample_params": {"guidance": {"slg": {"layers": [7, 8.5]}}}})",
         "layers: invalid value type or range (expected an array of integers, not an array holding 8.5)", 0},
        {R"({"lora": [{"path": "a", "multiplier": "1"}]})",
         R"(invalid lora: entry 0: "multiplier" must be a number, not a string)", 0},
        {R"({"lora": [{"path": 5}]})", R"(invalid lora: entry 0: "path" must be a string, not 5)", 0},
        {R"({"lora": [{"path": "a"}, {"path": "b", "is_high_noise": 1}]})",
         R"(invalid lora: entry 1: "is_high_noise" must be true or false, not 1)", 0},
        {R"({"seed": "42"})", "", 42},
        {R"({"seed": "-7"})", "", -7},
        {R"({"seed": "9223372036854775807"})", "", std::numeric_limits<int64_t>::max()},
        {R"({"seed": "9223372036854775808"})", "seed: invalid value type or range (expected an integer or its "
                                               "decimal text, not a string that holds no 64-bit integer)", 0},
        {R"({"seed": "4 2"})", "seed: invalid value type or range (expected an integer or its decimal text, not a "
                               "string that holds no 64-bit integer)", 0},
        {R"({"seed": ""})", "seed: invalid value type or range (expected an integer or its decimal text, not a "
                            "string that holds no 64-bit integer)", 0},
        {R"({"seed": "+3"})", "seed: invalid value type or range (expected an integer or its decimal text, not a "
                              "string that holds no 64-bit integer)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        VXGenerationParams params;
        const Read r = read(params, c.body);
        if (*c.message == '\0') {
            EXPECT_TRUE(r.ok);
            EXPECT_TRUE(r.log.empty());
            EXPECT_EQ(params.seed, c.seed);
        } else {
            EXPECT_FALSE(r.ok);
            // Comparing the whole vector also proves that a refusal writes exactly one line.
            EXPECT_EQ(r.log, std::vector<std::string>{std::string("invalid generation parameters: ") + c.message});
        }
    }
}

// A job's generation info read as a request: its "loras" list and its rules
// object give what the request keys would.
TEST(RequestJson, GenerationInfoNamesReadAsTheRequestKeys) {
    VXGenerationParams params;
    // The maps are keyed by what the resolver returns, not by the path in the request, so the
    // prefix in the expected keys shows that it ran.
    const auto resolver = [](const std::string& name) { return "/loras/" + name; };
    // The body also carries "schema" and "kind", which must not make the read fail. The
    // "is_high_noise" flag decides which of the two LoRA maps an entry goes to.
    const Read r = read(params, R"({"schema": "veltrix.generation/v1", "kind": "image", "seed": "5",
        "loras": [{"is_high_noise": false, "multiplier": 0.5, "path": "a.safetensors"},
                  {"is_high_noise": true, "multiplier": 2, "path": "b.safetensors"}],
        "image_preprocess": {"rules": "resize=64x64"}})", resolver);
    // The message picks the first log line only if there is one, so a failure without a log does
    // not index an empty vector.
    ASSERT_TRUE(r.ok) << (r.log.empty() ? "" : r.log[0]);
    EXPECT_EQ(params.seed, 5);
    EXPECT_EQ(params.loras, (std::map<std::string, float>{{"/loras/a.safetensors", 0.5f}}));
    EXPECT_EQ(params.high_noise_loras, (std::map<std::string, float>{{"/loras/b.safetensors", 2.0f}}));
    EXPECT_EQ(params.image_preprocess, "resize=64x64");
    // "lora" wins when both are there.
    ASSERT_TRUE(read(params, R"({"lora": [{"path": "c"}], "loras": [{"path": "d"}]})", resolver).ok);
    // The second read uses the same record, so this also shows replacement: a.safetensors from the
    // first read is gone, "d" was not merged in, and the missing multiplier counts as 1.
    EXPECT_EQ(params.loras, (std::map<std::string, float>{{"/loras/c", 1.0f}}));
}

// Valid JSON whose root is no object passes as a request that sets nothing. Callers rely on this
// merge: they fill in defaults first and then read the body over them.
TEST(RequestJson, AMergeOverDefaultsWhateverTheRootIs) {
    for (const char* body : {"{}", "[1, 2]", "7", "\"text\"", "null"}) {
        SCOPED_TRACE(body);
        VXGenerationParams params;
        // One string, one seed and one nested field stand for the defaults, so a read that reset
        // the record or just its sampling block would be noticed.
        params.prompt          = "default prompt";
        params.seed            = 5;
        params.sample_params.sample_steps = 20;
        const Read r = read(params, body);
        EXPECT_TRUE(r.ok);
        EXPECT_TRUE(r.log.empty());
        EXPECT_EQ(params.prompt, "default prompt");
        EXPECT_EQ(params.seed, 5);
        EXPECT_EQ(params.sample_params.sample_steps, 20);
    }
    VXGenerationParams params;
    params.negative_prompt = "kept";
    // An unknown key is skipped, even with an object as its value, and does not refuse the body.
    ASSERT_TRUE(read(params, R"({"prompt": "a cat", "unknown": {"x": 1}, "Width": 9})").ok);
    EXPECT_EQ(params.prompt, "a cat");
    EXPECT_EQ(params.negative_prompt, "kept");
    EXPECT_FALSE(params.width); // keys compare case-sensitively
}

TEST(RequestJson, MalformedOrTooDeepBodiesAreRefusedNamingTheirSizeNotTheirText) {
    // The first body is cut off, the second holds a comment, and the third is well-formed JSON
    // refused for its 200 levels of nesting. The body is a copy in each round because the list's
    // strings are temporaries built for the loop.
    for (const std::string body : {std::string("{"), std::string("{\"a\": 1 /* no comments */}"),
                                   std::string(200, '[') + std::string(200, ']')}) {
        VXGenerationParams params;
        params.prompt = "untouched";
        const Read r  = read(params, body);
        EXPECT_FALSE(r.ok);
        ASSERT_EQ(r.log.size(), 1u);
        // A body may be megabytes: the log names its size and the reason.
        EXPECT_EQ(r.log[0].rfind("json parse failed (" + std::to_string(body.size()) + " bytes): ", 0), 0u) << r.log[0];
        // Just the 400-byte body is checked for this. A short one such as "{" could appear in the
        // parser's reason by chance.
        if (body.size() > 100) {
            EXPECT_EQ(r.log[0].find(body), std::string::npos);
        }
        // Parsing comes before any field is written, so a body that does not parse leaves the
        // record as it was.
        EXPECT_EQ(params.prompt, "untouched");
    }
    // Brackets inside strings are text, not nesting.
    VXGenerationParams params;
    // 500 brackets are far more than the 200 levels refused above, so a depth count that also
    // looked inside strings would refuse this prompt. Brackets need no escape in JSON, which lets
    // the body be joined by hand.
    const std::string prompt(500, '[');
    ASSERT_TRUE(read(params, "{\"prompt\": \"" + prompt + "\"}").ok);
    EXPECT_EQ(params.prompt, prompt);
}

// The nested blocks of a request do not map one to one onto the record: some land in a nested
// struct, others in flat fields of the record. This test pins where each key ends up, with a
// different value for nearly every field so that mixed-up keys show.
TEST(RequestJson, NestedSamplingHiresAndTilingBlocks) {
    VXGenerationParams params;
    const Read r = read(params, R"({
        "hires": {"enabled": true, "upscaler": "Latent", "scale": 1.5, "target_width": 640, "target_height": 512,
                  "steps": 4, "denoising_strength": 0.6, "custom_sigmas": [3, 1.5, 0], "upscale_tile_size": 128},
        "sample_params": {"sample_steps": 12, "eta": 0.25, "shifted_timestep": 3, "flow_shift": 2,
                          "extra_sample_args": "a=1", "custom_sigmas": [14.6, 0.0], "sample_method": "euler_a",
                          "scheduler": "karras",
                          "guidance": {"txt_cfg": 6.5, "img_cfg": 1.5, "distilled_guidance": 3.5,
                                       "slg": {"layers": [7, 8, 9], "layer_start": 0.01, "layer_end": 0.2, "scale": 2}}},
        "high_noise_sample_params": {"sample_steps": 6, "custom_sigmas": [1, 0], "extra_sample_args": "b=2",
                                     "guidance": {"txt_cfg": 4, "slg": {"layers": [1]}}},
        "vae_tiling_params": {"enabled": true, "temporal_tiling": false, "tile_size_w": 256, "tile_size_h": 128,
                              "target_overlap": 0.25, "rel_size_w": 0.5, "rel_size_h": 3,
                              "extra_tiling_args": "x=1"}
    })");
    ASSERT_TRUE(r.ok);
    // The "hires" object has no struct of its own; its keys go to fields with a hires_ prefix.
    EXPECT_EQ(params.hires_enabled, true);
    EXPECT_EQ(params.hires_upscaler, "Latent");
    EXPECT_EQ(params.hires_scale, 1.5f);
    EXPECT_EQ(params.hires_target_width, 640);
    EXPECT_EQ(params.hires_target_height, 512);
    EXPECT_EQ(params.hires_steps, 4);
    EXPECT_EQ(params.hires_denoising_strength, 0.6f);
    EXPECT_EQ(params.hires_custom_sigmas, (std::vector<float>{3.0f, 1.5f, 0.0f}));
    EXPECT_EQ(params.hires_upscale_tile_size, 128);
    EXPECT_FALSE(params.upscale_tile_size); // the request cannot set the top-level one

    const VXSampleParams& s = params.sample_params;
    EXPECT_EQ(s.sample_steps, 12);
    EXPECT_EQ(s.eta, 0.25f);
    EXPECT_EQ(s.shifted_timestep, 3);
    EXPECT_EQ(s.flow_shift, 2.0f);
    EXPECT_EQ(s.sample_method, "euler_a");
    EXPECT_EQ(s.scheduler, "karras");
    // The "guidance" object and the "slg" object inside it are flattened into the same sampling
    // struct as the step count.
    EXPECT_EQ(s.txt_cfg, 6.5f);
    EXPECT_EQ(s.img_cfg, 1.5f);
    EXPECT_EQ(s.distilled_guidance, 3.5f);
    EXPECT_EQ(s.slg_layer_start, 0.01f);
    EXPECT_EQ(s.slg_layer_end, 0.2f);
    EXPECT_EQ(s.slg_scale, 2.0f);
    // Three values from inside "sample_params" are kept on the record itself and not in its
    // sampling struct: the extra arguments, the custom sigmas and the "layers" list of "slg".
    EXPECT_EQ(params.extra_sample_args, "a=1");
    EXPECT_EQ(params.custom_sigmas, (std::vector<float>{14.6f, 0.0f}));
    EXPECT_EQ(params.skip_layers, (std::vector<int32_t>{7, 8, 9}));

    // The high-noise pass never reads custom sigmas.
    EXPECT_EQ(params.high_noise_sample_params.sample_steps, 6);
    // The body does give this pass custom sigmas, [1, 0]. The check above, that custom_sigmas
    // still holds 14.6 and 0, shows that they did not overwrite the main pass's list.
    EXPECT_EQ(params.high_noise_sample_params.txt_cfg, 4.0f);
    EXPECT_EQ(params.high_noise_extra_sample_args, "b=2");
    EXPECT_EQ(params.high_noise_skip_layers, (std::vector<int32_t>{1}));

    const VXTilingParams& t = params.vae_tiling_params;
    EXPECT_EQ(t.enabled, true);
    EXPECT_EQ(t.temporal_tiling, false);
    EXPECT_EQ(t.tile_size_w, 256);
    EXPECT_EQ(t.tile_size_h, 128);
    EXPECT_EQ(t.target_overlap, 0.25f);
    EXPECT_EQ(t.rel_size_w, 0.5f);
    EXPECT_EQ(t.rel_size_h, 3.0f);
    EXPECT_EQ(params.extra_tiling_args, "x=1");
    ASSERT_NE(t.extra_tiling_args, nullptr);
    EXPECT_STREQ(t.extra_tiling_args, "x=1");
    // Compares addresses, not text: the tiling struct borrows the buffer of the record's own
    // string. Code that assigns extra_tiling_args or outlives the record must set this pointer
    // again or it goes stale.
    EXPECT_EQ(t.extra_tiling_args, params.extra_tiling_args.c_str());

    // A guidance value that is no object is ignored like any other block.
    VXGenerationParams other;
    // A block of the wrong kind is skipped and its neighbours are still read, so sample_steps
    // arrives. That differs from a wrong value for a single key, which refuses the request.
    ASSERT_TRUE(read(other, R"({"sample_params": {"guidance": 3, "sample_steps": 2}})").ok);
    EXPECT_EQ(other.sample_params.sample_steps, 2);
    EXPECT_FALSE(other.sample_params.txt_cfg);
}

TEST(RequestJson, LoraListWithResolverSumsAndHighNoise) {
    VXGenerationParams params;
    // Old entries in both maps show that a "lora" list replaces them. Merging would leave the
    // stale keys behind.
    params.loras["stale.safetensors"]            = 1.0f;
    params.high_noise_loras["stale.safetensors"] = 1.0f;
    // An empty result is how a resolver says that it does not know the path.
    const auto resolver = [](const std::string& name) -> std::string {
        return name == "missing" ? "" : "/loras/" + name;
    };
    ASSERT_TRUE(read(params,
                     R"({"lora": [{"path": "a", "multiplier": 0.5}, {"path": "a", "multiplier": 0.25},
                                  {"path": "b"}, {"path": "c", "is_high_noise": true, "multiplier": -1}]})",
                     resolver)
                    .ok);
    // The two entries for "a" add up, 0.5 + 0.25 = 0.75, while "b" gets the default of 1. All
    // these values are exact in binary, so comparing floats for equality is sound. Sums are kept
    // per map, and "c" appears in the high-noise one alone.
    EXPECT_EQ(params.loras, (std::map<std::string, float>{{"/loras/a", 0.75f}, {"/loras/b", 1.0f}}));
    EXPECT_EQ(params.high_noise_loras, (std::map<std::string, float>{{"/loras/c", -1.0f}}));

    // An empty list is the way to clear both maps; null is refused, as the first row of the table
    // below shows.
    ASSERT_TRUE(read(params, R"({"lora": []})").ok);
    EXPECT_TRUE(params.loras.empty());
    EXPECT_TRUE(params.high_noise_loras.empty());

    // Without a resolver the path is taken as given.
    ASSERT_TRUE(read(params, R"({"lora": [{"path": "x.safetensors"}]})").ok);
    EXPECT_EQ(params.loras, (std::map<std::string, float>{{"x.safetensors", 1.0f}}));

    const struct {
        const char* body;
        const char* message;
    } refusals[] = {
        {R"({"lora": null})", R"(invalid lora: "lora" must be an array of {"path", "multiplier"} objects)"},
        {R"({"lora": {"path": "a"}})", R"(invalid lora: "lora" must be an array of {"path", "multiplier"} objects)"},
        {R"({"lora": ["a"]})", "invalid lora: entry 0 is no object"},
        {R"({"lora": [{"path": "a"}, "a"]})", "invalid lora: entry 1 is no object"},
        {R"({"lora": [{"multiplier": 1}]})", R"(invalid lora: entry 0 has no "path")"},
        {R"({"lora": [{"path": ""}]})", R"(invalid lora: entry 0 has no "path")"},
        {R"({"lora": [{"path": "missing"}]})",
         R"(invalid lora: entry 0: no LoRA has the path 'missing' (the capabilities list them under "loras"))"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.body);
        VXGenerationParams p;
        const Read r = read(p, c.body, resolver);
        EXPECT_FALSE(r.ok);
        // Entries are counted from 0, so a bad second element is "entry 1". These messages begin
        // with "invalid lora" and not with the prefix used for other generation parameters.
        EXPECT_EQ(r.log, std::vector<std::string>{c.message});
    }
    // Entries before a bad one stay.
    VXGenerationParams p;
    // Entries are stored one by one as they are checked, so a refused read can leave a partly
    // filled map. A caller must not take a refused record for an unchanged one.
    Read r = read(p, R"({"lora": [{"path": "a"}, {"path": "missing"}]})", resolver);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(p.loras, (std::map<std::string, float>{{"/loras/a", 1.0f}}));
}

// Covers the three single-image keys. The channel count belongs to the key, not to the picture
// sent: init and control images end up with three channels here and the mask with one.
TEST(RequestJson, SingleImagesWithDataUrlsLineBreaksAndNull) {
    // Base64 text contains no quote or backslash, so it can be pasted between JSON quotes without
    // escaping.
    const std::string rgb = png_b64(4, 3, 3);
    VXGenerationParams params;
    ASSERT_TRUE(read(params, R"({"init_image": ")" + rgb + R"(", "control_image": "data:image/png;base64,)" + rgb +
                                 R"(", "mask_image": ")" + png_b64(4, 3, 1) + R"("})")
                    .ok);
    EXPECT_EQ(params.init_image.width, 4u);
    EXPECT_EQ(params.init_image.height, 3u);
    EXPECT_EQ(params.init_image.channel, 3u);
    EXPECT_EQ(bytes(params.init_image), pixels(4, 3, 3));
    EXPECT_EQ(bytes(params.control_image), pixels(4, 3, 3)); // the prefix is dropped
    EXPECT_EQ(params.mask_image.channel, 1u);
    EXPECT_EQ(bytes(params.mask_image), pixels(4, 3, 1));

    // Grey becomes RGB for the keep-channels reads; the mask asks for grey.
    ASSERT_TRUE(read(params, R"({"init_image": ")" + png_b64(2, 2, 1) + R"("})").ok);
    // The PNG sent here is grey with one channel, so a count of 3 can come from the conversion
    // alone.
    EXPECT_EQ(params.init_image.channel, 3u);
    ASSERT_TRUE(read(params, R"({"mask_image": ")" + rgb + R"("})").ok);
    EXPECT_EQ(params.mask_image.channel, 1u);

    // Null clears, keeping the channel count the key asks for.
    ASSERT_TRUE(read(params, R"({"mask_image": null, "control_image": null})").ok);
    // A cleared image has no data and zero width but still reports its channel count, 1 for the
    // mask and 3 for the control image.
    EXPECT_EQ(params.mask_image.data, nullptr);
    EXPECT_EQ(params.mask_image.width, 0u);
    EXPECT_EQ(params.mask_image.channel, 1u);
    EXPECT_EQ(params.control_image.data, nullptr);
    EXPECT_EQ(params.control_image.channel, 3u);

    // A line break ends the data: the decoder gets a cut PNG and the old image stays.
    const std::string broken = rgb.substr(0, 40) + "\\n" + rgb.substr(40);
    // The two characters \n are a JSON escape, so the decoder meets a real line break after
    // parsing. The 40 characters before it give 30 bytes, which end inside the PNG header.
    VXGenerationParams p;
    Read r = read(p, R"({"prompt": "p", "init_image": ")" + broken + R"("})");
    EXPECT_FALSE(r.ok);
    ASSERT_FALSE(r.log.empty());
    // Just the last line is pinned, which leaves room for other lines before it.
    EXPECT_EQ(r.log.back(), "invalid init_image");
    EXPECT_EQ(p.prompt, "p"); // read before the media
    // Three ways to fail with one message: a value that is no string, text outside the Base64
    // alphabet, and valid Base64 whose bytes are no image.
    for (const char* body : {R"({"mask_image": 5})", R"({"mask_image": "!!!"})", R"({"mask_image": "aGVsbG8="})"}) {
        SCOPED_TRACE(body);
        r = read(params, body);
        EXPECT_FALSE(r.ok);
        ASSERT_FALSE(r.log.empty());
        EXPECT_EQ(r.log.back(), "invalid mask_image");
    }
}

// Lists share one error message whatever element is at fault, unlike the single images, which name
// their key.
TEST(RequestJson, ImageListsVideosAndSound) {
    const std::string rgb  = png_b64(4, 3, 3);
    const std::string rgba = png_b64(2, 2, 4);
    VXGenerationParams params;
    // "ref_videos" is a list of videos, each of them a list of frames, hence the double brackets.
    ASSERT_TRUE(read(params, R"({"ref_images": [")" + rgb + R"(", ")" + rgba + R"("], "control_frames": [")" + rgba +
                                 R"("], "ref_videos": [[")" + rgb + R"(", ")" + rgb + R"("], [")" + rgba + R"("]]})")
                    .ok);
    ASSERT_EQ(params.ref_images.size(), 2u);
    EXPECT_EQ(params.ref_images[1].channel, 4u); // kept as stored
    EXPECT_EQ(bytes(params.ref_images[1]), pixels(2, 2, 4));
    ASSERT_EQ(params.control_frames.size(), 1u);
    // The frame sent has four channels, but control frames are brought to three, while reference
    // images keep their alpha channel.
    EXPECT_EQ(params.control_frames[0].channel, 3u);
    ASSERT_EQ(params.ref_videos.size(), 2u);
    EXPECT_EQ(params.ref_videos[0].size(), 2u);
    EXPECT_EQ(params.ref_videos[1].size(), 1u);

    // A WAV file, with and without a data-URL prefix.
    const std::string dir  = vx_test::temp_dir();
    const std::string path = dir + "/tone.wav";
    // Interleaved samples: three frames of two channels. The last one is full scale, so the end of
    // the data and the top of the range are both checked.
    const float samples[]  = {0.5f, -0.5f, 0.25f, -0.25f, 0.0f, 1.0f};
    ASSERT_TRUE(write_wav_to_file(path, samples, 3, 2, 16000));
    std::vector<uint8_t> wav;
    ASSERT_TRUE(read_binary_file_bytes(path.c_str(), wav));
    ASSERT_TRUE(read(params, R"({"ref_audios": ["data:audio/wav;base64,)" + b64(wav) + R"("], "ref_video_audios": [")" +
                                 b64(wav) + R"(", ")" + b64(wav) + R"("]})")
                    .ok);
    ASSERT_EQ(params.ref_audios.size(), 1u);
    EXPECT_EQ(params.ref_audios[0].sample_rate, 16000u);
    EXPECT_EQ(params.ref_audios[0].channels, 2u);
    ASSERT_EQ(params.ref_audios[0].samples.size(), 6u);
    // The tolerance allows for rounding in the stored samples; one step of 16-bit sound would be
    // about 0.00003.
    EXPECT_NEAR(params.ref_audios[0].samples[0], 0.5f, 1e-4);
    EXPECT_NEAR(params.ref_audios[0].samples[5], 1.0f, 1e-4);
    EXPECT_EQ(params.ref_video_audios.size(), 2u);

    // Null and [] empty a list; an absent key leaves it.
    ASSERT_TRUE(read(params, R"({"ref_images": null, "ref_videos": [], "ref_audios": []})").ok);
    EXPECT_TRUE(params.ref_images.empty());
    EXPECT_TRUE(params.ref_videos.empty());
    EXPECT_TRUE(params.ref_audios.empty());
    // The last body did not mention control_frames, so the frame from the first read is still
    // there.
    EXPECT_EQ(params.control_frames.size(), 1u);

    // An empty inner list is refused although an empty "ref_videos" is fine: a list may have no
    // videos, but a video must have frames. The other rows hold wrong containers, a number among
    // strings, and bytes that are no image or no sound, such as a PNG sent as audio.
    const std::string refusals[] = {
        R"({"ref_videos": [[]]})",
        R"({"ref_videos": [")" + rgb + R"("]})",
        R"({"ref_videos": {"a": 1}})",
        R"({"ref_images": [")" + rgb + R"(", 3]})",
        R"({"ref_images": "x"})",
        R"({"control_frames": ["AAAA"]})",
        R"({"ref_audios": ["AAAA"]})",
        R"({"ref_audios": [""]})",
        R"({"ref_video_audios": [")" + rgb + R"("]})",
    };
    for (const std::string& body : refusals) {
        // The trace is cut because these bodies carry whole images in Base64.
        SCOPED_TRACE(body.substr(0, 60));
        VXGenerationParams p;
        const Read r = read(p, body);
        EXPECT_FALSE(r.ok);
        ASSERT_FALSE(r.log.empty());
        EXPECT_EQ(r.log.back(), "invalid input image/audio/video array");
    }
    // The images decoded before a bad element stay.
    VXGenerationParams p;
    // Elements are appended as they are decoded, so the failure of the second one leaves the first
    // in the list.
    EXPECT_FALSE(read(p, R"({"ref_images": [")" + rgb + R"(", "!"]})").ok);
    EXPECT_EQ(p.ref_images.size(), 1u);
}

TEST(RequestJson, ImageLimitsAreCheckedBeforeAnythingIsRead) {
    const std::string rgb = png_b64(4, 3, 3); // 12 pixels
    RequestImageLimits limits;
    limits.max_images_per_list = 2;
    // Exactly two 4 x 3 images: 12 + 12 = 24. The limit is inclusive, so the first row passes with
    // one init and one reference image, and a third image makes 36 and is refused.
    limits.max_pixels          = 24;
    struct Case {
        std::string body;
        const char* error; // null: read
    };
    // The pixel total runs over the whole request: the video row has at most two frames per video
    // but 36 pixels in all. The rows with "!" entries, which are no images, still report the
    // count, so lists are counted before their elements are decoded.
    const Case cases[] = {
        {R"({"init_image": ")" + rgb + R"(", "ref_images": [")" + rgb + R"("]})", nullptr},
        {R"({"init_image": ")" + rgb + R"(", "ref_images": [")" + rgb + R"(", ")" + rgb + R"("]})",
         "invalid generation parameters: the images of the request hold more than 24 pixels"},
        {R"({"ref_videos": [[")" + rgb + R"("], [")" + rgb + R"(", ")" + rgb + R"("]]})",
         "invalid generation parameters: the images of the request hold more than 24 pixels"},
        {R"({"control_frames": ["!", "!", "!"]})",
         "invalid generation parameters: control_frames holds 3 images, more than the limit of 2"},
        {R"({"prompt_images": {"a": ")" + rgb + R"(", "b": "!", "c": "!"}})",
         "invalid generation parameters: prompt_images holds 3 images, more than the limit of 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 80));
        VXGenerationParams params;
        // Captured by hand because read() has no parameter for the limits.
        fe_test::FrontendLogCapture capture;
        // Drops the body's opening brace and puts a prompt in front, so each request starts with a
        // plain field that would be read first if the limits came later.
        const bool ok = params.from_json_str(R"({"prompt": "read", )" + c.body.substr(1), {}, limits);
        if (c.error == nullptr) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(params.init_image.width, 4u);
            continue;
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(capture.messages(), std::vector<std::string>{c.error});
        // The prompt stands first in the body and is still empty, so the limits were applied
        // before any field was stored.
        EXPECT_EQ(params.prompt, "");
        EXPECT_EQ(params.init_image.data, nullptr);
    }
}

TEST(RequestJson, ImagesReadBeforeTheJobAreNotDecodedFromBase64Again) {
    const std::string wide = png_b64(4, 3, 3), square = png_b64(2, 2, 3), grey = png_b64(3, 3, 1);
    // In this JSON library a braced list whose elements are all pairs starting with a string
    // becomes an object. "prompt_images" relies on that, while "ref_videos" spells out array(),
    // since a bare {{square, wide}} would turn into an object with one key.
    const nlohmann::json body = {
        {"prompt", "read"},
        {"init_image", wide},
        {"mask_image", grey},
        {"ref_images", {square, "data:image/png;base64," + wide}},
        {"ref_videos", nlohmann::json::array({nlohmann::json::array({square, wide})})},
        {"prompt_images", {{"face", square}}},
    };
    RequestImageLimits limits;
    RequestImages images;
    std::string error;
    // As the route reads them: every image once.
    ASSERT_TRUE(images.read(body, limits, error)) << error;
    // One init image, one mask, two reference images, two video frames and one prompt image make
    // seven. Images are counted by place in the request, not by distinct text: the same square
    // appears three times.
    EXPECT_EQ(images.decoded(), 7u);
    EXPECT_GT(images.byte_size(), 0u);

    VXGenerationParams params;
    ASSERT_TRUE(params.from_json_str(body.dump(), {}, limits, &images));
    // The count stays at seven, so this read took each image from the earlier one, even though the
    // body went through text and was parsed again.
    EXPECT_EQ(images.decoded(), 7u);
    EXPECT_EQ(params.init_image.width, 4u);
    EXPECT_EQ(params.init_image.height, 3u);
    EXPECT_EQ(params.mask_image.channel, 1u);
    ASSERT_EQ(params.ref_images.size(), 2u);
    EXPECT_EQ(params.ref_images[0].width, 2u);
    EXPECT_EQ(params.ref_images[1].width, 4u);
    ASSERT_EQ(params.ref_videos.size(), 1u);
    ASSERT_EQ(params.ref_videos[0].size(), 2u);
    EXPECT_EQ(params.ref_videos[0][1].width, 4u);
    // Asserted first because at() throws when the name is missing.
    ASSERT_EQ(params.prompt_images.count("face"), 1u);
    EXPECT_EQ(params.prompt_images.at("face").width, 2u);

    // A text that changed since (as a model's constraints may change it) is
    // read anew, and counted against the limits.
    nlohmann::json changed = body;
    changed["ref_images"][0] = grey;
    VXGenerationParams again;
    ASSERT_TRUE(again.from_json_str(changed.dump(), {}, limits, &images));
    // One image differs from the first body, so the count rises by one. The counter belongs to the
    // shared object and runs on across reads.
    EXPECT_EQ(images.decoded(), 8u);
    EXPECT_EQ(again.ref_images[0].width, 3u);
    // The pixels of the changed body in order: init 12, mask 9, references 9 and 12, video frames
    // 4 and 12, prompt image 4, in total 62. The limit is one less, so the refusal shows that
    // images decoded earlier still count.
    limits.max_pixels = 12 + 9 + 9 + 12 + 4 + 12 + 4 - 1;
    EXPECT_FALSE(again.from_json_str(changed.dump(), {}, limits, &images));
}

// These two keys are handled before the ordinary fields, so when either is refused the prompt
// stays empty, wherever it stands in the body.
TEST(RequestJson, PreprocessRulesAndPromptImagesComeFirst) {
    const struct {
        const char* body;
        bool ok;
        // Holds the resulting rules when ok is true and the whole log line otherwise.
        const char* rules_or_message;
    } cases[] = {
        {R"({"image_preprocess": "crop:center"})", true, "crop:center"},
        {R"({"image_preprocess": ["a", "b"]})", true, "a;b"},
        {R"({"image_preprocess": ["a", "", "b"]})", true, "a;;b"},
        {R"({"image_preprocess": ["", "a"]})", true, "a"},
        {R"({"image_preprocess": []})", true, ""},
        {R"({"image_preprocess": ["a", 1], "prompt": "x"})", false, "image_preprocess must contain rule strings"},
        {R"({"image_preprocess": null, "prompt": "x"})", false, "image_preprocess must be a string or array of strings"},
        {R"({"image_preprocess": {"a": "b"}})", false, "image_preprocess must be a string or array of strings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        VXGenerationParams params;
        // A preset value tells the empty array, which replaces it with an empty string, from a
        // refusal, which keeps it.
        params.image_preprocess = "old";
        const Read r            = read(params, c.body);
        EXPECT_EQ(r.ok, c.ok);
        if (c.ok) {
            // Rules are joined with ';', put in once there is text before it. That is why ["a",
            // "", "b"] gives "a;;b" while ["", "a"] gives just "a".
            EXPECT_EQ(params.image_preprocess, c.rules_or_message);
        } else {
            EXPECT_EQ(r.log, std::vector<std::string>{c.rules_or_message});
            EXPECT_EQ(params.image_preprocess, "old");
            EXPECT_EQ(params.prompt, ""); // nothing else was read
        }
    }

    const std::string rgb = png_b64(4, 3, 3);
    VXGenerationParams params;
    ASSERT_TRUE(read(params, R"({"prompt_images": {"cat": ")" + rgb + R"(", "dog": ")" + png_b64(2, 2, 4) + R"("}})").ok);
    ASSERT_EQ(params.prompt_images.size(), 2u);
    EXPECT_EQ(bytes(params.prompt_images["cat"]), pixels(4, 3, 3));
    // This picture was sent with four channels; prompt images are brought to three.
    EXPECT_EQ(params.prompt_images["dog"].channel, 3u);

    // Refused here are a name with '>' in it, an empty name, a value that is no string, and an
    // array in place of the object.
    for (const std::string body : {R"({"prompt_images": {"a>b": ")" + rgb + R"("}, "prompt": "x"})",
                                   R"({"prompt_images": {"": ")" + rgb + R"("}})",
                                   R"({"prompt_images": {"ok": ")" + rgb + R"(", "bad": 1}})",
                                   std::string(R"({"prompt_images": ["x"]})")}) {
        SCOPED_TRACE(body.substr(0, 40));
        const Read r = read(params, body);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.log.empty()); // silent
        // The record still holds "cat" and "dog" from the read above. The valid "ok" image of the
        // third body was not added either, so this map is replaced as a whole or not at all,
        // unlike the image lists, which keep what came before a bad element.
        EXPECT_EQ(params.prompt_images.size(), 2u);
        EXPECT_EQ(params.prompt, "");
    }
}

} // namespace

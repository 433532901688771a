// Request reading: microseconds to read a typical 2 KB request body into a
// generation parameter record next to a bare JSON parse of the same text
// (timed in turns in the same run; the goal is a ratio of at most 2), and
// milliseconds to read a request carrying a 4 MB base64 PNG init image.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_common.h"
#include "common.h"
#include "media_io.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs the callable once and returns the elapsed wall time in microseconds. The steady clock
// cannot step backwards, so a clock adjustment never yields a negative sample. Repetition and
// averaging are left to the caller.
template <typename Fn>
double timed_us(Fn&& fn) {
    const auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Standard base64 with padding: three bytes become one 24-bit group, cut into four 6-bit indices
// into the alphabet. Empty input gives an empty string.
std::string base64(const std::vector<uint8_t>& bytes) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups, so 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters and the string
    // does not regrow while it is filled.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size rather than i < size - 2, because the unsigned subtraction would
    // wrap for inputs shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t g = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out += a[g >> 18];
        out += a[(g >> 12) & 63];
        out += a[(g >> 6) & 63];
        out += a[g & 63];
    }
    // One or two bytes are left over, and the absent ones count as zero bits. The single byte 77
    // gives indices 19 and 16, hence "TQ=="; with two bytes the third character carries data and
    // only the last is padding.
    if (i < bytes.size()) {
        uint32_t g = uint32_t(bytes[i]) << 16;
        if (i + 1 < bytes.size()) g |= uint32_t(bytes[i + 1]) << 8;
        out += a[g >> 18];
        out += a[(g >> 12) & 63];
        out += i + 1 < bytes.size() ? a[(g >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// A request as a client writes it: prompts, sizes, sampling and guidance,
// hires fix, tiling, two LoRAs and a few server-level keys.
std::string typical_request() {
    std::string prompt;
    // Whole phrases are appended until the limit is reached, so the prompt can end somewhat past
    // 900 characters.
    while (prompt.size() < 900) {
        prompt += "a lighthouse on a cliff at dusk, dramatic clouds, (volumetric light:1.2), highly detailed, ";
    }
    std::string negative;
    while (negative.size() < 400) {
        negative += "blurry, low quality, jpeg artifacts, watermark, ";
    }
    // In this initializer syntax a list whose elements are all pairs starting with a string
    // becomes an object, and other lists become arrays. So "layers" is an array of numbers and
    // "lora" an array of two objects.
    nlohmann::json body = {
        {"model-name", "sd15"},
        {"prompt", prompt},
        {"negative_prompt", negative},
        {"width", 768},
        {"height", 512},
        {"seed", 123456789},
        {"batch_count", 2},
        {"clip_skip", 2},
        {"strength", 0.75},
        {"output_format", "png"},
        {"output_compression", 90},
        {"preview", "proj"},
        {"preview_interval", 2},
        {"embed_image_metadata", true},
        {"cache_mode", "easycache"},
        {"cache_option", "threshold=0.2"},
        {"sample_params",
         {{"sample_steps", 28},
          {"sample_method", "dpm++2m"},
          {"scheduler", "karras"},
          {"eta", 0.0},
          {"guidance", {{"txt_cfg", 6.5}, {"slg", {{"layers", {7, 8, 9}}, {"scale", 2.5}}}}}}},
        {"hires",
         {{"enabled", true}, {"upscaler", "Latent"}, {"scale", 1.5}, {"steps", 12}, {"denoising_strength", 0.45}}},
        {"vae_tiling_params", {{"enabled", true}, {"tile_size_w", 512}, {"tile_size_h", 512}, {"target_overlap", 0.2}}},
        {"lora",
         {{{"path", "styles/ink.safetensors"}, {"multiplier", 0.8}},
          {{"path", "detail/sharp.safetensors"}, {"multiplier", 0.35}}}},
    };
    return body.dump();
}

} // namespace

int main() {
    vx_bench::print_load("start");
    const std::string text = typical_request();
    // Only joins strings, so no file lookup by the resolver enters the timing.
    const auto resolver    = [](const std::string& name) { return "/models/lora/" + name; };
    VXGenerationParams defaults;
    defaults.strength = 1.0f;
    defaults.vae_tiling_params.target_overlap = 0.125f;

    const int rounds = 20000;
    std::vector<double> ours, bare;
    // Collects a value from every timed body so the optimizer cannot discard the work; the exit
    // code depends on it too.
    size_t sink = 0;
    // The two measurements alternate, so a slow change in machine load or clock speed affects both
    // and largely cancels in the ratio.
    for (int turn = 0; turn < 5; ++turn) {
        bare.push_back(timed_us([&] {
                           for (int i = 0; i < rounds; ++i) {
                               nlohmann::json j = nlohmann::json::parse(text, nullptr, true, false);
                               sink += j.size();
                           }
                       }) /
                       rounds);
        ours.push_back(timed_us([&] {
                           for (int i = 0; i < rounds; ++i) {
                               // Each round starts from a fresh copy, so nothing read in one round
                               // carries over to the next. The cost of the copy is part of the
                               // figure.
                               VXGenerationParams params = defaults;
                               if (!params.from_json_str(text, resolver)) {
                                   std::fprintf(stderr, "the request was refused\n");
                                   std::exit(1);
                               }
                               sink += params.loras.size();
                           }
                       }) /
                       rounds);
    }
    const double o = vx_bench::median(ours), b = vx_bench::median(bare);
    std::printf("request body of %zu bytes: read into the record %.2f us, bare JSON parse %.2f us, ratio %.2f "
                "(goal at most 2)\n",
                text.size(), o, b, o / b);

    // A noisy 1024 x 1024 RGB picture: its PNG is about 3 MB, 4 MB in base64.
    const int w = 1024, h = 1024;
    std::vector<uint8_t> pixels(size_t(w) * h * 3);
    // A fixed start value makes the picture, and so the request size, the same on every run.
    uint32_t state = 99;
    for (size_t i = 0; i < pixels.size(); ++i) {
        state     = state * 1664525u + 1013904223u;
        // The red channel gets a horizontal ramp of 0 to 255, and every channel gets noise of 0 to
        // 63 from the top six bits of the state. Sums wrap at 256: column 800 with noise 63 gives
        // 200 + 63 = 263, stored as 7. The noise keeps the PNG from compressing to a small file.
        pixels[i] = uint8_t((i % 3 == 0 ? (i / 3) % w / 4 : 0) + (state >> 26));
    }
    const std::vector<uint8_t> png = encode_image_to_vector(EncodedImageFormat::PNG, pixels.data(), w, h, 3);
    // Encoding and string building happen before the timed loop, so only reading the request is
    // measured.
    const std::string image_request = "{\"init_image\": \"data:image/png;base64," + base64(png) + "\"}";
    std::vector<double> image_ms;
    for (int turn = 0; turn < 7; ++turn) {
        image_ms.push_back(timed_us([&] {
                               VXGenerationParams params;
                               if (!params.from_json_str(image_request)) {
                                   std::fprintf(stderr, "the image request was refused\n");
                                   std::exit(1);
                               }
                               sink += params.init_image.width;
                           }) /
                           1000.0);
    }
    std::printf("request with a %.2f MB base64 PNG (%dx%d RGB): %.2f ms\n", double(image_request.size()) / 1e6, w, h,
                vx_bench::median(image_ms));
    vx_bench::print_load("end");
    return sink == 0 ? 1 : 0;
}

// Built-in tokenizer figures: milliseconds to construct each tokenizer from
// its embedded vocabulary (goal for CLIP: under 50 ms) and to run its first
// encode (which builds the merge index), then microseconds to encode a
// 75-word prompt (goal: under 200 us). Medians of repeated runs.
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "tokenizers/clip_tokenizer.h"
#include "tokenizers/gemma_tokenizer.h"
#include "tokenizers/mistral_tokenizer.h"
#include "tokenizers/qwen2_tokenizer.h"

namespace {

// The word count is not computed: the printed header and the goals line both state 75, so a change
// to this text means updating them too.
const char* kPrompt =
    "A breathtaking photograph of an ancient stone lighthouse standing on a rugged cliff above a stormy "
    "sea at dusk, dramatic clouds glowing orange and violet, crashing waves throwing white spray into the "
    "air, seagulls circling the lantern room, warm light spilling from small windows, wet rocks reflecting "
    "the sky, cinematic composition, ultra detailed textures, volumetric fog drifting over the water, "
    "shot on a full frame camera with a wide lens, golden hour, award winning photography";

struct Case {
    const char* name;
    std::function<std::unique_ptr<Tokenizer>()> make;
    // Timed constructions only; median_ms adds an untimed warm-up. With 9, the tokenizer is built
    // ten times and the fifth smallest time is reported.
    int construct_runs;
};

double elapsed_ms(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main() {
    const std::vector<Case> cases = {
        {"CLIP", [] { return std::make_unique<CLIPTokenizer>(); }, 9},
        {"Qwen2", [] { return std::make_unique<Qwen2Tokenizer>(); }, 5},
        {"SenseNova U1", [] { return std::make_unique<SenseNovaU1Tokenizer>(); }, 5},
        {"Mistral", [] { return std::make_unique<MistralTokenizer>(); }, 3},
        {"Gemma", [] { return std::make_unique<GemmaTokenizer>(); }, 3},
    };
    const std::string prompt = kPrompt;
    std::printf("prompt: 75 words, %zu bytes\n", prompt.size());
    std::printf("%-13s %14s %16s %12s %8s\n", "tokenizer", "construct ms", "first encode ms", "encode us", "tokens");
    for (const Case& c : cases) {
        std::unique_ptr<Tokenizer> tokenizer;
        // Each call replaces the previous tokenizer, so a timed run also includes destroying the
        // old one. The last instance built stays alive for the encodes below.
        const double construct_ms = vx_bench::median_ms(c.construct_runs, [&] { tokenizer = c.make(); });
        std::vector<int> ids;
        // This instance has not encoded yet, so the one-off index build falls inside this
        // interval. It must stay ahead of the repeated encodes, and it is a single sample, not a
        // median.
        const auto t0         = std::chrono::steady_clock::now();
        tokenizer->encode(prompt, ids, {});
        const double first_ms = elapsed_ms(t0);
        // The index already exists here, so these runs show the steady cost: one warm-up, then the
        // middle of 201 sorted times.
        const double encode_ms = vx_bench::median_ms(201, [&] { tokenizer->encode(prompt, ids, {}); });
        // Milliseconds become microseconds here: 0.15 ms prints as 150.0.
        std::printf("%-13s %14.1f %16.1f %12.1f %8zu\n", c.name, construct_ms, first_ms, encode_ms * 1000.0,
                    ids.size());
    }
    // The goals are only printed for the reader; a missed goal does not change the exit code.
    std::printf("goals: CLIP construction < 50 ms, encode < 200 us per 75-word prompt\n");
    return 0;
}

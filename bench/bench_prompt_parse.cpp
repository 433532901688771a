// Emphasis parsing figures: a 10 KB prompt of ordinary text with brackets,
// explicit weights and BREAK markers, then the same kind of prompt at 100 KB
// and 1 MB to show the growth, and bracket-heavy shapes at 10 KB and 100 KB
// (deep nesting around one text, nested brackets each enclosing another
// piece, with the default factor and with explicit weights). Median of several runs after a warm-up.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/text/prompt_attention.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string ordinary_prompt(size_t bytes) {
    const char* parts[] = {"a photo of a (red fox:1.3) ", "in a [snowy] forest, ", "((masterpiece)), ",
                           "best quality, ", "BREAK ", "soft light \\(studio\\), ", "[[blurry]] ",
                           "(detailed fur:0.8), ", "golden hour, ", "(cinematic [grain]) "};
    std::string prompt;
    for (size_t i = 0; prompt.size() < bytes; ++i) {
        prompt += parts[(i * 7) % 10];
    }
    prompt.resize(bytes);
    return prompt;
}

std::string deep_nesting(size_t bytes) {
    const size_t depth = (bytes - 4) / 2;
    return std::string(depth, '(') + "fox " + std::string(depth, ')');
}

// "(a(a(a ... )))": every bracket opens after one more piece, so each close
// re-weights a longer tail of differently weighted pieces.
std::string nested_pieces(size_t bytes) {
    const size_t depth = bytes / 3;
    std::string prompt;
    for (size_t i = 0; i < depth; ++i) {
        prompt += "(a";
    }
    return prompt + std::string(depth, ')');
}

// "(a(a(a ... :1.0001):1.0001)...": like the above with explicit weights
// close to 1, which keep every piece's weight distinct far longer.
std::string nested_weights(size_t bytes) {
    const size_t depth = bytes / 10;
    std::string prompt;
    for (size_t i = 0; i < depth; ++i) {
        prompt += "(a";
    }
    for (size_t i = 0; i < depth; ++i) {
        prompt += ":1.0001)";
    }
    return prompt;
}

void bench(const char* label, const std::string& prompt) {
    size_t sink = parse_prompt_attention(prompt).size();
    std::vector<double> us;
    const int runs = prompt.size() > 200000 ? 3 : 15;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        sink += parse_prompt_attention(prompt).size();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(us.begin(), us.end());
    std::printf("%-42s %8zu bytes  median %10.1f us  (%6.3f us/byte, %zu pieces)\n", label, prompt.size(),
                us[us.size() / 2], us[us.size() / 2] / static_cast<double>(prompt.size()),
                sink / static_cast<size_t>(runs + 1));
}

} // namespace

int main() {
    bench("ordinary prompt", ordinary_prompt(10 * 1024));
    bench("ordinary prompt", ordinary_prompt(100 * 1024));
    bench("ordinary prompt", ordinary_prompt(1024 * 1024));
    bench("deep nesting around one text", deep_nesting(10 * 1024));
    bench("deep nesting around one text", deep_nesting(100 * 1024));
    bench("nested brackets, one piece each", nested_pieces(10 * 1024));
    bench("nested brackets, one piece each", nested_pieces(100 * 1024));
    bench("nested explicit weights, one piece each", nested_weights(10 * 1024));
    bench("nested explicit weights, one piece each", nested_weights(100 * 1024));
    return 0;
}

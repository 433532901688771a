// External tokenizer description figures: milliseconds to load a synthetic
// description of 50,000 tokens and the published Qwen2.5 tokenizer.json
// (goal: under 1 s each), and MB/s to encode a 10 KB prompt with the Qwen2.5
// description (goal: at least 1 MB/s), next to the built-in Qwen2 tokenizer
// on the same prompt. Medians of repeated runs.
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_common.h"
#include "tokenizers/hf_tokenizer.h"
#include "tokenizers/qwen2_tokenizer.h"

namespace {

// A byte-level description in the published layout: the 256 byte
// characters, then merged tokens up to `tokens` entries, each the join of two
// earlier tokens, with a Qwen-style split, NFC and a few added tokens.
std::string synthetic_description(size_t tokens) {
    nlohmann::json vocab = nlohmann::json::object();
    nlohmann::json merges = nlohmann::json::array();
    std::vector<std::string> list;
    int next  = 0x100;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        const int code       = printable ? b : next++;
        std::string text;
        if (code < 0x80) {
            text += static_cast<char>(code);
        } else {
            text += static_cast<char>(0xC0 | (code >> 6));
            text += static_cast<char>(0x80 | (code & 0x3F));
        }
        vocab[text] = list.size();
        list.push_back(text);
    }
    std::mt19937 rng(7);
    while (list.size() < tokens) {
        // Short tokens are joined more often, as in trained merge lists.
        const std::string& left  = list[rng() % std::min<size_t>(list.size(), 256 + list.size() / 4)];
        const std::string& right = list[rng() % list.size()];
        if (left.size() + right.size() > 24 || vocab.contains(left + right)) {
            continue;
        }
        merges.push_back({left, right});
        vocab[left + right] = list.size();
        list.push_back(left + right);
    }
    nlohmann::json d;
    d["version"]   = "1.0";
    d["normalizer"] = {{"type", "NFC"}};
    d["pre_tokenizer"] = {
        {"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "Split"},
           {"pattern", {{"Regex", "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"}}},
           {"behavior", "Isolated"}},
          {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}}}}};
    d["decoder"] = {{"type", "ByteLevel"}};
    d["model"]   = {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}};
    d["added_tokens"] = nlohmann::json::array();
    for (int i = 0; i < 20; ++i) {
        d["added_tokens"].push_back({{"id", list.size() + i}, {"content", "<|extra_" + std::to_string(i) + "|>"},
                                     {"special", true}, {"normalized", false}});
    }
    return d.dump();
}

std::string prompt_of(size_t bytes) {
    const std::string paragraph =
        "A breathtaking photograph of an ancient stone lighthouse standing on a rugged cliff above a stormy sea "
        "at dusk, dramatic clouds glowing orange and violet; crashing waves throw white spray into the air. "
        "Seagulls circle the lantern room (warm light spills from 3 small windows), wet rocks reflect the sky.\n";
    std::string text;
    while (text.size() < bytes) {
        text += paragraph;
    }
    text.resize(bytes);
    return text;
}

} // namespace

int main() {
    const std::string synthetic_path = "/tmp/bench_hf_tok_synthetic.json";
    std::ofstream(synthetic_path, std::ios::binary) << synthetic_description(50000);
    const std::string qwen_path = std::string(VX_TOKENIZER_JSON_DIR) + "/qwen2_5.json";

    const double synthetic_ms = vx_bench::median_ms(5, [&] { HFTokenizer t(synthetic_path); });
    const double qwen_ms      = vx_bench::median_ms(5, [&] { HFTokenizer t(qwen_path); });
    std::printf("load: synthetic 50k-token description %.0f ms, Qwen2.5 tokenizer.json %.0f ms (goal < 1000 ms)\n",
                synthetic_ms, qwen_ms);

    const std::string prompt = prompt_of(10 * 1024);
    HFTokenizer external(qwen_path);
    Qwen2Tokenizer builtin;
    std::vector<int> ids;
    std::vector<int> builtin_ids;
    const double external_ms = vx_bench::median_ms(21, [&] { external.encode(prompt, ids, {}); });
    const double builtin_ms  = vx_bench::median_ms(21, [&] { builtin.encode(prompt, builtin_ids, {}); });
    const double mb          = static_cast<double>(prompt.size()) / 1e6;
    std::printf("encode %zu-byte prompt: Qwen2.5 description %.2f MB/s (%zu tokens), built-in Qwen2 %.2f MB/s "
                "(%zu tokens), ratio %.2f (goal >= 1 MB/s)\n",
                prompt.size(), mb / (external_ms / 1e3), ids.size(), mb / (builtin_ms / 1e3), builtin_ids.size(),
                builtin_ms / external_ms);
    std::remove(synthetic_path.c_str());
    return 0;
}

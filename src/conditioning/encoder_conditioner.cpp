/*
 * Holds what the text-encoder conditioners have in common. The setters ask the derived class for
 * its runners and hand the setting to each one that exists; no setting is remembered here, so a
 * runner created later does not get earlier values from this class. The free functions serve
 * prompt parsing, chunk positions and the choice of tokenizers, where an assigned external file
 * comes first and built-in data last.
 */
#include "conditioning/encoder_conditioner.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/execution/ggml_runner.h"
#include "core/log.h"
#include "core/util.h"
#include "tokenizers/clip_tokenizer.h"

namespace {

// CLIP's fixed chunk length, start and end tokens included.
constexpr size_t kClipTokens = 77;

// Null runners are skipped here, so the setters can call through the reference without a check of
// their own.
template <typename Fn>
void for_each_present(const std::vector<GGMLRunner*>& runners, Fn&& fn) {
    for (GGMLRunner* runner : runners) {
        if (runner != nullptr) {
            fn(*runner);
        }
    }
}

} // namespace

void EncoderConditioner::set_max_graph_vram_bytes(uint64_t bytes) {
    for_each_present(encoder_runners(), [&](GGMLRunner& r) { r.set_max_graph_vram_bytes(bytes); });
}

void EncoderConditioner::set_runtime_backends(const std::vector<ggml_backend_t>& backends) {
    for_each_present(encoder_runners(), [&](GGMLRunner& r) { r.set_runtime_backends(backends); });
}

void EncoderConditioner::set_graph_cut_layer_split_enabled(bool enabled) {
    for_each_present(encoder_runners(), [&](GGMLRunner& r) { r.set_graph_cut_layer_split_enabled(enabled); });
}

void EncoderConditioner::set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) {
    for_each_present(encoder_runners(),
                     [&](GGMLRunner& r) { r.set_graph_cut_layer_split_backend_vram_limits(limits); });
}

void EncoderConditioner::set_flash_attention_enabled(bool enabled) {
    for_each_present(encoder_runners(), [&](GGMLRunner& r) { r.set_flash_attention_enabled(enabled); });
}

void EncoderConditioner::set_scale_overrides(float linear_scale, float attn_scale) {
    for_each_present(encoder_runners(), [&](GGMLRunner& r) { r.set_scale_overrides(linear_scale, attn_scale); });
}

void EncoderConditioner::set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) {
    for_each_present(encoder_runners(), [&](GGMLRunner& r) { r.set_weight_adapter(adapter); });
}

void EncoderConditioner::runner_end() {
    for_each_present(encoder_runners(), [](GGMLRunner& r) { r.runner_end(); });
}

PromptPieces parse_prompt_logged(const std::string& text) {
    PromptPieces pieces = parse_prompt_attention(text);
    std::ostringstream rendered;
    rendered << "[";
    // The separator follows every pair, the last one too: pieces "a " at 1 and "cat" at 1.1 render
    // as [['a ', 1], ['cat', 1.1], ].
    for (const auto& [piece, weight] : pieces) {
        rendered << "['" << piece << "', " << weight << "], ";
    }
    rendered << "]";
    LOG_VERBOSE("parse '%s' to %s", escape_newlines(text).c_str(), escape_newlines(rendered.str()).c_str());
    return pieces;
}

size_t clip_pooled_token_index(const std::vector<int>& ids, size_t begin, int eos_id) {
    // The clamp keeps a short last chunk from being read past its end. The result counts from
    // begin, not from the start of ids: with begin 77 and the end token at index 80 it is 3.
    const size_t end = std::min(ids.size(), begin + kClipTokens);
    for (size_t i = begin; i < end; ++i) {
        if (ids[i] == eos_id) {
            return i - begin;
        }
    }
    return kClipTokens - 1;
}

// The extern declaration in the header gives this constant external linkage; without it a
// namespace-level const would be visible in this source alone.
const char* const kNoTextEncodersNotice = "IMPORTANT NOTICE: No text encoders provided, cannot process prompts!";

bool catalogue_mentions(const TensorStorageMap& tensor_storage_map, const char* part) {
    for (const auto& entry : tensor_storage_map) {
        // The match may fall anywhere in the name, so `part` must be specific enough not to occur
        // in the names of another encoder.
        if (entry.first.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

T5UniGramTokenizer make_t5_tokenizer(bool umt5, const std::string& description) {
    return description.empty() ? T5UniGramTokenizer(umt5) : T5UniGramTokenizer(umt5, description);
}

std::string umt5_tokenizer_description(const TokenizerConfig& tokenizers, const std::string& text_encoder_path) {
    namespace fs = std::filesystem;
    std::string path = tokenizers.file(TokenizerConfig::main);
    if (path.empty() && !text_encoder_path.empty()) {
        const fs::path folder = fs::path(text_encoder_path).parent_path();
        // The first regular file wins. For models/text_encoder/enc.gguf the order is
        // models/text_encoder/tokenizer.json, models/text_encoder/tokenizer/tokenizer.json, then
        // models/tokenizer/tokenizer.json.
        for (const fs::path& candidate : {folder / "tokenizer.json", folder / "tokenizer" / "tokenizer.json",
                                          folder.parent_path() / "tokenizer" / "tokenizer.json"}) {
            // With an error code, a folder that cannot be examined yields false instead of an
            // exception, and the search goes on.
            std::error_code error;
            if (fs::is_regular_file(candidate, error)) {
                path = candidate.string();
                break;
            }
        }
    }
    if (path.empty()) {
        return load_umt5_tokenizer_json();
    }
    std::ifstream file(path, std::ios::binary);
    // Once a path is chosen there is no fallback to the built-in description, so a mistyped option
    // cannot silently lead to another vocabulary.
    if (!file) {
        throw std::runtime_error("failed to load tokenizer '" + path + "': the file cannot be opened");
    }
    std::string description((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        throw std::runtime_error("failed to load tokenizer '" + path + "': the file cannot be read");
    }
    LOG_INFO("using UMT5 tokenizer description '%s'", path.c_str());
    return description;
}

std::shared_ptr<Tokenizer> make_clip_tokenizer(const TokenizerConfig& tokenizers, TokenizerConfig::Slot slot,
                                               int pad_id, const std::vector<std::string>& special_tokens) {
    std::shared_ptr<Tokenizer> tokenizer =
        tokenizers.create(slot, kClipVocabSize, pad_id, false, true, special_tokens);
    if (!tokenizer) {
        // The pad id is part of the name, so tokenizers that pad differently get different names:
        // 0 gives "clip pad 0". The factory captures the id by value and does not depend on this
        // call's variables.
        tokenizer = tokenizers.builtin(
            "clip pad " + std::to_string(pad_id), [pad_id] { return std::make_shared<CLIPTokenizer>(pad_id); },
            special_tokens);
    }
    return tokenizer;
}

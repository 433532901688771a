/*
 * Configures the byte-level BPE base class for two model variants and builds their vocabulary from
 * a merge list. The constructors all end up in the two-argument one, which sets the flags and
 * special tokens and then calls load_from_merges(). The token ids written out in the constructors
 * must agree with the numbering made there: 151643 for the first special token means 256 byte
 * characters and 151387 merges before it.
 */
#include "tokenizers/qwen2_tokenizer.h"

#include "core/log.h"
#include "core/util.h"
#include "tokenizers/builtin_vocab.h"

namespace {

// The alternatives are tried in order. A single \p{N} makes each digit a piece, so "2024" gives
// four. \s+(?!\S) leaves the last blank of a run to the word after it: "a", two spaces and "b"
// split into "a", " " and " b".
const char* kQwen2Pattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

const std::vector<std::string>& sensenova_u1_special_tokens() {
    static const std::vector<std::string> tokens = [] {
        const std::vector<std::string>& qwen2 = qwen2_special_tokens();
        // Keeping the first 26 entries keeps their ids, 151643 to 151668; "<IMG_CONTEXT>" then
        // gets 151669.
        std::vector<std::string> list(qwen2.begin(), qwen2.begin() + 26); // up to "</think>"
        list.insert(list.end(), {"<IMG_CONTEXT>", "<img>", "</img>"});
        return list;
    }();
    return tokens;
}

} // namespace

// The order is the numbering: index 0 is 151643 and "<|im_end|>" at index 2 is 151645. An entry
// inserted in the middle would shift the ids of those after it.
const std::vector<std::string>& qwen2_special_tokens() {
    static const std::vector<std::string> tokens = {
        "<|endoftext|>",   "<|im_start|>",     "<|im_end|>",      "<|object_ref_start|>", "<|object_ref_end|>",
        "<|box_start|>",   "<|box_end|>",      "<|quad_start|>",  "<|quad_end|>",         "<|vision_start|>",
        "<|vision_end|>",  "<|vision_pad|>",   "<|image_pad|>",   "<|video_pad|>",        "<tool_call>",
        "</tool_call>",    "<|fim_prefix|>",   "<|fim_middle|>",  "<|fim_suffix|>",       "<|fim_pad|>",
        "<|repo_name|>",   "<|file_sep|>",     "<tool_response>", "</tool_response>",     "<think>",
        "</think>",        "<|boi_token|>",    "<|bor_token|>",   "<|eor_token|>",        "<|bot_token|>",
        "<|tms_token|>",
    };
    return tokens;
}

Qwen2Tokenizer::Qwen2Tokenizer(const std::string& merges_utf8_str)
    : Qwen2Tokenizer(merges_utf8_str, qwen2_special_tokens()) {}

Qwen2Tokenizer::Qwen2Tokenizer(const std::string& merges_utf8_str, const std::vector<std::string>& special_tokens)
    : BPETokenizer(kQwen2Pattern) {
    unk_token_              = "<|endoftext|>";
    eos_token_              = "<|endoftext|>";
    pad_token_              = "<|endoftext|>";
    unk_token_id_           = 151643;
    eos_token_id_           = 151643;
    pad_token_id_           = 151643;
    add_bos_                = false;
    add_eos_                = false;
    pad_left_               = false;
    normalize_before_split_ = false;
    byte_level_             = true;
    byte_fallback_          = false;
    // Must come before load_from_merges(), which appends these tokens to the vocabulary.
    special_tokens_         = special_tokens;
    load_from_merges(merges_utf8_str.empty() ? load_qwen2_merges() : merges_utf8_str);
}

void Qwen2Tokenizer::load_from_merges(const std::string& merges_utf8_str) {
    load_byte_table();
    const std::vector<std::u32string> merges = split_utf32(merges_utf8_str, U'\n');
    LOG_DEBUG("merges size %zu", merges.size());
    std::vector<std::u32string> vocab;
    vocab.reserve(256 + merges.size() + special_tokens_.size());
    for (const auto& entry : bytes_to_unicode()) {
        vocab.push_back(entry.second);
    }
    // The merge at index k gets the id 256 + k, so the order of the merge text matters here as
    // well as for the ranks.
    for (const auto& merge : merges) {
        vocab.push_back(merged_symbol(merge));
    }
    for (const auto& token : special_tokens_) {
        vocab.push_back(utf8_to_utf32(token));
    }
    LOG_DEBUG("vocab size: %d", static_cast<int>(vocab.size()));
    load_vocab(vocab);
    load_merges(merges);
}

SenseNovaU1Tokenizer::SenseNovaU1Tokenizer(const std::string& merges_utf8_str)
    : Qwen2Tokenizer(merges_utf8_str, sensenova_u1_special_tokens()) {
    // The base constructor has already set "<|endoftext|>" and loaded the vocabulary; only the end
    // token is replaced, while unknown and padding stay at 151643.
    eos_token_    = "<|im_end|>";
    eos_token_id_ = 151645;
}

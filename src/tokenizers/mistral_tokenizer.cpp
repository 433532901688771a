/*
 * Sets up a byte-level BPE tokenizer by handing a split pattern to the base class, filling in its
 * settings and special tokens, and then loading a vocabulary and merge list. The tables come from
 * the caller's strings or from the built-in copies, and both routes end in the same loader.
 */
#include "tokenizers/mistral_tokenizer.h"

#include <vector>

#include "core/log.h"
#include "tokenizers/builtin_vocab.h"

namespace {

// The alternatives are tried in order. A lower-to-upper change starts a new piece ("helloWorld"
// gives "hello", "World"), and each digit stands alone. The lookahead leaves the last space to the
// next word, so "a  b" gives "a", " ", " b".
const char* kMistralPattern =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+|)"
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*|)"
    R"(\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

} // namespace

MistralTokenizer::MistralTokenizer(const std::string& merges_utf8_str, const std::string& vocab_json_str)
    : BPETokenizer(kMistralPattern) {
    add_bos_                = true;
    add_eos_                = false;
    pad_left_               = false;
    normalize_before_split_ = false;
    byte_level_             = true;
    byte_fallback_          = false;
    unk_token_              = "<unk>";
    bos_token_              = "<s>";
    eos_token_              = "</s>";
    pad_token_              = "<pad>";
    unk_token_id_           = 0;
    bos_token_id_           = 1;
    eos_token_id_           = 2;
    pad_token_id_           = 11;
    // Ids 0 to 999 of the vocabulary.
    special_tokens_ = {"<unk>",          "<s>",         "</s>",        "[INST]",          "[/INST]",
                       "[AVAILABLE_TOOLS]", "[/AVAILABLE_TOOLS]", "[TOOL_RESULTS]", "[/TOOL_RESULTS]", "[TOOL_CALLS]",
                       "[IMG]",          "<pad>",       "[IMG_BREAK]", "[IMG_END]",       "[PREFIX]",
                       "[MIDDLE]",       "[SUFFIX]",    "[SYSTEM_PROMPT]", "[/SYSTEM_PROMPT]", "[TOOL_CONTENT]"};
    // The list above fills indexes 0 to 19, with "<pad>" at 11 like pad_token_id_, so index and
    // number agree from "<SPECIAL_20>" on.
    for (int n = 20; n < 1000; ++n) {
        special_tokens_.push_back("<SPECIAL_" + std::to_string(n) + ">");
    }
    // A single supplied string is ignored, so merges and vocabulary never come from different
    // sources.
    if (!merges_utf8_str.empty() && !vocab_json_str.empty()) {
        load_from_merges(merges_utf8_str, vocab_json_str);
    } else {
        load_from_merges(load_mistral_merges(), load_mistral_vocab_json());
    }
}

void MistralTokenizer::load_from_merges(const std::string& merges_utf8_str, const std::string& vocab_json_str) {
    load_vocab_json(vocab_json_str);
    LOG_DEBUG("vocab size: %d", static_cast<int>(vocab_size()));
    load_byte_table();
    const std::vector<std::u32string> merges = split_utf32(merges_utf8_str, U'\n');
    LOG_DEBUG("merges size %zu", merges.size());
    load_merges(merges);
}

#include "tokenizers/clip_tokenizer.h"

#include <vector>

#include "core/log.h"
#include "ggml.h"
#include "tokenizers/builtin_vocab.h"

namespace {

const char* kClipPattern = R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|\p{L}+|\p{N}|[^\s\p{L}\p{N}]+)";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

} // namespace

CLIPTokenizer::CLIPTokenizer(int pad_token_id, const std::string& merges_utf8_str) : BPETokenizer(kClipPattern) {
    unk_token_              = "<|endoftext|>";
    bos_token_              = "<|startoftext|>";
    eos_token_              = "<|endoftext|>";
    pad_token_              = "<|endoftext|>";
    unk_token_id_           = 49407;
    bos_token_id_           = 49406;
    eos_token_id_           = 49407;
    pad_token_id_           = pad_token_id;
    add_bos_                = true;
    add_eos_                = true;
    pad_left_               = false;
    normalize_before_split_ = true;
    end_of_word_suffix_     = "</w>";
    byte_level_             = true;
    byte_fallback_          = false;
    load_from_merges(merges_utf8_str.empty() ? load_clip_merges() : merges_utf8_str);
    add_special_token("<|startoftext|>");
    add_special_token("<|endoftext|>");
}

void CLIPTokenizer::load_from_merges(const std::string& merges_utf8_str) {
    load_byte_table();
    std::vector<std::u32string> merges = split_utf32(merges_utf8_str, U'\n');
    GGML_ASSERT(merges.size() == 48895);
    merges.erase(merges.begin()); // the version header

    const std::u32string suffix = U"</w>";
    std::vector<std::u32string> vocab;
    vocab.reserve(2 * 256 + merges.size() + 2);
    const auto bytes = bytes_to_unicode();
    for (const auto& entry : bytes) {
        vocab.push_back(entry.second);
    }
    for (const auto& entry : bytes) {
        vocab.push_back(entry.second + suffix);
    }
    for (const auto& merge : merges) {
        vocab.push_back(merged_symbol(merge));
    }
    vocab.push_back(U"<|startoftext|>");
    vocab.push_back(U"<|endoftext|>");
    LOG_DEBUG("vocab size: %zu", vocab.size());
    load_vocab(vocab);
    load_merges(merges);
}

std::string CLIPTokenizer::normalize(const std::string& text) const {
    std::string out;
    out.reserve(text.size());
    bool pending_blank = false;
    for (char c : text) {
        if (is_blank(c)) {
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) {
            out += ' ';
            pending_blank = false;
        }
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

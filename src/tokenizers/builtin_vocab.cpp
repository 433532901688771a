#include "tokenizers/builtin_vocab.h"

std::string load_clip_merges() { return std::string(clip_merges_utf8_c_str, clip_merges_utf8_c_str_end); }

std::string load_qwen2_merges() { return std::string(qwen2_merges_utf8_c_str, qwen2_merges_utf8_c_str_end); }

std::string load_mistral_merges() { return std::string(mistral_merges_utf8_c_str, mistral_merges_utf8_c_str_end); }

std::string load_mistral_vocab_json() {
    return std::string(mistral_vocab_json_utf8_c_str, mistral_vocab_json_utf8_c_str_end);
}

std::string load_gemma_merges() { return std::string(gemma_merges_utf8_c_str, gemma_merges_utf8_c_str_end); }

std::string load_gemma_vocab_json() {
    return std::string(gemma_vocab_json_utf8_c_str, gemma_vocab_json_utf8_c_str_end);
}

// The built-in vocabulary texts of the BPE tokenizers: the published merge
// lists and vocabularies of the CLIP, Qwen2, Mistral and Gemma 3 tokenizers,
// linked into the program as read-only bytes (no terminating NUL). Each
// loader returns a copy of its whole text and never fails.
#pragma once

#include <string>

extern "C" {
extern const char clip_merges_utf8_c_str[];
extern const char clip_merges_utf8_c_str_end[];
extern const char qwen2_merges_utf8_c_str[];
extern const char qwen2_merges_utf8_c_str_end[];
extern const char mistral_merges_utf8_c_str[];
extern const char mistral_merges_utf8_c_str_end[];
extern const char mistral_vocab_json_utf8_c_str[];
extern const char mistral_vocab_json_utf8_c_str_end[];
extern const char gemma_merges_utf8_c_str[];
extern const char gemma_merges_utf8_c_str_end[];
extern const char gemma_vocab_json_utf8_c_str[];
extern const char gemma_vocab_json_utf8_c_str_end[];
}

// A version header line and 48,894 merges, every line ending in a line feed.
std::string load_clip_merges();
// 151,387 merges, each ending in a line feed.
std::string load_qwen2_merges();
// 269,443 merges of the 131,072-token vocabulary, each ending in a line feed.
std::string load_mistral_merges();
// JSON object: each of the 131,072 byte-level token texts -> its id.
std::string load_mistral_vocab_json();
// 514,906 merges, the last without a line feed; line feed, tab, double quote,
// backslash and two control characters inside symbols are JSON escapes.
std::string load_gemma_merges();
// JSON object: each of the 262,144 token texts -> its id.
std::string load_gemma_vocab_json();

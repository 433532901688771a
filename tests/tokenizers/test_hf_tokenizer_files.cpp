// The published tokenizer.json files of the pinned vocabulary packages (the
// set-up extracts them) against the built-in tokenizers of the same models.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tokenizers/gemma_tokenizer.h"
#include "tokenizers/hf_tokenizer.h"
#include "tokenizers/mistral_tokenizer.h"
#include "tokenizers/qwen2_tokenizer.h"

namespace {

using Ids = std::vector<int>;

const char* kPrompts[] = {
    "a photo of a cat",
    "A photograph of an astronaut riding a horse on the moon",
    "masterpiece, best quality, 1girl, solo, long hair, looking at viewer, smile",
    "a cozy cabin in the woods, snow falling, warm light from the windows",
    "Portrait of an old fisherman, weathered face, dramatic lighting, 85mm lens",
    "cyberpunk city street at night, neon signs, rain, reflections on wet asphalt",
    "The quick brown fox jumps over the lazy dog.",
    "an oil painting of a bowl of fruit in the style of the old masters",
    "a red sports car parked in front of a modern glass house",
    "watercolor illustration of a lighthouse on a rocky coast at sunset",
    "a bowl of ramen with a soft-boiled egg, steam rising, top-down view",
    "isometric 3D render of a tiny island with palm trees and a hut",
    "a golden retriever puppy playing in autumn leaves",
    "macro shot of a dewdrop on a spider web, bokeh background",
    "A knight in shining armor standing before a dragon, epic fantasy art",
    "minimalist logo of a mountain and the sun, flat design, vector",
    "street food market in Bangkok, crowded, colorful, evening",
    "a cup of coffee next to an open book on a wooden table",
    "children's book illustration of a bear reading under a tree",
    "Product photo of white sneakers on a pastel pink background",
    "a futuristic train crossing a bridge over a canyon, 4k, highly detailed",
    "pixel art of a castle with a moat, 16-bit, retro game",
    "A sign that says \"OPEN 24/7\" above a diner door",
    "two people shaking hands in an office, corporate stock photo",
    "an ancient library with towering bookshelves and floating candles",
    "a snowy mountain range reflected in a still alpine lake",
    "  leading and trailing blanks  ",
    "line one\nline two\n\nline four",
    "tabs\tand   several   spaces",
    "numbers 1234567890 and 3.14159, dates like 2024-05-01",
    "punctuation!!! ??? ... (brackets) [square] {curly} <angle>",
    "it's what we'd've done; they'll see, I'm sure",
    "Ünïcödé: café, naïve, Zürich, Ørsted, ß, İstanbul",
    "日本語のテキストと中文的文字，还有한국어",
    "emoji 🐱🚀✨ and symbols ©®™ °C ±",
};

std::string file(const std::string& name) { return std::string(VX_TOKENIZER_JSON_DIR) + "/" + name; }

Ids encode(Tokenizer& t, const std::string& text) {
    Ids ids;
    std::string error;
    EXPECT_TRUE(t.encode(text, ids, {}, &error)) << error;
    return ids;
}

// Both give the same ids on every prompt, and wrap them in the same markers.
void expect_same_ids(HFTokenizer& external, Tokenizer& builtin) {
    for (const char* prompt : kPrompts) {
        EXPECT_EQ(encode(external, prompt), encode(builtin, prompt)) << prompt;
    }
    Ids a = {500, 501};
    Ids b = a;
    external.pad_tokens(a, nullptr, nullptr, 0, 0, false);
    builtin.pad_tokens(b, nullptr, nullptr, 0, 0, false);
    EXPECT_EQ(a, b);
}

TEST(HFTokenizerFiles, Qwen25MatchesTheBuiltInTokenizer) {
    HFTokenizer external(file("qwen2_5.json"));
    Qwen2Tokenizer builtin;
    expect_same_ids(external, builtin);
    EXPECT_EQ(encode(external, "<|im_start|>user\nhi<|im_end|>"), encode(builtin, "<|im_start|>user\nhi<|im_end|>"));
    // The description composes text (NFC) before splitting; the built-in
    // tokenizer takes a decomposed "é" as it is.
    EXPECT_EQ(encode(external, "cafe\xCC\x81"), encode(builtin, "caf\xC3\xA9"));
    EXPECT_NE(encode(external, "cafe\xCC\x81"), encode(builtin, "cafe\xCC\x81"));
    // The built-in list has five special tokens more than the description.
    EXPECT_EQ(encode(builtin, "<|boi_token|>"), Ids({151669}));
    EXPECT_GT(encode(external, "<|boi_token|>").size(), 1u);
}

TEST(HFTokenizerFiles, MistralNemoMatchesTheBuiltInTokenizer) {
    HFTokenizer external(file("mistral_nemo.json"));
    MistralTokenizer builtin;
    expect_same_ids(external, builtin);
    EXPECT_EQ(encode(external, "[INST]hi[/INST]"), encode(builtin, "[INST]hi[/INST]"));
    // The built-in vocabulary renames ids 10 to 19 ("[IMG]" ... "[TOOL_CONTENT]");
    // the description keeps "<pad>" at 10 and numbered tokens after it.
    EXPECT_EQ(encode(builtin, "[IMG]"), Ids({10}));
    EXPECT_EQ(encode(external, "<pad>"), Ids({10}));
    EXPECT_GT(encode(external, "[IMG]").size(), 1u);
}

TEST(HFTokenizerFiles, Gemma3MatchesTheBuiltInTokenizer) {
    HFTokenizer external(file("gemma3.json"));
    GemmaTokenizer builtin;
    expect_same_ids(external, builtin);
    EXPECT_EQ(encode(external, "<start_of_turn>user\n"), encode(builtin, "<start_of_turn>user\n"));
    // The built-in list also takes byte tokens typed as text ("<0x41>") as
    // special tokens; the description has them only as vocabulary entries.
    EXPECT_EQ(encode(builtin, "<0x41>").size(), 1u);
    EXPECT_GT(encode(external, "<0x41>").size(), 1u);
    // Decoding gives the prompt back.
    std::string text;
    ASSERT_TRUE(external.decode(encode(external, kPrompts[1]), text));
    EXPECT_EQ(text, kPrompts[1]);
}

} // namespace

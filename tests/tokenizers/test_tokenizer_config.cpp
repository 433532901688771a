/*
 * Exercises parsing of the external tokenizer option, creation of tokenizers from its slots and
 * the final check that each given slot was used. Small JSON descriptions are written to a
 * temporary directory and reached through a TokenizerConfig, so each test starts from an option
 * string as a user would give it. A config carries state between calls: has and create record
 * which slots were asked for, a successful create marks its slot as used, and validate_usage reads
 * both. It therefore has to run last. Errors arrive as exceptions, which one helper turns into
 * text for comparison.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/capture.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

namespace {

using json = nlohmann::json;

// The message an option or a call fails with, or "ok".
template <typename F>
std::string failure(F&& call) {
    // Only std::runtime_error becomes text. An exception of another type leaves the helper and
    // fails the test, so a change of exception type is noticed too.
    try {
        call();
        return "ok";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

// A tiny BPE description: a, b, <s>, </s>; with `clip_template` the single
// template wraps the text in <s> ... </s>.
std::string write_config_description(const std::string& dir, const std::string& name, bool clip_template,
                              int extra_id = -1) {
    json d;
    d["model"]["type"]   = "BPE";
    d["model"]["vocab"]  = {{"a", 0}, {"b", 1}, {"<s>", 2}, {"</s>", 3}};
    // An explicit empty array is needed: a default json value would be written as null instead of
    // [].
    d["model"]["merges"] = json::array();
    // The default of -1 adds nothing, leaving IDs 0 to 3. With 12 the vocabulary has five entries
    // but a highest ID of 12, which separates a check on ID values from one on the entry count.
    if (extra_id >= 0) {
        d["model"]["vocab"]["c"] = extra_id;
    }
    if (clip_template) {
        d["post_processor"] = {
            {"type", "TemplateProcessing"},
            {"single", {{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}},
                        {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                        {{"SpecialToken", {{"id", "</s>"}, {"type_id", 0}}}}}},
            {"special_tokens",
             {{"<s>", {{"id", "<s>"}, {"ids", {2}}, {"tokens", {"<s>"}}}},
              {"</s>", {{"id", "</s>"}, {"ids", {3}}, {"tokens", {"</s>"}}}}}}};
    }
    const std::string path = dir + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(path, std::ios::binary) << d.dump();
    return path;
}

TEST(TokenizerConfig, OptionGrammar) {
    struct Case {
        const char* option;
        bool main, clip_l, clip_g;
    };
    // Without '=' the whole text is the main path, commas included. With one, entries are split at
    // commas and each at its first '=', so main=/dir/a=b.json still fills main. Null and empty
    // text both fill no slot.
    const Case cases[] = {
        {nullptr, false, false, false},
        {"", false, false, false},
        {"/a/tok,with,commas.json", true, false, false},
        {"clip-l=/l.json,clip-g=/g.json", false, true, true},
        {"main=/dir/a=b.json", true, false, false},
    };
    for (const Case& c : cases) {
        const TokenizerConfig config(c.option);
        EXPECT_EQ(config.has(TokenizerConfig::main), c.main) << (c.option ? c.option : "null");
        EXPECT_EQ(config.has(TokenizerConfig::clip_l), c.clip_l) << (c.option ? c.option : "null");
        EXPECT_EQ(config.has(TokenizerConfig::clip_g), c.clip_g) << (c.option ? c.option : "null");
    }
}

TEST(TokenizerConfig, MalformedOptionsNameTheirFault) {
    // Slot names are matched exactly: neither case nor a leading space is forgiven. A bare path
    // containing '=' is read as an entry, so /dir/a=b.json names the slot '/dir/a'. Doubled and
    // trailing commas each yield an empty entry, which is refused rather than skipped.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"main=/a,main=/b", "tokenizer slot 'main' is specified more than once"},
        {"clip-l=", "tokenizer slot 'clip-l' requires a nonempty path"},
        {"=/a", "unknown tokenizer slot ''; expected main, clip-l or clip-g"},
        {"Main=/a", "unknown tokenizer slot 'Main'; expected main, clip-l or clip-g"},
        {" main=/a", "unknown tokenizer slot ' main'; expected main, clip-l or clip-g"},
        {"/dir/a=b.json", "unknown tokenizer slot '/dir/a'; expected main, clip-l or clip-g"},
        {"main=/a,,clip-l=/b", "invalid tokenizer entry ''; expected main=FILE,clip-l=FILE,clip-g=FILE"},
        {"main=/a,", "invalid tokenizer entry ''; expected main=FILE,clip-l=FILE,clip-g=FILE"},
        {"main=/a,/b", "invalid tokenizer entry '/b'; expected main=FILE,clip-l=FILE,clip-g=FILE"},
    };
    for (const auto& [option, message] : cases) {
        EXPECT_EQ(failure([&] { TokenizerConfig config(option.c_str()); }), message) << option;
    }
}

TEST(TokenizerConfig, CreateSetsPaddingChecksAndMarksUse) {
    const std::string path = write_config_description(vx_test::temp_dir(), "clip.json", true);
    const TokenizerConfig config(("main=" + path).c_str());
    // A slot without a path yields no tokenizer and no exception. Asking for it does not count as
    // using main, so the usage check below still fails.
    EXPECT_FALSE(config.create(TokenizerConfig::clip_l, 10, 0, false, true));
    EXPECT_NE(failure([&] { config.validate_usage(); }), "ok");

    vx_test::LogCapture log;
    const auto tokenizer = config.create(TokenizerConfig::main, 10, 3, false, true);
    ASSERT_TRUE(tokenizer);
    EXPECT_EQ(tokenizer->bos_token_id(), 2);
    EXPECT_EQ(tokenizer->eos_token_id(), 3);
    EXPECT_EQ(tokenizer->pad_token_id(), 3);
    EXPECT_EQ(log.count("using external tokenizer (main): " + path), 1u);
    EXPECT_EQ(failure([&] { config.validate_usage(); }), "ok");

    std::vector<int> ids;
    ASSERT_TRUE(tokenizer->tokenize("ab", ids, {}, true, 6, 0, false));
    // With no merges "ab" becomes 0, 1. The template adds 2 in front and 3 behind, and the padding
    // ID 3 fills the remaining two places up to the length of 6.
    EXPECT_EQ(ids, (std::vector<int>{2, 0, 1, 3, 3, 3}));
}

TEST(TokenizerConfig, CreateFailuresCarryThePath) {
    const std::string dir   = vx_test::temp_dir();
    const std::string plain = write_config_description(dir, "plain.json", false);
    const std::string wide  = write_config_description(dir, "wide.json", true, 12);
    const std::string clip  = write_config_description(dir, "clip.json", true);
    struct Case {
        std::string path;
        int64_t vocab;
        int pad;
        bool clip_template;
        std::string reason;
    };
    // The limits are exclusive: with 12 rows the highest valid ID is 11, so 12 is refused, as is
    // padding ID 10 with 10 rows. With 0 rows every ID is out of range as well, yet the missing
    // rows are what gets reported, so that check has to come first.
    const Case cases[] = {
        {plain, 10, 0, true, "CLIP requires a single BOS + A + EOS template"},
        {wide, 12, 0, true, "tokenizer.json: token ID 12 exceeds text encoder vocabulary (12)"},
        {clip, 10, 10, true, "tokenizer.json: padding ID exceeds text encoder vocabulary"},
        {clip, 0, 0, true, "tokenizer.json: text encoder has no token embedding rows"},
        {"/nonexistent/tokenizer.json", 10, 0, false, "tokenizer.json: "},
    };
    for (const Case& c : cases) {
        const TokenizerConfig config(("main=" + c.path).c_str());
        const std::string message =
            failure([&] { config.create(TokenizerConfig::main, c.vocab, c.pad, false, c.clip_template); });
        const std::string prefix = "failed to load tokenizer '" + c.path + "': " + c.reason;
        // Only the beginning is compared, because the text after "tokenizer.json: " is left open
        // for the nonexistent file. A message shorter than the prefix, such as "ok", simply
        // compares unequal.
        EXPECT_EQ(message.substr(0, prefix.size()), prefix) << message;
        // A failed create leaves the slot unused.
        EXPECT_NE(failure([&] { config.validate_usage(); }), "ok");
    }
    // Without the template requirement a plain description is fine.
    const TokenizerConfig config(plain.c_str());
    EXPECT_TRUE(config.create(TokenizerConfig::main, 10, 0, true, false));
}

TEST(TokenizerConfig, UnusedSlotsAreRejectedInSlotOrder) {
    // The option gives clip-g first, but the refusal names clip-l: the order of the slots decides,
    // not the order of the entries.
    const TokenizerConfig config("clip-g=/g.json,clip-l=/l.json");
    EXPECT_EQ(failure([&] { config.validate_usage("PixArt"); }),
              "tokenizer slot 'clip-l' does not target an active, supported text encoder; PixArt takes no external "
              "tokenizer (its tokenizers are built in)");
}

// The refusal names the model being loaded and the slots its text encoders
// asked for, whichever family that is.
TEST(TokenizerConfig, UnusedSlotsNameTheLoadedModelAndItsSlots) {
    const std::string prefix = "tokenizer slot 'main' does not target an active, supported text encoder; ";
    {
        // SD3 asks for both CLIP slots.
        const TokenizerConfig config("main=/m.json");
        // Called for the side effect: even a query answered with false records that the model
        // asked for the slot, and the refusal lists the recorded slots.
        config.has(TokenizerConfig::clip_l);
        config.has(TokenizerConfig::clip_g);
        EXPECT_EQ(failure([&] { config.validate_usage("SD3"); }), prefix + "SD3 uses the clip-l and clip-g slots");
    }
    {
        // Flux takes CLIP-L from its own slot or, without one, from main.
        const TokenizerConfig config("clip-g=/g.json");
        EXPECT_FALSE(config.has(TokenizerConfig::clip_l));
        // A create on an empty slot is recorded like a query. The message lists main before clip-l
        // although clip-l was asked for first.
        EXPECT_FALSE(config.create(TokenizerConfig::main, 10, 0, false, true));
        EXPECT_EQ(failure([&] { config.validate_usage("Flux"); }),
                  "tokenizer slot 'clip-g' does not target an active, supported text encoder; Flux uses the main and "
                  "clip-l slots");
    }
    {
        // A T5-only model asks for none; no model name still reads.
        const TokenizerConfig config("/t.json");
        EXPECT_EQ(failure([&] { config.validate_usage("Chroma"); }),
                  prefix + "Chroma takes no external tokenizer (its tokenizers are built in)");
        // Without an argument the message falls back to "the loaded model".
        EXPECT_EQ(failure([&] { config.validate_usage(); }),
                  prefix + "the loaded model takes no external tokenizer (its tokenizers are built in)");
    }
}

} // namespace

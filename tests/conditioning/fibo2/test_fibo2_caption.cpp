// The structured caption of Fibo-2.0 prompts: the exact user-turn text of
// plain and JSON prompts, with and without reference images, and prompts
// that are not what they seem (deep nesting, numbers out of range, invalid
// UTF-8).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conditioning/fibo2/fibo2_conditioner.h"

namespace {

// Checks how a prompt and a count of reference images become the user-turn text, using static
// calls that need no encoder or weights. The table runs format_prompt end to end, so splitting,
// cleaning and serialising are judged together by the final string. The second test calls
// parse_prompt and clean_caption on their own to pin what each leaves alone, and the last feeds
// extreme nesting and broken UTF-8. The marker string is expected once per reference image, ahead
// of the caption and the instruction.
const std::string M = "<|vision_start|><|image_pad|><|vision_end|>";

// The wanted text is compared byte for byte, so key order, spacing and escaping all count. Images
// are given only as a number, since the text depends on how many there are and not on their
// pixels.
struct Case {
    const char* name;
    std::string prompt;
    int images;
    std::string want;
};

TEST(Fibo2Caption, UserTurnTexts) {
    // The aesthetics object holds nothing but a score. Once the score is removed the object is
    // empty and goes too, which leaves short_description as the whole caption.
    const std::string fox_night =
        R"({"short_description":"fox","aesthetics":{"aesthetic_score":8.5},"edit_instruction":"make it night"})";
    // Here the empty values stay, although the same keys in a prompt given as JSON would be
    // dropped as empties.
    const std::string empty_caption =
        R"({"short_description":"","objects":[],"background_setting":"","lighting":{},"aesthetics":{},)"
        R"("photographic_characteristics":{},"style_medium":"","context":"","artistic_style":""})";
    ASSERT_EQ(empty_caption.size(), 176u);

    // One image uses the key "image", while two count up from "image_1". Without images an
    // edit_instruction is discarded; with images but no usable instruction, the whole raw prompt
    // becomes the instruction, escaped as a string. A caption of exactly text_render and
    // short_description keeps both, even when empty, with short_description first; a third key
    // brings back the usual dropping of empties.
    const std::vector<Case> cases = {
        {"plain text", "a red fox in snow", 0, "a red fox in snow"},
        {"plain edit", "a red fox in snow", 1, R"({"image":")" + M + R"(","edit_instruction":"a red fox in snow"})"},
        {"two images", fox_night, 2,
         R"({"image_1":")" + M + R"(","image_2":")" + M +
             R"(","structured_caption":{"short_description":"fox"},"edit_instruction":"make it night"})"},
        {"instruction ignored", fox_night, 0, R"({"short_description":"fox"})"},
        {"empty prompt", "", 0, empty_caption},
        {"empty edit", "", 1, R"({"image":")" + M + R"(","edit_instruction":""})"},
        {"empty object", "{}", 0, "{}"},
        {"array as text", "[1, 2]", 0, "[1, 2]"},
        {"number as text", "42", 0, "42"},
        {"string caption", R"({"structured_caption":"a cat"})", 0, "a cat"},
        {"null caption", R"({"structured_caption":null})", 0, "{}"},
        {"emptied caption", R"({"structured_caption":{"objects":[],"context":""}})", 0, "{}"},
        {"text render reordered", R"({"text_render":[],"short_description":"sign"})", 0,
         R"({"short_description":"sign","text_render":[]})"},
        {"text render filled in", R"({"text_render":["OPEN"],"short_description":""})", 0,
         R"({"short_description":"","text_render":["OPEN"]})"},
        {"text render with a third key", R"({"text_render":[],"short_description":"sign","context":"x"})", 0,
         R"({"short_description":"sign","context":"x"})"},
        {"scores one level down", R"({"lighting":{"preference_score":3},"aesthetic_score":9,"context":"dusk"})", 0,
         R"({"context":"dusk"})"},
        {"score two levels down stays", R"({"style":{"inner":{"aesthetic_score":1}},"context":"dusk"})", 0,
         R"({"style":{"inner":{"aesthetic_score":1}},"context":"dusk"})"},
        {"null instruction keeps the raw prompt", R"({"edit_instruction":null,"short_description":"fox"})", 1,
         R"({"image":")" + M + R"(","edit_instruction":"{\"edit_instruction\":null,\"short_description\":\"fox\"}"})"},
        {"caption without instruction is the instruction", R"({"short_description":"fox"})", 1,
         R"({"image":")" + M + R"(","edit_instruction":"{\"short_description\":\"fox\"}"})"},
        {"nested caption with instruction",
         R"({"structured_caption":{"short_description":"fox","objects":[]},"edit_instruction":"night"})", 1,
         R"({"image":")" + M + R"(","structured_caption":{"short_description":"fox"},"edit_instruction":"night"})"},
        {"instruction of another type", R"({"edit_instruction":5})", 1, R"({"image":")" + M + R"(","edit_instruction":5})"},
        {"zero and false survive in order", R"({"zeta":0,"alpha":false,"mid":"","beta":"b"})", 0,
         R"({"zeta":0,"alpha":false,"beta":"b"})"},
        {"nested empties", R"({"objects":[{"name":"","tags":[]},{"name":"cup"},[],{}]})", 0,
         R"({"objects":[{"name":"cup"}]})"},
        {"compact and unescaped", "{ \"short_description\" : \"caf\xC3\xA9\" ,\n \"n\": 1.5 }", 0,
         "{\"short_description\":\"caf\xC3\xA9\",\"n\":1.5}"},
        {"number out of range is text", R"({"short_description":"x","n":1e400})", 0,
         R"({"short_description":"x","n":1e400})"},
        {"invalid UTF-8 is text", "{\"short_description\":\"caf\xC3\"}", 0, "{\"short_description\":\"caf\xC3\"}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Fibo2Conditioner::format_prompt(c.prompt, c.images), c.want) << c.name;
    }
}

TEST(Fibo2Caption, SplitAndClean) {
    auto [caption, edit] = Fibo2Conditioner::parse_prompt("not { json");
    // Text that does not parse becomes a JSON string holding the prompt unchanged, and the
    // instruction is null.
    EXPECT_EQ(caption, Fibo2Conditioner::Json("not { json"));
    EXPECT_TRUE(edit.is_null());

    std::tie(caption, edit) = Fibo2Conditioner::parse_prompt(R"({"edit_instruction":{"do":"x"},"a":1})");
    EXPECT_EQ(caption.dump(), R"({"a":1})");
    EXPECT_EQ(edit.dump(), R"({"do":"x"})");

    // A non-object caption comes back uncleaned.
    std::tie(caption, edit) = Fibo2Conditioner::parse_prompt(R"({"structured_caption":["",[]]})");
    EXPECT_EQ(caption.dump(), R"(["",[]])");

    // Only nested empties go.
    EXPECT_EQ(Fibo2Conditioner::clean_caption(Fibo2Conditioner::Json("")).dump(), R"("")");
    // Emptiness works from the inside out: [[]] loses its inner list, is then empty itself and
    // goes as well. Zero is a value, so it stays.
    EXPECT_EQ(Fibo2Conditioner::clean_caption(Fibo2Conditioner::Json::parse(R"([null,"",0,[[]]])")).dump(), "[0]");
}

TEST(Fibo2Caption, HostilePromptsAreTextOrAnError) {
    // Nesting far beyond any caption is plain text, with and without images.
    const std::string deep_array(200000, '[');
    EXPECT_EQ(Fibo2Conditioner::format_prompt(deep_array, 0), deep_array);
    std::string deep_object;
    // Unlike the unclosed brackets above, this object is closed again and is valid JSON, so only
    // its depth can make it plain text.
    for (int i = 0; i < 100000; ++i) {
        deep_object += R"({"a":)";
    }
    deep_object += "1" + std::string(100000, '}');
    EXPECT_EQ(Fibo2Conditioner::format_prompt(deep_object, 0), deep_object);
    const std::string edit = Fibo2Conditioner::format_prompt(deep_object, 1);
    // The result is a shallow object of two strings, the image marker and the instruction. Parsing
    // it undoes the escaping, so the instruction can be compared with the original prompt.
    const auto parsed = Fibo2Conditioner::Json::parse(edit);
    EXPECT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed["edit_instruction"], deep_object);
    // A bracket inside a string does not count as nesting.
    const std::string quoted = R"({"short_description":")" + deep_array + R"("})";
    EXPECT_EQ(Fibo2Conditioner::format_prompt(quoted, 0), quoted);

    // Invalid UTF-8 cannot be serialised as an instruction: an error, not a crash.
    EXPECT_THROW(Fibo2Conditioner::format_prompt("caf\xC3 x", 1), nlohmann::json::type_error);
    // Without images the prompt is passed through as text and not serialised, so the lone lead
    // byte survives.
    EXPECT_EQ(Fibo2Conditioner::format_prompt("caf\xC3 x", 0), "caf\xC3 x");
}

} // namespace

// The chat templates of the LLM conditioner as pure text: per version the
// composed text, where vision blocks stand, and the numbers that travel with
// it; the ZoduRuv-U3 presentation labels and the edit-reference rewrite.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "conditioning/llm_cond/llm_settings_fixture.h"
#include "conditioning/llm_prompt_templates.h"
#include "core/records/condition_records.h"

namespace {

using LLMPrompt::CountMode;
using LLMPrompt::Recipe;
using LLMPrompt::VisionSlot;
using Range = std::pair<int, int>;

// 17 characters long, so a prompt placed directly behind it has the emphasis range {17, 22} for "a
// cat".
const std::string kUser       = "<|im_start|>user\n";
const std::string kAssistant  = "<|im_end|>\n<|im_start|>assistant\n";
// Gives the answer an empty, already closed thinking section, whereas kOpenThink leaves the
// section open.
const std::string kEmptyThink = "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
const std::string kOpenThink  = "<|im_end|>\n<|im_start|>assistant\n<think>\n";
const std::string kTurnEnd    = "<|im_end|>\n";
const std::string kSystem     = "<|im_start|>system\n";
// Closes the system turn and opens the user turn. It adds 28 characters, which count towards
// emphasis ranges.
const std::string kSysToUser  = "<|im_end|>\n<|im_start|>user\n";
// The single image pad stands for the whole picture at this stage, whatever number of rows the
// picture takes when it is encoded.
const std::string kBlock      = "<|vision_start|><|image_pad|><|vision_end|>";

// Two units meet in these tests: the 180 here counts characters and sets the emphasis range, while
// the start index 34 used with this template counts token positions.
const std::string kCaption =
    "<|im_start|>system\nDescribe the image by detailing the color, shape, size, texture, quantity, text, spatial relationships of the objects and background:<|im_end|>\n<|im_start|>user\n"; // 180 characters
// Takes the place of kCaption for several versions once a reference picture is placed, and the
// start index then moves from 34 to 64.
const std::string kEdit =
    "<|im_start|>system\nDescribe the key features of the input image (color, shape, size, texture, objects, background), then explain how the user's text instruction should alter or modify the image. Generate a new image that meets the user's requirements while maintaining consistency with the original input where appropriate.<|im_end|>\n<|im_start|>user\n"; // 351 characters
// Holds just the system turn. The user opener is added separately, so the prompt starts at 73 + 17
// = 90.
const std::string kQwen21 =
    "<|im_start|>system\nComprehend and analyze the provided prompt.<|im_end|>\n"; // 73 characters
const std::string kVideo =
    "<|im_start|>system\nYou are a helpful assistant. Describe the video by detailing the following aspects:\n1. The main content and theme of the video.\n2. The color, shape, size, texture, quantity, text, and spatial relationships of the objects.\n3. Actions, events, behaviors temporal relationships, physical movement changes of the objects.\n4. background environment, light, style and atmosphere.\n5. camera angles, movements, and transitions used in the video.<|im_end|>\n<|im_start|>user\n"; // 484 characters
// The recipe gives no fixed start index for this text; it is passed on as count_piece and its ids
// are counted at run time.
const std::string kLingBot =
    "<|im_start|>system\nGiven a user input that may include a text prompt alone, a text prompt with an image reference, or a text prompt with a video reference or a video reference alone, generate an \"Enhanced prompt\" that provides detailed visual descriptions suitable for video generation. Evaluate the level of detail in the user's input: if it is simple, enrich it by adding specifics about colors, shapes, sizes, textures, lighting, motion dynamics, camera movement, temporal progression, and spatial relationships to create vivid, concrete, and temporally coherent scenes to create vivid and concrete scenes. Please generate only the enhanced description for the prompt below and avoid including any additional commentary or evaluations:<|im_end|>\n<|im_start|>user\n"; // 766 characters
// The line break inside the sentence is part of the template. Turning it into a space would keep
// the length but change the token ids.
const std::string kMistral =
    "[SYSTEM_PROMPT]You are an AI that reasons about image descriptions. You give structured responses focusing on object relationships, object\nattribution and actions without speculation.[/SYSTEM_PROMPT][INST]"; // 205 characters
// The user turn stays open and the prompt follows after a space. That space belongs to the
// emphasis range, hence {150, 156} for five characters.
const std::string kOvis =
    "<|im_start|>user\nDescribe the image by detailing the color, quantity, text, shape, size, texture, spatial relationships of the objects and background:"; // 150 characters
// Bare text without turn markers. With kSystem (19 characters) before it and kSysToUser (28)
// behind it, the prompt starts at 19 + 123 + 28 = 170.
const std::string kBooguGen =
    "You are a helpful assistant that generates high-quality images based on user instructions. The instructions are as follows."; // 123 characters
const std::string kBooguEdit =
    "Describe the key features of the input image (color, shape, size, texture, objects, background), then explain how the user's text instruction should alter or modify the image. Generate a new image that meets the user's requirements while maintaining consistency with the original input where appropriate."; // 304 characters
// With pictures the start index is 67 and the target length 579, so 512 positions remain after the
// cut.
const std::string kLongcatEdit =
    "<|im_start|>system\nAs an image editing expert, first analyze the content and attributes of the input image(s). Then, based on the user's editing instructions, clearly and precisely determine how to modify the given image(s), ensuring that only the specified parts are altered and all other aspects remain consistent with the original(s).<|im_end|>\n<|im_start|>user\n"; // 365 characters
// The text-only counterpart starts at 36 with target 548, which again leaves 512 positions.
const std::string kLongcatCaption =
    "<|im_start|>system\nAs an image captioning expert, generate a descriptive text prompt based on an image content, suitable for input to a text-to-image model.<|im_end|>\n<|im_start|>user\n"; // 184 characters
// Does not appear in the composed text. The recipe passes it on as count_piece, and its id count
// sets the padded length and the limit.
const std::string kPiD =
    "Given a user prompt, generate an \"Enhanced prompt\" that provides detailed visual descriptions suitable for image generation. Evaluate the level of detail in the user prompt:\n- If the prompt is simple, focus on adding specifics about colors, shapes, sizes, textures, and spatial relationships to create vivid and concrete scenes.\n- If the prompt is already detailed, refine and enhance the existing details slightly without overcomplicating.\nHere are examples of how to transform or refine prompts:\n- User Prompt: A cat sleeping -> Enhanced: A small, fluffy white cat curled up in a round shape, sleeping peacefully on a warm sunny windowsill, surrounded by pots of blooming red flowers.\n- User Prompt: A busy city street -> Enhanced: A bustling city street scene at dusk, featuring glowing street lamps, a diverse crowd of people in colorful clothing, and a double-decker bus passing by towering glass skyscrapers.\nPlease generate only the enhanced description for the prompt below and avoid including any additional commentary or evaluations:\nUser Prompt: "; // 1057 characters
const std::string kGptOpener =
    "<|start|>system<|message|>You are ChatGPT, a large language model trained by OpenAI.\nKnowledge cutoff: 2024-06\nCurrent date: 2026-05-26\n\nReasoning: medium\n\n# Valid channels: analysis, commentary, final. Channel must be included for every message.<|end|><|start|>developer<|message|># Instructions\n\nDescribe the image by detailing the color, shape, size, texture, quantity, text, spatial relationships of the objects and background.\n\n<|end|><|start|>user<|message|>"; // 464 characters
// Ends the user message, supplies a finished analysis message and opens the final one.
const std::string kGptCloser =
    "<|end|><|start|>assistant<|channel|>analysis<|message|>Need to generate one image according to the description.<|end|><|start|>assistant<|channel|>final<|message|>"; // 163 characters

// The max_length of a recipe that sets no limit. It has to equal the composer's own value, since
// the tests compare it directly.
constexpr int kUnbound = 100000000;

// What the hook received for one block. The text is a copy, because the composer goes on extending
// its own string.
struct Seen {
    std::string before; // the text before the block's image pad
    VisionSlot slot;
};

// Composes with a hook that records every block and checks that it points at an image pad.
Recipe compose(VXVersion version, const std::string& prompt, bool vision = false, size_t refs = 0,
               const std::vector<PresentationItem>* items = nullptr, std::vector<Seen>* seen = nullptr) {
    // Pictures are given as a mere count: composing places text blocks and needs no pixels. The
    // result is returned even when a check fails, so a test can report its other differences too.
    Recipe r;
    const LLMPrompt::ComposeInputs in{prompt, vision, refs, items};
    const bool ok = LLMPrompt::compose(vx_test::llm_settings(version).compose, in,
                                       [&](const std::string& text, size_t pad, const VisionSlot& slot) {
                                           // "<|image_pad|>" has 13 characters. The offset must
                                           // point at its first one, since callers use it to find
                                           // the pad to expand.
                                           EXPECT_EQ(text.compare(pad, 13, "<|image_pad|>"), 0);
                                           if (seen != nullptr) {
                                               seen->push_back({text.substr(0, pad), slot});
                                           }
                                           // Accepts the block so that composition goes on;
                                           // refusal has its own test at the end.
                                           return true;
                                       },
                                       r);
    EXPECT_TRUE(ok) << int(version);
    return r;
}

TEST(LLMTemplates, LongTextsHaveTheirLengths) {
    // Checks the long literals on their own, so a slip in copying one is reported here by name and
    // not just as a large text difference in a recipe.
    const std::pair<const std::string*, size_t> texts[] = {
        {&kCaption, 180}, {&kEdit, 351},         {&kQwen21, 73},          {&kVideo, 484},    {&kLingBot, 766},
        {&kMistral, 205}, {&kOvis, 150},         {&kBooguGen, 123},       {&kBooguEdit, 304}, {&kLongcatEdit, 365},
        {&kLongcatCaption, 184}, {&kPiD, 1057}, {&kGptOpener, 464},      {&kGptCloser, 163},
    };
    for (const auto& [text, n] : texts) {
        EXPECT_EQ(text->size(), n) << text->substr(0, 40);
    }
}

// Every version's text and numbers for the five-character prompt "a cat"
// without images.
TEST(LLMTemplates, TextOnlyRecipes) {
    const std::string P = "a cat";
    // The range counts characters, end excluded. The start is the number of leading positions cut
    // from the result, target the padded length, max the limit on ids, and min_rows the number of
    // rows the result is filled up to. The range {0, 0} means that no emphasis is read.
    struct Case {
        VXVersion version;
        std::string text;
        Range range;
        int start, target, max, min_rows;
        bool split;
        // Text kept apart from the recipe's main text, so that cutting a long prompt does not
        // remove it.
        std::string suffix;
    };
    // Lengths that cover a template include its start index: 284 is 28 + 256, 548 is 36 + 512 and
    // 2082 is 34 + 2048. Changing a template's start therefore means changing these numbers with
    // it.
    const Case cases[] = {
        {VERSION_Z_IMAGE, kUser + P + kAssistant, {17, 22}, 0, 0, kUnbound, 0, false, ""},
        {VERSION_Z_IMAGE_L2P, kUser + P + kAssistant, {17, 22}, 0, 0, kUnbound, 0, false, ""},
        {VERSION_QWEN_IMAGE, kCaption + P + kAssistant, {180, 185}, 34, 0, kUnbound, 0, false, ""},
        {VERSION_QWEN_IMAGE_LAYERED, kCaption + P + kAssistant, {180, 185}, 34, 0, kUnbound, 0, false, ""},
        {VERSION_MAGE_FLOW, kCaption + P + kAssistant, {180, 185}, 34, 0, 2082, 0, false, ""},
        {VERSION_HUNYUAN_VIDEO, kVideo + P + kAssistant, {484, 489}, 98, 0, kUnbound, 0, false, ""},
        {VERSION_FLUX2, kMistral + P + "[/INST]", {205, 210}, 0, 0, kUnbound, 512, false, ""},
        {VERSION_FLUX2_KLEIN, kUser + P + kEmptyThink, {17, 22}, 0, 512, kUnbound, 0, false, ""},
        {VERSION_ZODURUV_U3, P, {0, 0}, 0, 0, kUnbound, 0, false, ""},
        {VERSION_R_E3_RAVAV, P, {0, 0}, 0, 0, kUnbound, 0, false, ""},
        {VERSION_RORORUV_A3_VEDID, P, {0, 0}, 0, 0, kUnbound, 0, false, ""},
        {VERSION_BOOGU_IMAGE, kSystem + kBooguGen + kSysToUser + P + kTurnEnd, {170, 175}, 0, 0, kUnbound, 0, false,
         ""},
        {VERSION_OVIS_IMAGE, kOvis + " " + P + kEmptyThink, {150, 156}, 28, 284, kUnbound, 0, false, ""},
        {VERSION_ERNIE_IMAGE, P, {0, 5}, 0, 0, kUnbound, 0, false, ""},
        {VERSION_LENS, kGptOpener + P + kGptCloser, {464, 469}, 97, 0, 512, 0, false, ""},
        {VERSION_LONGCAT_IMAGE, kLongcatCaption + P + kAssistant, {184, 189}, 36, 548, kUnbound, 0, true, ""},
        {VERSION_IDEOGRAM4, kUser + P + kAssistant, {0, 0}, 0, 0, kUnbound, 0, false, ""},
        {VERSION_SEFI_IMAGE, kUser + P + kAssistant, {17, 22}, 0, 1024, kUnbound, 0, false, ""},
        {VERSION_KREA2, kCaption + P + kAssistant, {180, 185}, 34, 0, kUnbound, 0, false, ""},
        {VERSION_FLUX3_IMAGE_KLEIN, kUser + P + kAssistant, {17, 22}, 0, 0, 4096, 0, false, ""},
        {VERSION_MOSS_IMAGE, kUser + P + kOpenThink, {0, 0}, 0, 0, 4096, 0, false, ""},
        // The counted starts: the fixed fields stay at their defaults here.
        {VERSION_LINGBOT_VIDEO, kLingBot + P + kAssistant, {0, 0}, 0, 0, kUnbound, 0, false, ""},
        {VERSION_QWEN_IMAGE_2_1, kQwen21 + kUser + P + kAssistant, {90, 95}, 0, 0, kUnbound, 0, false, ""},
        {VERSION_IRIS_3B, kCaption + P, {180, 185}, 0, 0, kUnbound, 300, false, kAssistant},
        {VERSION_PID, " " + P, {0, 6}, 0, 0, kUnbound, 0, false, ""},
    };
    for (const Case& c : cases) {
        // The cases share one loop, so the trace tells which version failed.
        SCOPED_TRACE(int(c.version));
        // Reference images are ignored without vision.
        const Recipe r = compose(c.version, P, false, 2);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.emphasis_range, c.range);
        EXPECT_EQ(r.start_index, c.start);
        EXPECT_EQ(r.target_length, c.target);
        EXPECT_EQ(r.max_length, c.max);
        EXPECT_EQ(r.min_rows, c.min_rows);
        EXPECT_EQ(r.split_quotes, c.split);
        EXPECT_EQ(r.suffix, c.suffix);
    }
}

// The versions whose start index (or length) is the id count of a piece encoded alone.
TEST(LLMTemplates, CountedPieces) {
    // Says how the id count of a piece is used. With to_start set, the count becomes the start
    // index; a non-zero max_past or target_past gives a length measured from the count.
    struct Case {
        VXVersion version;
        std::string piece;
        CountMode mode;
        bool to_start;
        int max_past, target_past;
    };
    // For a piece of c ids, the Iris case starts at c and allows c + 300 ids, so 300 rows are left
    // after the cut. The PiD case leaves the start alone and uses c + 298 both as limit and as
    // target. Versions with a fixed start have an empty piece and mode none.
    const Case cases[] = {
        {VERSION_LINGBOT_VIDEO, kLingBot, CountMode::encoded_non_pad, true, 0, 0},
        {VERSION_QWEN_IMAGE_2_1, kQwen21, CountMode::encoded, true, 0, 0},
        {VERSION_IRIS_3B, kCaption, CountMode::tokenized, true, 300, 0},
        {VERSION_PID, kPiD, CountMode::tokenized, false, 298, 298},
        {VERSION_Z_IMAGE, "", CountMode::none, false, 0, 0},
        {VERSION_QWEN_IMAGE, "", CountMode::none, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.version));
        const Recipe r = compose(c.version, "x");
        EXPECT_EQ(r.count_piece, c.piece);
        EXPECT_EQ(r.count_mode, c.mode);
        EXPECT_EQ(r.count_to_start, c.to_start);
        EXPECT_EQ(r.max_length_past_count, c.max_past);
        EXPECT_EQ(r.target_past_count, c.target_past);
    }
}

TEST(LLMTemplates, ReferenceImageBlocks) {
    const std::string P = "make it blue";
    struct Case {
        VXVersion version;
        size_t images;
        std::string text;
        std::vector<std::string> before; // text before each image pad
        int start, target, max;
    };
    // The pad follows the vision start marker directly, so each expected "text before the pad"
    // ends with it.
    const std::string vs = "<|vision_start|>";
    // Labels count from 1, and nothing separates one block from the next label.
    const std::string qi = kEdit + "Picture 1: " + kBlock + "Picture 2: " + kBlock;
    const std::string mf = kEdit + "Image 1: " + kBlock + "Image 2: " + kBlock;
    // Here a space stands between two picture blocks, but none between the last block and the
    // prompt.
    const std::string q21 = kQwen21 + kUser + "<image1>" + kBlock + " <image2>" + kBlock;
    // Pictures change the template for most of these versions and the numbers move with it: the
    // limit 2112 is the edit start 64 + 2048, and the target 579 is 67 + 512. VERSION_KREA2 keeps
    // the caption template and its start of 34.
    const Case cases[] = {
        {VERSION_QWEN_IMAGE, 2, qi + P + kAssistant,
         {kEdit + "Picture 1: " + vs, kEdit + "Picture 1: " + kBlock + "Picture 2: " + vs}, 64, 0, kUnbound},
        {VERSION_QWEN_IMAGE_LAYERED, 1, kEdit + "Picture 1: " + kBlock + P + kAssistant,
         {kEdit + "Picture 1: " + vs}, 64, 0, kUnbound},
        {VERSION_MAGE_FLOW, 2, mf + P + kAssistant,
         {kEdit + "Image 1: " + vs, kEdit + "Image 1: " + kBlock + "Image 2: " + vs}, 64, 0, 2112},
        {VERSION_QWEN_IMAGE_2_1, 2, q21 + P + kAssistant,
         {kQwen21 + kUser + "<image1>" + vs, kQwen21 + kUser + "<image1>" + kBlock + " <image2>" + vs}, 0, 0,
         kUnbound},
        {VERSION_LINGBOT_VIDEO, 1, kLingBot + kBlock + P + kAssistant, {kLingBot + vs}, 0, 0, kUnbound},
        {VERSION_BOOGU_IMAGE, 1, kSystem + kBooguEdit + kSysToUser + kBlock + P + kTurnEnd,
         {kSystem + kBooguEdit + kSysToUser + vs}, 0, 0, kUnbound},
        {VERSION_LONGCAT_IMAGE, 2, kLongcatEdit + kBlock + kBlock + P + kAssistant,
         {kLongcatEdit + vs, kLongcatEdit + kBlock + vs}, 67, 579, kUnbound},
        {VERSION_KREA2, 1, kCaption + "Picture 1: " + kBlock + P + kAssistant, {kCaption + "Picture 1: " + vs}, 34,
         0, kUnbound},
        // Versions without image blocks ignore the references (Z-Image refuses them when encoding).
        {VERSION_Z_IMAGE, 2, kUser + P + kAssistant, {}, 0, 0, kUnbound},
        {VERSION_FLUX2_KLEIN, 1, kUser + P + kEmptyThink, {}, 0, 512, kUnbound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.version));
        std::vector<Seen> seen;
        const Recipe r = compose(c.version, P, true, c.images, nullptr, &seen);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.start_index, c.start);
        EXPECT_EQ(r.target_length, c.target);
        EXPECT_EQ(r.max_length, c.max);
        // The emphasis range still covers exactly the prompt (LingBot Video reads none).
        EXPECT_EQ(c.version == VERSION_LINGBOT_VIDEO ? P : r.text.substr(r.emphasis_range.first, r.emphasis_range.second - r.emphasis_range.first), P);
        // Fatal on a mismatch, because the loop below indexes both lists with the same counter.
        ASSERT_EQ(seen.size(), c.before.size());
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].before, c.before[i]) << i;
            EXPECT_EQ(seen[i].slot.kind, VisionSlot::reference_image);
            // Blocks are reported in the order of the references, so the first block asks for
            // picture 0, although its label says 1.
            EXPECT_EQ(seen[i].slot.index, int(i));
        }
    }
}

TEST(LLMTemplates, PromptDependentChoices) {
    // Qwen Image 2.1: an empty prompt becomes a single space.
    EXPECT_EQ(compose(VERSION_QWEN_IMAGE_2_1, "").text, kQwen21 + kUser + " " + kAssistant);
    // The replacement space comes after the picture block, in the prompt's place.
    EXPECT_EQ(compose(VERSION_QWEN_IMAGE_2_1, "", true, 1).text,
              kQwen21 + kUser + "<image1>" + kBlock + " " + kAssistant);
    // Boogu Image: a blank prompt asks for the edit text, a visible character for the generation text.
    for (const std::string blank : {"", "  \n", "\t\r\n "}) {
        // Blankness just chooses the system text; the blank characters themselves stay in the user
        // turn unchanged.
        EXPECT_EQ(compose(VERSION_BOOGU_IMAGE, blank).text, kSystem + kBooguEdit + kSysToUser + blank + kTurnEnd);
    }
    // A leading space does not matter as long as some visible character follows.
    EXPECT_EQ(compose(VERSION_BOOGU_IMAGE, " .").text, kSystem + kBooguGen + kSysToUser + " ." + kTurnEnd);
}

TEST(LLMTemplates, ZoduRuvReferenceLabelsAndEditRewrite) {
    // This family writes its label in angle brackets; VERSION_RORORUV_A3_VEDID uses the plain form
    // "Picture 1: ".
    const std::string ref = "<Picture 1>: " + kBlock;
    struct Case {
        VXVersion version;
        std::string prompt;
        std::string text;
    };
    // The rewrite puts "Edit <Picture 1>. " before the prompt unless it already starts with a
    // numbered picture edit or with "subject_definitions:". The start is judged after trimming,
    // which also removes the outer white space from the text. A picture tag without a number, or
    // an edit phrase later in the prompt, does not count.
    const Case cases[] = {
        {VERSION_R_E3_RAVAV, "make it red", ref + "Edit <Picture 1>. make it red"},
        {VERSION_R_E3_RAVAV, " \tEdit <Picture 2> swap them \n", ref + "Edit <Picture 2> swap them"},
        {VERSION_R_E3_RAVAV, "subject_definitions: a dog", ref + "subject_definitions: a dog"},
        {VERSION_R_E3_RAVAV, "Edit <Picture > x", ref + "Edit <Picture 1>. Edit <Picture > x"},
        {VERSION_R_E3_RAVAV, "so Edit <Picture 1> later", ref + "Edit <Picture 1>. so Edit <Picture 1> later"},
        {VERSION_ZODURUV_U3, "make it red", ref + "make it red"},
        {VERSION_RORORUV_A3_VEDID, "make it red", "Picture 1: " + kBlock + "make it red"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prompt);
        const Recipe r = compose(c.version, c.prompt, true, 1);
        EXPECT_EQ(r.text, c.text);
        // Emphasis is switched off for these versions, so the range stays empty even though the
        // prompt stands at a known place.
        EXPECT_EQ(r.emphasis_range, Range(0, 0));
    }
    // Without vision no block is placed and the prompt stays as it is.
    EXPECT_EQ(compose(VERSION_R_E3_RAVAV, " make it red", false, 1).text, " make it red");
    // An empty prompt is a single space unless a block stands before it.
    EXPECT_EQ(compose(VERSION_ZODURUV_U3, "", false, 1).text, " ");
    // The picture block already gives the encoder something to read, so no space is added.
    EXPECT_EQ(compose(VERSION_ZODURUV_U3, "", true, 1).text, ref);
}

TEST(LLMTemplates, ZoduRuvPresentationItems) {
    // The images are default-constructed and empty: composing looks at how many frames there are
    // and not at their content.
    auto item = [](int kind, size_t frames, std::vector<float> timestamps = {}) {
        PresentationItem it;
        it.kind       = kind;
        it.images     = std::vector<vx::Tensor<float>>(frames);
        it.timestamps = std::move(timestamps);
        return it;
    };
    // A mixed list: a picture, an audio item, a video with five frames but four timestamps,
    // another picture, and an item of kind 7, which the expected text shows being handled as a
    // video.
    const std::vector<PresentationItem> items = {
        item(0, 1), item(2, 0), item(1, 5, {0.0f, 0.6f, 1.2f, 1.8f}), item(0, 1), item(7, 1),
    };
    std::vector<Seen> seen;
    const Recipe r = compose(VERSION_ZODURUV_U3, "go", true, 1, &items, &seen);
    // Pictures, audio items and videos are numbered separately. Five frames give pairs starting at
    // frames 0, 2 and 4, each with its time label. References follow the items and count from 1
    // again, so "<Picture 1>" appears twice.
    const std::string expected = "<Picture 1>: " + kBlock + "<Audio 1>: <Video 1>: <0.3 seconds>" + kBlock +
                                 "<1.5 seconds>" + kBlock + "<2.0 seconds>" + kBlock + "<Picture 2>: " + kBlock +
                                 "<Video 2>: <0.0 seconds>" + kBlock + "<Picture 1>: " + kBlock + "go";
    EXPECT_EQ(r.text, expected);
    struct Slot {
        VisionSlot::Kind kind;
        int index, frame;
    };
    // The index is the item's place in the whole list, audio included, so the first video has
    // index 2 and not 1. The frame is the first of its pair. The reference has an index of its own
    // that starts at 0.
    const Slot slots[] = {{VisionSlot::item_image, 0, 0}, {VisionSlot::item_video, 2, 0},
                          {VisionSlot::item_video, 2, 2}, {VisionSlot::item_video, 2, 4},
                          {VisionSlot::item_image, 3, 0}, {VisionSlot::item_video, 4, 0},
                          {VisionSlot::reference_image, 0, 0}};
    ASSERT_EQ(seen.size(), std::size(slots));
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].slot.kind, slots[i].kind) << i;
        EXPECT_EQ(seen[i].slot.index, slots[i].index) << i;
        EXPECT_EQ(seen[i].slot.frame, slots[i].frame) << i;
    }
    // Without vision the items are left out.
    EXPECT_EQ(compose(VERSION_ZODURUV_U3, "go", false, 1, &items).text, "go");
    // R-E3-Ravav counts presentation images as placed blocks too.
    const std::vector<PresentationItem> one = {item(0, 1)};
    // There is no reference image here, yet the rewrite still applies because a picture block was
    // placed.
    EXPECT_EQ(compose(VERSION_R_E3_RAVAV, "go", true, 0, &one).text,
              "<Picture 1>: " + kBlock + "Edit <Picture 1>. go");
    // An audio item alone places no block.
    const std::vector<PresentationItem> audio = {item(2, 0)};
    // With no picture to refer to, the prompt is not rewritten.
    EXPECT_EQ(compose(VERSION_R_E3_RAVAV, "go", true, 0, &audio).text, "<Audio 1>: go");
}

TEST(LLMTemplates, VideoPairTimes) {
    // The time is the mean of the pair's two timestamps, (0.0 + 0.6) / 2 = 0.3, written with one
    // decimal.
    EXPECT_EQ(MiniMaxH3::video_pair_time({0.0f, 0.6f, 1.2f, 1.8f}, 0, 5), "0.3");
    EXPECT_EQ(MiniMaxH3::video_pair_time({0.0f, 0.6f, 1.2f, 1.8f}, 2, 5), "1.5");
    // Frame 4 is the last of five, so it pairs with itself. It has no timestamp, and its time is
    // taken as half a second per frame index: 4 * 0.5 = 2.0.
    EXPECT_EQ(MiniMaxH3::video_pair_time({0.0f, 0.6f, 1.2f, 1.8f}, 4, 5), "2.0");
    // 1.25 is exact in binary, so this is a true tie, and it goes to the even digit: 1.2 and not
    // 1.3.
    EXPECT_EQ(MiniMaxH3::video_pair_time({}, 2, 4), "1.2"); // (1.0 + 1.5) / 2 = 1.25 -> one decimal
    EXPECT_EQ(MiniMaxH3::video_pair_time({}, 0, 1), "0.0");
}

TEST(LLMTemplates, RefusedBlocksAndUnknownVersions) {
    Recipe r;
    int calls = 0;
    const LLMPrompt::ComposeInputs in{"x", true, 3, nullptr};
    // The hook accepts the first block and refuses the second. With three pictures requested, a
    // composer that went on would call it a third time.
    EXPECT_FALSE(LLMPrompt::compose(vx_test::llm_settings(VERSION_QWEN_IMAGE).compose, in,
                                    [&](const std::string&, size_t, const VisionSlot&) { return ++calls < 2; }, r));
    EXPECT_EQ(calls, 2); // the composition stops at the refused block
    // These versions have no composer, and calling compose with the null function must return
    // false instead of crashing.
    for (VXVersion v : {VERSION_SD1, VERSION_ANIMA, VERSION_FIBO2, VERSION_FLUX, VERSION_COUNT}) {
        EXPECT_TRUE(vx_test::llm_settings(v).compose == nullptr) << int(v);
        EXPECT_FALSE(LLMPrompt::compose(vx_test::llm_settings(v).compose, in, nullptr, r)) << int(v);
    }
    EXPECT_TRUE(vx_test::llm_settings(VERSION_MOSS_IMAGE).compose != nullptr);
    // A null hook accepts every block.
    EXPECT_TRUE(LLMPrompt::compose(vx_test::llm_settings(VERSION_LONGCAT_IMAGE).compose, in, nullptr, r));
    // Three blocks without labels, then the prompt. The recipe object was already used for the
    // refused calls above, so the exact match also shows that no earlier text is carried over.
    EXPECT_EQ(r.text, kLongcatEdit + kBlock + kBlock + kBlock + "x" + kAssistant);
}

} // namespace

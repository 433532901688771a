// The SenseNova U1.5 chat query and its token ids: the exact query bytes,
// special tokens inside the prompt, the token-count limit and the fields of
// the conditioning parameters that do not matter.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "conditioning/sensenova_u1/sensenova_u1_conditioner.h"
#include "support/capture.h"

namespace {

// The expected text, held apart from the conditioner so that a change in the query shows as a
// mismatch. The literals are joined without any separator, so a line ends only where "\n" is
// written. The words "<think></think>" in it matter for the token counts below.
const char* const kSystemMessage =
    "You are an image generation and editing assistant that accurately understands and executes user "
    "intent.\n"
    "\n"
    "You support two modes:\n"
    "\n"
    "1. Think Mode:\n"
    "If the task requires reasoning, you MUST start with a <think></think> block. Put all reasoning "
    "inside the block using plain text. DO NOT include any image tags. Keep it reasonable and directly "
    "useful for producing the final image.\n"
    "\n"
    "2. Non-Think Mode:\n"
    "If no reasoning is needed, directly produce the final image.\n"
    "\n"
    "Task Types:\n"
    "\n"
    "A. Text-to-Image Generation:\n"
    "- Generate a high-quality image based on the user's description.\n"
    "- Ensure visual clarity, semantic consistency, and completeness.\n"
    "- DO NOT introduce elements that contradict or override the user's intent.\n"
    "\n"
    "B. Image Editing:\n"
    "- Use the provided image(s) as input or reference for modification or transformation.\n"
    "- The result can be an edited image or a new image based on the reference(s).\n"
    "- Preserve all unspecified attributes unless explicitly changed.\n"
    "\n"
    "General Rules:\n"
    "- For any visible text in the image, follow the language specified for the rendered text in the "
    "user's description, not the language of the prompt. If no language is specified, use the user's "
    "input language.";

// Ids of the markers that structure a query. kImg stands for the <img> that ends both forms.
constexpr int kImStart  = 151644;
constexpr int kImEnd    = 151645;
constexpr int kThink    = 151667;
constexpr int kThinkEnd = 151668;
constexpr int kImg      = 151670;

std::vector<int> ids_of(const VXCondition& c) {
    return c.input_ids.values();
}

TEST(SenseNovaU1Conditioner, QueryBytes) {
    SenseNovaU1Conditioner conditioner;
    // Guards the copy above: a slip in the long literal stops here with a length instead of a full
    // text mismatch.
    ASSERT_EQ(std::string(kSystemMessage).size(), 1175u);
    // Leading spaces, asterisks, brackets, quotes and a final line feed must all arrive unchanged:
    // the prompt is neither trimmed nor parsed for emphasis.
    const std::string prompt = "  A *red* (fox), \"quoted\"\n";
    // The long form, chosen by false, has a system turn and an already closed, empty think block
    // before <img>.
    EXPECT_EQ(conditioner.build_query(prompt, false),
              std::string("<|im_start|>system\n") + kSystemMessage + "<|im_end|>\n<|im_start|>user\n" + prompt +
                  "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n<img>");
    // The short form, chosen by true, drops both the system turn and the think block, and the
    // assistant turn goes straight to <img>.
    EXPECT_EQ(conditioner.build_query(prompt, true),
              "<|im_start|>user\n" + prompt + "<|im_end|>\n<|im_start|>assistant\n<img>");
    // An empty prompt still gives a complete user turn, so the query is never without tokens.
    EXPECT_EQ(conditioner.build_query("", true), "<|im_start|>user\n<|im_end|>\n<|im_start|>assistant\n<img>");
}

TEST(SenseNovaU1Conditioner, TokenIdsOfBothQueries) {
    SenseNovaU1Conditioner conditioner;
    for (const std::string prompt : {"", "a lighthouse at dusk"}) {
        SCOPED_TRACE(prompt);
        const VXCondition cond = conditioner.tokenize_condition(prompt, false);
        const VXCondition unc  = conditioner.tokenize_condition(prompt, true);
        ASSERT_EQ(cond.input_ids.shape().size(), 1u);
        ASSERT_EQ(unc.input_ids.shape().size(), 1u);
        // Nothing but the ids is filled.
        VXCondition rest = cond;
        rest.input_ids   = {};
        EXPECT_TRUE(rest.empty());

        const std::vector<int> c = ids_of(cond), u = ids_of(unc);
        // The system message alone is a couple of hundred tokens; the short
        // query only the markers, "user", "assistant", the line feeds and the prompt.
        EXPECT_GT(c.size(), 200u);
        EXPECT_LT(u.size(), 20u);
        EXPECT_EQ(c.front(), kImStart);
        EXPECT_EQ(u.front(), kImStart);
        EXPECT_EQ(c.back(), kImg);
        EXPECT_EQ(u.back(), kImg);
        // The long query opens system, user and assistant turns. The assistant turn is left open,
        // so there is one kImEnd fewer than kImStart in both forms.
        EXPECT_EQ(std::count(c.begin(), c.end(), kImStart), 3);
        EXPECT_EQ(std::count(u.begin(), u.end(), kImStart), 2);
        EXPECT_EQ(std::count(c.begin(), c.end(), kImEnd), 2);
        EXPECT_EQ(std::count(u.begin(), u.end(), kImEnd), 1);
        // The system message mentions "<think></think>" as text, and that
        // text is a pair of special tokens too.
        EXPECT_EQ(std::count(c.begin(), c.end(), kThink), 2);
        // One closing tag comes from the system text and one from the empty think block, so the
        // count is 2. The short query has neither source and must give 0.
        EXPECT_EQ(std::count(c.begin(), c.end(), kThinkEnd), 2);
        EXPECT_EQ(std::count(u.begin(), u.end(), kThink), 0);
        EXPECT_EQ(std::count(u.begin(), u.end(), kThinkEnd), 0);
        // The short query is the tail of the long one after the system turn.
        ASSERT_GE(c.size(), u.size());
        // The last id is left off because the long query puts the think block between the
        // assistant line and <img>. Up to that point the short query must appear in the long one
        // as one unbroken run.
        const std::vector<int> user_turn(u.begin(), u.end() - 1);
        EXPECT_NE(std::search(c.begin(), c.end(), user_turn.begin(), user_turn.end()), c.end());
    }
}

TEST(SenseNovaU1Conditioner, SpecialTokenInsidePrompt) {
    SenseNovaU1Conditioner conditioner;
    const std::vector<int> plain = ids_of(conditioner.tokenize_condition("cat dog", true));
    // The same prompt with a tag typed into it; the plain version gives the count to compare with.
    const std::vector<int> ids   = ids_of(conditioner.tokenize_condition("cat <img> dog", true));
    ASSERT_FALSE(plain.empty());
    ASSERT_FALSE(ids.empty());
    // One kImg from the prompt and one that ends the query. The tag in the prompt is not escaped
    // into ordinary text.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), kImg), 2);
    const auto first = std::find(ids.begin(), ids.end(), kImg);
    // The first kImg must not be the last id, or the checks after it would be looking at the
    // closing tag.
    ASSERT_NE(first, ids.end() - 1);
    // After the tag, the user text goes on before the turn ends.
    const auto end = std::find(first, ids.end(), kImEnd);
    // A distance above 1 means that at least one id, that of " dog", lies between the tag and the
    // end of the user turn.
    EXPECT_GT(end - first, 1);
    EXPECT_EQ(std::count(plain.begin(), plain.end(), kImg), 1);
}

TEST(SenseNovaU1Conditioner, TokenCountLimit) {
    SenseNovaU1Conditioner conditioner;
    // Each " a" after the first word is one token.
    const int64_t base = conditioner.tokenize_condition("x", false).input_ids.numel();
    // Proves the assumption the loop rests on, one token per " a". base counts the whole query
    // around the prompt, not only "x".
    ASSERT_EQ(conditioner.tokenize_condition("x a a a", false).input_ids.numel(), base + 3);
    ASSERT_LT(base, 12288);
    std::string prompt = "x";
    // Adds 12288 - base words, so the query lands exactly on the limit. With a base of 300, for
    // example, that would be 11988 words.
    for (int64_t n = base; n < 12288; n++) {
        prompt += " a";
    }
    {
        // Each half has its own capture, so the message of the second cannot be counted in the
        // first.
        vx_test::LogCapture log;
        const VXCondition c = conditioner.tokenize_condition(prompt, false);
        EXPECT_EQ(c.input_ids.numel(), 12288);
        EXPECT_EQ(log.count("outside"), 0u);
    }
    {
        vx_test::LogCapture log;
        // One word more makes 12289. The result is an empty condition, not a shortened prompt, and
        // the message gives the count together with the allowed range.
        const VXCondition c = conditioner.tokenize_condition(prompt + " a", false);
        EXPECT_TRUE(c.empty());
        EXPECT_EQ(log.count("SenseNova U1.5 prompt token count 12289 is outside [1, 12288]"), 1u);
    }
}

TEST(SenseNovaU1Conditioner, LearnedConditionIgnoresOtherParams) {
    SenseNovaU1Conditioner conditioner;
    const std::vector<int> want = ids_of(conditioner.tokenize_condition("a quiet harbour", false));
    ConditionerParams plain;
    plain.text = "a quiet harbour";
    // Starts as a copy so that the text is the same and only the fields set below differ.
    ConditionerParams other = plain;
    other.width                 = 1024;
    other.height                = 256;
    other.clip_skip             = 2;
    // Unlike in the CLIP conditioners, this flag has no effect: there are no embeddings to clear,
    // only ids.
    other.force_zero_embeddings = true;
    const std::vector<vx::Tensor<float>> images = {vx::Tensor<float>({4, 4, 3, 1})};
    // The field holds a pointer, so the vector has to live until the call with these parameters is
    // done.
    other.ref_images                            = &images;
    EXPECT_EQ(ids_of(conditioner.get_learned_condition(1, plain)), want);
    // The thread count differs from the call before as well, and must not matter either.
    EXPECT_EQ(ids_of(conditioner.get_learned_condition(8, other)), want);
    std::map<std::string, ggml_tensor*> tensors;
    conditioner.get_param_tensors(tensors);
    // The conditioner only produces ids and has no weights to load.
    EXPECT_TRUE(tensors.empty());
}

} // namespace

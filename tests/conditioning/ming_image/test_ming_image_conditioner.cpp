// The Ming-Image conditioner over a small text encoder (through the test-only
// configuration override) and a small byte-level tokenizer.json carrying the
// template's special tokens: the tokenizer requirement, the template, the
// split of the encoder's output into the two conditions, the refusal of
// reference images and the context boundary.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conditioning/ming_image/ming_image_conditioner.h"
#include "model/te/ming_image_te_fixture.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

namespace {

using ming_image_test::small_text_config;

// UTF-8 of a code point below 0x800.
std::string utf8(int cp) {
    // Code points below 0x80 are a single byte. Others split into the upper bits behind 0xC0 and
    // the low six behind 0x80: 288 gives 0xC4 (288 >> 6 is 4) and 0xA0 (288 & 0x3F is 32).
    if (cp < 0x80) {
        return std::string(1, char(cp));
    }
    return std::string{char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
}

// Byte-level BPE without merges: one id per byte (0..255), and the
// template's markers and the pad token at their ids in the large vocabulary.
std::string write_tokenizer() {
    nlohmann::json vocab = nlohmann::json::object();
    int            extra = 0;
    for (int b = 0; b < 256; b++) {
        // This is the byte alphabet of the ByteLevel pre-tokenizer, and both must agree or a byte
        // would find no vocabulary entry. Printable bytes stand for themselves; the other 68 take
        // 256, 257 and so on in byte order. The blank is the 33rd of these (`extra` is 32), so it
        // is spelled as code point 288 but keeps id 32. The highest spelling is 323, within what
        // `utf8` can write.
        const bool keep = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
        vocab[utf8(keep ? b : 256 + extra++)] = b;
    }
    nlohmann::json added = nlohmann::json::array();
    for (const auto& [text, id] : std::vector<std::pair<std::string, int>>{
             {"<role>", 156900}, {"</role>", 156901}, {"<|role_end|>", 156902}, {"<|endoftext|>", 156895}}) {
        // Each marker is entered in the vocabulary and as an added special token, so that it is
        // matched whole in the raw text instead of falling apart into one id per byte.
        vocab[text] = id;
        added.push_back({{"id", id}, {"content", text}, {"special", true}, {"normalized", false}});
    }
    // The empty merge list keeps every byte a token of its own, and without a prefix space no id
    // is added in front. The token counts in the tests below rest on both.
    const nlohmann::json doc = {
        {"version", "1.0"},
        {"truncation", nullptr},
        {"padding", nullptr},
        {"added_tokens", added},
        {"normalizer", nullptr},
        {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}}},
        {"post_processor", nullptr},
        {"decoder", {{"type", "ByteLevel"}}},
        {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()}}},
    };
    const std::string path = vx_test::temp_dir() + "/ling-tokenizer.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is handed out.
    std::ofstream(path) << doc.dump();
    return path;
}

// Member order matters: `shape` comes first, so the small configuration is in force when the
// constructor body builds the embedder, and the path in `tokenizers` has been written by then.
struct SmallEmbedder {
    vx_test::ScopedNetworkOverride                 shape{"ming_image_text", ming_image_test::text_override()};
    std::shared_ptr<vx_test::TestResidencyManager> manager = std::make_shared<vx_test::TestResidencyManager>();
    TokenizerConfig                                tokenizers{write_tokenizer().c_str()};
    std::unique_ptr<MingImageEmbedder>             embedder;
    std::map<std::string, ggml_tensor*>            tensors;
    ggml_backend_buffer_t                          buffer = nullptr;

    SmallEmbedder() {
        embedder = std::make_unique<MingImageEmbedder>(vx_test::helper_backend(),
                                                       ming_image_test::text_catalogue(small_text_config()), manager,
                                                       tokenizers);
        embedder->get_param_tensors(tensors);
        // The parameters need backend memory before `fill_text_params` can write values into them,
        // so the allocation comes before the registration and the filling.
        buffer             = ggml_backend_alloc_ctx_tensors(embedder->text_encoder->params_ctx, vx_test::helper_backend());
        manager->segmented = false;
        for (const auto& [name, t] : tensors) {
            manager->register_param(t, vx_test::helper_backend(), true);
        }
        ming_image_test::fill_text_params(tensors);
    }
    ~SmallEmbedder() {
        // The embedder goes first because its parameter tensors point into `buffer`; freeing the
        // buffer earlier would leave them dangling.
        embedder.reset();
        ggml_backend_buffer_free(buffer);
    }
};

TEST(MingImageEmbedder, RequiresTheTokenizer) {
    vx_test::ScopedNetworkOverride shape{"ming_image_text", ming_image_test::text_override()};
    try {
        MingImageEmbedder e(vx_test::helper_backend(), ming_image_test::text_catalogue(small_text_config()), nullptr,
                            TokenizerConfig());
        // Reached only when the constructor returns. The try block is used instead of EXPECT_THROW
        // because the exact message is checked too, as it tells the user which option to pass.
        ADD_FAILURE() << "built";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Ming-Image requires the Ling tokenizer.json; pass --tokenizer FILE");
    }
}

TEST(MingImageEmbedder, TemplateAroundThePrompt) {
    EXPECT_EQ(MingImageEmbedder::wrap("a red fox"),
              "<role>SYSTEM</role>你是一个友好的AI助手。\n\ndetailed thinking off<|role_end|><role>HUMAN</role>"
              "a red fox<|role_end|><role>ASSISTANT</role>");
    // With an empty prompt the head is followed directly by the tail, with nothing such as a blank
    // between them.
    EXPECT_EQ(MingImageEmbedder::wrap(""), std::string(MingImageEmbedder::kTemplateHead) +
                                               MingImageEmbedder::kTemplateTail);
}

TEST(MingImageEmbedder, SplitsTheEncoderOutput) {
    SmallEmbedder     s;
    ConditionerParams params;
    params.text = "a red fox";
    std::vector<int> ids;
    ASSERT_TRUE(s.embedder->tokenizer->encode(MingImageEmbedder::wrap(params.text), ids, nullptr));
    // The markers are single tokens, the rest one token per byte.
    EXPECT_EQ(ids.front(), 156900);
    // The template ends with the `</role>` that closes ASSISTANT, so its id is the last one: the
    // tokenizer adds no end token of its own.
    EXPECT_EQ(ids.back(), 156901);
    const int64_t n = static_cast<int64_t>(ids.size());

    const VXCondition c = s.embedder->get_learned_condition(vx_test::kComputeThreads, params);
    ASSERT_EQ(c.c_context.shape(), (vx::TensorShape{24, 8}));
    ASSERT_EQ(c.extra_hidden_states.size(), 1u);
    ASSERT_EQ(c.extra_hidden_states[0].shape(), (vx::TensorShape{40, n}));
    EXPECT_TRUE(c.input_ids.empty() && c.extra_contexts.empty() && c.c_global.empty());

    // Running the encoder directly on the same ids gives the unsplit output to compare with: 40
    // features for 8 leading positions, followed by the n tokens.
    const vx::Tensor<float> out =
        s.embedder->text_encoder->compute(vx_test::kComputeThreads, std::vector<int32_t>(ids.begin(), ids.end()));
    ASSERT_EQ(out.shape(), (vx::TensorShape{40, 8 + n}));
    for (int64_t t = 0; t < 8; t++) {
        for (int64_t ch = 0; ch < 24; ch++) {
            // The two buffers have different strides, as the context keeps just the first 24 of
            // the 40 features. At t = 1, ch = 0 value 24 of the context must equal value 40 of the
            // output.
            ASSERT_EQ(c.c_context.values()[size_t(t * 24 + ch)], out.values()[size_t(t * 40 + ch)]) << t << " " << ch;
        }
    }
    // The second condition starts after the 8 leading positions, at value 320, and keeps all 40
    // features of each token.
    const std::vector<float> direct(out.values().begin() + 8 * 40, out.values().end());
    EXPECT_EQ(c.extra_hidden_states[0].values(), direct);

    // An empty prompt still has the template's tokens.
    params.text = "";
    const VXCondition empty = s.embedder->get_learned_condition(vx_test::kComputeThreads, params);
    ASSERT_EQ(empty.c_context.shape(), (vx::TensorShape{24, 8}));
    ASSERT_EQ(empty.extra_hidden_states.size(), 1u);
    // "a red fox" is nine bytes and thus nine ids, blanks included; what remains of n is the
    // template alone.
    EXPECT_EQ(empty.extra_hidden_states[0].shape()[1], n - 9);
}

TEST(MingImageEmbedder, RefusesReferenceImagesAndOverlongPrompts) {
    SmallEmbedder s;
    {
        // `params` holds only a pointer to the images, so they are declared before it and outlive
        // the call.
        const std::vector<vx::Tensor<float>> images = {vx::Tensor<float>({4, 4, 3, 1})};
        ConditionerParams                    params;
        params.text       = "a red fox";
        params.ref_images = &images;
        vx_test::LogCapture log;
        EXPECT_TRUE(s.embedder->get_learned_condition(vx_test::kComputeThreads, params).empty());
        EXPECT_EQ(log.count("Ming-Image currently supports text-to-image only"), 1u);
    }
    // The context holds the prompt's ids and the 8 + 2 appended ones.
    EXPECT_TRUE(s.embedder->fits(32768 - 10));
    // 32758 ids and the 10 appended ones fill the 32768 positions exactly; 32759 would need one
    // more.
    EXPECT_FALSE(s.embedder->fits(32768 - 9));
    {
        std::vector<int> ids;
        ASSERT_TRUE(s.embedder->tokenizer->encode(MingImageEmbedder::wrap(""), ids, nullptr));
        // The template uses part of the context as well, so its ids are counted with an empty
        // prompt. `room` is the longest prompt that still fits, and one byte more makes 32759 ids,
        // the first length that is refused.
        const int64_t     room = 32768 - 10 - static_cast<int64_t>(ids.size());
        ConditionerParams params;
        params.text = std::string(static_cast<size_t>(room + 1), 'a'); // one byte, one id each
        vx_test::LogCapture log;
        EXPECT_TRUE(s.embedder->get_learned_condition(vx_test::kComputeThreads, params).empty());
        EXPECT_EQ(log.count("Ming-Image prompt exceeds the text encoder context length"), 1u);
    }
}

} // namespace

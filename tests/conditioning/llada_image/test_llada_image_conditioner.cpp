// The LLaDA-Image conditioner over a one-layer LLaDA2 encoder and small
// connectors: construction, the chat texts, the mask, the context and the
// SigVQ tokens of an edit, and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conditioning/llada_image/llada_image_conditioner.h"
#include "conditioning/llm_cond/llm_cond_fixture.h"
#include "core/tensor/interpolate.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/fixture_values.h"
#include "support/network_override.h"
#include "support/test_residency_manager.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

namespace {

using namespace LLaDAImageTE;

// Builds a LLaDAImageEmbedder from synthetic weights and checks its shapes, values and log
// messages without a model file. Tiny does the construction: it shrinks the connectors through
// scoped overrides, allocates the weights, fills each from its name and registers it with the
// residency manager, after which condition() can run. The text and edit tests share one instance
// through with_sigvq(), while the refusal test also builds variants that lack a part. Expected
// outputs come from a second run or from calling the SigVQ runner directly, not from stored
// numbers.
constexpr int     kThreads = vx_test::kComputeThreads;
constexpr int64_t kWidth   = 32;
constexpr int64_t kVocab   = 156900; // just past the pad id

// Single characters, no merges: every printable ASCII character and the line feed.
std::string char_tokenizer_file() {
    // The line feed gets id 0 and the characters from space to tilde get 1 to 95. With no merges
    // each character stays its own token, so the 69 characters of the empty chat text give 69 ids,
    // which TextContext relies on.
    nlohmann::json vocab = nlohmann::json::object();
    int            id    = 0;
    vocab["\n"]          = id++;
    for (char c = ' '; c <= '~'; ++c) {
        vocab[std::string(1, c)] = id++;
    }
    nlohmann::json d;
    d["model"]["type"]   = "BPE";
    d["model"]["vocab"]  = vocab;
    d["model"]["merges"] = nlohmann::json::array();
    const std::string path = vx_test::temp_dir() + "/llada_chars.json";
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path, std::ios::binary) << d.dump();
    return path;
}

TensorStorageMap catalogue(bool sigvq) {
    TensorStorageMap c = vx_test::tiny_llm_catalogue(vx_test::tiny_llm(LLM::LLMArch::LLADA2_MOE, kWidth, 1, kVocab), false);
    if (sigvq) {
        // Sizes run innermost first: 48 must equal prior_dim and 16 codebook_size in
        // Overrides::sv(). This entry is the only difference between the two catalogues and
        // decides whether the conditioner gets a SigVQ runner.
        const int64_t     ne[2] = {48, 16};
        const std::string name  = "sigvq.prior_token_embedding.weight";
        c[name]                 = TensorStorage(name, GGML_TYPE_F32, ne, 2, 0);
    }
    return c;
}

// Holds the small connector configs in force for its own lifetime. It must exist before the
// embedder is built; conditioning runs after it is gone, so the sizes have to be taken up during
// construction.
struct Overrides {
    static QueryFormerConfig qf() {
        QueryFormerConfig c;
        c.hidden_size = kWidth, c.num_heads = 2, c.intermediate_size = 64;
        return c;
    }
    static TextProjectionConfig tp() {
        TextProjectionConfig c;
        c.hidden_size = kWidth, c.num_heads = 2, c.num_layers = 1, c.intermediate_size = 64;
        return c;
    }
    static SigVQConfig sv() {
        SigVQConfig c;
        c.hidden_size = kWidth, c.num_heads = 2, c.num_layers = 1, c.intermediate_size = 64;
        // prior_dim comes back as the first size of the edit tokens, the 48 in EditTokens.
        c.codebook_size = 16, c.codebook_dim = 16, c.prior_dim = 48;
        return c;
    }
    vx_test::ScopedNetworkOverride q{"llada_image_queryformer", {qf(), ""}};
    vx_test::ScopedNetworkOverride t{"llada_image_text_projection", {tp(), ""}};
    vx_test::ScopedNetworkOverride s{"llada_image_sigvq", {sv(), ""}};
};

// A conditioner whose weights hold the fan-in values of their names; with
// `llm_weights` false the language model's weights are never made resident.
struct Tiny {
    std::shared_ptr<vx_test::TestResidencyManager> manager = std::make_shared<vx_test::TestResidencyManager>();
    std::unique_ptr<LLaDAImageEmbedder>             cond;
    std::vector<ggml_backend_buffer_t>              buffers;

    explicit Tiny(bool sigvq, bool llm_weights = true) {
        Overrides o;
        cond = std::make_unique<LLaDAImageEmbedder>(vx_test::helper_backend(), catalogue(sigvq), "text_encoders.llm",
                                                    "queryformer", "text_projection", "sigvq", manager,
                                                    TokenizerConfig(char_tokenizer_file().c_str()));
        manager->segmented = false;
        std::vector<GGMLRunner*> runners = {cond->query_former_.get(), cond->text_projection_.get()};
        if (cond->sigvq_) {
            runners.push_back(cond->sigvq_.get());
        }
        if (llm_weights) {
            runners.push_back(cond->llm_.get());
        }
        for (GGMLRunner* r : runners) {
            // This gives the runner's tensors their buffer. A runner left out of the list keeps
            // tensors with a null buffer, and the loop below skips those, so they are neither
            // filled nor registered.
            buffers.push_back(ggml_backend_alloc_ctx_tensors(r->params_ctx, vx_test::helper_backend()));
        }
        std::map<std::string, ggml_tensor*> tensors;
        cond->get_param_tensors(tensors);
        for (const auto& [name, t] : tensors) {
            if (t->buffer == nullptr) {
                continue;
            }
            // The values depend on the name and shape alone, so two instances built from equal
            // catalogues hold equal weights.
            vx_test::set_values(t, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
            manager->register_param(t, vx_test::helper_backend(), true);
        }
    }
    ~Tiny() {
        // The runners go first because their tensors point into the buffers freed next; left to
        // the member destructors, they would outlive that memory.
        cond.reset();
        for (ggml_backend_buffer_t b : buffers) {
            ggml_backend_buffer_free(b);
        }
    }
    // A copy would free the same buffers a second time.
    Tiny(const Tiny&)            = delete;
    Tiny& operator=(const Tiny&) = delete;

    VXCondition condition(const std::string& text, const std::vector<vx::Tensor<float>>* refs = nullptr,
                          int width = 512, int height = 512) {
        ConditionerParams params;
        params.text       = text;
        params.ref_images = refs;
        params.width      = width;
        params.height     = height;
        return cond->get_learned_condition(kThreads, params);
    }
    int64_t ids(const std::string& text) {
        std::vector<int> out;
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(cond->tokenizer_->encode(text, out, nullptr));
        return static_cast<int64_t>(out.size());
    }
};

// Built on first use and kept until the process ends. The tests that share it depend on
// condition() leaving nothing behind that changes a later result.
Tiny& with_sigvq() {
    static Tiny tiny(true);
    return tiny;
}

vx::Tensor<float> picture(const std::string& name, int64_t w, int64_t h) {
    return vx::Tensor<float>({w, h, 3, 1}, vx_test::fixture_values(name, w * h * 3, 0.0, 1.0, 1.0 / 1024));
}

TEST(LLaDAImageConditioner, RequiresAnExternalTokenizer) {
    try {
        LLaDAImageEmbedder(vx_test::helper_backend(), catalogue(false), "text_encoders.llm", "queryformer",
                           "text_projection", "sigvq", std::make_shared<vx_test::TestResidencyManager>(),
                           TokenizerConfig());
        // Reached only if the constructor returns. An exception of another type passes the handler
        // and fails the test as well.
        FAIL() << "built without a tokenizer";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "LLaDA-Image requires an external LLaDA2 tokenizer.json; pass --tokenizer FILE or set "
                               "the tokenizer context option");
    }
}

TEST(LLaDAImageConditioner, ChatTextsAndMask) {
    const std::string empty = LLaDAImageEmbedder::chat_text(" \n\t ");
    EXPECT_EQ(empty, "<role>HUMAN</role> Generate an image.\n<role>ASSISTANT</role>\n<IMAGE1>");
    // 18 for the human role, 19 for the sentence, 22 for the assistant role, 8 for the image tag
    // and 2 line feeds make 69.
    EXPECT_EQ(empty.size(), 69u);
    EXPECT_EQ(LLaDAImageEmbedder::chat_text(""), empty);
    EXPECT_EQ(LLaDAImageEmbedder::chat_text("\n  a red fox \n"),
              "<role>HUMAN</role> Generate an image: a red fox\n<role>ASSISTANT</role>\n<IMAGE1>");

    // Three prompt tokens and 256 query tokens give 259 rows and columns.
    const vx::Tensor<float> mask = LLaDAImageEmbedder::attention_mask(3);
    ASSERT_EQ(mask.shape(), (vx::TensorShape{259, 259}));
    uint32_t bits = 0;
    std::memcpy(&bits, &mask.values()[3], sizeof bits); // prompt row 0, first query column
    // Comparing the bits pins the exact float: a large negative but finite number, not minus
    // infinity.
    EXPECT_EQ(bits, 0xFE7FFFFFu);
    for (int64_t q = 0; q < 259; ++q) {
        for (int64_t k = 0; k < 259; ++k) {
            // Prompt rows are blocked from the query columns, while query rows see everything. Row
            // 0, column 258 is blocked; row 3, column 0 is open. Among themselves prompt tokens
            // see later ones too, so the mask is not causal.
            const float want = (q < 3 && k >= 3) ? mask.values()[3] : 0.0f;
            ASSERT_EQ(mask.values()[q * 259 + k], want) << q << ", " << k;
        }
    }
}

TEST(LLaDAImageConditioner, TextContext) {
    Tiny&             m = with_sigvq();
    const VXCondition c = m.condition("a red fox");
    const int64_t     n = m.ids(LLaDAImageEmbedder::chat_text("a red fox"));
    // One context entry per prompt token plus 256 for the queries. For this prompt the full stop
    // of the empty text gives way to 11 characters, so n is 69 - 1 + 11 = 79 and the length 335.
    ASSERT_EQ(c.c_context.shape(), (vx::TensorShape{2560, n + 256}));
    EXPECT_TRUE(c.extra_hidden_states.empty());
    // Spaces and line feeds at the ends change nothing; another prompt does.
    EXPECT_EQ(m.condition(" \na red fox\n ").c_context.values(), c.c_context.values());
    EXPECT_NE(m.condition("a red fix").c_context.values(), c.c_context.values());
    EXPECT_EQ(m.condition("").c_context.shape(), (vx::TensorShape{2560, 69 + 256}));
}

TEST(LLaDAImageConditioner, EditTokens) {
    Tiny&                                m   = with_sigvq();
    const std::vector<vx::Tensor<float>> one = {picture("ref", 64, 40)};
    const VXCondition                    c   = m.condition("make it blue", &one, 1024, 768);
    ASSERT_EQ(c.extra_hidden_states.size(), 1u);
    const vx::Tensor<float>& tokens = c.extra_hidden_states[0];
    // The 768 is a token count, not the output height: half of 1024 x 768 is 512 x 384, and
    // patches of 16 pixels give 32 x 24 = 768.
    ASSERT_EQ(tokens.shape(), (vx::TensorShape{48, 768, 1}));
    // The reference reaches the result through the extra hidden states alone; the text context
    // stays that of the plain prompt.
    EXPECT_EQ(c.c_context.values(), m.condition("make it blue").c_context.values());

    // The reference at half the output size, in -1..1.
    vx::Tensor<float> half =
        vx::ops::interpolate(one[0], {512, 384, 3, 1}, vx::ops::InterpolateMode::Bilinear, false, false);
    for (float& v : half.values()) {
        v = v * 2.0f - 1.0f;
    }
    // The same runner on a hand-prepared picture must match exactly, which pins the resize mode,
    // the value range and their order.
    EXPECT_EQ(m.cond->sigvq_->compute(kThreads, half).values(), tokens.values());

    // A second reference is not used.
    const std::vector<vx::Tensor<float>> two = {one[0], picture("other", 48, 48)};
    EXPECT_EQ(m.condition("make it blue", &two, 1024, 768).extra_hidden_states[0].values(), tokens.values());
}

TEST(LLaDAImageConditioner, Refusals) {
    const std::vector<vx::Tensor<float>> refs = {picture("ref", 32, 32)};
    {
        // No SigVQ weights: text-to-image works, editing is refused.
        Tiny                m(false);
        EXPECT_EQ(m.cond->sigvq_, nullptr);
        EXPECT_FALSE(m.condition("a red fox").empty());
        vx_test::LogCapture log;
        // The default 512 x 512 output is large enough, so only the absent runner can cause this
        // refusal.
        EXPECT_TRUE(m.condition("a red fox", &refs).empty());
        EXPECT_EQ(log.count("LLaDA-Image editing requires connectors with SigVQ weights"), 1u);
    }
    {
        // Half of 64 x 30 is 32 x 15: no row of patches fits.
        vx_test::LogCapture log;
        EXPECT_TRUE(with_sigvq().condition("a red fox", &refs, 64, 30).empty());
        EXPECT_EQ(log.count("editing needs an output of at least 32x32 pixels"), 1u);
        // The smallest accepted output: half of 32 x 32 is 16 x 16, a single patch.
        EXPECT_FALSE(with_sigvq().condition("a red fox", &refs, 32, 32).empty());
    }
    {
        // The embedding lookup fails: no connector runs.
        Tiny                m(true, false);
        vx_test::LogCapture log;
        EXPECT_TRUE(m.condition("a red fox").empty());
        EXPECT_EQ(log.count("the token-embedding lookup gave no result"), 1u);
        // The connectors do have their weights here, so a run that went on past the failed lookup
        // could reach them.
        EXPECT_EQ(log.count("llada_image_queryformer"), 0u);
    }
}

} // namespace

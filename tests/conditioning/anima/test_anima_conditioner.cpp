// The Anima conditioner on a tiny Qwen3 (full Qwen vocabulary, one layer)
// with a small synthetic T5 vocabulary: both token sides, the empty prompt,
// the condition record, the weights it registers, and failed encodings.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conditioning/anima/anima_conditioner.h"
#include "model/te/llm_fixture.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/test_residency_manager.h"
#include "tokenizers/qwen2_tokenizer.h"
#include "tokenizers/tokenizer_config.h"

namespace {

using Ids    = std::vector<int>;
using Floats = std::vector<float>;

constexpr int     kThreads   = vx_test::kComputeThreads;
constexpr int64_t kHidden    = 32;
constexpr int64_t kQwenVocab = 151936;
constexpr int     kEndOfText = 151643;

const std::string kPrefix = "text_encoders.llm";

// Pieces: 0 <pad>, 1 </s>, 2 <unk>, 3 "▁", 4 "▁a", 5 "▁b", 6 "c", 7 "▁c".
std::string t5_description() {
    const nlohmann::json vocab = nlohmann::json::array({{"<pad>", 0.0},
                                                        {"</s>", 0.0},
                                                        {"<unk>", 0.0},
                                                        {"\u2581", -2.0},
                                                        {"\u2581a", -1.0},
                                                        {"\u2581b", -1.0},
                                                        {"c", -1.0},
                                                        {"\u2581c", -1.0}});
    const nlohmann::json doc   = {
        {"model", {{"type", "Unigram"}, {"unk_id", 2}, {"vocab", vocab}}},
        {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"add_prefix_space", true}}},
    };
    return doc.dump();
}

// A conditioner whose text encoder holds the LLM tests' fixture weights.
struct LoadedAnima {
    std::shared_ptr<vx_test::TestResidencyManager> manager = std::make_shared<vx_test::TestResidencyManager>();
    TensorStorageMap                               catalogue;
    std::unique_ptr<AnimaConditioner>              cond;
    std::map<std::string, ggml_tensor*>            tensors;
    ggml_backend_buffer_t                          buffer = nullptr;

    explicit LoadedAnima(int64_t vocab = kQwenVocab) {
        catalogue = vx_test::llm_catalogue(vx_test::tiny_qwen3(kHidden, 1, 48, vocab), kPrefix);
        cond = std::make_unique<AnimaConditioner>(vx_test::helper_backend(), catalogue, manager, TokenizerConfig(),
                                                  t5_description());
        cond->get_param_tensors(tensors);
        buffer             = ggml_backend_alloc_ctx_tensors(cond->llm->params_ctx, vx_test::helper_backend());
        manager->segmented = false;
        vx_test::fill_llm_params(tensors);
        for (const auto& [name, t] : tensors) {
            manager->register_param(t, vx_test::helper_backend(), true);
        }
    }
    ~LoadedAnima() {
        cond.reset();
        ggml_backend_buffer_free(buffer);
    }
    LoadedAnima(const LoadedAnima&)            = delete;
    LoadedAnima& operator=(const LoadedAnima&) = delete;
};

LoadedAnima& anima() {
    static LoadedAnima loaded;
    return loaded;
}

Ids qwen_ids(const std::string& text) {
    static Qwen2Tokenizer tokenizer;
    Ids ids;
    EXPECT_TRUE(tokenizer.encode(text, ids, {}));
    return ids;
}

TEST(AnimaConditioner, TokenizesBothSides) {
    AnimaConditioner& cond = *anima().cond;
    EXPECT_NE(dynamic_cast<Qwen2Tokenizer*>(cond.tokenizer.get()), nullptr); // none configured: the built-in one

    vx_test::LogCapture log;
    const AnimaTokens   t = cond.tokenize("a (b:1.5) c");
    EXPECT_EQ(log.count("parse 'a (b:1.5) c' to [['a ', 1], ['b', 1.5], [' c', 1], ]"), 1u);
    // Main side: each segment's own ids, no markers, emphasis dropped.
    Ids main = qwen_ids("a ");
    for (const char* piece : {"b", " c"}) {
        const Ids more = qwen_ids(piece);
        main.insert(main.end(), more.begin(), more.end());
    }
    EXPECT_EQ(t.ids, main);
    EXPECT_EQ(t.weights, Floats(main.size(), 1.0f));
    // T5 side: "▁a" "▁" (the segment's trailing blank) | "▁b" 1.5 | "▁c", then the end id.
    EXPECT_EQ(t.t5_ids, Ids({4, 3, 5, 7, 1}));
    EXPECT_EQ(t.t5_weights, Floats({1.0f, 1.0f, 1.5f, 1.0f, 1.0f}));

    // Special-token text reaches the main side as its own id, unwrapped.
    EXPECT_EQ(cond.tokenize("<|im_start|>").ids, Ids({151644}));

    const AnimaTokens empty = cond.tokenize("");
    EXPECT_EQ(empty.ids, Ids({kEndOfText}));
    EXPECT_EQ(empty.weights, Floats({1.0f}));
    EXPECT_EQ(empty.t5_ids, Ids({1})); // the end id alone
    EXPECT_EQ(empty.t5_weights, Floats({1.0f}));
}

TEST(AnimaConditioner, ConditionHoldsTheFinalStatesAndT5Tokens) {
    AnimaConditioner& cond = *anima().cond;
    struct Case {
        std::string text;
        Ids         ids; // expected main ids
        Ids         t5_ids;
        Floats      t5_weights;
    };
    Ids       main = qwen_ids("a ");
    const Ids b    = qwen_ids("b"), c = qwen_ids(" c");
    main.insert(main.end(), b.begin(), b.end());
    main.insert(main.end(), c.begin(), c.end());
    const Case cases[] = {
        {"a (b:1.5) c", main, {4, 3, 5, 7, 1}, {1.0f, 1.0f, 1.5f, 1.0f, 1.0f}},
        {"", {kEndOfText}, {1}, {1.0f}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("'" + k.text + "'");
        ConditionerParams params;
        params.text = k.text;
        vx_test::LogCapture log;
        const VXCondition cond_out = cond.get_learned_condition(kThreads, params);
        EXPECT_EQ(log.count("computing condition graph completed, taking"), 1u);
        const int64_t n = int64_t(k.ids.size());
        ASSERT_EQ(cond_out.c_context.shape(), (vx::TensorShape{kHidden, n, 1}));
        // One row per main id: the encoder's final normed state of exactly these ids.
        const vx::Tensor<float> direct =
            cond.llm->compute(kThreads, vx::Tensor<int>({n, 1}, k.ids), {}, {}, {}, false, false);
        EXPECT_EQ(cond_out.c_context.values(), direct.values());
        EXPECT_EQ(cond_out.aux_token_ids.shape(), (vx::TensorShape{int64_t(k.t5_ids.size())}));
        EXPECT_EQ(cond_out.aux_token_ids.values(), k.t5_ids);
        EXPECT_EQ(cond_out.aux_token_weights.shape(), cond_out.aux_token_ids.shape());
        EXPECT_EQ(cond_out.aux_token_weights.values(), k.t5_weights);
        EXPECT_TRUE(cond_out.c_global.empty() && cond_out.c_concat.empty() && cond_out.input_ids.empty() &&
                    cond_out.extra_contexts.empty() && cond_out.image_embeds.empty());
    }
    cond.runner_end();
}

// Every weight of the catalogue's text encoder is registered under its
// checkpoint name, for placement and for layer splits alike.
TEST(AnimaConditioner, RegistersTheTextEncoderWeights) {
    LoadedAnima&                        a = anima();
    std::map<std::string, ggml_tensor*> split;
    a.cond->get_layer_split_param_tensors(split);
    std::vector<std::string> names, split_names, stored;
    for (const auto& [name, t] : a.tensors) names.push_back(name);
    for (const auto& [name, t] : split) split_names.push_back(name);
    for (const auto& [name, t] : a.catalogue) stored.push_back(name);
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(names, stored);
    EXPECT_EQ(split_names, stored);
    EXPECT_EQ(names.size(), 13u); // embeddings, final norm, 11 in the layer
    EXPECT_EQ(vx_test::param_desc(a.tensors.at(kPrefix + ".model.embed_tokens.weight")), "f32 32 151936");
    EXPECT_EQ(vx_test::param_desc(a.tensors.at(kPrefix + ".model.layers.0.self_attn.q_proj.weight")), "f32 32 4096");

    std::map<ggml_tensor*, ggml_op> ops;
    a.cond->get_param_tensor_ops(ops);
    EXPECT_EQ(ops.at(a.tensors.at(kPrefix + ".model.embed_tokens.weight")), GGML_OP_GET_ROWS);
}

// A prompt the encoder cannot take gives an empty record, never a throw.
TEST(AnimaConditioner, FailedEncodingGivesAnEmptyCondition) {
    LoadedAnima small(16); // ids of real words lie past this table
    ConditionerParams params;
    params.text = "hello";
    vx_test::LogCapture log;
    VXCondition out;
    EXPECT_NO_THROW(out = small.cond->get_learned_condition(kThreads, params));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(log.count("is outside the 16 embedding rows"), 1u);
}

TEST(AnimaConditioner, NeedsAT5Vocabulary) {
    const TensorStorageMap catalogue = vx_test::llm_catalogue(vx_test::tiny_qwen3(kHidden, 1, 48, 16), kPrefix);
    EXPECT_THROW(AnimaConditioner(vx_test::helper_backend(), catalogue, nullptr, TokenizerConfig(), "{not json"),
                 std::runtime_error);
    if (load_t5_tokenizer_json().empty()) {
        EXPECT_THROW(AnimaConditioner(vx_test::helper_backend(), catalogue, nullptr, TokenizerConfig()),
                     std::runtime_error);
    }
}

} // namespace

// The LTX-AV text conditioner, mostly with injected hidden states (the real
// Gemma model is far too large here; a tiny one checks the wiring): the
// preparation of the stacked states against numpy at the real widths, the
// left-padded token sequences of the built-in and an external tokenizer, the
// text projection's input scales and widths, and the prompts that give no
// condition.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "conditioning/llm_cond/llm_cond_fixture.h"
#include "conditioning/ltxav/ltxav_conditioner.h"
#include "core/graph/graph_helpers/helper_graph.h"
#include "model/te/llm_runner.h"
#include "support/capture.h"
#include "support/fixture_values.h"
#include "support/network_override.h"
#include "support/test_residency_manager.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_cache.h"
#include "tokenizers/tokenizer_config.h"

namespace {

constexpr int kThreads                  = 1;
constexpr const char* kProjectionPrefix = "text_embedding_projection";
constexpr const char* kLLMPrefix        = "text_encoders.llm";
// 3 states of 4 features; video 5 + audio 3, or one shared part of 6.
const LTXAVTextProjectionShape kSmall{3, 4, 5, 3, 6};

// Stacked states of the given width for any token sequence; keeps what it was handed.
class FixedStates : public LTXAVHiddenStateProvider {
public:
    enum class Kind { states, nothing, narrow };

    explicit FixedStates(Kind kind = Kind::states, int64_t vocab = 262144) : kind_(kind), vocab_(vocab) {}

    int64_t vocab_size() const override { return vocab_; }
    vx::Tensor<float> hidden_states(int, const vx::Tensor<int>& ids, const vx::Tensor<float>& mask) override {
        seen_ids  = ids;
        seen_mask = mask;
        if (kind_ == Kind::nothing) {
            return {};
        }
        const int64_t rows = kSmall.input_width() - (kind_ == Kind::narrow ? 1 : 0);
        const int64_t n    = ids.shape()[0];
        return vx::Tensor<float>({rows, n}, vx_test::fixture_values("ltxav.states", rows * n, -2.0, 2.0));
    }

    vx::Tensor<int> seen_ids;
    vx::Tensor<float> seen_mask;

private:
    Kind kind_;
    int64_t vocab_;
};

TensorStorageMap projection_catalogue(bool aggregate, const LTXAVTextProjectionShape& shape = kSmall) {
    TensorStorageMap map;
    const auto add = [&](const std::string& name, std::vector<int64_t> ne) {
        const std::string full = std::string(kProjectionPrefix) + "." + name;
        map[full]              = TensorStorage(full, GGML_TYPE_F32, ne.data(), static_cast<int>(ne.size()), 0);
    };
    if (aggregate) {
        add("video_aggregate_embed.weight", {shape.input_width(), shape.video_width});
        add("video_aggregate_embed.bias", {shape.video_width});
        add("audio_aggregate_embed.weight", {shape.input_width(), shape.audio_width});
        add("audio_aggregate_embed.bias", {shape.audio_width});
    } else {
        add("projection.weight", {shape.input_width(), shape.shared_width});
    }
    return map;
}

// A conditioner of the small widths whose states come from `states`
// (through the test entry, as the builder would meet it; null: the text
// encoder of `encoder`) and whose weights hold fixture values of their names.
struct SmallEmbedder {
    std::shared_ptr<vx_test::TestResidencyManager> manager = std::make_shared<vx_test::TestResidencyManager>();
    std::unique_ptr<LTXAVEmbedder> embedder;
    std::map<std::string, std::vector<float>> weights; // of the projection
    std::vector<ggml_backend_buffer_t> buffers;

    explicit SmallEmbedder(bool aggregate, std::shared_ptr<LTXAVHiddenStateProvider> states,
                           const TokenizerConfig& tokenizers = TokenizerConfig(),
                           const LTXAVTextProjectionShape& shape = kSmall, const TensorStorageMap& encoder = {}) {
        TensorStorageMap catalogue = projection_catalogue(aggregate, shape);
        for (const auto& [name, storage] : encoder) {
            catalogue[name] = storage;
        }
        {
            vx_test::ScopedNetworkOverride entry(LTXAVEmbedder::kOverrideKey,
                                                 {LTXAVTextEncoderOverride{shape, std::move(states)}, ""});
            embedder = std::make_unique<LTXAVEmbedder>(vx_test::helper_backend(), catalogue, kLLMPrefix,
                                                       kProjectionPrefix, manager, tokenizers);
        }
        std::vector<GGMLRunner*> runners = {embedder->projection.get()};
        if (LLM::LLMRunner* llm = embedder->text_encoder->runner()) {
            runners.push_back(llm);
        }
        for (GGMLRunner* runner : runners) {
            buffers.push_back(ggml_backend_alloc_ctx_tensors(runner->params_ctx, vx_test::helper_backend()));
        }
        std::map<std::string, ggml_tensor*> tensors;
        embedder->get_param_tensors(tensors);
        manager->segmented = false;
        std::map<std::string, ggml_tensor*> encoder_tensors;
        for (const auto& [name, t] : tensors) {
            manager->register_param(t, vx_test::helper_backend(), true);
            if (name.rfind(kProjectionPrefix, 0) == 0) {
                weights[name] = vx_test::fixture_values(name, ggml_nelements(t), -0.5, 0.5);
                ggml_backend_tensor_set(t, weights[name].data(), 0, ggml_nbytes(t));
            } else {
                encoder_tensors[name] = t;
            }
        }
        vx_test::fill_llm_params(encoder_tensors);
    }
    ~SmallEmbedder() {
        embedder.reset();
        for (ggml_backend_buffer_t buffer : buffers) {
            ggml_backend_buffer_free(buffer);
        }
    }
};

// A BPE description: "<pad>" 0, "<bos>" 1, then a, b, c, "ab" and the blank;
// BOS in front when `bos`.
std::string write_tokenizer(bool bos) {
    nlohmann::json d;
    d["model"]["type"]   = "BPE";
    d["model"]["vocab"]  = {{"<pad>", 0}, {"<bos>", 1}, {"a", 2}, {"b", 3}, {"c", 4}, {"ab", 5}, {" ", 6}};
    d["model"]["merges"] = nlohmann::json::array({nlohmann::json::array({"a", "b"})});
    if (bos) {
        d["post_processor"] = {
            {"type", "TemplateProcessing"},
            {"single", {{{"SpecialToken", {{"id", "<bos>"}}}}, {{"Sequence", {{"id", "A"}}}}}},
            {"special_tokens", {{"<bos>", {{"ids", {1}}, {"tokens", {"<bos>"}}}}}}};
    }
    const std::string path = vx_test::temp_dir() + (bos ? "/bos.json" : "/plain.json");
    std::ofstream(path, std::ios::binary) << d.dump();
    return path;
}

template <typename T>
std::vector<T> tail(const std::vector<T>& v, size_t n) {
    return std::vector<T>(v.end() - static_cast<std::ptrdiff_t>(n), v.end());
}

TEST(LTXAVTextConditioner, NormalisesTheRealTokensStateByState) {
    // The input of the reference script: two padding columns far out of
    // range, then three real ones with a scale and offset per state.
    constexpr int64_t S = 49, D = 3840, N = 5, kPadding = 2, kStride = 31;
    vx::Tensor<float> hidden({S * D, N});
    const std::vector<float> real    = vx_test::fixture_values("ltxav.hidden", S * D * N, -1.0, 1.0);
    const std::vector<float> padding = vx_test::fixture_values("ltxav.padding", S * D * N, 400.0, 600.0);
    for (int64_t i = 0; i < S * D * N; ++i) {
        const int64_t s = (i / D) % S;
        hidden.values()[i] = i < kPadding * S * D ? padding[i]
                                                  : static_cast<float>(double(real[i]) * (0.5 + 0.25 * s) + 0.05 * s);
    }
    const std::vector<float> mask = {0, 0, 1, 1, 1};

    static const auto refs = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/ltxav_text/refs.bin");
    for (const bool aggregate : {true, false}) {
        SCOPED_TRACE(aggregate ? "rms" : "minmax");
        const vx::Tensor<float> out = LTXAVEmbedder::normalize_states(hidden, mask, aggregate, S, D);
        ASSERT_EQ(out.shape(), (vx::TensorShape{S * D, N - kPadding}));
        const std::vector<float>& expected = vx_test::reference_array(refs, aggregate ? "rms" : "minmax");
        ASSERT_EQ(expected.size(), (out.values().size() + kStride - 1) / kStride);
        for (size_t k = 0; k < expected.size(); ++k) {
            ASSERT_NEAR(out.values()[k * kStride], expected[k], 1e-5) << "value " << k * kStride;
        }
    }

    // States that do not fill their rows, a mask of another length, no real token.
    EXPECT_TRUE(LTXAVEmbedder::normalize_states(hidden, mask, true, S, D - 1).empty());
    EXPECT_TRUE(LTXAVEmbedder::normalize_states(hidden, {1, 1, 1, 1}, true, S, D).empty());
    EXPECT_TRUE(LTXAVEmbedder::normalize_states(hidden, {0, 0, 0, 0, 0}, false, S, D).empty());
}

TEST(LTXAVTextConditioner, EmptyPromptIsBosAndPadding) {
    auto states = std::make_shared<FixedStates>();
    SmallEmbedder s(true, states); // the built-in Gemma tokenizer

    const auto [ids, weights, mask] = s.embedder->tokenize("", {0, 0});
    ASSERT_EQ(ids.size(), 1024u);
    std::vector<int> expected_ids(1024, 0);
    expected_ids.back() = 2; // BOS after the padding
    EXPECT_EQ(ids, expected_ids);
    std::vector<float> expected_mask(1024, 0.0f);
    expected_mask.back() = 1.0f;
    EXPECT_EQ(mask, expected_mask);
    EXPECT_EQ(weights, std::vector<float>(1024, 1.0f));

    ConditionerParams params;
    const VXCondition c = s.embedder->get_learned_condition(kThreads, params);
    EXPECT_EQ(c.c_context.shape(), (vx::TensorShape{8, 1}));
    // The encoder saw the whole padded sequence under a causal mask that hides the padding.
    ASSERT_EQ(states->seen_ids.shape(), (vx::TensorShape{1024}));
    ASSERT_EQ(states->seen_mask.shape(), (vx::TensorShape{1024, 1024}));
    const float hide = -FLT_MAX / 4;
    const auto at    = [&](int64_t q, int64_t k) { return states->seen_mask.values()[q * 1024 + k]; };
    EXPECT_EQ(at(1023, 1023), 0.0f);
    EXPECT_EQ(at(1023, 0), hide);
    EXPECT_EQ(at(0, 1023), hide);       // a later key
    EXPECT_EQ(at(5, 6), hide + hide);   // a later padding key
    EXPECT_EQ(at(6, 5), hide);

    // A longer prompt is neither cut nor padded: BOS and one id per digit.
    std::string digits;
    for (int i = 0; i < 1500; ++i) {
        digits += char('0' + i % 10);
    }
    const auto [long_ids, long_weights, long_mask] = s.embedder->tokenize(digits, {0, 1500});
    EXPECT_EQ(long_ids.size(), 1501u);
    EXPECT_EQ(long_ids.front(), 2);
    EXPECT_EQ(long_mask, std::vector<float>(long_ids.size(), 1.0f));
}

TEST(LTXAVTextConditioner, ExternalTokenizerPadsOnTheLeft) {
    const TokenizerConfig tokenizers(write_tokenizer(true).c_str());
    SmallEmbedder s(false, std::make_shared<FixedStates>(FixedStates::Kind::states, 7), tokenizers);
    EXPECT_NO_THROW(tokenizers.validate_usage());

    // Emphasis is read inside the byte range only: "ab " and "c" (1.5), then " c".
    const auto [ids, weights, mask] = s.embedder->tokenize("ab (c:1.5) c", {0, 10});
    ASSERT_EQ(ids.size(), 1024u);
    EXPECT_EQ(tail(ids, 7), (std::vector<int>{0, 1, 5, 6, 4, 6, 4}));
    EXPECT_EQ(tail(weights, 7), (std::vector<float>{1, 1, 1, 1, 1.5f, 1, 1}));
    EXPECT_EQ(tail(mask, 7), (std::vector<float>{0, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(std::vector<int>(ids.begin(), ids.end() - 6), std::vector<int>(1018, 0));

    // Without a range the whole text has weight 1 (this vocabulary drops the
    // symbols it lacks); text that is not UTF-8 cannot be encoded at all.
    const auto [plain_ids, plain_weights, plain_mask] = s.embedder->tokenize("ab (c:1.5)", {-1, 0});
    EXPECT_EQ(tail(plain_ids, 5), (std::vector<int>{0, 1, 5, 6, 4}));
    EXPECT_EQ(plain_weights, std::vector<float>(1024, 1.0f));
    const auto [failed_ids, failed_weights, failed_mask] = s.embedder->tokenize("ab (c:1.5) \xff", {0, 10});
    EXPECT_TRUE(failed_ids.empty() && failed_weights.empty() && failed_mask.empty());

    // A tokenizer whose ids do not fit the encoder's vocabulary is refused.
    EXPECT_THROW(SmallEmbedder(false, std::make_shared<FixedStates>(FixedStates::Kind::states, 6), tokenizers),
                 std::runtime_error);
}

// Conditioners made for one loaded model take their tokenizer from the
// engine's cache: made again, a conditioner shares the first one's tokenizer,
// built-in or external, and an external file that changed is read again.
TEST(LTXAVTextConditioner, TokenizerIsBuiltOncePerModel) {
    const auto cache = std::make_shared<TokenizerCache>();
    const TokenizerConfig builtin(nullptr, cache);
    const auto states = std::make_shared<FixedStates>();
    SmallEmbedder first(true, states, builtin), again(true, states, builtin);
    ASSERT_NE(first.embedder->tokenizer, nullptr);
    EXPECT_EQ(again.embedder->tokenizer, first.embedder->tokenizer);

    const std::string path = write_tokenizer(true);
    const TokenizerConfig external(path.c_str(), cache);
    const auto seven = std::make_shared<FixedStates>(FixedStates::Kind::states, 7);
    SmallEmbedder file(false, seven, external), file_again(false, seven, external);
    EXPECT_EQ(file_again.embedder->tokenizer, file.embedder->tokenizer);
    EXPECT_NE(file.embedder->tokenizer, first.embedder->tokenizer);
    EXPECT_EQ(tail(std::get<0>(file_again.embedder->tokenize("ab", {-1, 0})), 2), (std::vector<int>{1, 5}));

    // The same path with other contents (no BOS template) is another tokenizer.
    std::ifstream plain(write_tokenizer(false), std::ios::binary);
    std::ofstream(path, std::ios::binary) << plain.rdbuf();
    const TokenizerConfig changed(path.c_str(), cache);
    SmallEmbedder file_changed(false, seven, changed);
    EXPECT_NE(file_changed.embedder->tokenizer, file.embedder->tokenizer);
    EXPECT_EQ(tail(std::get<0>(file_changed.embedder->tokenize("ab", {-1, 0})), 2), (std::vector<int>{0, 5}));
}

// The context is the projection of the normalised states of the real tokens,
// after the emphasis weights.
TEST(LTXAVTextConditioner, ContextIsTheProjectionOfTheRealTokens) {
    const TokenizerConfig tokenizers(write_tokenizer(true).c_str());
    for (const bool aggregate : {true, false}) {
        SCOPED_TRACE(aggregate);
        auto states = std::make_shared<FixedStates>(FixedStates::Kind::states, 7);
        SmallEmbedder s(aggregate, states, tokenizers);
        ConditionerParams params;
        params.text         = "ab (c:1.5) c";
        const VXCondition c = s.embedder->get_learned_condition(kThreads, params);
        ASSERT_EQ(c.c_context.shape(), (vx::TensorShape{aggregate ? 8 : 6, 6}));
        EXPECT_TRUE(c.c_global.empty() && c.extra_contexts.empty() && c.input_ids.empty());

        const auto [ids, weights, mask] = s.embedder->tokenize(params.text, {0, int32_t(params.text.size())});
        const vx::Tensor<float> weighted =
            apply_token_weights(states->hidden_states(kThreads, states->seen_ids, states->seen_mask), weights);
        const vx::Tensor<float> expected = s.embedder->projection->compute(
            kThreads, LTXAVEmbedder::normalize_states(weighted, mask, aggregate, kSmall.states, kSmall.state_width));
        ASSERT_EQ(expected.shape(), c.c_context.shape());
        for (size_t i = 0; i < expected.values().size(); ++i) {
            ASSERT_NEAR(c.c_context.values()[i], expected.values()[i], 1e-6) << i;
        }
    }
}

// video = Wv (1.0327955 x) + bv and audio = Wa (0.7302968 x) + ba, joined
// video first; the shared projection has no bias.
TEST(LTXAVTextConditioner, ProjectionScalesItsInputs) {
    const int64_t in = kSmall.input_width(), T = 3;
    const std::vector<float> x = vx_test::fixture_values("ltxav.x", in * T, -1.0, 1.0);
    for (const bool aggregate : {true, false}) {
        SCOPED_TRACE(aggregate);
        SmallEmbedder s(aggregate, std::make_shared<FixedStates>(FixedStates::Kind::states, 7),
                        TokenizerConfig(write_tokenizer(true).c_str()));
        EXPECT_EQ(s.embedder->aggregate, aggregate);
        const vx::Tensor<float> out = s.embedder->projection->compute(kThreads, vx::Tensor<float>({in, T}, x));
        struct Part {
            std::string name;
            int64_t width;
            double scale;
            bool bias;
        };
        const std::vector<Part> parts =
            aggregate ? std::vector<Part>{{"video_aggregate_embed", 5, 1.0327955, true},
                                          {"audio_aggregate_embed", 3, 0.7302968, true}}
                      : std::vector<Part>{{"projection", 6, 1.0, false}};
        const int64_t F = aggregate ? 8 : 6;
        ASSERT_EQ(out.shape(), (vx::TensorShape{F, T}));
        int64_t row0 = 0;
        for (const Part& p : parts) {
            const std::string name = std::string(kProjectionPrefix) + "." + p.name;
            const auto& w          = s.weights.at(name + ".weight");
            for (int64_t t = 0; t < T; ++t) {
                for (int64_t o = 0; o < p.width; ++o) {
                    double y = p.bias ? s.weights.at(name + ".bias")[o] : 0.0;
                    for (int64_t i = 0; i < in; ++i) {
                        y += double(w[o * in + i]) * p.scale * x[t * in + i];
                    }
                    EXPECT_NEAR(out.values()[t * F + row0 + o], y, 1e-5) << p.name << " " << t << " " << o;
                }
            }
            row0 += p.width;
        }
        // An input of another width is refused.
        EXPECT_TRUE(s.embedder->projection->compute(kThreads, vx::Tensor<float>({in - 1, T})).empty());
    }

    // The real widths: 49 states of 3840 features into 4096 + 2048, or 3840 without bias.
    const struct {
        bool aggregate;
        std::map<std::string, std::vector<int64_t>> shapes;
    } real[] = {
        {true,
         {{"video_aggregate_embed.weight", {188160, 4096}},
          {"video_aggregate_embed.bias", {4096}},
          {"audio_aggregate_embed.weight", {188160, 2048}},
          {"audio_aggregate_embed.bias", {2048}}}},
        {false, {{"projection.weight", {188160, 3840}}}},
    };
    for (const auto& r : real) {
        LTXAVTextProjectionRunner runner(vx_test::helper_backend(), projection_catalogue(r.aggregate, {}),
                                         kProjectionPrefix, nullptr);
        EXPECT_EQ(runner.projection.output_width(), r.aggregate ? 6144 : 3840);
        std::map<std::string, ggml_tensor*> tensors;
        runner.get_param_tensors(tensors);
        ASSERT_EQ(tensors.size(), r.shapes.size());
        for (const auto& [name, ne] : r.shapes) {
            const ggml_tensor* t = tensors.at(std::string(kProjectionPrefix) + "." + name);
            EXPECT_EQ(std::vector<int64_t>(t->ne, t->ne + ne.size()), ne) << name;
            EXPECT_EQ(ggml_nelements(t), ne.size() == 1 ? ne[0] : ne[0] * ne[1]) << name;
        }
    }
}

// Every failure of an encoding gives an empty condition, never a throw.
TEST(LTXAVTextConditioner, EmptyConditions) {
    const struct {
        const char* what;
        FixedStates::Kind states;
        bool bos;
        const char* prompt;
    } cases[] = {
        {"no hidden states", FixedStates::Kind::nothing, true, "ab"},
        {"states narrower than the projection input", FixedStates::Kind::narrow, true, "ab"},
        {"no real token after padding", FixedStates::Kind::states, false, ""},
        {"text the tokenizer cannot encode", FixedStates::Kind::states, true, "ab \xff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TokenizerConfig tokenizers(write_tokenizer(c.bos).c_str());
        SmallEmbedder s(true, std::make_shared<FixedStates>(c.states, 7), tokenizers);
        ConditionerParams params;
        params.text = c.prompt;
        VXCondition condition;
        EXPECT_NO_THROW(condition = s.embedder->get_learned_condition(kThreads, params));
        EXPECT_TRUE(condition.empty());
    }
}

// Without injected states the Gemma model runs: all its hidden states, one
// per layer and the embeddings, make up each token's row.
TEST(LTXAVTextConditioner, StatesOfTheGemmaEncoder) {
    const LLM::LLMConfig config = vx_test::tiny_llm(LLM::LLMArch::GEMMA3_12B, 32, 2, 16);
    const LTXAVTextProjectionShape shape{3, 32, 5, 3, 6}; // embeddings and two layers of 32
    const TokenizerConfig tokenizers(write_tokenizer(true).c_str());
    vx_test::LogCapture log;
    SmallEmbedder s(true, nullptr, tokenizers, shape, vx_test::tiny_llm_catalogue(config, false));
    ASSERT_NE(s.embedder->text_encoder->runner(), nullptr);
    EXPECT_EQ(s.embedder->text_encoder->vocab_size(), 16);
    EXPECT_EQ(log.count("ltxav text encoder: gemma 3"), 1u);

    std::map<std::string, ggml_tensor*> tensors;
    s.embedder->get_param_tensors(tensors);
    EXPECT_EQ(tensors.count("text_encoders.llm.model.embed_tokens.weight"), 1u);
    EXPECT_EQ(tensors.count("text_embedding_projection.video_aggregate_embed.weight"), 1u);

    ConditionerParams params;
    params.text         = "ab c";
    const VXCondition c = s.embedder->get_learned_condition(kThreads, params);
    ASSERT_EQ(c.c_context.shape(), (vx::TensorShape{8, 4})); // BOS, "ab", " ", "c"
    for (float v : c.c_context.values()) {
        ASSERT_TRUE(std::isfinite(v));
    }
    s.embedder->runner_end();
}

TEST(LTXAVTextConditioner, DetectsTheGemmaGeneration) {
    const auto catalogue = [](std::vector<std::pair<std::string, int64_t>> entries) {
        TensorStorageMap map;
        for (const auto& [name, rows] : entries) {
            const std::string full = std::string(kLLMPrefix) + ".model.layers." + name;
            const int64_t ne[2]    = {16, rows};
            map[full]              = TensorStorage(full, GGML_TYPE_F32, ne, rows > 0 ? 2 : 1, 0);
        }
        return map;
    };
    const struct {
        const char* what;
        TensorStorageMap map;
        LLM::LLMArch arch;
    } cases[] = {
        {"layer scalar", catalogue({{"0.layer_scalar", 0}}), LLM::LLMArch::GEMMA4_12B},
        {"wider layer 5", catalogue({{"0.self_attn.q_proj.weight", 32}, {"5.self_attn.q_proj.weight", 64}}),
         LLM::LLMArch::GEMMA4_12B},
        {"equal layers", catalogue({{"0.self_attn.q_proj.weight", 32}, {"5.self_attn.q_proj.weight", 32}}),
         LLM::LLMArch::GEMMA3_12B},
        {"three times wider", catalogue({{"0.self_attn.q_proj.weight", 32}, {"5.self_attn.q_proj.weight", 96}}),
         LLM::LLMArch::GEMMA3_12B},
        {"layer 5 only", catalogue({{"5.self_attn.q_proj.weight", 64}}), LLM::LLMArch::GEMMA3_12B},
        {"nothing", catalogue({}), LLM::LLMArch::GEMMA3_12B},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LTXAVEmbedder::detect_gemma_arch(c.map, kLLMPrefix), c.arch) << c.what;
    }
}

} // namespace

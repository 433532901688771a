// The Fibo-2.0 conditioner: the text-encoder check on metadata catalogues of
// real sizes, the normalisation and packing of the layer states, the
// preparation of reference images, and whole conditioning calls on a tiny
// 36-layer Qwen3-VL (width 32, with and without its vision tower).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/fibo2/fibo2_conditioner.h"
#include "conditioning/llm_cond/llm_cond_fixture.h"
#include "core/graph/graph_helpers/helper_graph.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/network_override.h"
#include "support/test_residency_manager.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

namespace {

using LLM::LLMArch;
using Floats = std::vector<float>;

constexpr int kThreads       = vx_test::kComputeThreads;
constexpr int64_t kQwenVocab = 151936;
constexpr int64_t kWidth     = 32; // the tiny encoder's layer width
constexpr int64_t kRow       = 18 * kWidth;

const std::string kMarker = "<|vision_start|><|image_pad|><|vision_end|>";

// Slots of the ascending layer set {5, 7, 9, 11, 13, 16, 18, 20, 22, 24, 27,
// 29, 31, 33, 35} that each bundle packs, in order.
const int kBundleSlots[6][3] = {{2, 7, 12}, {0, 5, 10}, {1, 6, 11}, {2, 7, 12}, {3, 8, 13}, {4, 9, 14}};

// A Qwen3-VL catalogue at the given sizes; only metadata.
TensorStorageMap qwen3vl_catalogue(int64_t layers, int64_t width, int64_t vocab, bool vision) {
    LLM::LLMConfig c = vx_test::tiny_llm(LLMArch::QWEN3_VL, width, layers, vocab);
    return vx_test::tiny_llm_catalogue(c, vision);
}

// A conditioner over the tiny encoder with weights of the LLM fixture rules.
struct Tiny {
    std::shared_ptr<vx_test::TestResidencyManager> manager = std::make_shared<vx_test::TestResidencyManager>();
    std::unique_ptr<Fibo2Conditioner> cond;
    ggml_backend_buffer_t buffer = nullptr;

    explicit Tiny(bool vision) {
        vx_test::ScopedNetworkOverride shape(Fibo2Conditioner::kOverrideKey, {Fibo2EncoderShape{36, kWidth}, ""});
        cond = std::make_unique<Fibo2Conditioner>(vx_test::helper_backend(),
                                                  qwen3vl_catalogue(36, kWidth, kQwenVocab, vision), manager,
                                                  TokenizerConfig());
        buffer = ggml_backend_alloc_ctx_tensors(cond->llm_->params_ctx, vx_test::helper_backend());
        std::map<std::string, ggml_tensor*> tensors;
        cond->get_param_tensors(tensors);
        vx_test::fill_llm_params(tensors);
        manager->segmented = false;
        for (const auto& [name, t] : tensors) {
            manager->register_param(t, vx_test::helper_backend(), true);
        }
    }
    ~Tiny() {
        cond.reset();
        ggml_backend_buffer_free(buffer);
    }
    Tiny(const Tiny&)            = delete;
    Tiny& operator=(const Tiny&) = delete;

    VXCondition condition(const std::string& text, const std::vector<vx::Tensor<float>>* refs = nullptr) {
        ConditionerParams params;
        params.text       = text;
        params.ref_images = refs;
        return cond->get_learned_condition(kThreads, params);
    }
    int64_t ids(const std::string& text) {
        std::vector<int> out;
        EXPECT_TRUE(cond->tokenizer_->encode(text, out, nullptr));
        return int64_t(out.size());
    }
};

Tiny& with_vision() {
    static Tiny tiny(true);
    return tiny;
}

std::string chat(const std::string& user) {
    return "<|im_start|>user\n" + user + "<|im_end|>\n<|im_start|>assistant\n";
}

vx::Tensor<float> image(const std::string& name, int64_t w, int64_t h, int64_t c = 3) {
    return vx::Tensor<float>({w, h, c, 1}, vx_test::fixture_values(name, w * h * c, 0.0, 1.0, 1.0 / 1024));
}

// The first row (token) where two contexts differ, or -1.
int64_t first_differing_row(const vx::Tensor<float>& a, const vx::Tensor<float>& b) {
    const int64_t row = a.shape()[0];
    for (int64_t t = 0; t < a.shape()[1]; ++t) {
        for (int64_t i = 0; i < row; ++i) {
            if (a.values()[t * row + i] != b.values()[t * row + i]) {
                return t;
            }
        }
    }
    return -1;
}

TEST(Fibo2Conditioner, AcceptsOnlyTheFourBillionEncoder) {
    // Metadata only: nothing is allocated, so real sizes are cheap.
    const auto make = [](int64_t layers, int64_t width) {
        return std::make_unique<Fibo2Conditioner>(vx_test::helper_backend(),
                                                  qwen3vl_catalogue(layers, width, kQwenVocab, false),
                                                  std::make_shared<vx_test::TestResidencyManager>(), TokenizerConfig());
    };
    const auto accepted = make(36, 2560);
    EXPECT_EQ(accepted->llm_->config.num_layers, 36);
    EXPECT_EQ(accepted->llm_->config.arch, LLMArch::QWEN3_VL);
    for (const auto& [layers, width] : {std::pair<int64_t, int64_t>{64, 5120}, {35, 2560}, {36, 2048}}) {
        try {
            make(layers, width);
            ADD_FAILURE() << layers << " layers of width " << width << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Fibo 2.0 requires its Qwen3-VL-4B text encoder");
        }
    }
}

TEST(Fibo2Conditioner, BundlesNormaliseAndPackTheLayers) {
    constexpr int64_t W = 2560;
    vx::Tensor<float> hidden({15 * W, 2});
    Floats& h = hidden.values();
    // Token 0: slot j holds j + 1 at index j and zeros elsewhere, so every
    // packed slice tells where it came from. Token 1: slot 0 zeros, slot 1 all 2.
    for (int64_t j = 0; j < 15; ++j) {
        h[j * W + j] = float(j + 1);
    }
    for (int64_t i = 0; i < W; ++i) {
        h[15 * W + W + i] = 2.0f;
    }
    const vx::Tensor<float> out = Fibo2Conditioner::make_bundles(hidden, FIBO2_TEXT_LAYERS);
    ASSERT_EQ(out.shape(), (vx::TensorShape{46080, 2}));
    const Floats& o = out.values();
    for (int b = 0; b < 6; ++b) {
        for (int k = 0; k < 3; ++k) {
            const int64_t at = b * 7680 + k * W;
            const int s      = kBundleSlots[b][k];
            const float want = float(s + 1) / std::sqrt(float((s + 1) * (s + 1)) / 2560.0f + 1e-6f);
            for (int64_t i = 0; i < W; ++i) {
                ASSERT_FLOAT_EQ(o[at + i], i == s ? want : 0.0f) << "bundle " << b << " layer " << k << " at " << i;
            }
            // Token 1: the zero slot stays zero, the slot of twos becomes ones.
            for (int64_t i = 0; i < W; ++i) {
                const float v = o[46080 + at + i];
                if (s == 1) {
                    ASSERT_NEAR(v, 1.0f, 1e-6f);
                } else {
                    ASSERT_EQ(v, 0.0f);
                }
            }
        }
    }
    EXPECT_EQ(Floats(o.begin(), o.begin() + 7680), Floats(o.begin() + 23040, o.begin() + 23040 + 7680));

    EXPECT_THROW(Fibo2Conditioner::make_bundles(vx::Tensor<float>({15 * W - 1, 1}), FIBO2_TEXT_LAYERS),
                 std::out_of_range);
    std::set<int> missing = FIBO2_TEXT_LAYERS;
    missing.erase(35);
    EXPECT_THROW(Fibo2Conditioner::make_bundles(vx::Tensor<float>({15 * W, 1}), missing), std::out_of_range);
    EXPECT_THROW(Fibo2Conditioner::make_bundles(vx::Tensor<float>({15 * W}), FIBO2_TEXT_LAYERS), std::out_of_range);
}

TEST(Fibo2Conditioner, ReferencePreparation) {
    EXPECT_EQ(Fibo2Conditioner::reference_start_size(1000, 600, 32), (std::pair<int, int>{992, 608}));
    EXPECT_EQ(Fibo2Conditioner::reference_start_size(10, 10, 32), (std::pair<int, int>{32, 32}));
    EXPECT_EQ(Fibo2Conditioner::reference_start_size(48, 80, 32), (std::pair<int, int>{64, 96})); // halves up

    // Four RGBA pixels: alpha 0, alpha 1 with values in and out of range, alpha one half.
    const Floats rgba = {0.3f, 0.25f, 0.25f, 0.5f,  // R
                         0.6f, 1.5f,  0.5f,  0.5f,  // G
                         0.9f, -0.2f, 0.75f, 0.5f,  // B
                         0.0f, 1.0f,  1.0f,  0.5f}; // A
    const vx::Tensor<float> px = Fibo2Conditioner::prepare_reference(vx::Tensor<float>({4, 1, 4, 1}, rgba), 4, 1);
    ASSERT_EQ(px.shape(), (vx::TensorShape{4, 1, 3, 1}));
    const Floats want = {1.0f, -0.5f, -0.5f, 0.5f, 1.0f, 1.0f, 0.0f, 0.5f, 1.0f, -1.0f, 0.5f, 0.5f};
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(px.values()[i], want[i], 1e-6f) << i;
    }

    // A flat 1000 x 600 picture resized to its start size keeps its value.
    const vx::Tensor<float> flat({1000, 600, 3, 1}, Floats(1000 * 600 * 3, 0.25f));
    const vx::Tensor<float> sized = Fibo2Conditioner::prepare_reference(flat, 992, 608);
    ASSERT_EQ(sized.shape(), (vx::TensorShape{992, 608, 3, 1}));
    EXPECT_NEAR(*std::min_element(sized.values().begin(), sized.values().end()), -0.5f, 1e-5f);
    EXPECT_NEAR(*std::max_element(sized.values().begin(), sized.values().end()), -0.5f, 1e-5f);
}

TEST(Fibo2Conditioner, TextPromptGivesSixNormalisedBundles) {
    Tiny& m = with_vision();
    const VXCondition c = m.condition("a red fox");
    const int64_t T     = m.ids(chat("a red fox"));
    ASSERT_EQ(c.c_context.shape(), (vx::TensorShape{kRow, T}));
    EXPECT_TRUE(c.c_global.empty() && c.token_types.empty() && c.extra_hidden_states.empty());
    const Floats& v = c.c_context.values();

    // Layers 5 and 35 of a direct run, normalised, sit in bundle 1 slot 0 and bundle 5 slot 2.
    std::vector<int> ids;
    ASSERT_TRUE(m.cond->tokenizer_->encode(chat("a red fox"), ids, nullptr));
    const vx::Tensor<float> direct =
        m.cond->llm_->compute(kThreads, vx::Tensor<int>({T}, ids), {}, {}, {5, 35}, false, false);
    ASSERT_EQ(direct.shape(), (vx::TensorShape{2 * kWidth, T}));
    for (int64_t t = 0; t < T; ++t) {
        for (int j = 0; j < 2; ++j) {
            const float* x = direct.values().data() + t * 2 * kWidth + j * kWidth;
            double sum     = 0;
            for (int64_t i = 0; i < kWidth; ++i) {
                sum += double(x[i]) * x[i];
            }
            const double r   = 1.0 / std::sqrt(sum / kWidth + 1e-6);
            const int64_t at = t * kRow + (j == 0 ? 1 * 3 * kWidth : 5 * 3 * kWidth + 2 * kWidth);
            for (int64_t i = 0; i < kWidth; ++i) {
                ASSERT_NEAR(v[at + i], x[i] * r, 2e-4) << "token " << t << " layer " << (j == 0 ? 5 : 35);
            }
        }
        EXPECT_EQ(Floats(v.begin() + t * kRow, v.begin() + t * kRow + 3 * kWidth),
                  Floats(v.begin() + t * kRow + 9 * kWidth, v.begin() + t * kRow + 12 * kWidth));
    }

    // The empty prompt is the empty caption.
    const std::string empty_caption =
        R"({"short_description":"","objects":[],"background_setting":"","lighting":{},"aesthetics":{},)"
        R"("photographic_characteristics":{},"style_medium":"","context":"","artistic_style":""})";
    EXPECT_EQ(m.condition("").c_context.shape(), (vx::TensorShape{kRow, m.ids(chat(empty_caption))}));
}

TEST(Fibo2Conditioner, ReferenceImagesFillTheirMarkersInOrder) {
    Tiny& m = with_vision();
    // Tiny tower: 4-pixel patches, merge 2, so f = 8. 20 x 12 starts from
    // 24 x 16 (6 merged rows), 16 x 16 keeps its size (4 rows).
    const std::vector<vx::Tensor<float>> refs = {image("a", 20, 12), image("b", 16, 16, 4)};
    const VXCondition c                       = m.condition("make it red", &refs);
    ASSERT_FALSE(c.empty());
    const std::string user = R"({"image_1":")" + kMarker + R"(","image_2":")" + kMarker +
                             R"(","edit_instruction":"make it red"})";
    const std::string text = chat(user);
    ASSERT_EQ(c.c_context.shape(), (vx::TensorShape{kRow, m.ids(text) + 5 + 3}));

    // Rows before an image do not see it: changing the first image changes
    // the rows from the first marker on, the second from the second marker on.
    const int64_t first  = m.ids(text.substr(0, text.find("<|image_pad|>")));
    const int64_t second = m.ids(text.substr(0, text.rfind("<|image_pad|>"))) + 5;
    const std::vector<vx::Tensor<float>> other_first  = {image("c", 20, 12), refs[1]};
    const std::vector<vx::Tensor<float>> other_second = {refs[0], image("d", 16, 16, 4)};
    EXPECT_EQ(first_differing_row(c.c_context, m.condition("make it red", &other_first).c_context), first);
    EXPECT_EQ(first_differing_row(c.c_context, m.condition("make it red", &other_second).c_context), second);
    EXPECT_EQ(m.condition("make it red", &refs).c_context.values(), c.c_context.values());
}

TEST(Fibo2Conditioner, RefusedRequestsGiveAnEmptyCondition) {
    vx_test::LogCapture log;
    {
        Tiny blind(false);
        EXPECT_FALSE(blind.cond->llm_->enable_vision);
        const std::vector<vx::Tensor<float>> refs = {image("a", 16, 16)};
        EXPECT_TRUE(blind.condition("make it red", &refs).empty());
        EXPECT_EQ(log.count("Fibo 2.0 editing requires vision weights"), 1u);
        EXPECT_EQ(blind.condition("a red fox").c_context.shape()[0], kRow);
    }
    Tiny& m = with_vision();
    // An instruction that is not UTF-8 cannot be written into the caption.
    const std::vector<vx::Tensor<float>> one = {image("a", 16, 16)};
    EXPECT_TRUE(m.condition("caf\xC3 x", &one).empty());
    EXPECT_EQ(log.count("Fibo 2.0 prompt: "), 1u);
    // More merged patches than the context holds: 65 x 64 of them.
    const std::vector<vx::Tensor<float>> huge = {vx::Tensor<float>({520, 512, 3, 1})};
    EXPECT_TRUE(m.condition("x", &huge).empty());
    EXPECT_EQ(log.count("Reference images exceed the 4096-token context"), 1u);
    const std::vector<vx::Tensor<float>> grey = {image("g", 16, 16, 2)};
    EXPECT_TRUE(m.condition("x", &grey).empty());
    EXPECT_EQ(log.count("reference image 0 must be [width, height, 3 or 4, 1] with positive sides"), 1u);
}

} // namespace

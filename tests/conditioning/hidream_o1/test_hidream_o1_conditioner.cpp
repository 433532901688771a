// The HiDream O1 conditioner on a tiny vision tower (patch 16, merge 2, width
// 16, one block, output width 8) and a byte-level tokenizer description that
// carries the chat markers at their Qwen2 ids, so every byte of plain text is
// one token.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conditioning/hidream_o1/hidream_o1_conditioner.h"
#include "conditioning/hidream_o1/hidream_o1_position_ids.h"
#include "core/graph/graph_helpers/helper_graph.h"
#include "model/te/llm_fixture.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/network_override.h"
#include "support/test_residency_manager.h"
#include "tokenizers/tokenizer_config.h"

namespace {

using HiDreamO1::HiDreamO1Conditioner;
using Ints = std::vector<int>;

constexpr int kThreads  = vx_test::kComputeThreads;
constexpr int kOutWidth = 8;

constexpr int kImStart = 151644, kImEnd = 151645, kVisionStart = 151652, kVisionEnd = 151653, kImagePad = 151655,
              kBoi = 151669, kTms = 151673;

// Byte-level symbols in byte order (printable bytes stand for themselves).
std::string byte_symbol(int b, int& extra) {
    const bool keep = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    const int  cp   = keep ? b : 256 + extra++;
    if (cp < 0x80) {
        return std::string(1, char(cp));
    }
    return {char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
}

std::string write_tokenizer() {
    nlohmann::json vocab = nlohmann::json::object();
    int extra            = 0;
    for (int b = 0; b < 256; ++b) {
        vocab[byte_symbol(b, extra)] = b;
    }
    nlohmann::json added = nlohmann::json::array();
    const std::pair<const char*, int> specials[] = {
        {"<|endoftext|>", 151643},  {"<|im_start|>", kImStart}, {"<|im_end|>", kImEnd},
        {"<|vision_start|>", kVisionStart}, {"<|vision_end|>", kVisionEnd}, {"<|image_pad|>", kImagePad},
        {"<|boi_token|>", kBoi},    {"<|tms_token|>", kTms}};
    // The markers are vocabulary entries at their ids and added tokens, so
    // they split the text.
    for (const auto& [text, id] : specials) {
        vocab[text] = id;
        added.push_back({{"id", id}, {"content", text}, {"special", true}, {"normalized", false}});
    }
    const nlohmann::json level = {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true},
                                  {"use_regex", true}};
    const nlohmann::json d = {
        {"version", "1.0"},       {"added_tokens", added}, {"normalizer", nullptr}, {"pre_tokenizer", level},
        {"post_processor", nullptr}, {"decoder", level},
        {"model", {{"type", "BPE"}, {"unk_token", nullptr}, {"vocab", vocab}, {"merges", nlohmann::json::array()}}}};
    const std::string path = vx_test::temp_dir() + "/hidream-o1-tokenizer.json";
    std::ofstream(path, std::ios::binary) << d.dump();
    return path;
}

LLM::LLMVisionConfig tiny_vision() {
    LLM::LLMVisionConfig v;
    v.arch                    = LLM::LLMVisionArch::QWEN3_VL;
    v.num_layers              = 1;
    v.hidden_size             = 16;
    v.intermediate_size       = 24;
    v.num_heads               = 2;
    v.out_hidden_size         = kOutWidth;
    v.patch_size              = 16;
    v.spatial_merge_size      = 2;
    v.temporal_patch_size     = 2;
    v.num_position_embeddings = 16;
    return v;
}

struct Tiny {
    std::shared_ptr<vx_test::TestResidencyManager> manager = std::make_shared<vx_test::TestResidencyManager>();
    std::unique_ptr<HiDreamO1Conditioner> cond;
    ggml_backend_buffer_t buffer = nullptr;

    Tiny() {
        vx_test::ScopedNetworkOverride tower("hidream_o1_vision", {tiny_vision(), ""});
        const std::string tokenizer = write_tokenizer();
        cond = std::make_unique<HiDreamO1Conditioner>(vx_test::helper_backend(), TensorStorageMap{}, manager,
                                                      TokenizerConfig(tokenizer.c_str()));
        buffer = ggml_backend_alloc_ctx_tensors(cond->vision_->params_ctx, vx_test::helper_backend());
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

    VXCondition condition(const std::string& text, int width, int height,
                          const std::vector<vx::Tensor<float>>* refs = nullptr) {
        ConditionerParams params;
        params.text       = text;
        params.width      = width;
        params.height     = height;
        params.ref_images = refs;
        return cond->get_learned_condition(kThreads, params);
    }
};

Tiny& tiny() {
    static Tiny t;
    return t;
}

// Tokens of the chat text around a prompt of `prompt_bytes` plain bytes and
// `images` vision markers: five chat markers, 16 plain bytes, three per image.
int64_t chat_tokens(int64_t prompt_bytes, int64_t images) { return 21 + prompt_bytes + 3 * images; }

// (temporal, height, width) of token i of a condition of L tokens.
std::array<int, 3> position(const VXCondition& c, int64_t i) {
    const int64_t L = c.token_types.numel();
    const Ints& p   = c.input_pos.values();
    return {p[i], p[L + i], p[2 * L + i]};
}

// Checks the type and mask vectors: types 1 from `types_from`, mask 1 from `mask_from`.
void expect_boundaries(const VXCondition& c, int64_t types_from, int64_t mask_from) {
    const int64_t L = c.token_types.numel();
    ASSERT_EQ(c.extra_ids.numel(), L);
    ASSERT_EQ(c.input_pos.numel(), 4 * L);
    for (int64_t i = 0; i < L; ++i) {
        ASSERT_EQ(c.token_types.values()[i], i >= types_from ? 1 : 0) << "type of token " << i;
        ASSERT_EQ(c.extra_ids.values()[i], i >= mask_from ? 1 : 0) << "mask of token " << i;
        ASSERT_EQ(c.input_pos.values()[3 * L + i], 0) << i;
    }
}

// A w x h RGB picture whose every pixel of row y holds y / (h - 1).
vx::Tensor<float> row_ramp(int64_t w, int64_t h) {
    vx::Tensor<float> t({w, h, 3, 1});
    for (int64_t c = 0; c < 3; ++c) {
        for (int64_t y = 0; y < h; ++y) {
            for (int64_t x = 0; x < w; ++x) {
                t.values()[(c * h + y) * w + x] = float(y) / float(h - 1);
            }
        }
    }
    return t;
}

TEST(HiDreamO1Conditioner, PromptWithoutReferencesIsOneBlockAtTheOffset) {
    const VXCondition c = tiny().condition("a cat", 1024, 1024);
    const int64_t Lt    = chat_tokens(5, 0);
    ASSERT_EQ(c.input_ids.numel(), Lt);
    EXPECT_EQ(c.input_ids.values()[0], kImStart);
    EXPECT_EQ(c.input_ids.values()[Lt - 2], kBoi);
    EXPECT_EQ(c.input_ids.values()[Lt - 1], kTms);
    ASSERT_EQ(c.token_types.numel(), Lt + 1024);
    expect_boundaries(c, Lt - 1, Lt);
    EXPECT_EQ(position(c, Lt - 1), (std::array<int, 3>{int(Lt - 1), int(Lt - 1), int(Lt - 1)}));
    EXPECT_EQ(position(c, Lt), (std::array<int, 3>{4096, 4096, 4096}));
    EXPECT_EQ(position(c, Lt + 1023), (std::array<int, 3>{4096, 4096 + 31, 4096 + 31}));
    EXPECT_TRUE(c.image_embeds.empty());
    EXPECT_TRUE(c.ref_latents.empty());
    EXPECT_TRUE(c.c_context.empty());
}

TEST(HiDreamO1Conditioner, WideReferenceIsCroppedForTheDiffusionBranchAndShrunkForTheTower) {
    const std::vector<vx::Tensor<float>> refs = {row_ramp(1000, 500)};
    const VXCondition c                       = tiny().condition("a cat", 1024, 1024, &refs);
    ASSERT_FALSE(c.empty());

    // Diffusion branch: resized to 1440 x 720, rows 8 to 711 kept. Away from
    // the borders bicubic resizing keeps a ramp nearly a ramp, so row i holds
    // about the source row under its centre, ((i + 8.5) · 500/720 − 0.5) / 499,
    // mapped to -1..1; the tolerance is a tenth of a kept row.
    ASSERT_EQ(c.ref_latents.size(), 1u);
    const vx::Tensor<float>& ref = c.ref_latents[0];
    ASSERT_EQ(ref.shape(), (vx::TensorShape{1440, 704, 3, 1}));
    for (int64_t row : {0, 351, 703}) {
        const double want = ((row + 8.5) * 500.0 / 720.0 - 0.5) / 499.0 * 2.0 - 1.0;
        for (int64_t ch = 0; ch < 3; ++ch) {
            for (int64_t x : {0, 719, 1439}) {
                ASSERT_NEAR(ref.values()[(ch * 704 + row) * 1440 + x], want, 3e-4) << "row " << row << " x " << x;
            }
        }
    }

    // Tower: a 544 x 256 image, 17 x 8 merged tokens right after "<|im_start|>user\n<|vision_start|>".
    ASSERT_EQ(c.image_embeds.size(), 1u);
    EXPECT_EQ(c.image_embeds[0].first, 7);
    EXPECT_EQ(c.image_embeds[0].second.shape(), (vx::TensorShape{kOutWidth, 136}));
    // Its picture: the cropped image sampled at source index ⌊i · in / out⌋, in -1..1.
    vx::Tensor<float> picture({544, 256, 3, 1});
    for (int64_t ch = 0; ch < 3; ++ch) {
        for (int64_t y = 0; y < 256; ++y) {
            for (int64_t x = 0; x < 544; ++x) {
                picture.values()[(ch * 256 + y) * 544 + x] =
                    ref.values()[(ch * 704 + y * 704 / 256) * 1440 + x * 1440 / 544];
            }
        }
    }
    const vx::Tensor<float> direct = tiny().cond->vision_->compute(kThreads, picture, false);
    ASSERT_EQ(direct.numel(), c.image_embeds[0].second.numel());
    for (int64_t i = 0; i < direct.numel(); ++i) {
        ASSERT_NEAR(c.image_embeds[0].second.values()[i], direct.values()[i], 1e-4) << i;
    }

    // The markers are part of the chat text; the vision tokens widen it by 135.
    const int64_t Lt = chat_tokens(5, 1);
    ASSERT_EQ(c.input_ids.numel(), Lt);
    EXPECT_EQ(c.input_ids.values()[6], kVisionStart);
    EXPECT_EQ(c.input_ids.values()[7], kImagePad);
    EXPECT_EQ(c.input_ids.values()[8], kVisionEnd);
    const int64_t Le = Lt + 135;
    ASSERT_EQ(c.token_types.numel(), Le + 1024 + 990);
    expect_boundaries(c, Le - 1, Le);

    // Vision grid from 7: 8 rows, 17 columns; the text after it resumes at 8.
    EXPECT_EQ(position(c, 6), (std::array<int, 3>{6, 6, 6}));
    EXPECT_EQ(position(c, 7), (std::array<int, 3>{7, 7, 7}));
    EXPECT_EQ(position(c, 7 + 135), (std::array<int, 3>{7, 14, 23}));
    EXPECT_EQ(position(c, 7 + 136), (std::array<int, 3>{8, 8, 8}));
    // Generated block at the offset, the 22 x 45 reference block right after it.
    EXPECT_EQ(position(c, Le), (std::array<int, 3>{4096, 4096, 4096}));
    EXPECT_EQ(position(c, Le + 1024), (std::array<int, 3>{4097, 4097, 4097}));
    EXPECT_EQ(position(c, Le + 1024 + 989), (std::array<int, 3>{4097, 4097 + 21, 4097 + 44}));
}

TEST(HiDreamO1Conditioner, FiveReferencesUseTheSmallerTowerSideAndChainTheirPlaces) {
    std::vector<vx::Tensor<float>> refs;
    for (int k = 0; k < 5; ++k) {
        refs.push_back(vx::Tensor<float>({48, 48, 4, 1},
                                         vx_test::fixture_values("ref" + std::to_string(k), 48 * 48 * 4, 0.0, 1.0)));
    }
    const VXCondition c = tiny().condition("x", 1024, 1024, &refs);
    ASSERT_FALSE(c.empty());
    // s = 1024 · 24/64 = 384: 12 x 12 diffusion tokens; S = 288: 9 x 9 vision tokens.
    ASSERT_EQ(c.image_embeds.size(), 5u);
    ASSERT_EQ(c.ref_latents.size(), 5u);
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(c.image_embeds[k].first, 7 + 83 * k) << k; // 3 marker tokens and 80 widened ids per image
        EXPECT_EQ(c.image_embeds[k].second.shape(), (vx::TensorShape{kOutWidth, 81})) << k;
        EXPECT_EQ(c.ref_latents[k].shape(), (vx::TensorShape{384, 384, 3, 1})) << k;
    }
    const int64_t Le = chat_tokens(1, 5) + 5 * 80;
    ASSERT_EQ(c.token_types.numel(), Le + 1024 + 5 * 144);
    expect_boundaries(c, Le - 1, Le);
    // The first image holds temporal 7, so its end marker and the next start marker get 8 and 9.
    EXPECT_EQ(position(c, 90), (std::array<int, 3>{10, 10, 10}));
}

TEST(HiDreamO1Conditioner, FailingTowerGivesAnEmptyCondition) {
    Tiny& t = tiny();
    const std::vector<vx::Tensor<float>> refs = {row_ramp(64, 64)};
    vx_test::LogCapture log;
    t.manager->fail_prepare_params = true;
    const VXCondition c            = t.condition("a cat", 256, 256, &refs);
    t.manager->fail_prepare_params = false;
    EXPECT_TRUE(c.empty());
    EXPECT_EQ(log.count("hidream_o1 conditioner: encode VLM image failed"), 1u);
    EXPECT_FALSE(t.condition("a cat", 256, 256, &refs).empty());
}

TEST(HiDreamO1Conditioner, RequestsThatCannotBeLaidOutGiveAnEmptyCondition) {
    const std::vector<vx::Tensor<float>> one  = {row_ramp(64, 64)};
    const std::vector<vx::Tensor<float>> thin = {vx::Tensor<float>({3000, 1, 3, 1})};
    const std::vector<vx::Tensor<float>> gray = {vx::Tensor<float>({64, 64, 2, 1})};
    struct Case {
        const char* prompt;
        int size;
        const std::vector<vx::Tensor<float>>* refs;
        const char* line;
    };
    const char* const pad_line = "image token blocks for";
    const Case cases[] = {
        {"a <|image_pad|> cat", 1024, nullptr, pad_line},
        {"a <|image_pad|> cat", 32, nullptr, pad_line}, // a block of only its start id
        {"a <|image_pad|> cat", 256, &one, pad_line},
        {"a cat", 16, nullptr, "are below 32 pixels"},
        {"a cat", 1024, &thin, "gives no 32-pixel patch"},
        {"a cat", 1024, &gray, "is not an RGB or RGBA image"},
    };
    for (const Case& k : cases) {
        vx_test::LogCapture log;
        EXPECT_TRUE(tiny().condition(k.prompt, k.size, k.size, k.refs).empty()) << k.prompt << " at " << k.size;
        EXPECT_EQ(log.count(k.line), 1u) << k.prompt << " at " << k.size;
    }
}

TEST(HiDreamO1Conditioner, ResizeToAreaTakesTheLargestFittingCandidate) {
    EXPECT_EQ(HiDreamO1::resize_to_area(1000, 500, 1024 * 1024), (std::pair<int, int>{1440, 704}));
    // f · 100 = 63.6: (64, 64) is too large, the first fitting one is (64, 32).
    EXPECT_EQ(HiDreamO1::resize_to_area(100, 100, 4045), (std::pair<int, int>{64, 32}));
    // Nothing fits: the smallest candidate, with a side of 0.
    EXPECT_EQ(HiDreamO1::resize_to_area(100000, 10, 1024 * 1024).second, 0);
}

TEST(HiDreamO1Conditioner, BuiltInTokenizerAndTheRealTowerUnderModelVisual) {
    // Metadata only: the weights are never allocated, so the real tower is cheap.
    HiDreamO1Conditioner cond(vx_test::helper_backend(), TensorStorageMap{},
                              std::make_shared<vx_test::TestResidencyManager>(), TokenizerConfig());
    EXPECT_EQ(cond.vision_->get_desc(), "hidream_o1_vision");
    std::vector<int> ids;
    ASSERT_TRUE(cond.tokenizer_->encode("<|im_start|>user\n<|vision_start|><|image_pad|><|vision_end|>", ids, nullptr));
    EXPECT_EQ(ids, (Ints{kImStart, 872, 198, kVisionStart, kImagePad, kVisionEnd}));

    std::map<std::string, ggml_tensor*> tensors;
    cond.get_param_tensors(tensors);
    for (const auto& [name, t] : tensors) {
        EXPECT_EQ(name.rfind("model.visual.", 0), 0u) << name;
        EXPECT_EQ(name.find("deepstack"), std::string::npos) << name;
    }
    const auto shape = [&](const std::string& name) {
        const ggml_tensor* t = tensors.count(name) != 0 ? tensors.at(name) : nullptr;
        return t == nullptr ? std::vector<int64_t>{} : std::vector<int64_t>(t->ne, t->ne + ggml_n_dims(t));
    };
    EXPECT_EQ(shape("model.visual.pos_embed.weight"), (std::vector<int64_t>{1152, 2304}));
    EXPECT_EQ(shape("model.visual.blocks.26.mlp.linear_fc1.weight"), (std::vector<int64_t>{1152, 4304}));
    EXPECT_TRUE(shape("model.visual.blocks.27.norm1.weight").empty());
    EXPECT_EQ(shape("model.visual.merger.linear_fc2.weight"), (std::vector<int64_t>{4608, 4096}));

    // A tokenizer description that cannot be read stops the construction.
    try {
        HiDreamO1Conditioner broken(vx_test::helper_backend(), TensorStorageMap{}, nullptr,
                                    TokenizerConfig("/nonexistent/tokenizer.json"));
        ADD_FAILURE() << "constructed without its tokenizer";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("failed to load tokenizer '/nonexistent/tokenizer.json': ", 0), 0u)
            << e.what();
    }
}

} // namespace

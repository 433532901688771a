// Encoding with the LLM conditioner on tiny encoders: a 36-layer Qwen3
// against the torch model of tests/fixtures/llm_cond/generate.py (layer
// selection, emphasis, padding mask, template cut), a Mistral-shaped encoder
// (minimum rows), a Qwen3-VL encoder with a vision tower (image slot ids,
// ZoduRuv-U3 text masks, reference-image placement, presentation items), the
// Hunyuan Video glyph ids, the Iris-3B text mask, inline-image refusal,
// repeatable records and the refused request-dependent contracts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/llm_cond/llm_cond_fixture.h"
#include "conditioning/llm_cond/llm_settings_fixture.h"
#include "conditioning/llm_conditioner.h"
#include "core/graph/graph_helpers/helper_graph.h"
#include "core/records/condition_records.h"
#include "core/tensor/tensor_ops.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/t5_catalogue.h"
#include "support/test_residency_manager.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

namespace {

using LLM::LLMArch;
using Floats = std::vector<float>;

// Passed to the conditioner and to the direct encoder runs alike, so results that are compared bit
// for bit come from the same thread count.
constexpr int kThreads       = vx_test::kComputeThreads;
// Token ids index the embedding table, so this size has to exceed the largest id the tests feed
// in, such as the padding id 151643.
constexpr int64_t kEncodingQwenVocab = 151936;

// The fixture file is read on the first call and kept until the program ends, so later lookups by
// name do not read it again.
const std::vector<float>& ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/llm_cond/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// A conditioner whose runners hold the fixture weights (LLM rules of
// tests/model/te/llm_fixture.h, T5 rules of tests/support/t5_catalogue.h).
struct Loaded {
    // Declared before cond because the constructor hands it to the embedder; members are destroyed
    // in reverse order, so the manager also outlives the embedder.
    std::shared_ptr<vx_test::TestResidencyManager> manager = std::make_shared<vx_test::TestResidencyManager>();
    std::unique_ptr<LLMEmbedder> cond;
    // Owned here: one buffer for each runner that exists, freed by the destructor after the
    // embedder is gone.
    std::vector<ggml_backend_buffer_t> buffers;

    // The steps depend on each other: the embedder creates the parameter tensors, the buffers give
    // them memory, the fill functions write the weights, and the finished tensors are then
    // registered with the manager.
    Loaded(VXVersion version, const TensorStorageMap& catalogue, const TokenizerConfig& tokenizers = TokenizerConfig()) {
        cond = std::make_unique<LLMEmbedder>(vx_test::helper_backend(), catalogue, vx_test::llm_settings(version),
                                             false, manager, tokenizers);
        std::vector<GGMLRunner*> runners = {cond->llm_.get(), cond->t5_.get(), cond->connector_.get()};
        for (GGMLRunner* r : runners) {
            // A runner that this version or catalogue does not have is a null pointer and gets no
            // buffer.
            if (r != nullptr) {
                // Puts the parameter tensors of one runner into a single backend buffer that the
                // caller must free. It has to happen before the fill functions below, which write
                // into that memory.
                buffers.push_back(ggml_backend_alloc_ctx_tensors(r->params_ctx, vx_test::helper_backend()));
            }
        }
        std::map<std::string, ggml_tensor*> tensors;
        cond->get_param_tensors(tensors);
        std::map<std::string, ggml_tensor*> llm_tensors;
        for (const auto& [name, t] : tensors) {
            // rfind with start position 0 is a prefix test. T5 tensors are filled one at a time by
            // name; the others are gathered and filled in one call, since the two groups follow
            // different weight rules.
            if (name.rfind("text_encoders.t5xxl.", 0) == 0) {
                vx_test::fill_t5_weight(name, t);
            } else {
                llm_tensors[name] = t;
            }
        }
        vx_test::fill_llm_params(llm_tensors);
        manager->segmented = false;
        for (const auto& [name, t] : tensors) {
            // Runs over the full map, not llm_tensors, so T5 weights are registered too.
            manager->register_param(t, vx_test::helper_backend(), true);
        }
    }
    // The embedder goes first because its runners hold tensors that point into these buffers;
    // freeing the buffers earlier would leave those pointers dangling.
    ~Loaded() {
        cond.reset();
        for (ggml_backend_buffer_t b : buffers) {
            ggml_backend_buffer_free(b);
        }
    }
    // The buffers are raw handles freed by the destructor, so a copy would free them twice.
    // Holders therefore keep a Loaded in place or behind a unique_ptr.
    Loaded(const Loaded&)            = delete;
    Loaded& operator=(const Loaded&) = delete;

    // A null refs or items pointer means the request has none. Both are borrowed for the duration
    // of the call. Tests that need prompt_parts or ref_image_params fill a ConditionerParams
    // themselves.
    VXCondition condition(const std::string& text, const std::vector<vx::Tensor<float>>* refs = nullptr,
                          const std::vector<PresentationItem>* items = nullptr) {
        ConditionerParams params;
        params.text               = text;
        params.ref_images         = refs;
        params.presentation_items = items;
        return cond->get_learned_condition(kThreads, params);
    }
};

// The 36-layer Qwen3 of the generator.
const TensorStorageMap& qwen3_catalogue() {
    // Built once and shared. The hidden width 32 is what the shape checks rest on: one selected
    // layer gives 32 values per row, three layers side by side give 96.
    static const TensorStorageMap catalogue =
        vx_test::llm_catalogue(vx_test::tiny_qwen3(32, 36, 48, kEncodingQwenVocab), vx_test::kLLMPrefix);
    return catalogue;
}

// A 36-layer Qwen3-VL with the generator's layout-1 tower (4-pixel patches,
// merge 2: 8 pixels per merged token).
const TensorStorageMap& vision_catalogue(LLMArch arch = LLMArch::QWEN3_VL) {
    // One catalogue per architecture. References into a std::map stay valid when other entries are
    // added, so a caller may keep the result while another architecture is made.
    static std::map<LLMArch, TensorStorageMap> made;
    auto& catalogue = made[arch];
    // operator[] creates an empty entry on first use, so emptiness marks a catalogue that is still
    // to be built.
    if (catalogue.empty()) {
        catalogue = vx_test::tiny_llm_catalogue(vx_test::tiny_llm(arch, 32, 36, kEncodingQwenVocab), true);
    }
    return catalogue;
}

// Tests share these models for the rest of the run, which saves building the encoder again. A test
// that replaces settings_ must build its own Loaded instead, as ZoduRuv does; otherwise the change
// would reach later tests of the same version.
Loaded& vision_model(VXVersion version) {
    static std::map<VXVersion, std::unique_ptr<Loaded>> made;
    auto& slot = made[version];
    if (!slot) {
        slot = std::make_unique<Loaded>(version, vision_catalogue());
    }
    return *slot;
}

// The reference file stores ids as floats. A float holds integers exactly up to 16777216, well
// above the vocabulary size, so the cast gives back the original id.
std::vector<int> ids_of(const std::string& name) {
    std::vector<int> ids;
    for (float v : ref(name)) {
        ids.push_back(int(v));
    }
    return ids;
}

// The ids the conditioner feeds the encoder for a prompt (padding included).
std::vector<int> prompt_ids(LLMEmbedder& cond, VXVersion version, const std::string& prompt) {
    LLMPrompt::Recipe r;
    // EXPECT is used because a fatal ASSERT needs a function that returns void. Vision is off and
    // there are no images, so this helper suits text-only prompts. Lengths come straight from the
    // recipe; count_piece is not applied, which is why the PiD test works out its length itself.
    EXPECT_TRUE(LLMPrompt::compose(vx_test::llm_settings(version).compose, {prompt, false, 0, nullptr}, nullptr, r));
    return std::get<0>(cond.tokenize(r.text, r.emphasis_range, r.target_length, r.max_length, r.split_quotes,
                                     r.suffix, {}));
}

// The name and size go to fixture_values, so tests that reuse both, like "z3.ref", use the same
// picture. Passing c = 4 adds an alpha plane and c = 1 makes a grey picture for the refusal
// checks.
vx::Tensor<float> test_image(const std::string& name, int64_t w, int64_t h, int64_t c = 3) {
    return vx::Tensor<float>({w, h, c, 1}, vx_test::fixture_values(name, w * h * c, 0.0, 1.0, 1.0 / 1024));
}

// Axis 0 holds the features and axis 1 the token positions, so shape {32, 12} gives 12.
int64_t rows(const vx::Tensor<float>& t) { return t.shape()[1]; }

TEST(LLMEncoding, ZImageLayerWithEmphasisMatchesTorch) {
    Loaded m(VERSION_Z_IMAGE, qwen3_catalogue());
    // The ids are checked before the encoder output, so a tokenizer difference can be told apart
    // from a numeric one.
    EXPECT_EQ(prompt_ids(*m.cond, VERSION_Z_IMAGE, "a (red:1.5) cat"), ids_of("zimage.ids"));
    const VXCondition c = m.condition("a (red:1.5) cat");
    ASSERT_EQ(c.c_context.shape(), (vx::TensorShape{32, 12}));
    // The reference comes from torch, whose rounding differs, so a tolerance is needed here;
    // repeated runs of the conditioner itself are compared exactly.
    EXPECT_TRUE(vx_test::near(c.c_context.values(), ref("zimage"), 1e-3, 1e-3));
    EXPECT_TRUE(c.c_global.empty() && c.token_types.empty() && c.extra_hidden_states.empty());

    // Equal parameters give bit-equal records.
    const VXCondition again = m.condition("a (red:1.5) cat");
    EXPECT_EQ(again.c_context.values(), c.c_context.values());

    // Reference images are refused.
    vx_test::LogCapture log;
    const std::vector<vx::Tensor<float>> refs = {test_image("z.ref", 16, 16)};
    // A refusal shows up as an empty condition plus one log line, not as an exception.
    EXPECT_TRUE(m.condition("a cat", &refs).empty());
    EXPECT_EQ(log.count("Z-Image currently does not support reference-image conditioning"), 1u);
}

TEST(LLMEncoding, PaddedLayersAndTemplateCutMatchTorch) {
    {
        // Flux.2 klein: 14 ids padded to 512; layers 9, 18, 27 side by side.
        Loaded m(VERSION_FLUX2_KLEIN, qwen3_catalogue());
        const std::vector<int> ids = prompt_ids(*m.cond, VERSION_FLUX2_KLEIN, "a cat");
        ASSERT_EQ(ids.size(), 512u);
        const std::vector<int> real = ids_of("klein.ids");
        // The reference holds just the unpadded ids. Matching them as a prefix shows that the
        // padding stands behind the text; the size check above keeps the range valid.
        EXPECT_TRUE(std::equal(real.begin(), real.end(), ids.begin()));
        // 512 - 14 = 498 padding ids, so the padding id does not turn up among the 14 real ones.
        EXPECT_EQ(std::count(ids.begin(), ids.end(), 151643), 512 - 14);
        const VXCondition c = m.condition("a cat");
        // Three layers of 32 features are joined along the feature axis, giving 96. The padding
        // rows stay in the result.
        ASSERT_EQ(c.c_context.shape(), (vx::TensorShape{96, 512}));
        EXPECT_TRUE(vx_test::near(c.c_context.values(), ref("klein"), 1e-3, 1e-3));
    }
    {
        // Ovis Image: padded to 284, the result starts at position 28.
        Loaded m(VERSION_OVIS_IMAGE, qwen3_catalogue());
        const std::vector<int> ids = prompt_ids(*m.cond, VERSION_OVIS_IMAGE, "a cat");
        const std::vector<int> real = ids_of("ovis.ids");
        ASSERT_EQ(ids.size(), 284u);
        EXPECT_TRUE(std::equal(real.begin(), real.end(), ids.begin()));
        const VXCondition c = m.condition("a cat");
        // 284 padded positions minus the 28 of the template leave 256 rows.
        ASSERT_EQ(c.c_context.shape(), (vx::TensorShape{32, 256}));
        EXPECT_TRUE(vx_test::near(c.c_context.values(), ref("ovis"), 1e-3, 1e-3));
    }
}

TEST(LLMEncoding, Flux2FillsMinimumRowsWithZeros) {
    const TensorStorageMap catalogue =
        vx_test::tiny_llm_catalogue(vx_test::tiny_llm(LLMArch::MISTRAL_SMALL_3_2, 32, 30, 131072), false);
    Loaded m(VERSION_FLUX2, catalogue);
    const std::vector<int> ids = prompt_ids(*m.cond, VERSION_FLUX2, "a red cat");
    // A three-word prompt alone would give far fewer ids, so this shows that the template text was
    // tokenized with it.
    ASSERT_GT(ids.size(), 30u);
    // The template text starts at its system marker, so the beginning-of-sequence id has to be
    // added by the tokenizer.
    EXPECT_EQ(ids.front(), m.cond->tokenizer_->bos_token_id());
    // These ids are not padded: the version asks for 512 rows through min_rows, not through a
    // target length. The fill is therefore added to the encoder's result as zero rows and does not
    // pass through the encoder.
    const int64_t n = int64_t(ids.size());

    const VXCondition c = m.condition("a red cat");
    ASSERT_EQ(c.c_context.shape(), (vx::TensorShape{96, 512}));
    // The real rows are layers 10, 20 and 30 of the plain causal run; the rest is zero.
    const vx::Tensor<float> direct =
        m.cond->llm_->compute(kThreads, vx::Tensor<int>({n}, ids), {}, {}, {10, 20, 30}, false, false);
    ASSERT_EQ(direct.numel(), 96 * n);
    const Floats& v = c.c_context.values();
    // The feature axis varies fastest, so row i takes values 96 * i to 96 * i + 95 and the n real
    // rows form one contiguous prefix.
    EXPECT_TRUE(vx_test::near(Floats(v.begin(), v.begin() + 96 * n), direct.values(), 1e-5, 1e-5));
    // Compared exactly, because the fill has to be true zeros and not small encoder outputs.
    EXPECT_EQ(Floats(v.begin() + 96 * n, v.end()), Floats(size_t(96 * (512 - n)), 0.0f));

    // No inline images without a vision tower.
    vx_test::LogCapture log;
    const std::vector<vx::PromptPart> parts = vx::parse_prompt_input("look <image:a.png>");
    ConditionerParams params;
    params.text         = "look";
    params.prompt_parts = &parts;
    EXPECT_TRUE(m.cond->get_learned_condition(kThreads, params).empty());
    EXPECT_EQ(log.count("This conditioner does not support inline prompt images"), 1u);
}

TEST(LLMEncoding, QwenImage21ImageSlots) {
    Loaded& m = vision_model(VERSION_QWEN_IMAGE_2_1);
    ASSERT_TRUE(m.cond->llm_->enable_vision);
    // 64 x 96 pixels: 16 x 24 patches, 8 x 12 = 96 merged rows.
    const std::vector<vx::Tensor<float>> refs = {test_image("q21.ref", 64, 96, 4)};
    const VXCondition c = m.condition("make it blue", &refs);
    ASSERT_FALSE(c.empty());
    const int64_t R = rows(c.c_context);
    // One entry per row: 1 marks an image row and 0 a text row.
    ASSERT_EQ(c.token_types.shape(), (vx::TensorShape{R}));
    const std::vector<int>& types = c.token_types.values();
    const auto first              = std::find(types.begin(), types.end(), 1);
    ASSERT_NE(first, types.end());
    const int64_t s = first - types.begin();
    // 96 ones in total and 96 ones directly from the first one on: together the two counts prove a
    // single unbroken run.
    EXPECT_EQ(std::count(types.begin(), types.end(), 1), 96);
    EXPECT_EQ(std::count(types.begin() + s, types.begin() + s + 96, 1), 96);
    // The image starts right after "<image1><|vision_start|>" behind the template.
    std::vector<int> head;
    // The system turn is cut from the result, so counting begins at the user turn. The number of
    // ids before the picture is then the index of its first row.
    ASSERT_TRUE(m.cond->tokenizer_->encode("<|im_start|>user\n<image1><|vision_start|>", head, nullptr));
    EXPECT_EQ(s, int64_t(head.size()));
    // Every position after the system prompt stays: the text ids and the image's 96 rows.
    std::vector<int> tail;
    ASSERT_TRUE(m.cond->tokenizer_->encode("<|im_start|>user\n<image1><|vision_start|><|image_pad|><|vision_end|>"
                                           "make it blue<|im_end|>\n<|im_start|>assistant\n",
                                           tail, nullptr));
    // The encoded text holds one image pad where the condition has 96 rows, hence 96 - 1 = 95
    // more.
    EXPECT_EQ(R, int64_t(tail.size()) + 95);
    EXPECT_EQ(m.condition("make it blue", &refs).c_context.values(), c.c_context.values());

    vx_test::LogCapture log;
    // 60 is not a multiple of 32 while 64 is, so one bad side is enough for the refusal.
    const std::vector<vx::Tensor<float>> odd = {test_image("q21.odd", 60, 64)};
    EXPECT_TRUE(m.condition("x", &odd).empty());
    EXPECT_EQ(log.count("Qwen Image 2.1 reference dimensions must be multiples of 32"), 1u);

    // The same architecture without a tower. A single layer will do, since these checks look at
    // refusals and row types and not at encoded values.
    Loaded blind(VERSION_QWEN_IMAGE_2_1,
                 vx_test::tiny_llm_catalogue(vx_test::tiny_llm(LLMArch::QWEN3_VL, 32, 1, kEncodingQwenVocab), false));
    EXPECT_TRUE(blind.condition("x", &refs).empty());
    EXPECT_EQ(log.count("Qwen Image 2.1 editing requires Qwen3-VL vision weights; provide --llm_vision or a combined "
                        "encoder"),
              1u);
    // Without images the slots are all text.
    const VXCondition text_only = blind.condition("x");
    // The types are still present for a text-only request, one zero per row, rather than left
    // empty.
    EXPECT_EQ(text_only.token_types.values(), std::vector<int>(size_t(rows(text_only.c_context)), 0));
}

// The ZoduRuv-U3 rules on the tiny Qwen3-VL: the family needs encoders far
// larger than a test's, so a Qwen Image 2.1 conditioner is switched over.
struct ZoduRuv {
    // Built under the version it can be loaded as. The constructor then replaces just the
    // settings, so weights, runner and tokenizer stay those of the tiny encoder. Holding its own
    // model keeps the change away from vision_model.
    Loaded m{VERSION_QWEN_IMAGE_2_1, vision_catalogue()};
    explicit ZoduRuv(VXVersion version = VERSION_ZODURUV_U3) { m.cond->settings_ = vx_test::llm_settings(version); }
};

// Zero runs of a text mask: (first, length) pairs.
std::vector<std::pair<int64_t, int64_t>> zero_runs(const std::vector<int>& mask) {
    // For the mask 1, 0, 0, 1, 0 the result is (1, 2) and (4, 1). A mask without zeros gives an
    // empty list.
    std::vector<std::pair<int64_t, int64_t>> runs;
    for (int64_t i = 0; i < int64_t(mask.size()); ++i) {
        if (mask[i] == 0) {
            // first + second is the index just behind the last run. If i is not that index, a one
            // came in between and a new run starts; it is added with length 0 because the
            // increment below counts the current position.
            if (runs.empty() || runs.back().first + runs.back().second != i) {
                runs.emplace_back(i, 0);
            }
            ++runs.back().second;
        }
    }
    return runs;
}

TEST(LLMEncoding, ZoduRuvTextMaskAroundImages) {
    ZoduRuv z;
    // 64 x 64 keeps its size: 64 rows.
    const std::vector<vx::Tensor<float>> refs = {test_image("z3.ref", 64, 64)};
    const VXCondition c = z.m.condition("make it red", &refs);
    ASSERT_FALSE(c.empty());
    const int64_t R = rows(c.c_context);
    ASSERT_EQ(c.token_types.shape(), (vx::TensorShape{R}));
    std::vector<int> head;
    ASSERT_TRUE(z.m.cond->tokenizer_->encode("<Picture 1>: <|vision_start|>", head, nullptr));
    const int64_t p = int64_t(head.size());
    // Zero marks vision positions here, the reverse of the token types in the Qwen Image 2.1 test.
    // The run begins at the vision start token, index p - 1, and covers it, the 64 image rows and
    // the end token: 66.
    EXPECT_EQ(zero_runs(c.token_types.values()), (std::vector<std::pair<int64_t, int64_t>>{{p - 1, 66}}));
    EXPECT_EQ(z.m.condition("make it red", &refs).c_context.values(), c.c_context.values());

    // A video of three 32 x 32 frames: pairs (0, 1) and (2, 2), each grown to
    // 56 x 56 (49 rows); an audio item only labels.
    std::vector<PresentationItem> items(2);
    // Kind 2 is audio and kind 1 is video. The audio item stands first to show that its label adds
    // no zero run.
    items[0].kind   = 2;
    items[1].kind   = 1;
    items[1].images = {test_image("z3.f0", 32, 32), test_image("z3.f1", 32, 32), test_image("z3.f2", 32, 32)};
    const VXCondition video = z.m.condition("go", nullptr, &items);
    ASSERT_FALSE(video.empty());
    const auto runs = zero_runs(video.token_types.values());
    // Three frames make two pairs, and the text between their blocks keeps the runs apart.
    ASSERT_EQ(runs.size(), 2u);
    // 49 image rows plus the start and end tokens make 51.
    EXPECT_EQ(runs[0].second, 51);
    EXPECT_EQ(runs[1].second, 51);
}

TEST(LLMEncoding, ZoduRuvRefusesBrokenRequests) {
    ZoduRuv z;
    vx_test::LogCapture log;
    std::vector<PresentationItem> two_frames(1);
    // The kind is left at its default, which the message below reports as an image.
    two_frames[0].images = {test_image("a", 32, 32), test_image("b", 32, 32)};
    EXPECT_TRUE(z.m.condition("x", nullptr, &two_frames).empty());
    EXPECT_EQ(log.count("presentation image item 0 holds 2 frames instead of one"), 1u);
    std::vector<PresentationItem> no_frames(1);
    no_frames[0].kind = 1;
    EXPECT_TRUE(z.m.condition("x", nullptr, &no_frames).empty());
    EXPECT_EQ(log.count("presentation video item 0 holds no frames"), 1u);
    std::vector<PresentationItem> flat(1);
    // A width of 0 has the right number of axes but holds no pixels, and it is refused with the
    // same message as a wrong shape.
    flat[0].images = {vx::Tensor<float>({0, 32, 3, 1})};
    EXPECT_TRUE(z.m.condition("x", nullptr, &flat).empty());
    EXPECT_EQ(log.count("presentation item 0 holds a frame that is not [width, height, channels, 1]"), 1u);

    // A tower without deep-stack taps gives one output per block, not four.
    Loaded qwen(VERSION_QWEN_IMAGE, vision_catalogue(LLMArch::QWEN2_5_VL));
    ASSERT_TRUE(qwen.cond->llm_->enable_vision);
    // These settings expect the four outputs of the Qwen3-VL tower, while the loaded tower is the
    // Qwen2.5-VL one.
    qwen.cond->settings_ = vx_test::llm_settings(VERSION_R_E3_RAVAV);
    const std::vector<vx::Tensor<float>> refs = {test_image("z3.ref", 64, 64)};
    EXPECT_TRUE(qwen.condition("x", &refs).empty());
    EXPECT_EQ(log.count("the vision tower gave 1 outputs for a ZoduRuv-U3 vision block, expected 4"), 1u);
}

TEST(LLMEncoding, ReferenceImagesOfTheGenericVersions) {
    Loaded& m = vision_model(VERSION_KREA2);
    // 40 x 24 pixels under an area of 1024 to 4096: k = 1.033, 48 x 32, 6 x 4 = 24 rows.
    const std::vector<vx::Tensor<float>> refs = {test_image("k2.ref", 40, 24)};
    ConditionerParams params;
    params.text                          = "make it blue";
    params.ref_images                    = &refs;
    // 40 x 24 is 960 pixels, below 1024, so the picture is scaled up by sqrt(1024 / 960) = 1.033
    // to about 41.3 x 24.8. The sides then end on multiples of 8, the pixels per merged token: 48
    // and 32.
    params.ref_image_params.vlm_min_size = 1024;
    params.ref_image_params.vlm_max_size = 4096;
    vx_test::LogCapture log;
    const VXCondition with = m.cond->get_learned_condition(kThreads, params);
    ASSERT_FALSE(with.empty());
    // The message gives height before width, so 40 x 24 appears as 24x40.
    EXPECT_EQ(log.count("resize conditioner ref image 0 from 24x40 to 32x48"), 1u);
    const VXCondition without = m.condition("make it blue");
    // The labelled block adds its text and 23 more rows than its one placeholder.
    std::vector<int> block;
    ASSERT_TRUE(m.cond->tokenizer_->encode("Picture 1: <|vision_start|><|image_pad|><|vision_end|>", block, nullptr));
    // The 24 image rows take the place of one image pad, so the block contributes its own id count
    // plus 23.
    EXPECT_EQ(rows(with.c_context), rows(without.c_context) + int64_t(block.size()) + 23);
    EXPECT_EQ(m.cond->get_learned_condition(kThreads, params).c_context.values(), with.c_context.values());

    // An RGBA reference is encoded as its colours.
    const std::vector<vx::Tensor<float>> with_alpha = {
        vx::ops::concat(refs[0], vx::Tensor<float>::full({40, 24, 1, 1}, 0.5f), 2)};
    params.ref_images = &with_alpha;
    // An alpha of 0.5 would change the pixels if it were blended in. Bit-equal output shows that
    // the fourth channel is dropped.
    EXPECT_EQ(m.cond->get_learned_condition(kThreads, params).c_context.values(), with.c_context.values());

    // Images the CLIP preparation cannot take are refused, not fatal.
    for (const vx::Tensor<float>& bad : {test_image("k2.grey", 40, 24, 1), vx::Tensor<float>()}) {
        const std::vector<vx::Tensor<float>> odd = {bad};
        // odd lives for one pass of the loop, so the pointer in params has to be set again each
        // time.
        params.ref_images                        = &odd;
        EXPECT_TRUE(m.cond->get_learned_condition(kThreads, params).empty());
    }
    EXPECT_EQ(log.count("reference image 0 must be [width, height, 3 or 4, 1] with positive sides"), 2u);
}

// A vision tower that gives no embedding for a reference (here one made for
// four-channel pictures, which the RGB preparation cannot feed) fails the
// condition instead of encoding the prompt without the picture.
TEST(LLMEncoding, AnEmptyImageEmbeddingGivesAnEmptyCondition) {
    LLM::LLMConfig c      = vx_test::tiny_llm(LLMArch::QWEN3_VL, 32, 1, kEncodingQwenVocab);
    // Changed before the catalogue is built, so the tower's weights get four input channels. The
    // check on config.vision.in_channels below confirms that the conditioner took the number from
    // those weights.
    c.vision.in_channels  = 4;
    Loaded m(VERSION_BOOGU_IMAGE, vx_test::tiny_llm_catalogue(c, true));
    ASSERT_TRUE(m.cond->llm_->enable_vision);
    ASSERT_EQ(m.cond->llm_->config.vision.in_channels, 4);
    const std::vector<vx::Tensor<float>> refs = {test_image("boogu.ref", 32, 32)};
    vx_test::LogCapture log;
    EXPECT_TRUE(m.condition("make it blue", &refs).empty());
    EXPECT_EQ(log.count("images must be [W, H, C, 1] with the tower's channels"), 1u);
    // The same conditioner still encodes the prompt without a picture, so the failure above
    // belongs to the picture.
    EXPECT_FALSE(m.condition("make it blue").empty());
}

TEST(LLMEncoding, IrisTextMask) {
    Loaded& m = vision_model(VERSION_IRIS_3B);
    const VXCondition c = m.condition("a cat");
    // 12 layers of 32 features give 384 values per row, and short prompts are filled up to 300
    // rows.
    ASSERT_EQ(c.c_context.shape(), (vx::TensorShape{12 * 32, 300})); // twelve stacked layers
    // This version carries its text mask in c_global, one float per row.
    ASSERT_EQ(c.c_global.shape(), (vx::TensorShape{300}));
    // "a cat" and the assistant closer: 2 + 5 real rows, then zero rows with mask 0.
    const Floats& mask = c.c_global.values();
    EXPECT_EQ(Floats(mask.begin(), mask.begin() + 7), Floats(7, 1.0f));
    EXPECT_EQ(Floats(mask.begin() + 7, mask.end()), Floats(293, 0.0f));
    const Floats& v = c.c_context.values();
    // The first 7 rows take 7 * 384 = 2688 values; everything behind them has to be exactly zero.
    EXPECT_EQ(Floats(v.begin() + 7 * 12 * 32, v.end()), Floats(293 * 12 * 32, 0.0f));

    // A long prompt is cut so that the template, the prompt and the closer fit.
    std::string long_prompt;
    // 400 words give more ids than the 300 rows available, so the cut has to happen.
    for (int i = 0; i < 400; ++i) {
        long_prompt += " cat";
    }
    const VXCondition cut = m.condition(long_prompt);
    // No row is fill this time. With the five ids of the closer inside the 300, 295 rows remain
    // for the prompt.
    EXPECT_EQ(cut.c_global.values(), Floats(300, 1.0f));
    EXPECT_EQ(rows(cut.c_context), 300);
}

TEST(LLMEncoding, HunyuanVideoGlyphTexts) {
    TensorStorageMap catalogue =
        vx_test::tiny_llm_catalogue(vx_test::tiny_llm(LLMArch::QWEN2_5_VL, 32, 28, kEncodingQwenVocab), false);
    // The prefix must begin with "text_encoders.t5xxl.", since Loaded uses it to choose the T5
    // fill rules.
    vx_test::add_t5_entries(catalogue, "text_encoders.t5xxl.transformer", {32, 64, 48, 300, 1}, false);
    Loaded m(VERSION_HUNYUAN_VIDEO, catalogue);
    ASSERT_TRUE(m.cond->t5_);
    const VXCondition c = m.condition("a sign that reads \"OPEN\"");
    ASSERT_EQ(c.extra_hidden_states.size(), 1u);
    // 'Text "OPEN". ': 13 bytes, each plus 3, then the end id.
    std::vector<int> ids;
    // The ids are byte values moved up by 3: 'T' is 84 and becomes 87. Unsigned char keeps a byte
    // above 127 from turning negative.
    for (unsigned char b : std::string("Text \"OPEN\". ")) {
        ids.push_back(b + 3);
    }
    ids.push_back(1);
    ASSERT_EQ(ids.size(), 14u);
    const vx::Tensor<float> direct = m.cond->t5_->compute(kThreads, vx::Tensor<int>({14}, ids), {}, false);
    EXPECT_EQ(c.extra_hidden_states[0].shape(), direct.shape());
    // Exact equality holds because both results come from the same T5 runner with the same ids.
    EXPECT_EQ(c.extra_hidden_states[0].values(), direct.values());
    // A prompt without quoted text adds no glyph states at all.
    EXPECT_TRUE(m.condition("a blank sign").extra_hidden_states.empty());
}

TEST(LLMEncoding, TooFewRowsForTheTemplateAreRefused) {
    Loaded& m = vision_model(VERSION_KREA2);
    vx_test::LogCapture log;
    // encode_prompt is called directly, without composing a recipe, so that a template of 50
    // positions can be claimed for a very short prompt. Cutting 50 rows would leave nothing, which
    // must end in an empty tensor.
    const vx::Tensor<float> none = m.cond->encode_prompt(kThreads, "a cat", {0, 0}, 0, 0, {}, {}, 50, false,
                                                         LLMPrompt::kUnboundLength, {}, {}, "", nullptr, nullptr,
                                                         nullptr);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(log.count("not more than the 50 of its template"), 1u);
}

TEST(LLMEncoding, InlinePromptImages) {
    Loaded m(VERSION_QWEN_IMAGE, vision_catalogue(LLMArch::QWEN2_5_VL));
    ASSERT_TRUE(m.cond->supports_prompt_images());
    // A 56 x 56 image keeps its size (8 pixels per merged token): 49 rows.
    std::vector<vx::PromptPart> parts = vx::parse_prompt_input("a cat <image:x.png> on a mat");
    // The pixels are attached by hand to the image part, kind 1; the file name in the prompt
    // serves as a label here.
    for (vx::PromptPart& part : parts) {
        if (part.kind == 1) {
            part.image = std::make_shared<vx::Tensor<float>>(test_image("inline", 56, 56));
        }
    }
    ConditionerParams params;
    // The plain text has two spaces where the picture stood. The picture's place comes from
    // prompt_parts, as the expected ids below show.
    params.text         = "a cat  on a mat";
    params.prompt_parts = &parts;
    const VXCondition c = m.cond->get_learned_condition(kThreads, params);
    ASSERT_FALSE(c.empty());
    std::vector<int> ids;
    ASSERT_TRUE(m.cond->tokenizer_->encode("a cat <|vision_start|><|image_pad|><|vision_end|> on a mat<|im_end|>\n"
                                           "<|im_start|>assistant\n",
                                           ids, nullptr));
    // 49 image rows for one image pad add 48. The 34 cut positions are those of the text-only
    // template: an inline picture does not switch to the edit template, whose start is 64.
    EXPECT_EQ(rows(c.c_context), int64_t(ids.size()) + 48); // the caption template's 34 positions cut
    EXPECT_EQ(m.cond->get_learned_condition(kThreads, params).c_context.values(), c.c_context.values());
}

TEST(LLMEncoding, CountedStartAndKleinPositions) {
    {
        Loaded& m = vision_model(VERSION_LINGBOT_VIDEO);
        vx_test::LogCapture log;
        const VXCondition c = m.condition("a cat");
        std::vector<int> closer;
        ASSERT_TRUE(m.cond->tokenizer_->encode("a cat<|im_end|>\n<|im_start|>assistant\n", closer, nullptr));
        // The start is counted from the template's ids at run time. If the count is right, exactly
        // the prompt and its closer remain.
        EXPECT_EQ(rows(c.c_context), int64_t(closer.size()));
        EXPECT_EQ(log.count("prompt_template_encode_start_idx "), 1u);
    }
    {
        // Flux.3 Image Klein pads to 80 and gives padding positions the value 1 on every axis.
        Loaded& m = vision_model(VERSION_FLUX3_IMAGE_KLEIN);
        const VXCondition c = m.condition("a cat");
        ASSERT_EQ(c.c_context.shape(), (vx::TensorShape{8 * 32, 80})); // eight stacked layers
        const std::vector<int> ids = prompt_ids(*m.cond, VERSION_FLUX3_IMAGE_KLEIN, "a cat");
        ASSERT_EQ(ids.size(), 80u);
        std::vector<int> text;
        ASSERT_TRUE(m.cond->tokenizer_->encode("<|im_start|>user\na cat<|im_end|>\n<|im_start|>assistant\n", text,
                                               nullptr));
        std::vector<float> mask(80, 0.0f);
        // The real ids stand in front. This prompt has ten of them, so 70 of the 80 mask entries
        // stay 0.
        std::fill_n(mask.begin(), text.size(), 1.0f);
        std::vector<int> pos(4 * 80);
        for (int a = 0; a < 4; ++a) {
            for (int i = 0; i < 80; ++i) {
                // Positions are stored axis after axis, four blocks of 80. With ten real ids each
                // block reads 0 to 9 and then 1 seventy times.
                pos[a * 80 + i] = mask[i] == 1.0f ? i : 1;
            }
        }
        const vx::Tensor<float> direct =
            m.cond->llm_->compute(kThreads, vx::Tensor<int>({80}, ids), llm_attention_mask(mask), {},
                                  llm_output_layers(vx_test::llm_settings(VERSION_FLUX3_IMAGE_KLEIN), 1, false), false, false, {}, {},
                                  vx::Tensor<int>({320}, pos));
        // Bit-equal results need the same mask, layers and positions, so a change to the
        // conditioner's position rule fails here.
        EXPECT_EQ(c.c_context.values(), direct.values());
    }
}

TEST(LLMEncoding, AttentionMaskOfPaddedSequences) {
    // A quarter of the largest float, so two of these can be added and the sum, minus half the
    // maximum, is still finite rather than minus infinity.
    const float v  = -std::numeric_limits<float>::max() / 4.0f;
    const auto got = llm_attention_mask({1.0f, 1.0f, 0.0f});
    ASSERT_EQ(got.shape(), (vx::TensorShape{3, 3}));
    // Read as one line of three per querying position. A key that lies ahead costs v, a padded key
    // costs v, and the two add up: position 0 looking at padded key 2 gives 2 * v, and key 2
    // looking at itself gives v.
    const Floats want = {0, v, 2 * v, 0, 0, 2 * v, 0, 0, v};
    EXPECT_EQ(got.values(), want);
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    // Pins the exact bit pattern. The largest float is 0x7F7FFFFF; dividing by 4 lowers the
    // exponent by two to 0x7E7FFFFF, and the sign bit makes it 0xFE7FFFFF.
    EXPECT_EQ(bits, 0xFE7FFFFFu);
    EXPECT_TRUE(llm_attention_mask({}).empty());
}

// PiD: the prompt behind a space, padded to the instruction's id count + 298,
// then row 0 and the last 299 rows.
TEST(LLMEncoding, PiDKeepsTheFirstAndLastRows) {
    // This encoder needs its own vocabulary, so the tokenizer file is passed in; the other tests
    // here use the default configuration.
    const TokenizerConfig gemma(VX_TOKENIZER_JSON_DIR "/gemma3.json");
    Loaded m(VERSION_PID, vx_test::tiny_llm_catalogue(vx_test::tiny_llm(LLMArch::GEMMA2_2B, 32, 1, 262145), false),
             gemma);
    // Encoded alone and without padding or a limit, because its size, including the leading BOS,
    // is the count the conditioner adds 298 to.
    const std::vector<int> instruction = std::get<0>(m.cond->tokenize(
        Pid::kInstruction, {0, 0}, 0, LLMPrompt::kUnboundLength, false, "", {}));
    ASSERT_GT(instruction.size(), 100u);
    EXPECT_EQ(instruction.front(), 2); // the description's BOS
    const int length = int(instruction.size()) + 298;

    const VXCondition c = m.condition("a cat");
    ASSERT_EQ(c.c_context.shape(), (vx::TensorShape{32, 300}));
    EXPECT_TRUE(c.c_global.empty() && c.token_types.empty());
    // The six characters are the prompt with its leading space, and length serves both as padding
    // target and as limit. The result is the full output before rows are selected.
    const vx::Tensor<float> full = m.cond->encode_prompt(kThreads, " a cat", {0, 6}, length, 0, {}, {}, 0, false,
                                                         length, {}, {}, "", nullptr, nullptr, nullptr);
    ASSERT_EQ(full.shape(), (vx::TensorShape{32, length}));
    const Floats& f = full.values();
    const Floats& v = c.c_context.values();
    EXPECT_EQ(Floats(v.begin(), v.begin() + 32), Floats(f.begin(), f.begin() + 32));
    // Row 0 and the last 299 rows make 300. With an instruction of 250 ids the length is 548, so
    // rows 1 to 248 are dropped and the tail starts at row 249.
    EXPECT_EQ(Floats(v.begin() + 32, v.end()), Floats(f.end() - 299 * 32, f.end()));
}

} // namespace

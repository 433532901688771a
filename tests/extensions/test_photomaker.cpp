// The PhotoMaker extension: the class word's copies and their mask, the start
// step, the trigger word's removal, every path that turns PhotoMaker off for
// a request, and a request whose identity condition serves the later steps
// (SDXL conditioner and a version-1 ID encoder with one vision layer, seeded).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/sd/clip_conditioner.h"
#include "core/graph/graph_helpers/helper_graph.h"
#include "extensions/photomaker.h"
#include "extensions/photomaker_id_encoder.h"
#include "pipeline/engine_conditioning/spy_conditioner.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/seeded_runner.h"
#include "support/test_residency_manager.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

namespace {

// Both markers may stand in the input of photomaker_expand_class_tokens but are stripped from its
// output. The expected lists therefore hold neither of them.
constexpr int kBos = 49406;
constexpr int kEos = 49407;
constexpr int kT   = 900; // the trigger in the token tables below

// The trigger is dropped and the word before it is repeated `copies` times. With four copies, BOS
// 1 2 trigger 3 EOS becomes 1 2 2 2 2 3. A trigger with no word before it is dropped and nothing
// is repeated. With two triggers both words are doubled, 1 1 2 2, and the index points at the
// later pair.
TEST(PhotoMaker, ClassWordCopiesAndTheirMask) {
    const struct Case {
        const char* name;
        std::vector<int> tokens;
        int copies;
        std::vector<int> expanded;
        // Place of the first copy in `expanded`, counted without BOS, or -1 when no word stands
        // before a trigger.
        int class_index;
    } cases[] = {
        {"one image", {kBos, 1, 2, kT, 3, kEos}, 1, {1, 2, 3}, 1},
        {"two images of version 2", {kBos, 1, 2, kT, 3, kEos}, 4, {1, 2, 2, 2, 2, 3}, 1},
        {"trigger first", {kBos, kT, 2, 3, kEos}, 2, {2, 3}, -1},
        {"two triggers: the last with a word decides", {kBos, 1, kT, 2, kT, kEos}, 2, {1, 1, 2, 2}, 2},
        {"no trigger", {kBos, 1, 2, kEos}, 3, {1, 2}, -1},
        {"without markers", {1, kT}, 2, {1, 1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> weights;
        // Each input place gets its own weight, 1.0, 1.1, 1.2 and so on, so a copy that took the
        // weight of a neighbour or of the trigger would show. In the second row the word 2 sits at
        // input place 2, and all four copies must carry 1.2.
        for (size_t i = 0; i < c.tokens.size(); i++) {
            weights.push_back(1.0f + 0.1f * (float)i);
        }
        const PhotoMakerTokens out = photomaker_expand_class_tokens(c.tokens, weights, kT, kBos, kEos, c.copies);
        EXPECT_EQ(out.tokens, c.expanded);
        EXPECT_EQ(out.class_index, c.class_index);
        // Fatal on a mismatch, since the loop below reads a weight for each output token.
        ASSERT_EQ(out.weights.size(), out.tokens.size());
        // Each copy carries the weight of the class word it repeats.
        for (size_t i = 0; i < out.tokens.size(); i++) {
            // The source word is found by its id. This works because no row uses an ordinary id
            // twice; a new row has to keep that. The trigger may repeat, as it does not appear in
            // the output.
            for (size_t j = 0; j < c.tokens.size(); j++) {
                if (c.tokens[j] == out.tokens[i]) {
                    EXPECT_FLOAT_EQ(out.weights[i], weights[j]);
                }
            }
        }
        // After padding the BOS stands in front: the copies sit one place to the right.
        const std::vector<bool> mask = photomaker_class_mask(10, out.class_index, c.copies);
        for (int j = 0; j < 10; j++) {
            // For index 1 and four copies the places 2 to 5 are true. The test for -1 is needed:
            // without it, an index of -1 with two copies would expect places 0 and 1 to be set,
            // although no class word was found.
            const bool expected = c.class_index >= 0 && j > c.class_index && j <= c.class_index + c.copies;
            EXPECT_EQ(mask[j], expected) << j;
        }
    }
}

// The strength is a percentage of the step count and the fraction is dropped. 33.3 of 10 steps is
// 3.33 and gives 3, and 50 of a single step is 0.5 and gives 0, so the identity can start with the
// first step.
TEST(PhotoMaker, StartMergeStepIsTheStyleShareOfTheSteps) {
    const struct {
        float strength;
        int steps, expected;
    } cases[] = {{20, 30, 6}, {0, 30, 0}, {100, 30, 30}, {20, 20, 4}, {33.3f, 10, 3}, {50, 1, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(photomaker_start_merge_step(c.strength, c.steps), c.expected) << c.strength << " " << c.steps;
    }
}

// The prompt is tokenised, the trigger's token is taken out and the rest is decoded to text. The
// emphasis marks of (a man:1.2) do not survive this round trip. Only the first trigger is removed,
// so the second img of that prompt stays.
TEST(PhotoMaker, TriggerWordRemoval) {
    // No residency manager is passed and no weights are filled, because the removal needs the
    // tokenizer and not the text towers.
    FrozenCLIPEmbedderWithCustomWords cond(vx_test::helper_backend(), {}, {}, ClipTextEncoders::vit_l_and_bigg,
                                           nullptr, TokenizerConfig(), 1);
    const struct {
        const char* prompt;
        bool ok;
        const char* expected;
    } cases[] = {
        {"a photo of a man img walking", true, "a photo of a man walking"},
        {"(a man:1.2) img, img twice", true, "a man, img twice"},
        {"a man walking", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prompt);
        vx_test::LogCapture log;
        std::string out;
        EXPECT_EQ(remove_photomaker_trigger_from_prompt(&cond, c.prompt, "img", out), c.ok);
        if (c.ok) {
            // Decoding may leave a blank at the end.
            while (!out.empty() && out.back() == ' ') {
                out.pop_back();
            }
            EXPECT_EQ(out, c.expected);
        } else {
            EXPECT_EQ(log.count("PhotoMaker trigger word was not found in tokenized prompt"), 1u);
        }
    }
    std::string out;
    vx_test::LogCapture log;
    // The prompt does not hold this trigger either, so the log message is what shows that the
    // refusal comes from the trigger's own length in tokens.
    EXPECT_FALSE(remove_photomaker_trigger_from_prompt(&cond, "a man walking", "two words", out));
    EXPECT_EQ(log.count("PhotoMaker trigger word must encode to one token"), 1u);
}

// ---- requests ---------------------------------------------------------------------------------

// Parameters of a runner in one buffer, seeded and registered as resident.
class SeededParams {
public:
    // Allocation has to come first, because the tensors of params_ctx have no storage to fill
    // until the buffer exists. The tensors passed in must belong to params_ctx. The name and the
    // seed go into the fill together, which lets two runs get the same weights.
    SeededParams(std::shared_ptr<vx_test::TestResidencyManager> manager, ggml_context* params_ctx,
                 const std::map<std::string, ggml_tensor*>& tensors, uint64_t seed) {
        buffer_            = ggml_backend_alloc_ctx_tensors(params_ctx, vx_test::helper_backend());
        manager->segmented = false;
        for (const auto& [name, t] : tensors) {
            vx_test::SeededRunner<GGMLRunner>::fill(t, name, seed);
            manager->register_param(t, vx_test::helper_backend(), true);
        }
    }
    ~SeededParams() { ggml_backend_buffer_free(buffer_); }
    // The destructor frees the buffer, so a copy would free it a second time.
    SeededParams(const SeededParams&)            = delete;
    SeededParams& operator=(const SeededParams&) = delete;

private:
    ggml_backend_buffer_t buffer_ = nullptr;
};

// A CLIP conditioner of the version with one-layer towers of seeded weights.
struct Conditioner {
    std::shared_ptr<vx_test::TestResidencyManager> manager = std::make_shared<vx_test::TestResidencyManager>();
    std::unique_ptr<FrozenCLIPEmbedderWithCustomWords> cond;
    // Declared after `cond` and so destroyed before it: the buffers go while the runners and their
    // tensor contexts still exist.
    std::vector<std::unique_ptr<SeededParams>> params;

    explicit Conditioner(ClipTextEncoders encoders) {
        cond = std::make_unique<FrozenCLIPEmbedderWithCustomWords>(vx_test::helper_backend(), TensorStorageMap{},
                                                                   std::map<std::string, std::string>{}, encoders,
                                                                   manager, TokenizerConfig(), 1);
        // A conditioner with a single tower has no second runner, hence the null check. Each tower
        // gets a buffer of its own.
        for (CLIPTextModelRunner* runner : {cond->text_model.get(), cond->text_model2.get()}) {
            if (runner != nullptr) {
                std::map<std::string, ggml_tensor*> tensors;
                runner->get_param_tensors(tensors);
                params.push_back(std::make_unique<SeededParams>(manager, runner->params_ctx, tensors, 5));
            }
        }
    }
    // Encodes a text with the same parameters a Request would use, so that a test can compare the
    // result with a request's condition value by value.
    VXCondition condition(const std::string& text) {
        ConditionerParams p = request_params(text);
        return cond->get_learned_condition(vx_test::kComputeThreads, p);
    }
    ConditionerParams request_params(const std::string& text) const {
        ConditionerParams p;
        p.text      = text;
        // The -1 leaves the choice of layer to the conditioner. This and the picture size must
        // stay the same for requests and for reference conditions, or the two could differ for
        // reasons other than PhotoMaker.
        p.clip_skip = cond->resolve_clip_skip(-1);
        p.width     = 1024;
        p.height    = 1024;
        return p;
    }
};

// An 8-bit picture with a pattern of the seed.
struct Picture {
    std::vector<uint8_t> pixels;
    vx::Image image;
    Picture(uint32_t width, uint32_t height, uint32_t channels, uint32_t seed) {
        // The cast comes before the products, so they are taken in size_t and not in 32 bits. A 40
        // by 30 picture with three channels has 3600 bytes.
        pixels.resize((size_t)width * height * channels);
        for (size_t i = 0; i < pixels.size(); i++) {
            // The seed changes the stride, and each run of `width` bytes adds another 7. With seed
            // 1 and width 40, byte 40 is 40 * 4 + 7 = 167. The remainder keeps values within 0 to
            // 252, so the cast loses nothing.
            pixels[i] = (uint8_t)((i * (3 + seed) + i / width * 7) % 253);
        }
        // The image borrows the bytes of `pixels`, so the Picture has to outlive each Request that
        // holds a copy of its image.
        image = {width, height, channels, pixels.data()};
    }
};

// A PhotoMaker extension over a catalogue naming one vision layer; its
// encoder's weights are seeded when `seed_weights`.
struct Extension {
    std::shared_ptr<vx_test::TestResidencyManager> manager = std::make_shared<vx_test::TestResidencyManager>();
    // The init context gets the addresses of the catalogue and the config. Both are members
    // declared before `extension`, so they outlive it.
    TensorStorageMap catalogue;
    vx::ContextConfig config;
    PhotoMakerExtension extension;
    std::unique_ptr<SeededParams> weights;
    bool ok = false;

    // The path alone decides between the variants used here: one with -v2 in its name gives a
    // version-2 encoder from the same catalogue, and an empty one leaves the extension disabled.
    // The weights are described by the catalogue, so the path need not exist on disk.
    Extension(const char* path, bool seed_weights) {
        const int64_t ne[] = {1024};
        catalogue["pmid.vision_model.encoder.layers.0.layer_norm1.weight"] =
            TensorStorage("pmid.vision_model.encoder.layers.0.layer_norm1.weight", GGML_TYPE_F32, ne, 1, 0);
        config.photo_maker_path = path;
        GenerationExtensionInitContext init;
        init.config             = &config;
        init.version            = VERSION_SDXL;
        init.tensors            = &catalogue;
        init.photo_maker_loaded = true;
        init.manager            = manager;
        // Any module is reported as available and gets the same helper backend.
        init.ensure_backend     = [](VXBackendModule) { return true; };
        init.runtime_backend    = [](VXBackendModule) { return vx_test::helper_backend(); };
        ok                      = extension.init(init) && extension.is_enabled();
        // Seeding is left out where requests are expected to be refused, since those do not get as
        // far as using the encoder's weights.
        if (ok && seed_weights) {
            std::map<std::string, ggml_tensor*> tensors;
            extension.get_param_tensors(tensors);
            weights = std::make_unique<SeededParams>(manager, extension.id_encoder()->params_ctx, tensors, 9);
        }
    }
};

// `context` points at `params` and `photomaker` of the same object, and `photomaker` points into
// `images`. A Request must therefore stay where it was built: a copy would refer to the members of
// its source. The table of cases constructs each one in place.
struct Request {
    std::vector<vx::Image> images;
    vx::PhotoMakerConfig photomaker;
    ConditionerParams params;
    GenerationExtensionConditionContext context;

    Request(Conditioner* conditioner, const std::string& prompt, const std::vector<vx::Image>& ids,
            const char* embed_path = nullptr, int steps = 10) {
        images                    = ids;
        // An empty list is passed as a null pointer with count 0, as a caller without images would
        // do.
        photomaker.id_images      = images.empty() ? nullptr : images.data();
        photomaker.id_image_count = (int32_t)images.size();
        photomaker.id_embed_path  = embed_path;
        params                    = conditioner != nullptr ? conditioner->request_params(prompt) : ConditionerParams();
        params.text               = prompt;
        context.conditioner       = conditioner != nullptr ? conditioner->cond.get() : nullptr;
        context.params            = &params;
        context.photomaker        = &photomaker;
        context.n_threads         = vx_test::kComputeThreads;
        context.sample_steps      = steps;
    }
};

// An identity-embedding file of the tensor-file layout: [512, n] F32.
std::string write_id_embeds(const std::string& path, int32_t n) {
    FILE* f = std::fopen(path.c_str(), "wb");
    const int32_t header[] = {2, 0, GGML_TYPE_F32, 512, n};
    std::fwrite(header, sizeof(header), 1, f);
    // The header announces 512 by n values, so exactly that many must follow: 1024 floats for n =
    // 2.
    const std::vector<float> values(512 * (size_t)n, 0.25f);
    std::fwrite(values.data(), sizeof(float), values.size(), f);
    std::fclose(f);
    return path;
}

// A refusal must be complete: the reason and the turn-off line are logged once each, the prompt
// keeps its trigger word, no identity condition exists and the merge step is -1. The generation
// can then go on as if PhotoMaker had not been asked for.
TEST(PhotoMakerExtension, RequestsItCannotServeRunWithoutIt) {
    Conditioner sdxl(ClipTextEncoders::vit_l_and_bigg);
    // The single CLIP ViT-L tower yields rows 768 wide, while the fuse module of an SDXL encoder
    // works on 2048. The last case uses this to fail at stacking, after the checks on prompt and
    // images have passed.
    Conditioner sd1(ClipTextEncoders::vit_l);
    vx_test::SpyConditioner spy;
    const std::string dir    = vx_test::temp_dir();
    const std::string two    = write_id_embeds(dir + "/two.bin", 2);
    const std::string broken = dir + "/broken.bin";
    // Opening for writing and closing at once leaves a file of zero bytes: it exists, unlike a
    // null path, but has no header to read.
    std::fclose(std::fopen(broken.c_str(), "wb"));
    Extension v1("/weights/photomaker.bin", false);
    Extension v2("/weights/photomaker-v2.bin", false);
    ASSERT_TRUE(v1.ok && v2.ok);
    EXPECT_EQ(v2.extension.id_encoder()->pm_version, PhotoMakerIDEncoder::V2);
    const Picture face(40, 30, 3, 1);
    const std::vector<vx::Image> one = {face.image}, three = {face.image, face.image, face.image};

    struct Case {
        const char* name;
        Extension* extension;
        Request request;
        const char* message;
        bool turn_off_line;
    };
    // A trigger at the very start gives the same message as a missing one, because it has no class
    // word to repeat. The version-2 rows differ in the embedding path: none, an empty file, and
    // two embeddings for three images.
    Case cases[] = {
        {"no images", &v1, Request(&sdxl, "a man img", {}), "Provided PhotoMaker model file, but NO input ID images",
         true},
        {"another conditioner", &v1, Request(nullptr, "a man img", one),
         "PhotoMaker requires FrozenCLIPEmbedderWithCustomWords conditioner", true},
        {"no trigger word", &v1, Request(&sdxl, "a man walking", one),
         "PhotoMaker trigger word 'img' was not found in prompt", true},
        {"trigger word first", &v1, Request(&sdxl, "img of a man", one),
         "PhotoMaker trigger word 'img' was not found in prompt", true},
        {"version 2 without embeddings", &v2, Request(&sdxl, "a man img", one),
         "Provided PhotoMaker images, but NO valid ID embeds file for PM v2", true},
        {"version 2 with an unreadable file", &v2, Request(&sdxl, "a man img", one, broken.c_str()),
         "Provided PhotoMaker images, but NO valid ID embeds file for PM v2", true},
        {"version 2 with fewer embeddings", &v2, Request(&sdxl, "a man img", three, two.c_str()),
         "PhotoMaker image count (3) does NOT match ID embeds (2). You should run face_detect again.", true},
        {"prompt embeddings narrower than the fuse module", &v1, Request(&sd1, "a man img", one),
         "Photomaker ID Stacking failed", true},
    };
    // Request accepts only a Conditioner, so the spy is put in afterwards. It is a real
    // conditioner of another type, which tests the type check and not just a null check.
    cases[1].request.context.conditioner = &spy;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        vx_test::LogCapture log;
        // Copied beforehand, because an accepted request rewrites params.text in place.
        const std::string prompt = c.request.params.text;
        EXPECT_FALSE(c.extension->extension.prepare_condition(c.request.context));
        EXPECT_EQ(log.count(c.message), 1u) << c.message;
        EXPECT_EQ(log.count("Turn off PhotoMaker for this request"), c.turn_off_line ? 1u : 0u);
        EXPECT_EQ(c.request.params.text, prompt);
        EXPECT_TRUE(c.extension->extension.id_condition().empty());
        EXPECT_EQ(c.extension->extension.start_merge_step(), -1);
    }

    // A context without a PhotoMaker file: disabled, and silent.
    Extension none("", false);
    EXPECT_FALSE(none.ok);
    // This request would pass the prompt and image checks, so the refusal can come only from the
    // disabled extension.
    Request request(&sdxl, "a man img", one);
    vx_test::LogCapture log;
    EXPECT_FALSE(none.extension.prepare_condition(request.context));
    EXPECT_EQ(log.lines().size(), 0u);
}

// One accepted request is followed through: the prompt rewrite, the choice of condition per step,
// the fused rows, and the clearing by the next request.
TEST(PhotoMakerExtension, IdentityConditionServesTheStepsAfterTheStyleShare) {
    Conditioner sdxl(ClipTextEncoders::vit_l_and_bigg);
    Extension pm("/weights/photomaker.bin", true);
    ASSERT_TRUE(pm.ok);
    // The pictures differ in size and in channel count, so both have to be brought to one common
    // form before they can share a batch.
    const Picture colour(40, 30, 3, 1), grey(50, 50, 1, 2);
    Request request(&sdxl, "a photo of a man img walking", {colour.image, grey.image}, nullptr, 10);
    // 25 percent of 10 steps is 2.5, which gives a merge step of 2. Setting it after construction
    // works because the context points at this very member.
    request.photomaker.style_strength = 25.0f;
    ASSERT_TRUE(pm.extension.prepare_condition(request.context));

    // The prompt loses its trigger word; steps 1 and 2 keep the plain prompt.
    std::string prompt = request.params.text;
    while (!prompt.empty() && prompt.back() == ' ') {
        prompt.pop_back();
    }
    EXPECT_EQ(prompt, "a photo of a man walking");
    EXPECT_EQ(pm.extension.start_merge_step(), 2);
    const VXCondition plain = sdxl.condition("a photo of a man walking");
    // Addresses are compared: before_condition returns a reference to either the caller's
    // condition or the extension's own, without a copy. Step 2 is not yet past the merge step,
    // step 3 is.
    EXPECT_EQ(&pm.extension.before_condition(2, plain), &plain);
    EXPECT_EQ(&pm.extension.before_condition(3, plain), &pm.extension.id_condition());

    // The identity condition is the prompt with the class word twice (two
    // images) whose two class rows, after BOS a photo of a, are fused.
    const VXCondition expanded = sdxl.condition("a photo of a man man walking");
    const vx::Tensor<float>& id = pm.extension.id_condition().c_context;
    // Both shapes must agree before the loop, which cuts rows from the two value arrays at the
    // same offsets.
    ASSERT_EQ(id.shape(), expanded.c_context.shape());
    ASSERT_EQ(id.shape()[0], 2048);
    const int64_t w = 2048;
    for (int64_t row = 0; row < id.shape()[1]; row++) {
        const std::vector<float> got(id.values().begin() + row * w, id.values().begin() + (row + 1) * w);
        const std::vector<float> want(expanded.c_context.values().begin() + row * w,
                                      expanded.c_context.values().begin() + (row + 1) * w);
        // BOS takes row 0 and "a photo of a" rows 1 to 4, so the two copies of man are rows 5 and
        // 6.
        if (row == 5 || row == 6) {
            EXPECT_FALSE(vx_test::near(got, want, 1e-2)) << row;
        } else {
            // Exact equality is expected: both conditions come from the same conditioner and
            // weights, and fusing must leave the other rows untouched.
            EXPECT_EQ(got, want) << row;
        }
    }
    EXPECT_EQ(pm.extension.id_condition().c_global.shape(), expanded.c_global.shape());

    // The LoRA of the PhotoMaker file is asked for, and its UNet part is not a weight.
    std::vector<ModelManager::LoraSpec> loras;
    pm.extension.collect_loras(loras);
    ASSERT_EQ(loras.size(), 1u);
    // The LoRA sits in the PhotoMaker file itself, so its path is the configured one and the
    // prefix picks out its tensors.
    EXPECT_EQ(loras[0].path, "/weights/photomaker.bin");
    EXPECT_EQ(loras[0].tensor_prefix, "lora.model");
    EXPECT_TRUE(loras[0].required);
    std::set<std::string> ignored;
    pm.extension.add_ignore_tensors(ignored);
    EXPECT_EQ(ignored, (std::set<std::string>{"pmid.unet."}));

    // The next request without images starts from nothing.
    Request next(&sdxl, "a man img", {});
    vx_test::LogCapture log;
    EXPECT_FALSE(pm.extension.prepare_condition(next.context));
    EXPECT_TRUE(pm.extension.id_condition().empty());
    EXPECT_EQ(pm.extension.start_merge_step(), -1);
    // Step 9 is greater than -1, so a bare comparison with the merge step would hand out the empty
    // identity condition. The -1 has to mean off.
    EXPECT_EQ(&pm.extension.before_condition(9, plain), &plain);
}

} // namespace

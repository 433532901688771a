// The Z-Image runner and its registration: the rotary position ids and their
// cached table, the record and what its builder makes from a catalogue of
// metadata (and the model files it refuses), inputs refused with an empty
// result, and a control strength of 0 leaving the prediction unchanged.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "conditioning/llm_conditioner.h"
#include "core/execution/backend_manager.h"
#include "families/model_families.h"
#include "model/diffusion/z_image/z_image_fixture.h"
#include "model/te/llm_fixture.h"
#include "pipeline/model_builders.h"
#include "registry/model_registry.h"
#include "support/builder_context.h"
#include "support/capture.h"
#include "support/fixture_values.h"

namespace {

using vx_test::near;
using z_image_test::catalogue;
using z_image_test::input;
using z_image_test::kPrefix;
using z_image_test::params_of;
using z_image_test::SeededZImage;
using z_image_test::small_config;

// Checks the ids token by token in sequence order: padded caption, image, image filler. For 130 x
// 96 the patches of 2 x 2 give 48 rows of 65, so 3120 tokens, and the next multiple of 32 is 3136,
// hence 16 filler.
TEST(ZImageRunner, RotaryIdsPadCaptionAndImageToMultiplesOf32) {
    struct Case {
        int64_t caption, W, H;
        int64_t text, rows, cols, filler;
    };
    const Case cases[] = {
        {77, 128, 96, 96, 48, 64, 0},  // 3072 image tokens, already aligned
        {77, 130, 96, 96, 48, 65, 16}, // 3120 image tokens and 16 filler
        {65, 9, 9, 96, 5, 5, 7},       // the 9 x 9 latent is padded to 10 x 10
        {64, 8, 8, 64, 4, 4, 16},      // a caption of exactly 64 tokens
    };
    // No residency manager is passed: ids and table follow from the shapes and the configuration,
    // without any weights being loaded.
    ZImage::ZImageRunner runner(vx_test::helper_backend(), catalogue(small_config(1, 1)), kPrefix, VERSION_Z_IMAGE,
                                nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.caption << " tokens, " << c.W << " x " << c.H);
        const Rope::Embedding e = runner.rope_ids({c.W, c.H, 16, 1}, c.caption);
        const int64_t image     = c.rows * c.cols;
        // Also guards the indexing below, which reads up to this length.
        ASSERT_EQ(static_cast<int64_t>(e.ids.size()), c.text + image + c.filler);
        // Caption ids count from 1 on the first axis and run on through the caption's filler: 77
        // tokens are padded to 96 and numbered 1 to 96.
        for (int64_t i = 0; i < c.text; i++) {
            ASSERT_EQ(e.ids[i], (std::vector<float>{float(i + 1), 0, 0})) << i;
        }
        // Image tokens are laid out row by row. They share the first-axis id that follows the
        // padded caption, 97 after 96 caption tokens, while rows and columns count from 0.
        for (int64_t r = 0; r < c.rows; r++) {
            for (int64_t col = 0; col < c.cols; col++) {
                ASSERT_EQ(e.ids[c.text + r * c.cols + col], (std::vector<float>{float(c.text + 1), float(r), float(col)}));
            }
        }
        // Unlike the caption's filler, the image's filler sits at the origin, an id no caption
        // token has because those start at 1.
        for (int64_t i = c.text + image; i < c.text + image + c.filler; i++) {
            ASSERT_EQ(e.ids[i], (std::vector<float>{0, 0, 0})) << i;
        }
        // The one region covers the real image tokens, leaving out caption and filler. Its height
        // and width are in patches, so 130 x 96 gives 48 and 65.
        ASSERT_EQ(e.positions.regions.size(), 1u);
        EXPECT_EQ(e.positions.regions[0].begin, size_t(c.text));
        EXPECT_EQ(e.positions.regions[0].count, size_t(image));
        EXPECT_EQ(e.positions.regions[0].height, float(c.rows));
        EXPECT_EQ(e.positions.regions[0].width, float(c.cols));
        // The third extent, 64, is half the head width of 128. The last one counts the whole
        // sequence, 96 + 3072 = 3168 in the first case.
        EXPECT_EQ(runner.rope_table({c.W, c.H, 16, 1}, c.caption).shape(),
                  (vx::TensorShape{2, 2, 64, c.text + image + c.filler}));
    }
}

// The cache is judged by its contents after each compute: the number of entries, the key, and the
// address of the stored table.
TEST(ZImageRunner, RotaryTableIsMadeOncePerShapeAndAgainForAnotherPromptLength) {
    SeededZImage model(catalogue(small_config(1, 1)));
    const vx::Tensor<float> x = input("zimage.x", {8, 8, 16, 1});
    const vx::Tensor<float> t({1}, {0.5f});
    const vx::Tensor<float> caption = input("zimage.cap", {32, 7, 1});
    // 7 tokens pad to 32 and 40 pad to 64, so the longer caption changes the padded length and
    // with it the table's shape. Two captions of at most 32 tokens would give the same shape.
    const vx::Tensor<float> longer  = input("zimage.cap", {32, 40, 1});
    // Held by reference, so the checks below see what each compute leaves behind.
    const auto& cached              = model.runner->pe_cache.entries["z_image.pe"];

    const vx::Tensor<float> a = model.runner->compute(2, params_of(&x, &t, &caption));
    ASSERT_EQ(a.shape(), x.shape());
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_EQ(cached.front().value.shape(), (vx::TensorShape{2, 2, 64, 32 + 32}));
    const vx::Tensor<float>* first = &cached.front().value;
    // The key is copied because the entry it belongs to is replaced further down, whereas the
    // table is tracked by address.
    const std::string key          = cached.front().values;
    EXPECT_EQ(model.runner->compute(2, params_of(&x, &t, &caption)).values(), a.values());
    EXPECT_EQ(&cached.front().value, first); // reused, not made again
    EXPECT_EQ(cached.front().values, key);

    EXPECT_EQ(model.runner->compute(2, params_of(&x, &t, &longer)).shape(), x.shape());
    // A count of 1 after a second prompt length shows that the old table gave way to the new one,
    // so the cache does not grow with the prompts used.
    ASSERT_EQ(cached.size(), 1u); // replaced
    EXPECT_NE(cached.front().values, key);
    EXPECT_EQ(cached.front().value.shape(), (vx::TensorShape{2, 2, 64, 64 + 32}));
}

// Checks the registered record first, then a runner built from a catalogue alone, then catalogues
// the builder must turn down.
TEST(ZImageFamily, RecordAndBuilder) {
    const ModelDefinition* record = find_model_definition(VERSION_Z_IMAGE);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->name, "Z-Image");
    EXPECT_TRUE(record->traits.is_dit);
    EXPECT_FALSE(record->traits.is_video);
    EXPECT_FALSE(record->traits.pixel_space());
    EXPECT_EQ(record->default_prediction, VX_PRED_SD3_FLOW);
    EXPECT_EQ(record->default_flow_shift, 3.0f);
    EXPECT_EQ(record->default_sample_method, VX_SAMPLE_METHOD_EULER);
    EXPECT_EQ(record->default_scheduler, VX_SCHEDULER_DISCRETE);
    EXPECT_EQ(record->diffusion_model_down_factor, 1);
    EXPECT_EQ(record->latent_channels, 16);
    EXPECT_EQ(record->image_channels, 3);
    EXPECT_STREQ(record->default_ref_image_preset, "default");
    EXPECT_EQ(record->build, &build_z_image);
    // These hooks are null, so the record leaves the model without a VAE setup or detection of its
    // own and its defaults above stand.
    EXPECT_EQ(record->configure_vae, nullptr);
    EXPECT_EQ(record->detect_prediction, nullptr);
    EXPECT_EQ(record->detect_flow_shift, nullptr);

    auto builder_with = [](const TensorStorageMap& network) {
        return z_image_test::builder_with(VERSION_Z_IMAGE, network);
    };
    const ZImage::ZImageConfig config = small_config(3, 2);
    {
        // The builder is given the catalogue but not the configuration, so the sizes checked below
        // have to be detected from tensor names and shapes.
        auto b = builder_with(catalogue(config, {2, 2, true}));
        auto runner = z_image_test::built_runner<ZImage::ZImageRunner>(*b, "z_image");
        ASSERT_NE(runner, nullptr);
        EXPECT_EQ(runner->config.hidden_size, 256);
        EXPECT_EQ(runner->config.num_heads, 2);
        EXPECT_EQ(runner->config.num_layers, 3);
        EXPECT_EQ(runner->config.num_refiner_layers, 2);
        EXPECT_EQ(runner->config.cap_feat_dim, 32);
        EXPECT_TRUE(runner->has_control_weights());
        // Two control layers, two control refiners and the control embedder make five blocks.
        EXPECT_EQ(runner->control_blocks().size(), 5u);
        std::map<std::string, ggml_tensor*> params;
        runner->get_param_tensors(params, runner->prefix);
        EXPECT_EQ(params.count(kPrefix + ".layers.2.attention.qkv.weight"), 1u);
        EXPECT_EQ(params.count(kPrefix + ".x_pad_token"), 1u);
        // The control blocks are kept apart from the network's own parameters. Code that needs
        // both has to collect them from control_blocks() as well, as SeededZImage does.
        for (const auto& [name, t] : params) {
            EXPECT_EQ(name.find("control"), std::string::npos) << name;
        }
    }

    // A null extra_name adds no tensor to the catalogue; the message is looked for in the log.
    struct Refusal {
        const char* what;
        ZImage::ZImageConfig config;
        z_image_test::ControlBranch control;
        const char* extra_name;
        const char* message;
    };
    // 4 heads of 64 still make a width of 256, so this case differs from the accepted one in the
    // split into heads and not in the total width.
    ZImage::ZImageConfig narrow_heads = config;
    narrow_heads.head_dim             = 64;
    narrow_heads.num_heads            = 4;
    narrow_heads.num_kv_heads         = 4;
    // One head of 128 keeps the head width the rotary table needs, so the refusal comes from the
    // total width of 128, which is below 256.
    ZImage::ZImageConfig narrow       = small_config(3, 2);
    narrow.hidden_size                = 128;
    narrow.num_heads                  = 1;
    narrow.num_kv_heads               = 1;
    // The last two cases carry the control embedder, so the branch is recognised, but their block
    // counts do not fit: no layers at all, or one refiner beside a network with two.
    const Refusal refusals[] = {
        {"heads narrower than the rotary table", narrow_heads, {}, nullptr,
         "Z-Image: unsupported model: hidden size 256 in 4 heads of 64 over 4 key/value heads"},
        {"a width below the timestep embedding", narrow, {}, nullptr,
         "Z-Image: unsupported model: hidden size 128 below the timestep embedding's 256"},
        {"a layer index beyond the bound", config, {}, "model.diffusion_model.layers.4096.ffn_norm1.weight",
         "tensor 'model.diffusion_model.layers.4096.ffn_norm1.weight' numbers a block or layer beyond the 1024 a "
         "model may have"},
        {"a control branch without control layers", config, {0, 2, true}, nullptr, "control_num_layers > 0"},
        {"a control branch with another refiner count", config, {2, 1, true}, nullptr,
         "control_num_refiner_layers == config.num_refiner_layers"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        auto b = builder_with(catalogue(r.config, r.control));
        // Added after the network's entries, so a valid catalogue gains a single stray tensor
        // whose layer index, 4096, is past the bound.
        if (r.extra_name != nullptr) {
            const int64_t ne[1] = {256};
            b->tensors[r.extra_name] = TensorStorage(r.extra_name, GGML_TYPE_F32, ne, 1, 0);
        }
        // Capturing starts after the catalogue is made, so the count below covers the build alone.
        vx_test::LogCapture log;
        vx::model_builders::CoreRunners runners;
        EXPECT_FALSE(vx::model_builders::build_core_runners(b->context, runners));
        // A failed build must leave no half-made diffusion runner behind.
        EXPECT_EQ(runners.diffusion_model, nullptr);
        EXPECT_EQ(log.count(r.message), 1u);
    }
}

// The refusals are reported through an empty tensor and one log message, without an exception. The
// runners get no residency manager, as the cases are meant to end at the input checks.
TEST(ZImageRunner, RefusedInputsGiveAnEmptyResult) {
    ZImage::ZImageRunner with_control(vx_test::helper_backend(), catalogue(small_config(1, 1), {1, 1, true}), kPrefix,
                                      VERSION_Z_IMAGE, nullptr);
    ZImage::ZImageRunner without(vx_test::helper_backend(), catalogue(small_config(1, 1)), kPrefix, VERSION_Z_IMAGE,
                                 nullptr);
    // The first tensor and the 7-token caption are valid; the variants below differ from them in
    // batch, channels, caption width or control size. They are held here because DiffusionParams
    // stores pointers to them, so they must outlive the cases.
    const vx::Tensor<float> x       = input("zimage.x", {8, 8, 16, 1});
    const vx::Tensor<float> two     = input("zimage.x", {8, 8, 16, 2});
    const vx::Tensor<float> thin    = input("zimage.x", {8, 8, 4, 1});
    const vx::Tensor<float> t({1}, {0.5f});
    const vx::Tensor<float> caption = input("zimage.cap", {32, 7, 1});
    const vx::Tensor<float> wide    = input("zimage.cap", {48, 7, 1});
    const vx::Tensor<float> control = input("zimage.control", {8, 8, 33, 1});
    const vx::Tensor<float> latent16 = input("zimage.control", {8, 8, 16, 1});
    const vx::Tensor<float> smaller = input("zimage.control", {6, 8, 33, 1});
    const std::vector<vx::Tensor<float>> refs = {x};

    struct Case {
        const char* what;
        ZImage::ZImageRunner* runner;
        DiffusionParams params;
        const char* message;
    };
    // Takes the parameters by value, so the control latent is added to a copy.
    auto with = [](DiffusionParams p, const vx::Tensor<float>* latent) {
        p.extra = ZImageExtra{latent, 1.0f};
        return p;
    };
    // Sets the flag along with the list, so the latents are really meant for the network and the
    // runner cannot pass over them.
    auto referenced = [&](DiffusionParams p) {
        p.ref_latents                 = &refs;
        p.ref_image_params.pass_to_dit = true;
        return p;
    };
    // The control cases look for the same conditions as the model's own refusals, here reached
    // through the runner. The runner called without has no control entries in its catalogue, so
    // its branch stays off.
    const Case cases[] = {
        {"no latent", &with_control, params_of(nullptr, &t, &caption), "diffusion_params.x != nullptr"},
        {"no timesteps", &with_control, params_of(&x, nullptr, &caption), "diffusion_params.timesteps != nullptr"},
        {"two images", &with_control, params_of(&two, &t, &caption), "x->ne[3] == 1"},
        {"no caption", &with_control, params_of(&x, &t, nullptr), "!context_tensor.empty()"},
        {"another caption width", &with_control, params_of(&x, &t, &wide), "expects a caption [32, L, 1]"},
        {"another channel count", &with_control, params_of(&thin, &t, &caption), "expects a latent [W, H, 16, 1]"},
        {"a control latent without the branch", &without, with(params_of(&x, &t, &caption), &control),
         "control_enabled"},
        {"a 16-channel control latent", &with_control, with(params_of(&x, &t, &caption), &latent16),
         "control_latent->ne[2] == CONTROL_IN_CHANNELS"},
        {"a control latent of another size", &with_control, with(params_of(&x, &t, &caption), &smaller),
         "control_latent->ne[0] == W"},
        {"reference latents", &with_control, referenced(params_of(&x, &t, &caption)),
         "reference latents are not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vx_test::LogCapture log;
        // An empty result is the caller's sign of failure, so compute must not return a tensor of
        // the latent's shape here.
        EXPECT_TRUE(c.runner->compute(2, c.params).empty());
        EXPECT_EQ(log.count(c.message), 1u);
    }
}

// The control blocks hold seeded values like the rest of the network, so a branch that took part
// at strength 0 would move the output.
TEST(ZImageRunner, ControlStrengthZeroLeavesThePredictionUnchanged) {
    SeededZImage model(catalogue(small_config(2, 1), {2, 1, true}));
    // Without the branch the control latent would be refused, and the comparisons below would say
    // nothing about strength.
    ASSERT_TRUE(model.runner->has_control_weights());
    const vx::Tensor<float> x = input("zimage.x", {8, 8, 16, 1});
    const vx::Tensor<float> t({1}, {0.5f});
    const vx::Tensor<float> caption = input("zimage.cap", {32, 7, 1});
    const vx::Tensor<float> control = input("zimage.control", {8, 8, 33, 1});

    const vx::Tensor<float> plain = model.runner->compute(2, params_of(&x, &t, &caption));
    ASSERT_EQ(plain.shape(), x.shape());
    // Changes just the control latent and its strength; latent, timestep and caption stay those of
    // the plain run.
    auto with = [&](const vx::Tensor<float>* latent, float strength) {
        DiffusionParams p = params_of(&x, &t, &caption);
        p.extra           = ZImageExtra{latent, strength};
        return model.runner->compute(2, p);
    };
    const vx::Tensor<float> zero = with(&control, 0.0f);
    ASSERT_EQ(zero.shape(), x.shape());
    EXPECT_TRUE(near(zero.values(), plain.values(), 1e-6));
    const vx::Tensor<float> full = with(&control, 1.0f);
    ASSERT_EQ(full.shape(), x.shape());
    // The counterpart to the check at 0: full strength has to move the prediction by more than
    // 1e-3. Otherwise a runner that ignored the control latent would pass as well.
    EXPECT_FALSE(near(full.values(), plain.values(), 1e-3));
    // The record without a control latent runs without control.
    EXPECT_EQ(with(nullptr, 1.0f).values(), plain.values());
}

} // namespace

// Runner building of the generation context with a fake registry record and
// fake runners: init end to end, the failures that leave every group reset,
// validation against the model files, the LoRA apply mode, the autoencoder
// choice of the model builders and the registration of special runners.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/graph/ggml_extend_backend.h"
#include "core/log.h"
#include "extensions/generation_extension.h"
#include "families/flux/denoiser.h"
#include "families/model_families.h"
#include "model/common/ggml_block.h"
#include "model/diffusion/model.h"
#include "model/diffusion/z_image/z_image.h"
#include "model/vae/audio_vae.h"
#include "model/vae/auto_encoder_kl.h"
#include "model/vae/ltxav/ltxav_audio_vae_runner.h"
#include "model/vae/ltxav/ltxav_video_vae_runner.h"
#include "model/vae/minimax_h3/minimax_h3_audio_vae.h"
#include "model/vae/minimax_h3/minimax_h3_vae_runner.h"
#include "model/vae/tae.h"
#include "model/vae/wan/wan_vae.h"
#include "model_io/loading_fixtures.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/engine_runners/fake_runners.h"
#include "pipeline/fake_vae.h"
#include "pipeline/model_builders.h"
#include "registry/model_registry.h"
#include "support/builder_context.h"
#include "support/capture.h"
#include "support/simulated_device.h"
#include "pipeline/diffusion_engine_internals.h"

using Flux::FluxFlowDenoiser;

using vx_test::LogCapture;
using Group  = VeltrixGGML::RunnerGroup;
using Groups = std::set<Group>;
using vx_test::FakeConditioner;
using vx_test::FakeDiffusion;
using ParamMap = std::map<std::string, ggml_tensor*>;

namespace {

// Has to match what FakeDiffusion registers: its prefix "model.diffusion_model", a dot and the
// suffix in FakeFamily. If only one side changes, validation no longer finds the weight in the
// written file.
const char* kDiffusionWeight = "model.diffusion_model.double_blocks.0.img_attn.qkv.weight"; // read as Flux
const char* kTextWeight      = "text_encoders.fake.weight";

// What the fake family builder does.
struct FakeFamily {
    // Build makes both runners; NoConditioner makes only the diffusion model but still reports
    // success; Fail returns false and Throw raises an exception.
    enum Mode { Build, Fail, Throw, NoConditioner } mode = Build;
    std::vector<std::string> conditioner_names = {kTextWeight};
    std::vector<std::string> diffusion_suffixes = {"double_blocks.0.img_attn.qkv.weight"};
    // Calls of build_fake since the last FakeRecord was made, failed ones included. Tests use it
    // to tell a rebuilt core group from one that was kept.
    int builds = 0;
};
// Global because build_fake is a plain function whose arguments carry nothing from the test. Each
// new FakeRecord puts it back to its defaults.
FakeFamily g_family;

// Stands in for a family's builder in the registry record. It fills the conditioner and diffusion
// model slots the way g_family asks, and leaves it to the caller to handle a false result, an
// exception or a missing conditioner.
bool build_fake(const vx::model_builders::Context& context, const TokenizerConfig&,
                vx::model_builders::CoreRunners& runners) {
    // Counted before the mode is looked at, so builds that fail or throw count as well.
    ++g_family.builds;
    switch (g_family.mode) {
        case FakeFamily::Fail:
            return false;
        case FakeFamily::Throw:
            throw std::runtime_error("fake family exploded");
        default:
            break;
    }
    // Without a conditioner the function still returns true, so the caller has to notice the empty
    // slot itself and turn it into a failure.
    if (g_family.mode != FakeFamily::NoConditioner) {
        runners.conditioner = std::make_shared<FakeConditioner>(g_family.conditioner_names);
    }
    // The fake takes the back-end assigned to the diffusion module and the context's own manager.
    // Its tensors live in the runner's params_ctx, unlike the fake conditioner's, which has a
    // context of its own.
    runners.diffusion_model =
        std::make_shared<FakeDiffusion>(context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION),
                                        context.manager, g_family.diffusion_suffixes);
    return true;
}

// The Flux record with the fake builder and the identity autoencoder (no
// autoencoder weights needed in the files).
struct FakeRecord {
    // Keeps the changed record in force while this object lives. Tests that run an engine declare
    // it first, so the engine is destroyed before the override goes.
    ModelDefinitionOverride guard;
    // `change` runs after the fake builder and the identity autoencoder are set, so a test can
    // replace either of them.
    explicit FakeRecord(VXVersion version = VERSION_FLUX, std::function<void(ModelDefinition&)> change = {})
        : guard(*find_model_definition(version)) {
        guard.definition().build              = build_fake;
        // One pixel per latent is what selects the identity autoencoder; a value of 8 leads to a
        // real one, as the autoencoder choice test shows.
        guard.definition().traits.autoencoder_pixels_per_latent = 1;
        if (change) {
            change(guard.definition());
        }
        // Clears the mode, the names and the build count. Set g_family only after making a
        // FakeRecord; anything set earlier is lost here.
        g_family = FakeFamily{};
    }
};

// Writes each name as four F32 ones, the same type and size as the fakes' tensors, so that the
// file and the registered weights agree. Returns what write_safetensors gives back, which the
// tests use as the model path.
std::string write_model(const std::string& path, const std::vector<std::string>& names) {
    std::vector<loading_test::StoredTensor> tensors;
    for (const std::string& name : names) {
        tensors.push_back({name, "F32", {4}, loading_test::raw(std::vector<float>(4, 1.0f))});
    }
    return loading_test::write_safetensors(path, tensors);
}

// The config is handed only a pointer to the characters of `model`, so pass a string that outlives
// the config, not a temporary.
vx::ContextConfig base_config(const std::string& model) {
    vx::ContextConfig config;
    config.model_path = model.c_str();
    config.n_threads  = 1;
    return config;
}

// Every runner slot empty and nothing registered.
void expect_all_groups_reset(const VeltrixGGML& engine) {
    EXPECT_EQ(EngineInternals::runners(engine).cond_stage_model, nullptr);
    EXPECT_EQ(EngineInternals::runners(engine).diffusion_model, nullptr);
    EXPECT_EQ(EngineInternals::runners(engine).high_noise_diffusion_model, nullptr);
    EXPECT_EQ(EngineInternals::runners(engine).clip_vision, nullptr);
    EXPECT_EQ(EngineInternals::runners(engine).ip_adapter, nullptr);
    EXPECT_EQ(EngineInternals::runners(engine).first_stage_model, nullptr);
    EXPECT_EQ(EngineInternals::runners(engine).preview_vae, nullptr);
    EXPECT_EQ(EngineInternals::runners(engine).audio_vae, nullptr);
    EXPECT_EQ(EngineInternals::runners(engine).control_net, nullptr);
    EXPECT_TRUE(EngineInternals::runners(engine).extensions.empty());
    // The manager must still be there after a failure, since it is asked for sizes below. ASSERT
    // leaves only this helper; the calling test goes on.
    ASSERT_NE(EngineInternals::runners(engine).model_manager, nullptr);
    std::set<ModelComponent> all;
    // Walks the components by number, which relies on the enum running from 0 without gaps and
    // ending with Count. The total over them is 0 only if no component kept a weight.
    for (int c = 0; c < (int)ModelComponent::Count; ++c) {
        all.insert((ModelComponent)c);
    }
    EXPECT_EQ(EngineInternals::runners(engine).model_manager->registered_params_size(all), 0u);
}

} // namespace

TEST(EngineRunners, InitCompletesEndToEnd) {
    const std::string dir   = vx_test::temp_dir();
    const std::string model = write_model(dir + "/model.safetensors", {kDiffusionWeight, kTextWeight});
    // The same file is opened both ways: lazily, where weights are only checked against the
    // metadata, and eagerly, where init also loads them.
    for (const bool eager : {false, true}) {
        SCOPED_TRACE(eager ? "eager" : "lazy");
        // A new record for each pass sets the build count back to 0, so the check for exactly one
        // build holds in the second pass too.
        FakeRecord record;
        vx::ContextConfig config = base_config(model);
        config.eager_load        = eager;
        config.flash_attn        = true;
        config.linear_scale      = 0.5f;
        config.attn_scale        = 2.0f;
        VeltrixGGML engine;
        // Made before init, as the messages counted below come from init itself.
        LogCapture log;
        ASSERT_TRUE(engine.init(config));
        EXPECT_EQ(g_family.builds, 1);
        EXPECT_EQ(vx_get_progress(&engine)->stage, VX_STAGE_READY);

        auto* conditioner = dynamic_cast<FakeConditioner*>(EngineInternals::runners(engine).cond_stage_model.get());
        ASSERT_NE(conditioner, nullptr);
        ASSERT_NE(dynamic_cast<FakeDiffusion*>(EngineInternals::runners(engine).diffusion_model.get()), nullptr);
        // FakeVAE comes from the record's one pixel per latent; no autoencoder weight is in the
        // file or needed there.
        ASSERT_NE(dynamic_cast<FakeVAE*>(EngineInternals::runners(engine).first_stage_model.get()), nullptr);
        EXPECT_EQ(EngineInternals::runners(engine).preview_vae, nullptr);
        EXPECT_EQ(EngineInternals::runners(engine).audio_vae, nullptr);
        EXPECT_EQ(EngineInternals::runners(engine).control_net, nullptr);
        EXPECT_TRUE(EngineInternals::runners(engine).extensions.empty());

        // Settings handed to the runners.
        EXPECT_EQ(conditioner->scales, std::make_pair(0.5f, 2.0f));
        EXPECT_EQ(EngineInternals::runners(engine).diffusion_model->linear_scale, 0.5f);
        EXPECT_EQ(EngineInternals::runners(engine).diffusion_model->attn_scale, 2.0f);
        EXPECT_EQ(EngineInternals::runners(engine).first_stage_model->linear_scale, 0.5f);
        EXPECT_TRUE(conditioner->flash);
        EXPECT_TRUE(EngineInternals::runners(engine).diffusion_model->flash_attn_enabled);
        EXPECT_TRUE(EngineInternals::runners(engine).first_stage_model->flash_attn_enabled);
        // The fake starts with a budget of 1, so 0 shows that the engine did set a value and did
        // not merely skip the call.
        EXPECT_EQ(conditioner->budget, 0u);

        // Registered under their components, loaded now or later.
        EXPECT_EQ(EngineInternals::runners(engine).model_manager->registered_params_size({ModelComponent::Conditioner}),
                  16u);
        // One F32 tensor of four values is 4 x 4 = 16 bytes. The conditioner's single weight gives
        // the same, and each is filed under its own component.
        EXPECT_EQ(
            EngineInternals::runners(engine).model_manager->registered_params_size({ModelComponent::DiffusionModel}),
            16u);
        // The states exist in both passes; only their loaded flag differs, and it has to equal the
        // eager setting for each of them.
        for (const auto& state : EngineInternals::runners(engine).model_manager->states) {
            EXPECT_EQ(state->params_loaded, eager) << state->name;
        }
        EXPECT_EQ(log.count(eager ? "model metadata validated; weights pre-loaded to params backend"
                                  : "model metadata validated; weights will be prepared lazily"),
                  1u);
        // Two F32 tensors, one for each fake. The trailing blanks are part of the padded log text
        // and must stay.
        EXPECT_EQ(log.count("Weight type stat:                      f32: 2    "), 1u);
        // The two weights total 32 bytes, which prints as 0.00MB, so the sizes prove little here.
        // The tags do the work: RAM for the parts with registered weights, N/A for those without.
        EXPECT_EQ(log.count("total params memory size = 0.00MB (VRAM 0.00MB, RAM 0.00MB): text_encoders 0.00MB(RAM), "
                            "diffusion_model 0.00MB(RAM), vae 0.00MB(N/A), controlnet 0.00MB(N/A), extensions "
                            "0.00MB(N/A)"),
                  1u);

        // Flux predicts a flow; the record's shift is the default.
        ASSERT_NE(dynamic_cast<FluxFlowDenoiser*>(EngineInternals::denoising(engine).denoiser.get()), nullptr);
        EXPECT_EQ(log.count("running in Flux FLOW mode"), 1u);
        EXPECT_EQ(EngineInternals::denoising(engine).default_flow_shift, 1.0f);
        EXPECT_TRUE(EngineInternals::loras(engine).apply_lora_immediately);

        // Nothing changed on disk: the refresh keeps every runner.
        Conditioner* before = EngineInternals::runners(engine).cond_stage_model.get();
        EXPECT_TRUE(engine.refresh_model_sources());
        EXPECT_EQ(EngineInternals::runners(engine).cond_stage_model.get(), before);
        // Backs up the address comparison: a new conditioner could be placed at a freed one's
        // address, but a rebuild would also raise this count to 2.
        EXPECT_EQ(g_family.builds, 1);
    }
}

// A changed model file rebuilds the core group on the next refresh; a family
// that stops building leaves the context without runners.
TEST(EngineRunners, RefreshRebuildsTheChangedGroup) {
    const std::string dir   = vx_test::temp_dir();
    const std::string model = write_model(dir + "/model.safetensors", {kDiffusionWeight, kTextWeight});
    // Writes the same contents again and moves the time stamp on by five seconds. Without the
    // explicit time, a quick rewrite could leave the same stamp on a file system with coarse
    // times, and the change would go unseen.
    const auto touch        = [&] {
        // Read before the rewrite, so each call ends later than the one before it, and the second
        // touch counts as a change too.
        const auto before = std::filesystem::last_write_time(model);
        write_model(model, {kDiffusionWeight, kTextWeight});
        std::filesystem::last_write_time(model, before + std::chrono::seconds(5));
    };
    FakeRecord record;
    VeltrixGGML engine;
    ASSERT_TRUE(engine.init(base_config(model)));
    // init leaves this at 0. A conditioner made by a rebuild shows 0 again, while one that was
    // kept still shows 77.
    static_cast<FakeConditioner*>(EngineInternals::runners(engine).cond_stage_model.get())->budget =
        77; // marks the first one

    touch();
    {
        // Opening the scope is what runs the refresh here; nothing else happens between the touch
        // and the checks. The inner braces close it before the runners are looked at.
        VeltrixGGML::ExecutionScope scope(&engine);
        EXPECT_TRUE(scope.ok());
    }
    EXPECT_EQ(g_family.builds, 2);
    ASSERT_NE(EngineInternals::runners(engine).cond_stage_model, nullptr);
    // Back to 0: the marked conditioner is gone and the new one went through the same settings as
    // after init.
    EXPECT_EQ(static_cast<FakeConditioner*>(EngineInternals::runners(engine).cond_stage_model.get())->budget, 0u);
    EXPECT_NE(EngineInternals::runners(engine).first_stage_model, nullptr);

    touch();
    // Set on the live g_family, not through a new FakeRecord, so the engine still holds working
    // runners when its next build fails.
    g_family.mode = FakeFamily::Fail;
    LogCapture log;
    {
        VeltrixGGML::ExecutionScope scope(&engine);
        EXPECT_FALSE(scope.ok());
        EXPECT_EQ(scope.status(), VX_STATUS_INIT_FAILED);
    }
    EXPECT_EQ(log.count("failed to build model runners for Flux"), 1u);
    // The runners of the last good build must not survive either, although their weights had been
    // registered without trouble.
    expect_all_groups_reset(engine);
}

TEST(EngineRunners, FailedBuildLeavesEveryGroupReset) {
    const std::string dir     = vx_test::temp_dir();
    const std::string model   = write_model(dir + "/model.safetensors", {kDiffusionWeight, kTextWeight});
    // Serves two rows. It names an IP-Adapter weight only, so it has neither the CLIP vision tower
    // that the one row needs nor the ID encoder that the other looks for.
    const std::string adapter = write_model(dir + "/ip.safetensors", {"ip_adapter.image_proj.weight"});
    // An autoencoder decoder whose output projection is 2 x 768 features wide:
    // a temporal patch of 2, which no ZoduRuv-U3 autoencoder has.
    const std::string bad_patch = loading_test::write_safetensors(
        dir + "/bad_patch.safetensors",
        {{kDiffusionWeight, "F32", {4}, loading_test::raw(std::vector<float>(4, 1.0f))},
         {kTextWeight, "F32", {4}, loading_test::raw(std::vector<float>(4, 1.0f))},
         {"first_stage_model.decoder.proj_out.weight", "F32", {1536, 1},
          loading_test::raw(std::vector<float>(1536, 1.0f))}});
    struct Case {
        const char* name;
        std::function<void(ModelDefinition&)> record; // null: the real record
        FakeFamily::Mode mode;
        std::function<void(vx::ContextConfig&)> config;
        // Each of them has to be logged exactly once. The first row expects two: the builder's own
        // reason and the engine's general message after it.
        std::vector<const char*> messages;
    };
    const Case cases[] = {
        {"builder logs why it fails",
         [](ModelDefinition& d) {
             d.build = [](const vx::model_builders::Context&, const TokenizerConfig&,
                          vx::model_builders::CoreRunners&) {
                 LOG_ERROR("build_fake: the fake family has no weights for its text encoder");
                 return false;
             };
         },
         FakeFamily::Build, {},
         {"build_fake: the fake family has no weights for its text encoder", "failed to build model runners for Flux"}},
        {"builder fails", [](ModelDefinition&) {}, FakeFamily::Fail, {}, {"failed to build model runners for Flux"}},
        {"builder throws", [](ModelDefinition&) {}, FakeFamily::Throw, {},
         {"failed to build model runners: fake family exploded"}},
        {"builder makes no conditioner", [](ModelDefinition&) {}, FakeFamily::NoConditioner, {},
         {"failed to build model runners for Flux"}},
        {"IP-Adapter without a CLIP vision tower", [](ModelDefinition&) {}, FakeFamily::Build,
         [&](vx::ContextConfig& c) { c.ip_adapter_path = adapter.c_str(); },
         {"CLIP vision tensor 'cond_stage_model.transformer.vision_model.embeddings.class_embedding' not in model "
          "metadata"}},
        {"autoencoder fails after the core group",
         [](ModelDefinition& d) {
             // Eight pixels per latent switch the identity autoencoder off, so that the
             // autoencoder builder set next is called at all. The core group has been built by
             // then.
             d.traits.autoencoder_pixels_per_latent = 8;
             d.build_autoencoder  = build_minimax_h3_autoencoder;
         },
         FakeFamily::Build, [&](vx::ContextConfig& c) { c.model_path = bad_patch.c_str(); },
         {"failed to build VAE runners: unsupported ZoduRuv-U3 VAE temporal patch size"}},
        {"PhotoMaker file without the ID encoder", [](ModelDefinition&) {}, FakeFamily::Build,
         [&](vx::ContextConfig& c) { c.photo_maker_path = adapter.c_str(); },
         {"photomaker tensor 'pmid.visual_projection_2.weight' not in model metadata"}},
        {"unknown prediction", [](ModelDefinition&) {}, FakeFamily::Build,
         [](vx::ContextConfig& c) { c.prediction = (vx_prediction_t)12; }, {"Unknown predition type 12"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<FakeRecord> record;
        if (c.record) {
            // Making the record resets g_family, so the row's mode is set after this and not
            // before.
            record = std::make_unique<FakeRecord>(VERSION_FLUX, c.record);
        }
        g_family.mode            = c.mode;
        vx::ContextConfig config = base_config(model);
        // Rows with {} hold an empty std::function, and calling one would throw
        // std::bad_function_call.
        if (c.config) {
            c.config(config);
        }
        // Declared after `record`, so it is destroyed first, while the changed record is still in
        // force.
        VeltrixGGML engine;
        LogCapture log;
        EXPECT_FALSE(engine.init(config));
        for (const char* message : c.messages) {
            EXPECT_EQ(log.count(message), 1u) << message;
        }
        // Holds wherever the failure comes: in the first builder, in the autoencoder after the
        // core group, or as late as the choice of the denoiser in the last row.
        expect_all_groups_reset(engine);
    }
}

// Registered weights missing from the files fail validation unless they lie
// under an optional prefix.
TEST(EngineRunners, ValidationWithOptionalPrefixes) {
    const std::string dir   = vx_test::temp_dir();
    const std::string model = write_model(dir + "/model.safetensors", {kDiffusionWeight, kTextWeight});
    const std::string tae   = write_model(dir + "/tae.safetensors", {"decoder.layers.0.weight"});
    const struct {
        // The fake conditioner registers names exactly as given, without a prefix, so it can stand
        // in for a missing diffusion or autoencoder weight as well as for a text encoder's.
        const char* missing; // registered by the conditioner, absent from the files
        bool with_tae;
        bool preview_only;
        bool ok;
    } cases[] = {
        {"model.diffusion_model.__x0__", false, false, true},
        {"model.diffusion_model.__index_timestep_zero__", false, false, true},
        {"first_stage_model.decoder.conv_in.weight", false, false, false},
        {"first_stage_model.decoder.conv_in.weight", true, false, true},
        {"first_stage_model.decoder.conv_in.weight", true, true, false}, // the autoencoder is still needed
        {"text_encoders.other.weight", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.missing) + (c.with_tae ? " tae" : "") + (c.preview_only ? " preview" : ""));
        FakeRecord record;
        // Adds the missing name to the one the file does contain, so the result depends on the
        // missing one alone. It must come after the FakeRecord, which resets the names.
        g_family.conditioner_names = {kTextWeight, c.missing};
        vx::ContextConfig config   = base_config(model);
        // A tiny autoencoder takes over decoding, so "first_stage_model." weights may then be
        // missing. With tae_preview_only it serves the preview only, and the same weight is
        // required again.
        config.taesd_path          = c.with_tae ? tae.c_str() : nullptr;
        config.tae_preview_only    = c.preview_only;
        VeltrixGGML engine;
        LogCapture log;
        EXPECT_EQ(engine.init(config), c.ok);
        // Separates a refusal by validation from other ways for init to fail: the message appears
        // once in the failing rows and not at all in the others.
        EXPECT_EQ(log.count("model metadata validation failed"), c.ok ? 0u : 1u);
        if (!c.ok) {
            expect_all_groups_reset(engine);
        }
    }
}

TEST(EngineRunners, RunnerGroupSets) {
    const std::string dir   = vx_test::temp_dir();
    const std::string model = write_model(dir + "/model.safetensors", {kDiffusionWeight, kTextWeight});
    FakeRecord record;
    VeltrixGGML engine;
    ASSERT_TRUE(engine.init(base_config(model)));
    // Marks the denoiser in force: a rebuilt one has its construction shift.
    auto* flow = dynamic_cast<DiscreteFlowDenoiser*>(EngineInternals::denoising(engine).denoiser.get());
    ASSERT_NE(flow, nullptr);
    // The record gives 1.0, so 7.0 can only be this test's mark on the present denoiser.
    flow->shift             = 7.0f;
    // Fetches the denoiser from the engine on each call. The pointer `flow` would dangle once a
    // core rebuild has replaced the object.
    const auto kept_shift   = [&] {
        auto* current = dynamic_cast<DiscreteFlowDenoiser*>(EngineInternals::denoising(engine).denoiser.get());
        return current != nullptr && current->shift == 7.0f;
    };
    // Made after init, which validates the metadata too; an earlier capture would count that run
    // as well.
    LogCapture log;

    // No group: weight loading is configured and validated again, nothing is rebuilt.
    EXPECT_TRUE(engine.build_runners({}));
    // An empty set still goes through validation once, though the checks below show that the
    // denoiser is the same and build_fake was not called again.
    EXPECT_EQ(log.count("validating model metadata"), 1u);
    EXPECT_TRUE(kept_shift());
    EXPECT_EQ(g_family.builds, 1);

    // A group outside the four fails before validation.
    EXPECT_FALSE(engine.build_runners({static_cast<Group>(7)}));
    // The count is still 1 from the call before, so the unknown group was turned down before any
    // validation took place.
    EXPECT_EQ(log.count("validating model metadata"), 1u);

    // The autoencoder group alone keeps the denoiser.
    ASSERT_TRUE(engine.reset_runners({Group::Vae}));
    // The group was emptied first and is filled again here. The mark on the denoiser survives, as
    // only a core build makes a new one.
    EXPECT_TRUE(engine.build_runners({Group::Vae}));
    EXPECT_NE(EngineInternals::runners(engine).first_stage_model, nullptr);
    EXPECT_TRUE(kept_shift());

    // The core group answers with the denoiser's build.
    ASSERT_TRUE(engine.reset_runners({Group::Core}));
    // Changes the stored config between the reset and the build, so the rebuilt core group picks
    // its denoiser by the new value.
    EngineInternals::runners(engine).model_config->prediction = (vx_prediction_t)11;
    EXPECT_TRUE(engine.build_runners({Group::Core}));
    EXPECT_FALSE(kept_shift());
    // One build from init and one from here; the calls with no group, the unknown group and the
    // autoencoder group added none.
    EXPECT_EQ(g_family.builds, 2);
    ASSERT_TRUE(engine.reset_runners({Group::Core}));
    // The fake builder would succeed again, but no denoiser exists for this value, so the result
    // of build_runners has to be false.
    EngineInternals::runners(engine).model_config->prediction = (vx_prediction_t)12;
    EXPECT_FALSE(engine.build_runners({Group::Core}));
}

namespace {

// MUSA devices are simulated; they let a module have two runtime devices.
void register_musa() { vx_test::register_simulated_device_once("MUSA0", "MUSA"); }

// A context whose catalogue is `storages` (no files) on the given back-ends.
struct LoadingContext {
    VeltrixGGML engine;
    // Sets up just what weight loading and registration use: config, manager, catalogue and
    // back-ends. It builds no runners and leaves the version alone; a test that depends on it sets
    // it afterwards. `backend`, `params` and `split` are the back-end assignments as text, null
    // for none given.
    explicit LoadingContext(const char* backend, const char* params, const char* split, vx_lora_apply_mode_t mode,
                            bool mmap, const std::vector<TensorStorage>& storages) {
        vx::ContextConfig config;
        config.lora_apply_mode = mode;
        EngineInternals::runners(engine).model_config  = std::make_unique<VeltrixGGML::ModelConfig>(config);
        EngineInternals::runners(engine).model_manager = std::make_shared<ModelManager>();
        EngineInternals::compute(engine).enable_mmap   = mmap;
        // The flag is kept both in the compute group and in the manager. As init does not run
        // here, both have to be set by hand to the same value.
        EngineInternals::runners(engine).model_manager->enable_mmap = mmap;
        for (const TensorStorage& storage : storages) {
            EngineInternals::runners(engine).model_manager->loader.tensor_storage_map[storage.name] = storage;
        }
        std::string error;
        // Constructors cannot use ASSERT; an assignment that is refused is reported here with its
        // reason, and the test goes on.
        EXPECT_TRUE(EngineInternals::compute(engine).backends.init(backend, params, split, &error)) << error;
    }
};

// Describes a tensor without data. The 256 values fill whole blocks of the quantised types used
// below, which hold 32 values each: 256 / 32 = 8. GGML_TYPE_COUNT as the target means that no
// conversion is asked for.
TensorStorage stored(const char* name, ggml_type type, ggml_type target = GGML_TYPE_COUNT) {
    const int64_t ne[1] = {256};
    TensorStorage storage(name, type, ne, 1, 99);
    storage.target_type = target;
    return storage;
}

} // namespace

TEST(EngineRunners, LoraApplyModeTable) {
    // Has to come before the first LoadingContext, since some rows name MUSA0 in their assignments
    // and an unregistered device could not be found.
    register_musa();
    TensorStorage int8 = stored("model.diffusion_model.a.weight", GGML_TYPE_I8);
    // Only the flag sets this weight apart, as its type is plain GGML_TYPE_I8; the packed 4-bit
    // weight below is likewise known by its own field.
    int8.int8_tensorwise = true;
    TensorStorage w4     = stored("model.diffusion_model.b.weight", GGML_TYPE_I8);
    w4.w4_convrot_kind   = 1;
    const TensorStorage f32    = stored("model.diffusion_model.c.weight", GGML_TYPE_F32);
    const TensorStorage q8     = stored("model.diffusion_model.d.weight", GGML_TYPE_Q8_0);
    // Stored as float but to be converted to Q4_0 on loading. Auto mode treats it like a weight
    // already quantised, while the F16 target two lines on still counts as float.
    const TensorStorage f32_q4 = stored("model.diffusion_model.e.weight", GGML_TYPE_F32, GGML_TYPE_Q4_0);
    const TensorStorage f32_f16 = stored("model.diffusion_model.f.weight", GGML_TYPE_F32, GGML_TYPE_F16);
    // Both warnings are variables because the table and the final loop have to use the very same
    // pointers.
    const char* row_warning = "row-split tensors do not support the immediately LoRA apply mode";
    const char* special_warning =
        "ComfyUI INT8/packed INT4 weights do not support the immediately LoRA apply mode; using at_runtime instead";
    // Auto mode applies LoRAs immediately only in its first row: float weights held on the device
    // that computes. Quantised or int8 weights, weights on disk or on another device, and a row
    // split each turn it to run time. An explicit request is overruled only for the packed
    // weights, with a warning; with a row split it stands, also with a warning.
    const struct {
        const char* name;
        vx_lora_apply_mode_t mode;
        std::vector<TensorStorage> storages;
        const char* backend;
        const char* params;
        const char* split;
        bool immediately;
        const char* warning;
    } cases[] = {
        {"auto, float weights", VX_LORA_APPLY_AUTO, {f32, f32_f16}, "cpu", nullptr, nullptr, true, nullptr},
        {"auto, quantised stored", VX_LORA_APPLY_AUTO, {f32, q8}, "cpu", nullptr, nullptr, false, nullptr},
        {"auto, quantised target", VX_LORA_APPLY_AUTO, {f32_q4}, "cpu", nullptr, nullptr, false, nullptr},
        {"auto, int8 weights", VX_LORA_APPLY_AUTO, {f32, int8}, "cpu", nullptr, nullptr, false, nullptr},
        {"auto, weights on disk", VX_LORA_APPLY_AUTO, {f32}, "cpu", "diffusion=disk", nullptr, false, nullptr},
        {"auto, weights elsewhere", VX_LORA_APPLY_AUTO, {f32}, "cpu", "diffusion=MUSA0", nullptr, false, nullptr},
        {"auto, row split", VX_LORA_APPLY_AUTO, {f32}, "diffusion=cpu&MUSA0", nullptr, "row", false, nullptr},
        {"immediately", VX_LORA_APPLY_IMMEDIATELY, {f32, q8}, "cpu", nullptr, nullptr, true, nullptr},
        {"immediately, packed 4-bit", VX_LORA_APPLY_IMMEDIATELY, {w4}, "cpu", nullptr, nullptr, false, special_warning},
        {"immediately, row split", VX_LORA_APPLY_IMMEDIATELY, {f32}, "diffusion=cpu&MUSA0", nullptr, "row", true,
         row_warning},
        {"at run time", VX_LORA_APPLY_AT_RUNTIME, {f32}, "cpu", nullptr, nullptr, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs each row with and without memory mapping, as the writable flag and the memory
        // message depend on both the mapping and the mode chosen.
        for (const bool mmap : {false, true}) {
            LoadingContext context(c.backend, c.params, c.split, c.mode, mmap, c.storages);
            // Preset to true so that the rows expecting false prove that configure_weight_loading
            // writes the flag and does not just leave a default.
            EngineInternals::runners(context.engine).model_manager->mmap_writable = true;
            LogCapture log;
            context.engine.configure_weight_loading();
            EXPECT_EQ(EngineInternals::loras(context.engine).apply_lora_immediately, c.immediately);
            // Applying LoRAs immediately changes the weights in place, so mapped files need a
            // writable mapping. With mapping on, the "immediately" row gives true and the "at run
            // time" row false.
            EXPECT_EQ(EngineInternals::runners(context.engine).model_manager->mmap_writable, mmap && c.immediately);
            EXPECT_EQ(log.count("in mode 'immediately', LoRAs will cause extra memory usage with mmap"),
                      mmap && c.immediately ? 1u : 0u);
            for (const char* warning : {row_warning, special_warning}) {
                // Compares addresses, not text, which works because the rows hold these same
                // pointers. A warning typed out again as a literal in a row might not match.
                EXPECT_EQ(log.count(warning), warning == c.warning ? 1u : 0u) << warning;
            }
        }
    }
}

namespace {

int g_hook_calls = 0;
vx::model_builders::VAEOptions g_hook_options;
// Put into the record as its configure_vae function. It leaves the autoencoder as it is and only
// notes, in the two globals, that it was called and with which options.
void counting_hook(const vx::model_builders::Context&, const vx::model_builders::VAEOptions& options, VAE&) {
    ++g_hook_calls;
    g_hook_options = options;
}

using vx_test::BuilderContext;

} // namespace

TEST(ModelBuilders, AutoencoderChoice) {
    // Names the autoencoder types for the table. None stands for an empty slot and for a type that
    // is not listed.
    enum Kind { Identity, KL, TinyImage, TinyVideo, None };
    const struct {
        const char* name;
        bool pixel_space, video_tae, override_allowed;
        vx_vae_format_t format;
        // The rows fill this by position, so a new or moved field in VAEOptions changes what their
        // values mean.
        vx::model_builders::VAEOptions options;
        Kind vae;
        // The version the autoencoder itself is built for. A latent format can make it differ from
        // the context's VERSION_SD3: the "format flux" row expects VERSION_FLUX.
        VXVersion vae_version; // of a KL autoencoder
        Kind preview;
        const char* log;
    } cases[] = {
        {"identity ignores the tiny autoencoder", true, false, false, VX_VAE_FORMAT_AUTO, {true, true, false, false},
         Identity, VERSION_SD3, None, "using FakeVAE"},
        {"tiny autoencoder only", false, false, false, VX_VAE_FORMAT_AUTO, {true, false, false, false}, TinyImage,
         VERSION_SD3, None, "using TAE for encoding / decoding"},
        {"tiny video autoencoder only", false, true, false, VX_VAE_FORMAT_AUTO, {true, false, false, false},
         TinyVideo, VERSION_SD3, None, "using TAE for encoding / decoding"},
        {"KL with tiny preview", false, false, false, VX_VAE_FORMAT_AUTO, {true, true, false, true}, KL, VERSION_SD3,
         TinyImage, "using TAE for preview"},
        {"KL alone", false, false, false, VX_VAE_FORMAT_AUTO, {false, true, false, false}, KL, VERSION_SD3, None,
         "using VAE for encoding / decoding"},
        {"format not allowed", false, false, false, VX_VAE_FORMAT_FLUX, {}, KL, VERSION_SD3, None, nullptr},
        {"format flux", false, false, true, VX_VAE_FORMAT_FLUX, {}, KL, VERSION_FLUX, None, nullptr},
        {"format flux2", false, false, true, VX_VAE_FORMAT_FLUX2, {}, KL, VERSION_FLUX2, None, nullptr},
        {"invalid format", false, false, true, (vx_vae_format_t)4, {}, KL, VERSION_SD3, None,
         "invalid VAE format override, using auto"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelDefinitionOverride record(*find_model_definition(VERSION_SD3));
        // A value of 1 selects the identity autoencoder before the options are considered; 8 lets
        // them and the format decide.
        record.definition().traits.autoencoder_pixels_per_latent = c.pixel_space ? 1 : 8;
        record.definition().traits.video_tiny_autoencoder = c.video_tae;
        // A latent format is followed only when the record allows this. Without it the flux format
        // is ignored and the autoencoder stays at VERSION_SD3.
        record.definition().traits.decodes_without_autoencoder = c.override_allowed;
        record.definition().configure_vae                 = counting_hook;
        // The counter is global and would otherwise carry over from the row before.
        g_hook_calls                                      = 0;
        BuilderContext builder(VERSION_SD3);
        builder.config.vae_format   = c.format;
        builder.config.linear_scale = 0.25f;
        vx::model_builders::VAERunners out;
        LogCapture log;
        ASSERT_TRUE(vx::model_builders::build_vae_runners(builder.context, c.options, out));
        // Turns a runner into the table's Kind by trying one cast after another, with null handled
        // first, so that main and preview autoencoders are checked the same way.
        const auto kind = [](const std::shared_ptr<VAE>& vae) {
            if (vae == nullptr) {
                return None;
            }
            if (dynamic_cast<FakeVAE*>(vae.get()) != nullptr) {
                return Identity;
            }
            if (dynamic_cast<AutoEncoderKL*>(vae.get()) != nullptr) {
                return KL;
            }
            if (dynamic_cast<TinyVideoAutoEncoder*>(vae.get()) != nullptr) {
                return TinyVideo;
            }
            return dynamic_cast<TinyImageAutoEncoder*>(vae.get()) != nullptr ? TinyImage : None;
        };
        EXPECT_EQ(kind(out.vae), c.vae);
        EXPECT_EQ(kind(out.preview_vae), c.preview);
        EXPECT_EQ(out.audio_vae, nullptr);
        EXPECT_EQ(out.vae->linear_scale, 0.25f);
        if (c.vae == KL) {
            // The context stays at VERSION_SD3 in each row, so another version here shows that the
            // format took effect. The invalid format falls back to VERSION_SD3 with a warning.
            EXPECT_EQ(out.vae->version(), c.vae_version);
            EXPECT_EQ(g_hook_calls, 1);
            // The hook must see the caller's options. The "KL with tiny preview" row and the "KL
            // alone" row pass different sets, and the stored copy is compared for the row at hand.
            EXPECT_EQ(g_hook_options.vae_load_failed, c.options.vae_load_failed);
        } else {
            EXPECT_EQ(g_hook_calls, 0);
        }
        if (auto* tiny = dynamic_cast<TinyImageAutoEncoder*>(out.vae.get())) {
            // The main autoencoder has to encode as well as decode, so it must not be built as
            // decoder only. The same type used for the preview only decodes, which is checked
            // further down.
            EXPECT_FALSE(tiny->decode_only);
        }
        if (auto* tiny = dynamic_cast<TinyVideoAutoEncoder*>(out.vae.get())) {
            EXPECT_FALSE(tiny->decode_only);
        }
        if (auto* preview = dynamic_cast<TinyImageAutoEncoder*>(out.preview_vae.get())) {
            EXPECT_TRUE(preview->decode_only);
        }
        if (c.log != nullptr) {
            EXPECT_EQ(log.count(c.log), 1u);
        }
    }
}

TEST(ModelBuilders, AutoencoderFailuresLeaveTheOutputAlone) {
    // The start of the message names the stage that failed and the rest comes from the check
    // itself. Two rows share this text: a missing and a too narrow embedder are refused alike.
    const std::string vedid =
        "failed to build VAE runners: RoroRuv-A3-Vedid requires its 2D image VAE; pass --vae "
        "minimax_h3_image_vae_fp16.safetensors";
    const std::string ravav =
        "failed to build VAE runners: R-E3-Ravav requires its single-frame VAE; pass --vae "
        "r-e3-ravav_vae_bf16.safetensors";
    const struct {
        const char* name;
        VXVersion version;
        // These two shapes tell the autoencoder variants apart. An embedder of 512 is refused
        // here, while the test of the variants passes with 1024.
        int64_t proj_out, x_embedder; // ne[1]; 0: entry missing
        vx_vae_format_t format;
        bool audio;
        std::string message;
        // When set: the record's audio codec builder, over the identity autoencoder.
        BuildAudioAutoencoderFn audio_codec = nullptr;
    } cases[] = {
        {"2D image autoencoder missing", VERSION_RORORUV_A3_VEDID, 768, 0, VX_VAE_FORMAT_AUTO, false, vedid},
        {"2D image autoencoder too narrow", VERSION_RORORUV_A3_VEDID, 768, 512, VX_VAE_FORMAT_AUTO, false, vedid},
        {"single-frame autoencoder missing", VERSION_R_E3_RAVAV, 0, 0, VX_VAE_FORMAT_AUTO, false, ravav},
        {"LTX audio autoencoder with 130 statistics for 8 latent channels", VERSION_SD3, 0, 0, VX_VAE_FORMAT_AUTO,
         true,
         "failed to build VAE runners: ltx audio vae: latent statistics hold 130 values, not a multiple of the 8 "
         "latent channels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelDefinitionOverride record(*find_model_definition(c.version));
        record.definition().traits.decodes_without_autoencoder = true;
        if (c.audio_codec != nullptr) {
            record.definition().build_audio_autoencoder = c.audio_codec;
            record.definition().traits.autoencoder_pixels_per_latent = 1;
        }
        BuilderContext builder(c.version);
        builder.config.vae_format = c.format;
        // Zero leaves the entry out of the catalogue altogether; a tensor with a dimension of 0
        // would be a different case.
        if (c.proj_out != 0) {
            builder.add("first_stage_model.decoder.proj_out.weight", 16, c.proj_out);
        }
        if (c.x_embedder != 0) {
            builder.add("first_stage_model.decoder.x_embedder.weight", 16, c.x_embedder);
        }
        if (c.audio && c.audio_codec == nullptr) { // the audio file's markers, bare names
            // Enough entries for the audio autoencoder's configuration to be read. The statistics
            // hold 130 values for 8 latent channels; 8 x 16 = 128 leaves 2 over, which is the
            // fault the row expects to be reported.
            const std::pair<const char*, std::vector<int64_t>> markers[] = {
                {"audio_vae.decoder.conv_in.conv.weight", {3, 3, 8, 512}},
                {"audio_vae.decoder.conv_out.conv.weight", {3, 3, 128, 2}},
                {"audio_vae.per_channel_statistics.std-of-means", {130}},
                {"vocoder.vocoder.conv_pre.weight", {7, 128, 1536}},
                {"vocoder.vocoder.conv_post.weight", {7, 24, 2}},
            };
            for (const auto& [name, ne] : markers) {
                // The number of dimensions comes from each list's length, so one loop handles
                // shapes of one, three and four dimensions.
                builder.tensors[name] = TensorStorage(name, GGML_TYPE_F32, ne.data(), static_cast<int>(ne.size()), 0);
            }
        }
        vx::model_builders::VAERunners out;
        // Put into the output beforehand so that a failing build which still writes to it can be
        // seen. After an empty start, an untouched slot and a cleared one would look the same.
        auto kept = std::make_shared<FakeVAE>(c.version, builder.backends.runtime_backend(VX_BACKEND_MODULE_VAE),
                                              nullptr);
        out.vae = kept;
        vx::model_builders::VAEOptions options;
        options.use_audio_vae = c.audio;
        LogCapture log;
        EXPECT_FALSE(vx::model_builders::build_vae_runners(builder.context, options, out));
        EXPECT_EQ(log.count(c.message), 1u);
        // The same object, not just some autoencoder: results may reach the caller's structure
        // only once the whole build has succeeded.
        EXPECT_EQ(out.vae, kept);
    }
}

// A version without an audio codec of its own builds the LTX codec for an
// audio file, which reads its configuration from the bare tensor names.
TEST(ModelBuilders, LTXAudioAutoencoder) {
    // No audio tensor is added to the catalogue, so the codec has to be built from its defaults;
    // the sample rate checked below is one of them.
    BuilderContext builder(VERSION_SD3);
    vx::model_builders::VAEOptions options;
    options.use_audio_vae = true;
    vx::model_builders::VAERunners out;
    ASSERT_TRUE(vx::model_builders::build_vae_runners(builder.context, options, out));
    auto* codec = dynamic_cast<LTXAV::LTXAudioVAERunner*>(out.audio_vae.get());
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->output_sample_rate(), 16000);
    std::map<std::string, ggml_tensor*> params;
    codec->get_param_tensors(params);
    // The name carries no component prefix, as in the audio file itself; with a prefix the
    // registered weight would not match its stored tensor.
    EXPECT_EQ(params.count("vocoder.vocoder.conv_pre.weight"), 1u);
}

// The ZoduRuv-U3 group's records build the ZoduRuv-U3 autoencoder runner; the
// variant follows the catalogue (the image versions pass the engine's check
// with their own one).
TEST(ModelBuilders, ZoduRuvAutoencoderKind) {
    const struct {
        const char* name;
        VXVersion version;
        int64_t proj_out, x_embedder; // ne[1]; 0: entry missing
        const char* desc;
        int encoder_channels;
    } cases[] = {
        {"2D image autoencoder", VERSION_RORORUV_A3_VEDID, 768, 1024, "minimax_h3_image_vae", 48},
        {"single-frame autoencoder", VERSION_R_E3_RAVAV, 768, 0, "p_h3_image_vae", 48},
        {"video autoencoder", VERSION_ZODURUV_U3, 4 * 768, 0, "minimax_h3_video_vae", 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BuilderContext builder(c.version);
        // The projection is 768 features wide for each step of the temporal patch: 768 means a
        // patch of 1 for the image variants, and 4 x 768 = 3072 a patch of 4 for video.
        builder.add("first_stage_model.decoder.proj_out.weight", 16, c.proj_out);
        // The first two rows have the same projection width; the embedder entry belongs only to
        // the 2D image variant, and for the others nothing is added.
        if (c.x_embedder != 0) {
            builder.add("first_stage_model.decoder.x_embedder.weight", 16, c.x_embedder);
        }
        vx::model_builders::VAERunners out;
        ASSERT_TRUE(vx::model_builders::build_vae_runners(builder.context, {}, out));
        auto* vae = dynamic_cast<MiniMaxH3VAE::MiniMaxH3VideoVAERunner*>(out.vae.get());
        ASSERT_NE(vae, nullptr);
        // All three variants share one runner class, so the cast above cannot tell them apart. The
        // description and the number of encoder channels can.
        EXPECT_EQ(vae->get_desc(), c.desc);
        EXPECT_EQ(vae->get_encoder_output_channels(0), c.encoder_channels);
        EXPECT_EQ(vae->runtime_backend, builder.backends.runtime_backend(VX_BACKEND_MODULE_VAE));
        std::map<std::string, ggml_tensor*> params;
        vae->get_param_tensors(params);
        // The weights must come out under the full name used in the catalogue, or they would not
        // be found on loading.
        EXPECT_EQ(params.count("first_stage_model.decoder.proj_out.weight"), 1u);
    }
}

// The ZoduRuv-U3 group's audio codec builder makes the ZoduRuv-U3 codec of
// the audio file, at its released widths, with the tensor names at the top level.
TEST(ModelBuilders, AudioCodecOfTheZoduRuvKind) {
    // Starts from a record of another family and swaps in the codec builder, so the test depends
    // on the builder and not on the version's own record.
    ModelDefinitionOverride record(*find_model_definition(VERSION_SD3));
    record.definition().traits.decodes_without_autoencoder = true;
    record.definition().build_audio_autoencoder    = build_minimax_h3_audio_autoencoder;
    // The identity autoencoder needs no weights, which leaves the audio codec as the only part of
    // this build that can fail for lack of them.
    record.definition().traits.autoencoder_pixels_per_latent = 1;
    BuilderContext builder(VERSION_SD3);
    vx::model_builders::VAERunners out;
    vx::model_builders::VAEOptions options;
    options.use_audio_vae = true;
    ASSERT_TRUE(vx::model_builders::build_vae_runners(builder.context, options, out));
    auto* codec = dynamic_cast<MiniMaxH3::AudioVAERunner*>(out.audio_vae.get());
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->get_desc(), "minimax_h3_audio_vae");
    EXPECT_EQ(codec->input_sample_rate(), 32000);
    EXPECT_EQ(codec->output_sample_rate(), 32000);
    std::map<std::string, ggml_tensor*> tensors;
    codec->get_param_tensors(tensors);
    // Samples from each section of the codec: statistics, encoder, the attention block, the
    // projections and the decoder from its first layer to its last.
    const struct {
        const char* name;
        std::vector<int64_t> ne;
    } want[] = {
        {"latents_std", {32}},
        {"encoder.block.0.weight", {7, 1, 64}},
        {"encoder.block.5.block.2.block.0.alpha", {1, 1024, 1}},
        {"encoder.block.5.block.4.weight", {10, 1024, 2048}},
        {"encoder.block.7.weight", {3, 2048, 2048}},
        {"pre_block.attn.qkv.weight", {2048, 6144}},
        {"pre_block.attn.zero_k_bias", {2048}},
        {"pre_block.attn.proj.weight", {32, 32}},
        {"pre_block.mlp.w2.weight", {64, 32}},
        {"logs_proj.weight", {1, 32, 32}},
        {"dec_in_proj.weight", {1, 32, 2048}},
        {"decoder.conv_pre.weight", {7, 2048, 1024}},
        {"decoder.ups.0.0.weight", {9, 512, 1024}},
        {"decoder.ups.6.0.weight", {4, 8, 16}},
        {"decoder.resblocks.20.convs1.2.weight", {11, 8, 8}},
        {"decoder.resblocks.20.activations.5.downsample.lowpass.filter", {12, 1, 1}},
        {"decoder.activation_post.act.beta", {8}},
        {"decoder.conv_post.weight", {7, 8, 1}},
    };
    for (const auto& w : want) {
        SCOPED_TRACE(w.name);
        auto it = tensors.find(w.name);
        // ASSERT, because the next line dereferences the iterator and a missing name would make
        // that undefined.
        ASSERT_NE(it, tensors.end());
        // A ggml tensor has four dimensions, with unused ones set to 1. Only as many as the row
        // lists are compared, so {32} matches a tensor of 32 x 1 x 1 x 1.
        EXPECT_EQ(std::vector<int64_t>(it->second->ne, it->second->ne + w.ne.size()), w.ne);
    }
    EXPECT_EQ(tensors.count("decoder.conv_post.bias"), 0u);
    // Names of decoder layers keep their "decoder." part; the same layer without it would mean
    // that the prefixes were joined wrongly.
    EXPECT_EQ(tensors.count("resblocks.0.convs1.0.weight"), 0u);
    int64_t count = 0;
    // Adds up the elements of the tensors. The wide bounds do not pin an exact size, but they
    // catch a wrong width or a lost section that the sampled shapes miss.
    for (const auto& [name, t] : tensors) {
        count += ggml_nelements(t);
    }
    EXPECT_GT(count, 120'000'000);
    EXPECT_LT(count, 180'000'000);
}

// Kind 3 builds the Wan autoencoder runner, also for the Wan latent format
// chosen over a model whose record allows the override (as version 21).
TEST(ModelBuilders, WanAutoencoderKind) {
    const struct {
        const char* name;
        VXVersion version;
        vx_vae_format_t format;
        // The version the autoencoder should report. In the last row the model is VERSION_FLUX2,
        // but the chosen format makes it VERSION_WAN2 with 16 latent channels.
        VXVersion want;
        int latent_channels;
    } cases[] = {
        {"Qwen Image", VERSION_QWEN_IMAGE, VX_VAE_FORMAT_AUTO, VERSION_QWEN_IMAGE, 16},
        {"Wan 2.2 TI2V", VERSION_WAN2_2_TI2V, VX_VAE_FORMAT_AUTO, VERSION_WAN2_2_TI2V, 48},
        {"format wan where allowed", VERSION_FLUX2, VX_VAE_FORMAT_WAN, VERSION_WAN2, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelDefinitionOverride record(*find_model_definition(c.version));
        // Needed for the last row, where the format may replace the model's own autoencoder only
        // if the record allows it. The other rows use the automatic format.
        record.definition().traits.decodes_without_autoencoder = true;
        BuilderContext builder(c.version);
        builder.config.vae_format = c.format;
        vx::model_builders::VAERunners out;
        ASSERT_TRUE(vx::model_builders::build_vae_runners(builder.context, {}, out));
        auto* wan = dynamic_cast<WAN::WanVAERunner*>(out.vae.get());
        ASSERT_NE(wan, nullptr);
        EXPECT_EQ(wan->version(), c.want);
        // Tells the two layouts behind the one runner class apart: 48 channels for
        // VERSION_WAN2_2_TI2V and 16 for the others.
        EXPECT_EQ(wan->get_encoder_output_channels(0), c.latent_channels);
        EXPECT_EQ(wan->runtime_backend, builder.backends.runtime_backend(VX_BACKEND_MODULE_VAE));
        std::map<std::string, ggml_tensor*> params;
        wan->get_param_tensors(params);
        EXPECT_EQ(params.count("first_stage_model.encoder.conv1.weight"), 1u);
    }
}

// Kind 5 builds the LTX video autoencoder runner, which the engine's latent
// statistics calls reach; a catalogue it cannot be built from fails the build.
TEST(ModelBuilders, LtxAutoencoderKind) {
    BuilderContext builder(VERSION_LTXAV);
    // These two encoder entries are all that separates this catalogue from the empty one at the
    // end of the test, which cannot be built.
    builder.add("first_stage_model.encoder.conv_in.conv.bias", 128, 1);
    builder.add("first_stage_model.encoder.down_blocks.1.conv.conv.bias", 64, 1);
    vx::model_builders::VAERunners out;
    ASSERT_TRUE(vx::model_builders::build_vae_runners(builder.context, {}, out));
    auto* ltx = dynamic_cast<LTXAVVAE::LTXVideoVAERunner*>(out.vae.get());
    ASSERT_NE(ltx, nullptr);
    // A second cast, to the interface through which the engine asks for latent statistics. The
    // concrete class alone would not show that this path works.
    EXPECT_NE(dynamic_cast<LTXVideoVAE*>(out.vae.get()), nullptr);
    EXPECT_EQ(ltx->ltx_version, 2);
    EXPECT_FALSE(ltx->decode_only);
    EXPECT_EQ(ltx->runtime_backend, builder.backends.runtime_backend(VX_BACKEND_MODULE_VAE));
    std::map<std::string, ggml_tensor*> params;
    ltx->get_param_tensors(params);
    EXPECT_EQ(params.count("first_stage_model.encoder.down_blocks.1.conv.conv.weight"), 1u);
    // The statistics have to be among the registered weights, or the loader would not fill them
    // from the model file.
    EXPECT_EQ(params.count("first_stage_model.per_channel_statistics.std-of-means"), 1u);

    BuilderContext empty(VERSION_LTXAV);
    vx::model_builders::VAERunners none;
    LogCapture log;
    EXPECT_FALSE(vx::model_builders::build_vae_runners(empty.context, {}, none));
    // With no entries the version cannot be read as 2 or higher, and the encoder refuses it. The
    // reason must reach the log, and the output below stays empty.
    EXPECT_EQ(log.count("LTX VAE encoder is only implemented for version >= 2"), 1u);
    EXPECT_EQ(none.vae, nullptr);
}

TEST(ModelBuilders, CoreRunnersAndIpAdapter) {
    FakeRecord record(VERSION_FLUX);
    BuilderContext builder(VERSION_FLUX);
    builder.config.linear_scale = 0.5f;
    vx::model_builders::CoreRunners out;
    ASSERT_TRUE(vx::model_builders::build_core_runners(builder.context, out));
    ASSERT_NE(out.conditioner, nullptr);
    // The fake starts from -1.0 for both scales. The attention scale is not set in this config and
    // arrives as 0.0, so both values were passed on.
    EXPECT_EQ(static_cast<FakeConditioner*>(out.conditioner.get())->scales, std::make_pair(0.5f, 0.0f));
    EXPECT_EQ(out.diffusion_model->linear_scale, 0.5f);
    // No IP-Adapter path is set, so no CLIP vision tower is asked for.
    EXPECT_EQ(out.clip_vision, nullptr);

    // A tokenizer assignment no text encoder takes fails, leaving the output.
    const auto kept          = out.conditioner;
    // Changes the config behind the same builder context, so the second build differs from the
    // first one only in the tokenizer.
    builder.config.tokenizer = "clip-g=/nowhere/tokenizer.json";
    LogCapture log;
    EXPECT_FALSE(vx::model_builders::build_core_runners(builder.context, out));
    // The colon marks the form used when a builder throws, as with the exploding fake family; a
    // builder that returns false gives "for" and the model's name instead. Only the start is
    // compared.
    EXPECT_EQ(log.count("failed to build model runners: "), 1u);
    EXPECT_EQ(out.conditioner, kept);

    // The unknown version has no record.
    builder.config.tokenizer = "";
    // The tokenizer has just been cleared, so the failure that follows is due to the version
    // alone.
    builder.context.version  = VERSION_COUNT;
    EXPECT_FALSE(vx::model_builders::build_core_runners(builder.context, out));
    EXPECT_EQ(log.count("failed to build model runners for Unknown"), 1u);
    EXPECT_EQ(out.conditioner, kept);
}

TEST(ModelBuilders, ExtensionsAndControlNet) {
    GenerationExtensionInitContext init;
    vx::ContextConfig config;
    // init holds a pointer to this config, so the paths set on it further down are seen by the
    // later builds without setting the pointer again.
    init.config = &config;
    // Starts with one null entry, so an empty list afterwards proves that the builder replaced the
    // contents and did not simply leave them.
    std::vector<std::shared_ptr<GenerationExtension>> out = {nullptr};
    // Both extensions disabled: an empty list.
    ASSERT_TRUE(vx::model_builders::build_extension_runners(init, out));
    EXPECT_TRUE(out.empty());

    // PuLID alone, then both in the order PhotoMaker, PuLID.
    out                       = {nullptr};
    config.pulid_weights_path = "/weights/pulid.safetensors";
    ASSERT_TRUE(vx::model_builders::build_extension_runners(init, out));
    // Exactly one entry: the null placed there beforehand is gone, and the new extension was not
    // just added behind it.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->component(), ModelComponent::PuLID);

    BuilderContext photomaker(VERSION_SDXL);
    config.photo_maker_path = "/weights/photomaker-v1.bin";
    init.photo_maker_loaded = true;
    init.tensors            = photomaker.context.tensors;
    init.ensure_backend     = [](VXBackendModule) { return true; };
    // Captures `photomaker` by reference, so that context has to stay alive for as long as init is
    // used to build.
    init.runtime_backend    = [&](VXBackendModule m) { return photomaker.backends.runtime_backend(m); };
    ASSERT_TRUE(vx::model_builders::build_extension_runners(init, out));
    ASSERT_EQ(out.size(), 2u);
    // The order is fixed by the builder, not by the order in which the paths were set: PuLID's
    // path came first in this test.
    EXPECT_EQ(out[0]->component(), ModelComponent::PhotoMaker);
    EXPECT_EQ(out[1]->component(), ModelComponent::PuLID);
    EXPECT_TRUE(out[0]->is_enabled() && out[1]->is_enabled());

    // A PhotoMaker back-end that cannot be made ready fails the build; the list stays.
    const auto kept     = out;
    // Only this answer changes; paths and catalogue are those of the build that just succeeded.
    init.ensure_backend = [](VXBackendModule) { return false; };
    LogCapture log;
    EXPECT_FALSE(vx::model_builders::build_extension_runners(init, out));
    EXPECT_EQ(log.count("failed to initialize the PhotoMaker back-end"), 1u);
    // Compares the shared pointers one by one, so the list must still hold the same two objects
    // and not equal new ones.
    EXPECT_EQ(out, kept);

    // Z-Image's control branch lives in its diffusion runner.
    BuilderContext builder(VERSION_Z_IMAGE);
    std::shared_ptr<ControlNet> control;
    // Success with an empty slot is the right answer here: there is no separate runner to make,
    // and a caller must not take the null for a failure.
    EXPECT_TRUE(vx::model_builders::build_control_net_runner(builder.context, control));
    EXPECT_EQ(control, nullptr);
}

namespace {

// A diffusion runner whose control branch the test decides: whether it claims control weights and
// how many blocks it hands out are set apart from each other, so that odd pairings can be tried
// too.
class FakeZImage : public ZImage::ZImageRunner {
public:
    FakeZImage(ggml_backend_t backend, bool control, int blocks)
        : ZImage::ZImageRunner(backend, TensorStorageMap{}, "model.diffusion_model", VERSION_Z_IMAGE, nullptr),
          control_(control) {
        for (int i = 0; i < blocks; ++i) {
            // Each block is a 4 x 4 linear layer without bias, so it owns one weight of 16 F32
            // values, or 64 bytes. It is allocated in the runner's params_ctx.
            auto block = std::make_shared<Linear>(4, 4, false);
            block->init(params_ctx, {}, "");
            blocks_["model.diffusion_model.control_layers." + std::to_string(i)] = block;
        }
    }
    std::string get_desc() override { return "z_image"; }
    vx::Tensor<float> compute(int, const DiffusionParams&) override { return {}; }
    // Reports no weights of its own, so what ends up registered comes from the control blocks
    // alone.
    void get_param_tensors(ParamMap&, const std::string) override {}
    bool has_control_weights() const override { return control_; }
    std::map<std::string, std::shared_ptr<GGMLBlock>> control_blocks() override { return blocks_; }

private:
    bool control_;
    std::map<std::string, std::shared_ptr<GGMLBlock>> blocks_;
};

} // namespace

TEST(EngineRunners, ZImageControlBranchRegistration) {
    const struct {
        const char* name;
        bool control;
        int blocks;
        bool ok;
        // Bytes expected under the control net component: 2 blocks x 16 values x 4 bytes = 128.
        // Failing rows must leave it at 0.
        uint64_t registered;
        const char* message;
    } cases[] = {
        {"no control weights fail the context", false, 2, false, 0,
         "z-image control net file '/cn/control.safetensors' gives the diffusion model no control weights"},
        {"control blocks", true, 2, true, 2 * 16 * 4, nullptr},
        {"control weights without blocks", true, 0, false, 0, "z-image control net has no param tensors to register"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The catalogue is empty, as the control blocks are asked from the runner itself and no
        // file is opened.
        LoadingContext context("cpu", nullptr, nullptr, VX_LORA_APPLY_AUTO, false, {});
        VeltrixGGML& engine = context.engine;
        EngineInternals::runners(engine).version = VERSION_Z_IMAGE;
        EngineInternals::runners(engine).model_config->set_control_net(3, "/cn/control.safetensors");
        // Made after the context, whose constructor sets up the back-ends that backend_for draws
        // on here.
        EngineInternals::runners(engine).diffusion_model = std::make_shared<FakeZImage>(
            EngineInternals::compute(engine).backend_for(VX_BACKEND_MODULE_DIFFUSION), c.control, c.blocks);
        LogCapture log;
        EXPECT_EQ(engine.build_control_net_runner(), c.ok);
        // In the first row the fake does have two blocks, but it denies having control weights, so
        // nothing may be registered.
        EXPECT_EQ(EngineInternals::runners(engine).model_manager->registered_params_size({ModelComponent::ControlNet}),
                  c.registered);
        if (c.message != nullptr) {
            EXPECT_EQ(log.count(c.message), 1u);
        }
    }
}

TEST(EngineRunners, RegistrationOnSeveralDevices) {
    register_musa();
    // Gives both modules two devices, a real CPU and a simulated one, so that registration has to
    // deal with modules that cannot be split.
    LoadingContext context("vae=cpu&MUSA0,diffusion=cpu&MUSA0", nullptr, nullptr, VX_LORA_APPLY_AUTO, false, {});
    VeltrixGGML& engine = context.engine;
    TensorStorageMap none;
    auto tiny = std::make_shared<TinyImageAutoEncoder>(
        EngineInternals::compute(engine).backend_for(VX_BACKEND_MODULE_VAE), none, "decoder.layers", true, VERSION_SD1,
        EngineInternals::runners(engine).model_manager);
    LogCapture log;
    // Modules that cannot split take their first device.
    uint64_t bytes = 0;
    EXPECT_TRUE(engine.register_runner_params(ModelComponent::PreviewVae, std::shared_ptr<VAE>(tiny),
                                              VX_BACKEND_MODULE_VAE, &bytes));
    EXPECT_GT(bytes, 0u);
    // The size handed back through the pointer and the manager's own total must agree, as callers
    // add up the former.
    EXPECT_EQ(EngineInternals::runners(engine).model_manager->registered_params_size({ModelComponent::PreviewVae}),
              bytes);
    EXPECT_EQ(log.count("vae module does not support multiple runtime backends; using "), 1u);
    // Registering the same weights twice is refused as a whole.
    EXPECT_FALSE(engine.register_runner_params(ModelComponent::Vae, std::shared_ptr<VAE>(tiny), VX_BACKEND_MODULE_VAE));
    // The second registration uses another component for tensors the manager already knows. None
    // of them may be counted there, not even those before the first clash.
    EXPECT_EQ(EngineInternals::runners(engine).model_manager->registered_params_size({ModelComponent::Vae}), 0u);
    // An empty slot registers nothing.
    EXPECT_TRUE(engine.register_runner_params(ModelComponent::Vae, std::shared_ptr<VAE>(), VX_BACKEND_MODULE_VAE));
}

// The audio autoencoder slot takes any codec behind the audio autoencoder
// interface and registers its weights as the audio autoencoder component.
TEST(EngineRunners, AudioCodecRegistersAsTheAudioAutoencoder) {
    // The smallest codec the interface allows: one named weight, no real decoding. It is unrelated
    // to the library's own codecs, so the test shows that registration needs the interface only.
    class MockCodec : public AudioVAERunner {
    public:
        explicit MockCodec(ggml_backend_t backend) : AudioVAERunner(backend, nullptr) {
            // Room for the descriptions of two tensors. The last argument is no_alloc, so ggml
            // reserves no memory for the weight's values.
            params_ = ggml_init({ggml_tensor_overhead() * 2, nullptr, true});
            weight_ = ggml_new_tensor_1d(params_, GGML_TYPE_F32, 24);
            ggml_set_name(weight_, "vocoder.conv_pre.weight");
        }
        // The codec owns this ggml context, and the weight lives inside it; both pointers are
        // invalid afterwards.
        ~MockCodec() override { ggml_free(params_); }
        std::string get_desc() override { return "mock_codec"; }
        void get_param_tensors(ParamMap& tensors) override { tensors["vocoder.conv_pre.weight"] = weight_; }
        uint64_t get_params_mem_size() override { return ggml_nbytes(weight_); }
        vx::Tensor<float> decode(int, const vx::Tensor<float>&) override { return {}; }
        int32_t output_sample_rate() const override { return 24000; }

    private:
        ggml_context* params_ = nullptr;
        ggml_tensor*  weight_ = nullptr;
    };
    // All back-end assignments are null, so the default device is used and the test needs no
    // simulated one.
    LoadingContext context(nullptr, nullptr, nullptr, VX_LORA_APPLY_AUTO, false, {});
    VeltrixGGML& engine = context.engine;
    EngineInternals::runners(engine).audio_vae =
        std::make_shared<MockCodec>(EngineInternals::compute(engine).backend_for(VX_BACKEND_MODULE_VAE));
    uint64_t bytes      = 0;
    // ASSERT, because the size checks below mean nothing if the registration was refused.
    ASSERT_TRUE(engine.register_runner_params(ModelComponent::AudioVae, EngineInternals::runners(engine).audio_vae,
                                              VX_BACKEND_MODULE_VAE, &bytes));
    // 24 values x 4 bytes = 96, the single weight of the mock.
    EXPECT_EQ(bytes, 24u * sizeof(float));
    EXPECT_EQ(EngineInternals::runners(engine).model_manager->registered_params_size({ModelComponent::AudioVae}),
              bytes);
    // The codec sits on the autoencoder module's back-end but must not be counted as an image
    // autoencoder, or freeing or measuring one component would include the other's weights.
    EXPECT_EQ(EngineInternals::runners(engine).model_manager->registered_params_size(
                  {ModelComponent::Vae, ModelComponent::PreviewVae}),
              0u);
}

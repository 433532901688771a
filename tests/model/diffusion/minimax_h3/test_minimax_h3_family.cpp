// The ZoduRuv-U3 family's records and builder: the three records, and the
// LLM conditioner (vision tower asked for) and the one diffusion runner made
// through the registry record of each version, sized by its checkpoint and
// given the model arguments; a checkpoint the network cannot use fails the
// build with the reason.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "conditioning/llm_cond/llm_cond_fixture.h"
#include "conditioning/llm_conditioner.h"
#include "families/minimax_h3/denoiser.h"
#include "families/model_families.h"
#include "model/diffusion/minimax_h3/minimax_h3_fixture.h"
#include "model/diffusion/minimax_h3/minimax_h3_runner.h"
#include "pipeline/model_builders.h"
#include "registry/denoising_hooks.h"
#include "registry/model_registry.h"
#include "support/builder_context.h"
#include "support/capture.h"

namespace {

using namespace MiniMaxH3;

TEST(MiniMaxH3Family, ThreeRecords) {
    struct Row {
        VXVersion version;
        const char* name;
        bool video;
        float flow_shift;
        const char* preset;
    };
    const Row rows[] = {
        {VERSION_ZODURUV_U3, "ZoduRuv-U3", true, 12.0f, "default"},
        {VERSION_RORORUV_A3_VEDID, "RoroRuv-A3-Vedid", false, 1.0f, "qwen"},
        {VERSION_R_E3_RAVAV, "R-E3-Ravav", false, 1.0f, "qwen"},
    };
    const std::vector<ModelDefinition>& family = minimax_h3_definitions();
    ASSERT_EQ(family.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.name);
        EXPECT_EQ(family[i].version, r.version); // the family's order: video, then the two image versions
        const ModelDefinition* d = find_model_definition(r.version);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d->name, r.name);
        EXPECT_TRUE(d->traits.is_dit);
        EXPECT_EQ(d->traits.is_video, r.video);
        EXPECT_FALSE(d->traits.is_inpaint || d->traits.is_unet_edit || d->traits.is_control);
        EXPECT_EQ(d->build_autoencoder, &build_minimax_h3_autoencoder);
        EXPECT_TRUE(d->traits.video_tiny_autoencoder);
        EXPECT_FALSE(d->traits.pixel_space());
        EXPECT_FALSE(d->traits.vae_format_override());
        EXPECT_EQ(d->default_prediction, VX_PRED_MINIMAX_H3_AV_FLOW);
        EXPECT_EQ(d->default_flow_shift, r.flow_shift);
        EXPECT_EQ(d->default_sample_method, VX_SAMPLE_METHOD_EULER);
        EXPECT_EQ(d->default_scheduler, VX_SCHEDULER_DISCRETE);
        EXPECT_EQ(d->denoising.probe_prediction, nullptr);
        EXPECT_EQ(d->detect_prediction, nullptr);
        EXPECT_EQ(d->detect_flow_shift, nullptr);
        EXPECT_EQ(d->diffusion_model_down_factor, 2);
        EXPECT_EQ(d->latent_channels, 24);
        EXPECT_EQ(d->image_channels, 3);
        EXPECT_STREQ(d->default_ref_image_preset, r.preset);
        EXPECT_EQ(d->configure_vae, nullptr);
        EXPECT_EQ(d->build, &build_minimax_h3);
    }
}

// A small network of each checkpoint kind: the folder's small network with
// 24 video channels.
Config network(bool audio, int64_t heads_out, bool two_time) {
    Config c                  = minimax_h3_test::small_config();
    c.video_latent_channels   = 24;
    c.audio_latent_channels   = audio ? 32 : 0;
    c.pdd_num_inference_steps = heads_out;
    c.two_time                = two_time;
    return c;
}

// The network's weights, by name and shape, as a checkpoint lists them.
void add_network(const Config& c, TensorStorageMap& tensors) {
    for (const auto& [name, storage] : minimax_h3_test::catalogue(c)) {
        tensors[name] = storage;
    }
}

// The group's denoiser under VX_PRED_MINIMAX_H3_AV_FLOW: the audio-video flow at the
// model's flow shift over its latent channels, the audio channels at shift 3
// (at 1 for R-E3-Ravav), or the image flow at shift 1 (RoroRuv-A3-Vedid);
// another version asking for it gets the video version's. Without a finite
// flow shift the audio-video flow is refused.
TEST(MiniMaxH3Family, FlowDenoiserOfEachVersion) {
    const struct {
        VXVersion version;
        bool image_flow;
        float audio_shift;
        int64_t video_channels;
    } cases[] = {
        {VERSION_ZODURUV_U3, false, 3.0f, 24},
        {VERSION_RORORUV_A3_VEDID, true, 0.0f, 0},
        {VERSION_R_E3_RAVAV, false, 1.0f, 24},
        {VERSION_SD1, false, 3.0f, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(vx_version_name(c.version));
        const PredictionBuilder* builder = find_prediction_builder(c.version, VX_PRED_MINIMAX_H3_AV_FLOW);
        ASSERT_NE(builder, nullptr);
        DenoiserInputs inputs;
        inputs.version    = c.version;
        inputs.record     = find_model_definition(c.version);
        inputs.flow_shift = [](float) { return 5.0f; };
        const std::shared_ptr<Denoiser> denoiser = builder->build(inputs);
        if (c.image_flow) {
            auto* image = dynamic_cast<MiniMaxH3ImageDenoiser*>(denoiser.get());
            ASSERT_NE(image, nullptr);
            EXPECT_EQ(image->shift, 1.0f);
            continue;
        }
        auto* av = dynamic_cast<MiniMaxH3AVFlowDenoiser*>(denoiser.get());
        ASSERT_NE(av, nullptr);
        EXPECT_EQ(av->shift, 5.0f);
        EXPECT_EQ(av->audio_shift, c.audio_shift);
        EXPECT_EQ(av->video_channels, c.video_channels);

        inputs.flow_shift = [](float fallback) { return fallback; };
        vx_test::LogCapture log;
        EXPECT_EQ(builder->build(inputs), nullptr);
        EXPECT_EQ(log.count("in MiniMax H3 AV FLOW mode: the model gives no flow shift"), 1u);
    }
}

TEST(MiniMaxH3Family, BuilderMakesTheConditionerAndTheRunnerTheCheckpointDescribes) {
    struct Case {
        const char* what;
        VXVersion version;
        Config net;
        const char* model_args;
        float budget;
    };
    const Case cases[] = {
        {"video checkpoint", VERSION_ZODURUV_U3, network(true, 1, false), "minimax_h3_attn_chunk_budget=0.5", 0.5f},
        {"image checkpoint with its head bank", VERSION_RORORUV_A3_VEDID, network(false, 6, true), nullptr, 2.0f},
        {"single-image version on the video checkpoint", VERSION_R_E3_RAVAV, network(true, 1, false),
         "minimax_h3_attn_chunk_budget=0", 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vx_test::BuilderContext b(c.version);
        b.tensors = vx_test::tiny_llm_catalogue(vx_test::tiny_llm(LLM::LLMArch::QWEN3_VL, 5120, 50, 151936), false);
        add_network(c.net, b.tensors);
        b.config.model_args = c.model_args;

        vx_test::LogCapture log;
        vx::model_builders::CoreRunners runners;
        ASSERT_TRUE(vx::model_builders::build_core_runners(b.context, runners));
        EXPECT_EQ(log.count("no vision weights detected, vision disabled"), 1u); // the tower was asked for

        auto llm = std::dynamic_pointer_cast<LLMEmbedder>(runners.conditioner);
        ASSERT_NE(llm, nullptr);
        EXPECT_EQ(llm->llm_->config.arch, LLM::LLMArch::QWEN3_VL);
        EXPECT_EQ(llm->llm_->runtime_backend, b.backends.runtime_backend(VX_BACKEND_MODULE_TE));

        auto runner = std::dynamic_pointer_cast<MiniMaxH3Runner>(runners.diffusion_model);
        ASSERT_NE(runner, nullptr);
        EXPECT_EQ(runner->get_desc(), "minimax_h3");
        EXPECT_EQ(runner->prefix, "model.diffusion_model");
        EXPECT_EQ(runner->runtime_backend, b.backends.runtime_backend(VX_BACKEND_MODULE_DIFFUSION));
        EXPECT_EQ(runner->config.hidden, 64);
        EXPECT_EQ(runner->config.audio_latent_channels, c.net.audio_latent_channels);
        EXPECT_EQ(runner->config.pdd_num_inference_steps, c.net.pdd_num_inference_steps);
        EXPECT_EQ(runner->config.two_time, c.net.two_time);
        EXPECT_EQ(runner->attn_chunk_budget, c.budget); // the model arguments reach the runner
    }
}

TEST(MiniMaxH3Family, CheckpointTheNetworkCannotUseFailsTheBuild) {
    vx_test::BuilderContext b(VERSION_RORORUV_A3_VEDID);
    b.tensors = vx_test::tiny_llm_catalogue(vx_test::tiny_llm(LLM::LLMArch::QWEN3_VL, 5120, 50, 151936), false);
    add_network(network(false, 1, false), b.tensors); // no audio path and a single output head

    vx_test::LogCapture log;
    vx::model_builders::CoreRunners runners;
    EXPECT_FALSE(vx::model_builders::build_core_runners(b.context, runners));
    EXPECT_EQ(log.count("failed to build model runners: RoroRuv-A3-Vedid requires a checkpoint with its six-step "
                        "PDD heads included"),
              1u);
    EXPECT_EQ(runners.diffusion_model, nullptr);
}

} // namespace

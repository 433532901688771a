// The Qwen-Image family's records and builder: the three records, and the
// LLM conditioner (with the vision tower asked for except by the layered
// version) and the diffusion runner of each version made through the
// registry record with the model arguments.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "conditioning/llm_cond/llm_cond_fixture.h"
#include "conditioning/llm_conditioner.h"
#include "families/flux/scheduler.h"
#include "families/model_families.h"
#include "model/diffusion/qwen_image/qwen_image_fixture.h"
#include "model/diffusion/qwen_image/qwen_image_2_1/qwen_image_21_fixture.h"
#include "model/diffusion/qwen_image/qwen_image_2_1.h"
#include "pipeline/model_builders.h"
#include "registry/denoising_hooks.h"
#include "registry/model_registry.h"
#include "support/builder_context.h"
#include "support/capture.h"

namespace {

// The columns of the table hold what differs between the three versions. Everything compared with
// a fixed value in the loop is common to them, so a change to one record alone fails under that
// version's name.
TEST(QwenImageFamily, Records) {
    struct Row {
        VXVersion version;
        const char* name;
        bool video_tae;
        vx_scheduler_t scheduler;
        int32_t down_factor, latent_channels, image_channels;
        const char* preset;
    };
    // Version 2.1 stands apart in most columns: it takes the Flux scheduler, has 64 latent
    // channels with a down factor of 2, and has no video form of the tiny autoencoder. The layered
    // version shares its 4 image channels but keeps the latent format of the first.
    const Row rows[] = {
        {VERSION_QWEN_IMAGE, "Qwen Image", true, VX_SCHEDULER_DISCRETE, 1, 16, 3, "qwen"},
        {VERSION_QWEN_IMAGE_LAYERED, "Qwen Image Layered", true, VX_SCHEDULER_DISCRETE, 1, 16, 4, "qwen_layered"},
        {VERSION_QWEN_IMAGE_2_1, "Qwen Image 2.1", false, VX_SCHEDULER_FLUX, 2, 64, 4, "qwen"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const ModelDefinition* d = find_model_definition(r.version);
        // Has to stop the test, since each check below reads through the pointer.
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d->name, r.name);
        EXPECT_TRUE(d->traits.is_dit);
        EXPECT_FALSE(d->traits.is_video || d->traits.is_inpaint || d->traits.is_unet_edit || d->traits.is_control);
        EXPECT_EQ(d->build_autoencoder, &build_wan_autoencoder);
        EXPECT_EQ(d->traits.video_tiny_autoencoder, r.video_tae);
        EXPECT_FALSE(d->traits.pixel_space());
        EXPECT_EQ(d->default_prediction, VX_PRED_SD3_FLOW);
        EXPECT_EQ(d->default_flow_shift, 3.0f);
        EXPECT_EQ(d->default_sample_method, VX_SAMPLE_METHOD_EULER);
        EXPECT_EQ(d->default_scheduler, r.scheduler);
        // None of the three records has a hook for finding the prediction type or the flow shift
        // from a file, so the defaults checked above are what the records provide.
        EXPECT_EQ(d->denoising.probe_prediction, nullptr);
        EXPECT_EQ(d->detect_prediction, nullptr);
        EXPECT_EQ(d->detect_flow_shift, nullptr);
        EXPECT_EQ(d->diffusion_model_down_factor, r.down_factor);
        EXPECT_EQ(d->latent_channels, r.latent_channels);
        EXPECT_EQ(d->image_channels, r.image_channels);
        // Compares the text of the preset and not the pointer, as the two string literals need not
        // share an address.
        EXPECT_STREQ(d->default_ref_image_preset, r.preset);
        EXPECT_EQ(d->configure_vae, nullptr);
        // The three versions share one builder, which has to tell them apart by the version. The
        // last test of the file checks what it makes of each.
        EXPECT_EQ(d->build, &build_qwen_image);
    }
}

// Qwen Image 2.1's own form of the Flux scheduler: its shift reaches 0.9 at
// 8192 tokens and its last step before 0 is stretched to sigma 0.02; the
// other versions take the scheduler's own (1.15 at 4096 tokens, no stretch).
// The extra text still sets the shift over the version's.
TEST(QwenImageFamily, Qwen21TakesTheFluxSchedulerWithItsOwnShift) {
    // The image length passed below is 4096 in every row, so the differences come from the version
    // and the extra text alone. "max_shift=0.5" replaces only the shift, while the length of 8192
    // and the final sigma of 0.02 stay those of version 2.1.
    const struct {
        VXVersion version;
        const char* extra;
        int max_seq_len;
        float max_shift, shift_terminal;
    } cases[] = {
        {VERSION_QWEN_IMAGE_2_1, nullptr, 8192, 0.9f, 0.02f},
        {VERSION_QWEN_IMAGE_2_1, "max_shift=0.5", 8192, 0.5f, 0.02f},
        {VERSION_QWEN_IMAGE, nullptr, 4096, 1.15f, 0.0f},
        {VERSION_FLUX, nullptr, 4096, 1.15f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(vx_version_name(c.version)) + " " + (c.extra ? c.extra : ""));
        // The lookup takes the version as well as the scheduler, which is how the same scheduler
        // value can lead to other settings for 2.1.
        const SchedulerBuilder* builder = find_scheduler_builder(c.version, VX_SCHEDULER_FLUX);
        ASSERT_NE(builder, nullptr);
        // The cast gives null if the builder returned some other scheduler. The concrete type is
        // needed to read the settings compared below.
        const auto flux = std::dynamic_pointer_cast<Flux::FluxScheduler>(builder->build(4096, c.version, c.extra));
        ASSERT_NE(flux, nullptr);
        EXPECT_EQ(flux->image_seq_len, 4096);
        EXPECT_EQ(flux->max_seq_len, c.max_seq_len);
        EXPECT_EQ(flux->max_shift, c.max_shift);
        EXPECT_EQ(flux->shift_terminal, c.shift_terminal);
    }
}

TEST(QwenImageFamily, BuilderMakesTheConditionerAndTheRunnerOfTheVersion) {
    struct Case {
        const char* what;
        VXVersion version;
        bool vision_weights;
        bool vision; // the conditioner's tower is on
        bool asked;  // the builder asked for the tower (a file without one is warned about)
    };
    // The two layered rows show that this version asks for the tower only if the file has one:
    // without vision weights there is no warning, and with them the tower is on. The other
    // versions ask in either case, so a missing tower is warned about.
    const Case cases[] = {
        {"Qwen Image", VERSION_QWEN_IMAGE, true, true, true},
        {"Qwen Image without a tower", VERSION_QWEN_IMAGE, false, false, true},
        {"Layered", VERSION_QWEN_IMAGE_LAYERED, false, false, false},
        {"Layered with a tower in the file", VERSION_QWEN_IMAGE_LAYERED, true, true, true},
        {"2.1", VERSION_QWEN_IMAGE_2_1, true, true, true},
        {"2.1 without a tower", VERSION_QWEN_IMAGE_2_1, false, false, true},
    };
    const std::string no_tower = "no vision weights detected, vision disabled";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool v21 = c.version == VERSION_QWEN_IMAGE_2_1;
        vx_test::BuilderContext b(c.version);
        // The language model has to match the version, Qwen3-VL for 2.1 and Qwen2.5-VL for the
        // others, because the architecture of the conditioner is checked against it below.
        b.tensors = vx_test::tiny_llm_catalogue(
            vx_test::tiny_llm(v21 ? LLM::LLMArch::QWEN3_VL : LLM::LLMArch::QWEN2_5_VL, 64, 1, 151936),
            c.vision_weights);
        const TensorStorageMap network = v21 ? qwen21_test::catalogue(qwen21_test::small_config(true, 1))
                                             : qwen_image_test::catalogue(qwen_image_test::small_config(3));
        for (const auto& [name, storage] : network) {
            // Both networks go into one catalogue, as in a single model file. The builder has to
            // pick out the weights of each by their names.
            b.tensors[name] = storage;
        }
        // Both arguments go against what the runner would do on its own. Caching is on by default,
        // and this small network has neither the zero_cond_t setting nor the catalogue entry that
        // stands for it, so the values checked below can only come from here.
        b.config.model_args = v21 ? "qwen_image_2_1_prefix_cache=false" : "qwen_image_zero_cond_t=true";

        vx_test::LogCapture log;
        vx::model_builders::CoreRunners runners;
        ASSERT_TRUE(vx::model_builders::build_core_runners(b.context, runners));
        // The tower is missed only where it was asked for and the file has none. In the other rows
        // the line must not appear at all.
        EXPECT_EQ(log.count(no_tower), c.asked && !c.vision_weights ? 1u : 0u);

        auto llm = std::dynamic_pointer_cast<LLMEmbedder>(runners.conditioner);
        ASSERT_NE(llm, nullptr);
        EXPECT_EQ(llm->llm_->config.arch, v21 ? LLM::LLMArch::QWEN3_VL : LLM::LLMArch::QWEN2_5_VL);
        EXPECT_EQ(llm->llm_->enable_vision, c.vision);
        // The conditioner and the diffusion runner are each compared with the back-end of their
        // own module, so handing one module's back-end to the other would show wherever the two
        // differ.
        EXPECT_EQ(llm->llm_->runtime_backend, b.backends.runtime_backend(VX_BACKEND_MODULE_TE));

        ASSERT_NE(runners.diffusion_model, nullptr);
        EXPECT_EQ(runners.diffusion_model->prefix, "model.diffusion_model");
        EXPECT_EQ(runners.diffusion_model->runtime_backend, b.backends.runtime_backend(VX_BACKEND_MODULE_DIFFUSION));
        if (v21) {
            // Casting to the concrete class shows which runner was built, since the common pointer
            // alone would accept either of them.
            auto runner = std::dynamic_pointer_cast<QwenImage::QwenImage21Runner>(runners.diffusion_model);
            ASSERT_NE(runner, nullptr);
            EXPECT_EQ(runner->get_desc(), "qwen_image_2_1");
            // The width is not passed to the builder. It has to be found from the tensor shapes in
            // the catalogue.
            EXPECT_EQ(runner->config.hidden_size, qwen21_test::kD);
            EXPECT_FALSE(runner->prefix_cache_enabled); // the model arguments reach the runner
        } else {
            auto runner = std::dynamic_pointer_cast<QwenImage::QwenImageRunner>(runners.diffusion_model);
            ASSERT_NE(runner, nullptr);
            EXPECT_EQ(runner->get_desc(), "qwen_image");
            EXPECT_EQ(runner->version, c.version);
            // Three blocks are what small_config(3) put into the catalogue, so the count was read
            // from the tensor names and not taken from a default.
            EXPECT_EQ(runner->config.num_layers, 3);
            EXPECT_TRUE(runner->config.zero_cond_t); // the model arguments reach the runner
        }
    }
}

} // namespace

// The PixArt family's builder and autoencoder hook: the masked T5 conditioner
// and the PixArt runner made through the registry record with the model
// arguments, a model file the network cannot be built for failing the build,
// the latent scale the hook chooses from the weights and the model
// arguments, and the diffusers names of a checkpoint landing on the network's
// parameters.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "conditioning/t5_conditioner.h"
#include "core/execution/backend_manager.h"
#include "core/graph/graph_helpers/helper_graph.h"
#include "families/model_families.h"
#include "model/diffusion/pixart/pixart.h"
#include "model/vae/auto_encoder_kl.h"
#include "name_conversion/name_conversion.h"
#include "pipeline/model_builders.h"
#include "registry/model_registry.h"
#include "support/builder_context.h"
#include "support/capture.h"

namespace {

using Builder = vx_test::BuilderContext;

// Compares the record's function pointers themselves, so a record wired to another family's
// builder or hook fails here, apart from what those functions do. The down factor of 2 matches the
// 2 x 2 patch kernel in the next test.
TEST(PixArtFamily, RecordNamesTheBuilderAndTheHook) {
    const ModelDefinition* record = find_model_definition(VERSION_PIXART);
    // Fatal on purpose: the lines below dereference the record, so a failed lookup has to end the
    // test here.
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->name, "PixArt");
    EXPECT_TRUE(record->traits.is_dit);
    EXPECT_EQ(record->latent_channels, 4);
    EXPECT_EQ(record->diffusion_model_down_factor, 2);
    EXPECT_EQ(record->build, &build_pixart);
    EXPECT_EQ(record->configure_vae, &configure_pixart_vae);
}

// Builds twice from one context. The first build reads its sizes from three weight shapes and two
// model arguments; the second replaces a single weight and has to fail. The catalogue holds names
// and shapes, which is enough because the test computes nothing with the network.
TEST(PixArtFamily, BuilderMakesTheMaskedT5ConditionerAndTheTransformer) {
    Builder b(VERSION_PIXART);
    const int64_t proj[4] = {2, 2, 4, 64};
    // The shape is kernel 2 x 2, 4 input channels, 64 output channels, and the last of these is
    // the hidden size expected below. The key and the name inside the entry are the same string,
    // so both have to change together.
    b.tensors["model.diffusion_model.x_embedder.proj.weight"] =
        TensorStorage("model.diffusion_model.x_embedder.proj.weight", GGML_TYPE_F16, proj, 4, 0);
    // The input width of this layer, 24, is what the caption_channels check below expects to be
    // detected.
    b.add("model.diffusion_model.y_embedder.y_proj.fc1.weight", 24, 64);
    // Block index 1 is the highest one present, so the detected depth is 2 even though the
    // catalogue has no entry for block 0.
    b.add("model.diffusion_model.blocks.1.mlp.fc1.weight", 64, 96);
    b.config.model_args = "pixart_pos_embed_base_size=32,pixart_interpolation_scale=1.5";

    vx::model_builders::CoreRunners runners;
    ASSERT_TRUE(vx::model_builders::build_core_runners(b.context, runners));
    // The cast gives null for a conditioner of another type, so the assertion after it checks
    // which class the builder made, not just that it made one.
    auto t5 = std::dynamic_pointer_cast<T5CLIPEmbedder>(runners.conditioner);
    ASSERT_NE(t5, nullptr);
    EXPECT_TRUE(t5->use_mask_);
    EXPECT_EQ(t5->mask_pad_, 0);
    auto pixart = std::dynamic_pointer_cast<PixArt::PixArtRunner>(runners.diffusion_model);
    ASSERT_NE(pixart, nullptr);
    EXPECT_EQ(pixart->get_desc(), "pixart");
    EXPECT_EQ(pixart->prefix, "model.diffusion_model");
    // The runner has to sit on the backend assigned to the diffusion module, the same one the
    // context's backend manager returns for it.
    EXPECT_EQ(pixart->runtime_backend, b.backends.runtime_backend(VX_BACKEND_MODULE_DIFFUSION));
    EXPECT_EQ(pixart->config.hidden_size, 64);
    EXPECT_EQ(pixart->config.caption_channels, 24);
    EXPECT_EQ(pixart->config.depth, 2);
    EXPECT_EQ(pixart->config.pos_embed_base_size, 32);
    EXPECT_EQ(pixart->config.interpolation_scale, 1.5f);
    EXPECT_EQ(pixart->get_patch_size(), 1); // the engine accounts for the record's patch
    std::map<std::string, ggml_tensor*> params;
    pixart->get_param_tensors(params, pixart->prefix);
    // Two blocks were detected, so the last one is blocks.1; finding its parameter shows that the
    // depth reached the network and not just the config.
    EXPECT_EQ(params.count("model.diffusion_model.blocks.1.cross_attn.kv_linear.weight"), 1u);
    EXPECT_EQ(params.count("model.diffusion_model.final_layer.scale_shift_table"), 1u);

    // A model file the network cannot be built for fails the build with a message.
    const int64_t odd[4] = {2, 2, 4, 72};
    // Overwrites the entry under the same key, so the hidden size becomes 72 while the other
    // inputs stay valid. 72 is not a multiple of 16 (4 x 16 = 64, remainder 8), so the width
    // cannot be split evenly over the heads.
    b.tensors["model.diffusion_model.x_embedder.proj.weight"] =
        TensorStorage("model.diffusion_model.x_embedder.proj.weight", GGML_TYPE_F16, odd, 4, 0);
    // Starts after the successful build, so the count below covers the messages of the failing
    // build alone.
    vx_test::LogCapture log;
    vx::model_builders::CoreRunners failed;
    EXPECT_FALSE(vx::model_builders::build_core_runners(b.context, failed));
    // A failed build leaves the diffusion model null in the fresh runners object, so a caller does
    // not receive a half-made network.
    EXPECT_EQ(failed.diffusion_model, nullptr);
    EXPECT_EQ(log.count("pixart: unsupported model: hidden size 72 over 16 heads"), 1u);
}

// Each case builds an autoencoder, runs the hook on it and checks three results: the latent scale,
// the scale of its convolutions and the warnings. The latent scale follows a valid argument first
// and the weights otherwise.
TEST(PixArtFamily, AutoencoderHookChoosesTheLatentScale) {
    struct Case {
        const char* what;
        // When true, a csize_embedder weight is added to the catalogue, and its presence is what
        // moves the default from 0.13025 to 0.18215.
        bool micro_conditioned;
        const char* args;
        float scale;
        // Null means that the hook must log no warning about its arguments.
        const char* warning;
    };
    // An invalid value falls back to the scale the weights call for, not to one fixed number: zero
    // with micro-conditioning gives 0.18215, while -1 without it gives 0.13025. 1e39 is a valid
    // double but lies above the largest float, about 3.4e38. The "other=1; " case also covers a
    // semicolon and a blank before the key.
    const Case cases[] = {
        {"plain weights keep the autoencoder's factor", false, nullptr, 0.13025f, nullptr},
        {"size micro-conditioning", true, nullptr, 0.18215f, nullptr},
        {"the model argument wins", true, "pixart_vae_scale_factor=0.13025", 0.13025f, nullptr},
        {"any positive finite value", false, "other=1; pixart_vae_scale_factor=0.5", 0.5f, nullptr},
        {"zero", true, "pixart_vae_scale_factor=0", 0.18215f, "ignoring invalid PixArt model arg 'pixart_vae_scale_factor=0'"},
        {"negative", false, "pixart_vae_scale_factor=-1", 0.13025f,
         "ignoring invalid PixArt model arg 'pixart_vae_scale_factor=-1'"},
        {"infinite", false, "pixart_vae_scale_factor=inf", 0.13025f,
         "ignoring invalid PixArt model arg 'pixart_vae_scale_factor=inf'"},
        {"not a number", false, "pixart_vae_scale_factor=nan", 0.13025f,
         "ignoring invalid PixArt model arg 'pixart_vae_scale_factor=nan'"},
        {"text", true, "pixart_vae_scale_factor=abc", 0.18215f,
         "ignoring invalid PixArt model arg 'pixart_vae_scale_factor=abc'"},
        {"beyond the float range", false, "pixart_vae_scale_factor=1e39", 0.13025f,
         "ignoring invalid PixArt model arg 'pixart_vae_scale_factor=1e39'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new builder for each case keeps the csize_embedder weight of one case out of the next.
        Builder b(VERSION_PIXART);
        if (c.micro_conditioned) {
            b.add("model.diffusion_model.csize_embedder.mlp.0.weight", 256, 1152);
        }
        b.config.model_args = c.args;
        AutoEncoderKL vae(b.backends.runtime_backend(VX_BACKEND_MODULE_VAE), b.tensors, "first_stage_model", true,
                          false, VERSION_PIXART, nullptr);
        // The scale is 0.13025 before the hook in each case, with or without micro-conditioning,
        // so a different value afterwards is the hook's doing.
        EXPECT_EQ(vae.scale_factor, 0.13025f);
        vx_test::LogCapture log;
        find_model_definition(VERSION_PIXART)->configure_vae(b.context, vx::model_builders::VAEOptions{}, vae);
        EXPECT_EQ(vae.scale_factor, c.scale);
        // The SDXL autoencoder's convolution scale goes with its latent space
        // (the weights without micro-conditioning), not with the argument.
        std::vector<GGMLBlock*> blocks;
        // Collects the nested blocks too, since the convolutions sit at several depths of the
        // autoencoder.
        vae.model.get_all_blocks(blocks);
        for (GGMLBlock* block : blocks) {
            if (block->get_desc() == "Conv2d") {
                // In the case where the argument wins, the latent scale is 0.13025 but the
                // convolution scale must still be 1, because the weights are micro-conditioned.
                // The assertion is fatal, so a wrong scale is reported once and not for each
                // convolution.
                ASSERT_EQ(static_cast<Conv2d*>(block)->scale, c.micro_conditioned ? 1.0f : 1.0f / 32.0f);
            }
        }
        // Counts by the common start of the message, which also catches a warning with unexpected
        // text; the check below then compares the full message.
        EXPECT_EQ(log.count("ignoring invalid PixArt model arg"), c.warning != nullptr ? 1u : 0u);
        if (c.warning != nullptr) {
            EXPECT_EQ(log.count(c.warning), 1u);
        }
    }
}

// Every tensor of a diffusers PixArt transformer (without size
// micro-conditioning) converts to a parameter of the network, and together
// they fill every parameter (the key and value halves of the fused
// projections are joined on load).
TEST(PixArtFamily, DiffusersNamesFillEveryParameter) {
    const std::string prefix = "model.diffusion_model";
    // With the 17 layers below, each giving a weight and a bias, and the block's own table, the
    // list comes to 36 names.
    std::vector<std::string> diffusers = {"scale_shift_table"};
    for (const char* layer : {"pos_embed.proj", "adaln_single.emb.timestep_embedder.linear_1",
                              "adaln_single.emb.timestep_embedder.linear_2", "adaln_single.linear",
                              "caption_projection.linear_1", "caption_projection.linear_2", "proj_out",
                              "transformer_blocks.0.attn1.to_q", "transformer_blocks.0.attn1.to_k",
                              "transformer_blocks.0.attn1.to_v", "transformer_blocks.0.attn1.to_out.0",
                              "transformer_blocks.0.attn2.to_q", "transformer_blocks.0.attn2.to_k",
                              "transformer_blocks.0.attn2.to_v", "transformer_blocks.0.attn2.to_out.0",
                              "transformer_blocks.0.ff.net.0.proj", "transformer_blocks.0.ff.net.2"}) {
        diffusers.push_back(std::string(layer) + ".weight");
        diffusers.push_back(std::string(layer) + ".bias");
    }
    diffusers.push_back("transformer_blocks.0.scale_shift_table");

    TensorStorageMap catalogue;
    const int64_t ne[2] = {1152, 1152};
    // This single entry sets the depth; the network's parameters are created from the config, so
    // the rest of the weights need not be listed.
    catalogue[prefix + ".blocks.0.attn.proj.weight"] = TensorStorage(prefix + ".blocks.0.attn.proj.weight",
                                                                     GGML_TYPE_F16, ne, 2, 0); // one block
    PixArt::PixArtRunner runner(vx_test::helper_backend(), catalogue, prefix, nullptr, nullptr);
    std::map<std::string, ggml_tensor*> params;
    runner.get_param_tensors(params, prefix);

    std::set<std::string> filled;
    for (const std::string& name : diffusers) {
        SCOPED_TRACE(name);
        std::string converted = convert_tensor_name(prefix + "." + name, VERSION_PIXART);
        const size_t dot      = converted.rfind('.');
        // The slice number follows the last dot, so a name ending in ".weight.1" is cut back to
        // ".weight". Without this the later slices would match no parameter, as the network has
        // one tensor for the fused projection.
        if (converted.compare(dot, 2, ".1") == 0 || converted.compare(dot, 2, ".2") == 0) {
            converted.resize(dot); // a later slice of a fused projection
        }
        EXPECT_EQ(params.count(converted), 1u) << converted;
        // Slices of one fused projection collapse into a single entry of the set.
        filled.insert(converted);
    }
    // The reverse direction: the loop above finds names that land nowhere, this one finds
    // parameters that no diffusers name reaches.
    for (const auto& [name, tensor] : params) {
        EXPECT_EQ(filled.count(name), 1u) << name;
    }
}

} // namespace

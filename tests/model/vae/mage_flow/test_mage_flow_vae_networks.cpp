// The Mage autoencoder's networks at a reduced width (hidden 32, two blocks
// per trunk) against tests/fixtures/mage_vae/generate.py: the encoder, with
// the columns and rows past the last whole patch unread; the latent feature
// network; the diffusion decoder on a 3 x 2 and a 1 x 1 latent, decoding the
// same bits twice; and the parameter trees at the real widths.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mage_flow_vae_fixture.h"
#include "model/vae/mage_flow/mage_flow_vae_denoiser.h"
#include "model/vae/mage_flow/mage_flow_vae_encoder.h"
#include "model/vae/mage_flow/mage_flow_vae_latent_decoder.h"

using mage_vae_test::Graph;
using mage_vae_test::Shape;

// Runs whole networks at the reduced width and checks output shapes, closeness to the stored
// references and, where a result must not change at all, exact equality between two runs. Weights
// come from init_fan_in under the prefixes "encoder", "latent" and "denoiser", which must stay as
// they are for the references to match. One network object serves several graphs, each of which
// gets its inputs anew. The last test computes nothing: it builds the parameter trees at the
// default configuration and looks only at names, shapes and one type.
TEST(MageVaeNetworks, EncoderMatchesTorchAndReadsOnlyWholePatches) {
    const Shape             ne{40, 33, 3, 2}; // 8 columns and 1 row past the last whole patch
    MageFlowVAE::DConvEncoder   encoder(mage_vae_test::small_config());
    vx_test::BlockParams    params;
    mage_vae_test::init_fan_in(params, encoder, "encoder");
    const auto image = mage_vae_test::input_values("mage.image", ne);

    Graph        g;
    ggml_tensor* out = encoder.forward(&g.rc, g.f32(image, ne));
    // Patches are 16 pixels wide and high, so 40 / 16 and 33 / 16 both round down to 2. The 16
    // channels are twice the 8 latent channels, for a mean and a log-variance each.
    EXPECT_EQ(mage_vae_test::shape_of(out), (Shape{2, 2, 16, 2}));
    const auto moments = g.run(out);
    EXPECT_TRUE(vx_test::near(moments, mage_vae_test::ref("encoder.moments"), 1e-3));

    auto changed = image;
    // The 3 channels of the 2 items lie one after another, so they can be walked as 6 planes of 33
    // rows by 40 columns.
    for (int64_t plane = 0; plane < 6; ++plane) {
        for (int64_t y = 0; y < 33; ++y) {
            for (int64_t x = 0; x < 40; ++x) {
                if (x >= 32 || y >= 32) {
                    // 5 lies outside the inputs' range of [-1, 1], so every pixel past the whole
                    // patches really changes.
                    changed[(plane * 33 + y) * 40 + x] = 5.0f;
                }
            }
        }
    }
    Graph again;
    // Exact equality, not closeness: even a tiny influence of the unread pixels would fail here.
    EXPECT_EQ(again.run(encoder.forward(&again.rc, again.f32(changed, ne))), moments);
}

TEST(MageVaeNetworks, LatentFeatureNetworkMatchesTorch) {
    const Shape          ne{5, 3, 8, 2};
    MageFlowVAE::Decoder     decoder(mage_vae_test::small_config());
    vx_test::BlockParams params;
    mage_vae_test::init_fan_in(params, decoder, "latent");

    Graph        g;
    ggml_tensor* out = decoder.forward(&g.rc, g.f32(mage_vae_test::input_values("mage.latent", ne), ne));
    // The map keeps its 5 x 3 size; only the channels go from 8 latent ones to the hidden width of
    // 32.
    EXPECT_EQ(mage_vae_test::shape_of(out), (Shape{5, 3, 32, 2}));
    EXPECT_TRUE(vx_test::near(g.run(out), mage_vae_test::ref("latent.features"), 1e-3));
}

TEST(MageVaeNetworks, DiffusionDecoderMatchesTorchAndDecodesTheSameBitsTwice) {
    MageFlowVAE::DConvDenoiser denoiser(mage_vae_test::small_config());
    vx_test::BlockParams   params;
    mage_vae_test::init_fan_in(params, denoiser, "denoiser");
    // 64 basis values for each of the 256 pixels of a 16 x 16 patch. The network takes the table
    // as an input, so the test can feed fixture values in place of the real cosine table, as long
    // as the reference uses the same ones.
    const Shape basis_ne{64, 256, 1, 1};
    const auto  basis = mage_vae_test::input_values("mage.basis", basis_ne);
    struct Case {
        const char* what;
        Shape       latent;
        const char* input;
        Shape       image;
        const char* ref;
    };
    // The reference puts pixel p of cell (col, row) at (16 col + p % 16, 16 row + p / 16).
    const Case cases[] = {
        {"3 x 2 latent, two items", {3, 2, 8, 2}, "mage.denoiser.z", {48, 32, 3, 2}, "denoiser.image"},
        {"1 x 1 latent", {1, 1, 8, 1}, "mage.denoiser.z1", {16, 16, 3, 1}, "denoiser.single"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Both decodes start from a new graph with the same inputs, so anything random or left
        // over that entered the computation could show as a difference between them.
        std::vector<float> decoded[2];
        for (auto& d : decoded) {
            Graph        g;
            ggml_tensor* out = denoiser.forward(&g.rc, g.f32(mage_vae_test::input_values(k.input, k.latent), k.latent),
                                                g.f32(basis, basis_ne));
            EXPECT_EQ(mage_vae_test::shape_of(out), k.image);
            d = g.run(out);
        }
        EXPECT_TRUE(vx_test::near(decoded[0], mage_vae_test::ref(k.ref), 1e-3));
        EXPECT_EQ(decoded[0], decoded[1]);
    }
}

TEST(MageVaeNetworks, ParameterTreesHaveTheStoredNamesAndShapesAtTheRealWidths) {
    // The final true is ggml's no_alloc: the context holds tensor headers only and no weight data,
    // so the real widths cost little memory. Its 2048 headers leave ample room for the 342 + 386
    // tensors counted below.
    ggml_context* ctx = ggml_init({ggml_tensor_overhead() * 2048, nullptr, true});
    MageFlowVAE::DConvEncoder  encoder;
    MageFlowVAE::DConvDenoiser denoiser;
    encoder.init(ctx, TensorStorageMap{}, "e");
    denoiser.init(ctx, TensorStorageMap{}, "d");
    std::map<std::string, ggml_tensor*> enc, dec;
    encoder.get_param_tensors(enc, "e");
    denoiser.get_param_tensors(dec, "d");
    // The table below is only a sample of the names; the totals catch a parameter that was added
    // or dropped elsewhere.
    EXPECT_EQ(enc.size(), 342u);
    EXPECT_EQ(dec.size(), 386u);
    // Convolution weights are {kernel width, kernel height, in, out} and linear weights {in, out}.
    // The encoder's proj_out gives 256 channels, two for each of the 128 latent ones.
    const std::map<std::string, Shape> shapes = {
        {"e.patch_cond_embed.weight", {16, 16, 3, 768}},
        {"e.head_blocks.1.conv2.weight", {3, 3, 1, 768}},
        {"e.head_blocks.0.conv4.weight", {1, 1, 768, 3072}},
        {"e.head_blocks.0.norm2.bias", {768, 1, 1, 1}},
        {"e.fuse_proj.weight", {1, 1, 768, 384}},
        {"e.z_proj.weight", {1, 1, 128, 384}},
        {"e.t_embedder.mlp.0.weight", {256, 384, 1, 1}},
        {"e.blocks.20.adaLN_modulation.1.weight", {384, 2304, 1, 1}},
        {"e.blocks.20.ca.1.weight", {1, 1, 384, 384}},
        {"e.norm_out.weight", {384, 1, 1, 1}},
        {"e.proj_out.weight", {1, 1, 384, 256}},
        {"d.y_embedder.decoder.conv_in.weight", {3, 3, 128, 384}},
        {"d.y_embedder.decoder.block.3.q.weight", {1, 1, 384, 384}},
        {"d.y_embedder.decoder.block.4.conv2.weight", {3, 3, 384, 384}},
        {"d.y_embedder.decoder.norm_out.bias", {384, 1, 1, 1}},
        {"d.y_embedder_x.weight", {1, 1, 384, 8192}},
        {"d.s_embedder.proj1.weight", {16, 16, 3, 128}},
        {"d.s_embedder.proj2.weight", {1, 1, 512, 384}},
        {"d.blocks.20.conv5.weight", {1, 1, 1536, 384}},
        {"d.dec_net.cond_embed.weight", {384, 8192, 1, 1}},
        {"d.x_embedder.embedder.0.weight", {99, 32, 1, 1}},
        {"d.dec_net.input_proj.bias", {32, 1, 1, 1}},
        {"d.dec_net.res_blocks.2.adaLN_modulation.1.weight", {32, 96, 1, 1}},
        {"d.dec_net.res_blocks.0.in_ln.bias", {32, 1, 1, 1}},
        {"d.final_layer.norm.weight", {32, 1, 1, 1}},
        {"d.final_layer.linear.weight", {32, 3, 1, 1}},
    };
    for (const auto& [name, ne] : shapes) {
        const auto& tree = name[0] == 'e' ? enc : dec;
        auto        it   = tree.find(name);
        // ASSERT, not EXPECT: a missing name must end the test before the iterator is dereferenced
        // on the next line.
        ASSERT_NE(it, tree.end()) << name;
        EXPECT_EQ(mage_vae_test::shape_of(it->second), ne) << name;
    }
    // Parameters that must not exist: this projection has no bias, and the modulated trunk blocks
    // have norms without weights.
    EXPECT_EQ(dec.count("d.s_embedder.proj1.bias"), 0u);
    EXPECT_EQ(enc.count("e.blocks.0.norm1.weight"), 0u);
    // The storage map passed to init is empty, so F16 is the block's own choice of type and does
    // not come from a stored file.
    EXPECT_EQ(enc.at("e.blocks.0.conv1.weight")->type, GGML_TYPE_F16);
    // Frees the tensors that both maps point to, so it has to come after the last lookup.
    ggml_free(ctx);
}

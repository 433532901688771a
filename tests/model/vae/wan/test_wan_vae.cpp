// The Wan autoencoder as a whole: its parameter tree per version (built on
// metadata-only catalogues, nothing allocated), the frame counts of chunked
// encoding and decoding, the frames an encode ignores, and decoding by
// temporal tiles with the cache carried between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/vae/wan/wan_vae_blocks.h"
#include "support/compute_threads.h"
#include "support/fixture_values.h"

namespace {

using Shape = std::vector<int64_t>;

// The ne array of a ggml tensor has four entries whatever its rank, with 1 for unused axes, so
// shapes of different rank can be compared directly.
Shape shape_of(const ggml_tensor* t) {
    return Shape(t->ne, t->ne + 4);
}

// All four extents are printed, trailing ones included, so a vector of 384 values reads "384 1 1
// 1" in the table below.
std::string ne_string(const ggml_tensor* t) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        s += (i ? " " : "") + std::to_string(t->ne[i]);
    }
    return s;
}

// A context for parameters and graphs that are only built: no storage.
struct ShapeContext {
    ggml_context*     ctx;
    GGMLRunnerContext rc;
    ShapeContext() {
        // The last field is no_alloc: the context holds tensor headers only. The size leaves room
        // for about 65536 of them, enough for a full-size model plus the graph of an 81-frame
        // decode, and no weight memory is ever needed.
        ctx = ggml_init({ggml_tensor_overhead() * 65536, nullptr, true});
        // These two scalars carry the names of the built-in constants. They have a type and a
        // shape but no data, which is enough for a graph that is built and never run.
        ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1), VX_BUILD_IN_ONE);
        ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), VX_BUILD_IN_ZERO_INT);
        // rc only borrows the context, so both must be used within the lifetime of this struct.
        rc.ggml_ctx = ctx;
    }
    ~ShapeContext() { ggml_free(ctx); }
};

// Parameter name (without "first_stage_model.") -> "ne0 ne1 ne2 ne3".
std::map<std::string, std::string> tree_of(WAN::WanVAE& vae) {
    // The tensors die with this local context. The result therefore holds strings copied from them
    // and no pointers.
    ShapeContext                        s;
    std::map<std::string, ggml_tensor*> tensors;
    // The empty storage map means that no model file describes the tensors, so their shapes come
    // from the configuration alone.
    vae.init(s.ctx, TensorStorageMap{}, "first_stage_model");
    vae.get_param_tensors(tensors, "first_stage_model");
    std::map<std::string, std::string> out;
    for (const auto& [name, t] : tensors) {
        // Cuts the prefix and its dot, so "first_stage_model.conv2.weight" becomes "conv2.weight".
        // Each name has the prefix because it was passed to get_param_tensors() above.
        out[name.substr(std::string("first_stage_model.").size())] = ne_string(t);
    }
    return out;
}

// The values are derived from the parameter's name and shape, so they are the same on each run and
// no weight file is needed.
void fill_fan_in(vx_test::BlockParams& params) {
    for (const auto& [name, t] : params.tensors) {
        params.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
    }
}

// Whole decodes of several latent frames take many nodes.
struct Graph : vx_test::HelperGraph {
    // The second argument is the node limit of the graph. The thread count is set on the shared
    // helper backend, so it also holds for later graphs in this process.
    Graph() : vx_test::HelperGraph(nullptr, 32768) { ggml_backend_cpu_set_n_threads(vx_test::helper_backend(), vx_test::kComputeThreads); }
};

// A narrow model of the version's layout: base widths 4, four latent channels.
struct TinyVae {
    WAN::WanVAE          vae;
    vx_test::BlockParams params;
    // The configuration has to be narrowed before the model is constructed from it. Parameters can
    // be filled only after params.init() has created them.
    TinyVae(VXVersion version, bool conv_2d) : vae(false, narrow(version, conv_2d), conv_2d) {
        params.init(vae, "vae");
        fill_fan_in(params);
    }
    // Starts from the real layout of the version and replaces only the widths, so the number of
    // stages and the places where time is scaled stay as in the full model while computing it
    // becomes cheap.
    static WAN::WanVAEConfig narrow(VXVersion version, bool conv_2d) {
        WAN::WanVAEConfig c = WAN::WanVAEConfig::for_version(version, conv_2d);
        c.encoder_dim = c.decoder_dim = c.latent_channels = 4;
        return c;
    }
};

} // namespace

TEST(WanVae, ParameterTreePerVersion) {
    // The two slot columns are the expected lengths of the decoder and encoder caches. count is
    // the number of parameters in the whole tree, of which params lists only a selection.
    struct Case {
        const char*                                      what;
        VXVersion                                        version;
        bool                                             conv_2d;
        size_t                                           count;
        int                                              decoder_slots;
        int                                              encoder_slots;
        std::vector<std::pair<std::string, std::string>> params; // "" : absent
    };
    // Causal 3-D convolutions store input and output channels multiplied together in the last
    // extent: "3 3 3 288" is a 3 by 3 by 3 kernel with 3 * 96 channels, and the shortcut from 96
    // to 192 channels has 18432. The per-frame variants use 2-D kernels, which keep the two counts
    // apart, as in "3 3 3 96". An image with 4 channels instead of 3 changes only the outermost
    // convolutions, to 4 * 96 = 384.
    const Case cases[] = {
        {"16 channels", VERSION_WAN2, false, 194, 33, 28,
         {{"encoder.conv1.weight", "3 3 3 288"},
          {"encoder.downsamples.1.residual.0.gamma", "96 1 1 1"},
          {"encoder.downsamples.2.resample.1.weight", "3 3 96 96"},
          {"encoder.downsamples.2.time_conv.weight", ""},
          {"encoder.downsamples.3.shortcut.weight", "1 1 1 18432"},
          {"encoder.downsamples.4.shortcut.weight", ""},
          {"encoder.downsamples.5.time_conv.weight", "1 1 3 36864"},
          {"encoder.downsamples.8.resample.1.weight", "3 3 384 384"},
          {"encoder.downsamples.10.residual.6.weight", "3 3 3 147456"},
          {"encoder.downsamples.11.residual.0.gamma", ""},
          {"encoder.middle.1.to_qkv.weight", "1 1 384 1152"},
          {"encoder.middle.1.proj.bias", "384 1 1 1"},
          {"encoder.head.2.weight", "3 3 3 12288"},
          {"conv1.weight", "1 1 1 1024"},
          {"decoder.conv1.weight", "3 3 3 6144"},
          {"decoder.middle.2.residual.3.gamma", "384 1 1 1"},
          {"decoder.upsamples.3.resample.1.weight", "3 3 384 192"},
          {"decoder.upsamples.3.time_conv.weight", "1 1 3 294912"},
          {"decoder.upsamples.4.shortcut.weight", "1 1 1 73728"},
          {"decoder.upsamples.7.time_conv.bias", "768 1 1 1"},
          {"decoder.upsamples.8.residual.2.weight", "3 3 3 36864"},
          {"decoder.upsamples.8.shortcut.weight", ""},
          {"decoder.upsamples.11.resample.1.weight", "3 3 192 96"},
          {"decoder.upsamples.11.time_conv.weight", ""},
          {"decoder.upsamples.14.residual.6.weight", "3 3 3 9216"},
          {"decoder.upsamples.15.residual.0.gamma", ""},
          {"decoder.head.2.weight", "3 3 3 288"},
          {"conv2.weight", "1 1 1 256"}}},
        {"16 channels, 4-channel images (27)", VERSION_QWEN_IMAGE_LAYERED, false, 194, 33, 28,
         {{"encoder.conv1.weight", "3 3 3 384"}, {"decoder.head.2.weight", "3 3 3 384"}}},
        {"16 channels, 4-channel images (52)", VERSION_MING_IMAGE, false, 194, 33, 28,
         {{"encoder.conv1.weight", "3 3 3 384"}, {"decoder.head.2.weight", "3 3 3 384"}}},
        {"16 channels, per-frame", VERSION_WAN2, true, 186, 33, 28,
         {{"encoder.conv1.weight", "3 3 3 96"},
          {"encoder.downsamples.5.resample.1.weight", "3 3 192 192"},
          {"encoder.downsamples.5.time_conv.weight", ""},
          {"encoder.downsamples.3.shortcut.weight", "1 1 96 192"},
          {"conv1.weight", "1 1 32 32"},
          {"decoder.upsamples.3.resample.1.weight", "3 3 384 192"},
          {"decoder.upsamples.3.time_conv.weight", ""},
          {"decoder.upsamples.7.time_conv.weight", ""},
          {"decoder.head.2.weight", "3 3 96 3"},
          {"conv2.weight", "1 1 16 16"}}},
        {"48 channels", VERSION_WAN2_2_TI2V, false, 196, 34, 26,
         {{"encoder.conv1.weight", "3 3 3 1920"},
          {"encoder.downsamples.0.downsamples.1.residual.6.weight", "3 3 3 25600"},
          {"encoder.downsamples.0.downsamples.2.resample.1.weight", "3 3 160 160"},
          {"encoder.downsamples.0.downsamples.2.time_conv.weight", ""},
          {"encoder.downsamples.1.downsamples.0.shortcut.weight", "1 1 1 51200"},
          {"encoder.downsamples.1.downsamples.2.time_conv.weight", "1 1 3 102400"},
          {"encoder.downsamples.2.downsamples.2.resample.1.weight", "3 3 640 640"},
          {"encoder.downsamples.3.downsamples.1.residual.0.gamma", "640 1 1 1"},
          {"encoder.downsamples.3.downsamples.2.resample.1.weight", ""},
          {"encoder.downsamples.4.downsamples.0.residual.0.gamma", ""},
          {"encoder.middle.1.to_qkv.weight", "1 1 640 1920"},
          {"encoder.head.2.weight", "3 3 3 61440"},
          {"conv1.weight", "1 1 1 9216"},
          {"decoder.conv1.weight", "3 3 3 49152"},
          {"decoder.middle.1.proj.weight", "1 1 1024 1024"},
          {"decoder.upsamples.0.upsamples.2.residual.2.weight", "3 3 3 1048576"},
          {"decoder.upsamples.0.upsamples.3.resample.1.weight", "3 3 1024 1024"},
          {"decoder.upsamples.1.upsamples.3.time_conv.weight", "1 1 3 2097152"},
          {"decoder.upsamples.2.upsamples.0.shortcut.weight", "1 1 1 524288"},
          {"decoder.upsamples.2.upsamples.3.resample.1.weight", "3 3 512 512"},
          {"decoder.upsamples.2.upsamples.3.time_conv.weight", ""},
          {"decoder.upsamples.3.upsamples.0.shortcut.weight", "1 1 1 131072"},
          {"decoder.upsamples.3.upsamples.2.residual.6.weight", "3 3 3 65536"},
          {"decoder.upsamples.3.upsamples.3.resample.1.weight", ""},
          {"decoder.head.2.weight", "3 3 3 3072"},
          {"conv2.weight", "1 1 1 2304"}}},
        {"64 channels", VERSION_QWEN_IMAGE_2_1, false, 238, 39, 29,
         {{"encoder.conv1.weight", "3 3 3 384"},
          {"encoder.downsamples.0.downsamples.2.resample.1.weight", "3 3 96 96"},
          {"encoder.downsamples.0.downsamples.2.time_conv.weight", ""},
          {"encoder.downsamples.3.downsamples.0.shortcut.weight", "1 1 1 294912"},
          {"encoder.downsamples.3.downsamples.2.time_conv.weight", "1 1 3 589824"},
          {"encoder.downsamples.4.downsamples.1.residual.6.weight", "3 3 3 589824"},
          {"encoder.downsamples.4.downsamples.2.resample.1.weight", ""},
          {"encoder.middle.1.to_qkv.weight", "1 1 768 2304"},
          {"encoder.head.2.weight", "3 3 3 98304"},
          {"conv1.weight", "1 1 1 16384"},
          {"decoder.conv1.weight", "3 3 3 73728"},
          {"decoder.upsamples.1.upsamples.3.time_conv.weight", "1 1 3 2654208"},
          {"decoder.upsamples.2.upsamples.0.shortcut.weight", "1 1 1 663552"},
          {"decoder.upsamples.2.upsamples.3.time_conv.weight", "1 1 3 663552"},
          {"decoder.upsamples.3.upsamples.3.resample.1.weight", "3 3 288 288"},
          {"decoder.upsamples.3.upsamples.3.time_conv.weight", ""},
          {"decoder.upsamples.4.upsamples.0.shortcut.weight", "1 1 1 41472"},
          {"decoder.upsamples.4.upsamples.3.resample.1.weight", ""},
          {"decoder.head.2.weight", "3 3 3 576"},
          {"conv2.weight", "1 1 1 4096"}}},
        {"64 channels, per-frame", VERSION_QWEN_IMAGE_2_1, true, 238, 37, 27,
         {{"encoder.conv1.weight", "3 3 4 96"},
          {"encoder.downsamples.1.downsamples.2.time_conv.weight", "1 1 192 192"},
          {"decoder.upsamples.2.upsamples.3.time_conv.weight", "1 1 576 1152"},
          {"conv2.weight", "1 1 64 64"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WAN::WanVAE vae(false, c.version, c.conv_2d);
        const auto  tree = tree_of(vae);
        EXPECT_EQ(tree.size(), c.count);
        for (const auto& [name, ne] : c.params) {
            auto it = tree.find(name);
            // A name missing from the tree is read as an empty string, so one comparison checks
            // both the shapes and the entries that must be absent.
            EXPECT_EQ(it == tree.end() ? "" : it->second, ne) << name;
        }
        EXPECT_EQ(vae.decoder_cache.size(), static_cast<size_t>(c.decoder_slots));
        EXPECT_EQ(vae.encoder_cache.size(), static_cast<size_t>(c.encoder_slots));

        // A decode-only model has neither the encoder nor conv1.
        WAN::WanVAE decoder_only(true, c.version, c.conv_2d);
        const auto  dtree = tree_of(decoder_only);
        for (const auto& [name, ne] : dtree) {
            // rfind with position 0 can match only at the start, so this is a prefix test.
            // "decoder.conv1.weight" passes it, while the top-level "conv1.weight" would not.
            EXPECT_EQ(name.rfind("decoder.", 0) == 0 || name.rfind("conv2.", 0) == 0, true) << name;
        }
        // The expected size is the full tree without the encoder's parameters and without conv1.
        // The factor 2 stands for the weight and the bias of conv1, which are looked up by the
        // weight alone.
        EXPECT_EQ(dtree.size(), tree.size() - tree.count("conv1.weight") * 2 -
                                    std::count_if(tree.begin(), tree.end(), [](const auto& kv) {
                                        return kv.first.rfind("encoder.", 0) == 0;
                                    }));
    }
}

TEST(WanVae, ConvolutionScaleOnlyInVersion28) {
    for (VXVersion version : {VERSION_WAN2, VERSION_WAN2_2_TI2V, VERSION_QWEN_IMAGE_2_1}) {
        for (bool conv_2d : {false, true}) {
            SCOPED_TRACE(std::to_string(version) + (conv_2d ? " per-frame" : ""));
            // 0.0078125 is 1/128, a power of two that a float holds exactly, so the scales can be
            // compared with EXPECT_EQ.
            const float             expected = version == VERSION_QWEN_IMAGE_2_1 ? 0.0078125f : 1.0f;
            WAN::WanVAE             vae(false, version, conv_2d);
            std::vector<GGMLBlock*> all;
            // Collects the blocks of the tree in one flat list, so that convolutions nested deep
            // inside residual and resampling blocks are checked too.
            vae.get_all_blocks(all);
            int convolutions = 0;
            for (GGMLBlock* block : all) {
                // The two convolution classes are told apart by their dynamic type. Blocks of
                // other types match neither branch and are skipped.
                if (auto* conv = dynamic_cast<Conv2d*>(block)) {
                    EXPECT_EQ(conv->scale, expected) << conv->get_desc();
                    ++convolutions;
                } else if (auto* causal = dynamic_cast<WAN::CausalConv3d*>(block)) {
                    EXPECT_EQ(causal->scale, expected);
                    ++convolutions;
                }
            }
            // Guards against an empty pass: if the casts stopped matching, the scale checks would
            // never run and the test would still succeed.
            EXPECT_GT(convolutions, 60);
        }
    }
}

TEST(WanVae, FrameCountsOfChunkedEncodeAndDecode) {
    struct Case {
        VXVersion version;
        bool      conv_2d;
        bool      decode;
        Shape     in;
        Shape     out;
    };
    // Shapes are width, height, frames, channels. Encoding T frames gives 1 + (T - 1) / 4 latent
    // frames, rounded down, so 4 frames give 1, 5 give 2, and both 9 and 10 give 3. Decoding gives
    // 1 + 4 * (T - 1), so 21 latent frames become 81. Width and height change by 8 for
    // VERSION_WAN2 and VERSION_MING_IMAGE and by 16 for the other two.
    const Case cases[] = {
        {VERSION_WAN2, false, false, {16, 24, 1, 3}, {2, 3, 1, 16}},
        {VERSION_WAN2, false, false, {16, 24, 4, 3}, {2, 3, 1, 16}},
        {VERSION_WAN2, false, false, {16, 24, 5, 3}, {2, 3, 2, 16}},
        {VERSION_WAN2, false, false, {16, 24, 9, 3}, {2, 3, 3, 16}},
        {VERSION_WAN2, false, false, {16, 24, 10, 3}, {2, 3, 3, 16}},
        {VERSION_WAN2, false, true, {2, 3, 1, 16}, {16, 24, 1, 3}},
        {VERSION_WAN2, false, true, {2, 3, 2, 16}, {16, 24, 5, 3}},
        {VERSION_WAN2, false, true, {2, 3, 21, 16}, {16, 24, 81, 3}},
        {VERSION_WAN2, true, false, {16, 24, 9, 3}, {2, 3, 3, 16}},
        {VERSION_WAN2, true, true, {2, 3, 2, 16}, {16, 24, 5, 3}},
        {VERSION_MING_IMAGE, false, true, {2, 3, 1, 16}, {16, 24, 1, 4}},
        {VERSION_WAN2_2_TI2V, false, false, {32, 48, 1, 3}, {2, 3, 1, 48}},
        {VERSION_WAN2_2_TI2V, false, false, {32, 48, 5, 3}, {2, 3, 2, 48}},
        {VERSION_WAN2_2_TI2V, false, true, {2, 3, 1, 48}, {32, 48, 1, 3}},
        {VERSION_WAN2_2_TI2V, false, true, {2, 3, 2, 48}, {32, 48, 5, 3}},
        {VERSION_QWEN_IMAGE_2_1, false, false, {32, 48, 1, 4}, {2, 3, 1, 64}},
        {VERSION_QWEN_IMAGE_2_1, false, true, {2, 3, 1, 64}, {32, 48, 1, 4}},
        {VERSION_QWEN_IMAGE_2_1, true, true, {2, 3, 1, 64}, {32, 48, 1, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + (c.conv_2d ? " per-frame " : " ") + (c.decode ? "decode " : "encode ") +
                     std::to_string(c.in[2]));
        ShapeContext s;
        // The full-width model can be used here because its parameters are headers in the context
        // without storage.
        WAN::WanVAE  vae(false, c.version, c.conv_2d);
        vae.init(s.ctx, TensorStorageMap{}, "vae");
        ggml_tensor* x   = ggml_new_tensor(s.ctx, GGML_TYPE_F32, 4, c.in.data());
        // This only builds the graph. The output shape is known from the tensor headers as soon as
        // the last node exists, so nothing is computed, even for the 81-frame case.
        ggml_tensor* out = c.decode ? vae.decode(&s.rc, x, 1) : vae.encode(&s.rc, x, 1);
        EXPECT_EQ(shape_of(out), c.out);
    }
}

// Frames past the last full chunk of four are dropped, and per-frame
// convolutions encode only the first frame of each chunk: changing the
// frames not encoded leaves the latents unchanged, changing one that is
// encoded does not.
TEST(WanVae, EncodeReadsOnlyTheChunkFrames) {
    struct Case {
        bool                 conv_2d;
        int64_t              frames;
        std::vector<int64_t> ignored;
        int64_t              used;
    };
    // The first chunk is frame 0 alone and the later ones hold four frames. With 7 frames the
    // chunks are 0 and 1 to 4, so 5 and 6 are left over. With 4 frames no second chunk is full and
    // only frame 0 counts. With 9 frames and per-frame convolutions the chunks start at 0, 1 and
    // 5, and the other six frames are ignored.
    const Case cases[] = {
        {false, 4, {1, 2, 3}, 0},
        {false, 7, {5, 6}, 4},
        {true, 9, {2, 3, 4, 6, 7, 8}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + (c.conv_2d ? " per-frame" : ""));
        TinyVae         tiny(VERSION_WAN2, c.conv_2d);
        const Shape     ne{16, 16, c.frames, 3};
        const int64_t   plane = ne[0] * ne[1];
        const auto      base  = vx_test::fixture_values("wan.clip", ne[0] * ne[1] * ne[2] * ne[3], -1.0, 1.0, 0.0);
        // Each run gets a new graph but uses the same weights, so two results can differ only
        // through the clip.
        auto            encode = [&](const std::vector<float>& clip) {
            Graph g;
            return g.run(tiny.vae.encode(&g.rc, g.f32(clip, ne[0], ne[1], ne[2], ne[3]), 1));
        };
        // Works on a copy, so the base clip stays intact for the next comparison.
        auto changed = [&](const std::vector<int64_t>& frames) {
            std::vector<float> clip = base;
            for (int64_t f : frames) {
                for (int64_t ch = 0; ch < ne[3]; ++ch) {
                    for (int64_t i = 0; i < plane; ++i) {
                        // Frames of one channel lie together, so frame f of channel ch is plane ch
                        // * frames + f. Scaling by -0.5 changes each value that is not zero, and
                        // the loop over ch applies it to all three channels.
                        clip[(ch * ne[2] + f) * plane + i] *= -0.5f;
                    }
                }
            }
            return clip;
        };
        const auto reference = encode(base);
        // The comparison is exact. An ignored frame must not enter the calculation at all, so not
        // even a rounding difference is accepted.
        EXPECT_EQ(encode(changed(c.ignored)), reference);
        // The counterpart shows that the encoder does react to a changed frame; otherwise a
        // constant output would also satisfy the check above.
        EXPECT_NE(encode(changed({c.used})), reference);
    }
}

// The per-frame decoder stands every latent frame after the first for four
// pixel frames.
TEST(WanVae, PerFrameDecodeRepeatsLaterFramesFourTimes) {
    TinyVae     tiny(VERSION_WAN2, true);
    const Shape ne{2, 2, 2, 4};
    // 32 values fill 2 by 2 latents, 2 frames and 4 channels.
    const auto  z = vx_test::fixture_values("wan.z", 32, -1.0, 1.0, 0.0);
    Graph       g;
    ggml_tensor* out = tiny.vae.decode(&g.rc, g.f32(z, ne[0], ne[1], ne[2], ne[3]), 1);
    // Fatal because the offsets below are computed from exactly this shape. Two latent frames give
    // 1 + 4 = 5 pixel frames.
    ASSERT_EQ(shape_of(out), (Shape{16, 16, 5, 3}));
    const auto    y     = g.run(out);
    const int64_t plane = 16 * 16;
    // Gathers one frame from the three channels, which lie five planes apart. Frame 2 of channel
    // 1, for example, is plane 1 * 5 + 2 = 7.
    auto          frame = [&](int64_t t) {
        std::vector<float> f;
        for (int64_t ch = 0; ch < 3; ++ch) {
            f.insert(f.end(), y.begin() + (ch * 5 + t) * plane, y.begin() + (ch * 5 + t + 1) * plane);
        }
        return f;
    };
    // The two latent frames must give different images. If the output were the same everywhere,
    // the equalities below would hold without showing any repetition.
    EXPECT_NE(frame(0), frame(1));
    for (int64_t t = 2; t < 5; ++t) {
        EXPECT_EQ(frame(t), frame(1)) << t;
    }
}

// Tiles decoded one after another with the decoder cache carried over give
// the whole decode; the chunk number is the global latent frame, so only
// global frame 0 stays unstretched in time.
TEST(WanVae, TiledChunksContinueTheWholeDecode) {
    struct Case {
        bool                 conv_2d;
        std::vector<int64_t> tiles; // latent frames per tile
        int64_t              decode_frames;
    };
    // decode_frames limits how many latent frames go through the decoder at once, independently of
    // the tile length. A tile of 5 with a limit of 3 takes two chunks, and a tile of 1 takes a
    // single short one. The {1, 2, 2, 4} case has a first tile that holds nothing but global frame
    // 0.
    const Case cases[] = {
        {false, {4, 5}, 4},
        {false, {3, 5}, 2}, // the second tile's chunks start at global frames 3, 5 and 7
        {false, {1, 2, 2, 4}, 2},
        {false, {5}, 3},
        {true, {2, 3}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tiles.size()) + " tiles" + (c.conv_2d ? " per-frame" : ""));
        TinyVae tiny(VERSION_WAN2, c.conv_2d);
        int64_t frames = 0;
        for (int64_t n : c.tiles) {
            frames += n;
        }
        const Shape   ne{2, 2, frames, 4};
        const auto    z = vx_test::fixture_values("wan.tiles", ne[0] * ne[1] * ne[2] * ne[3], -1.0, 1.0, 0.0);
        // The reference is kept as plain values, so its graph can be released at the end of the
        // inner block before the tiled one is built.
        std::vector<float> whole;
        {
            Graph g;
            whole = g.run(tiny.vae.decode(&g.rc, g.f32(z, ne[0], ne[1], ne[2], ne[3]), 1));
        }
        // The tiles are built into one graph, because the cache left by one tile is made of graph
        // tensors that the next tile reads.
        Graph g;
        ggml_tensor* zt = g.f32(z, ne[0], ne[1], ne[2], ne[3]);
        // Must come before the first tile and not between tiles. The model has just decoded the
        // whole clip, and the first tile has to start without any earlier state, while the later
        // ones need what their predecessor left.
        tiny.vae.clear_cache();
        ggml_tensor* out   = nullptr;
        int64_t      start = 0;
        for (int64_t n : c.tiles) {
            // The view selects n frames from start on and keeps the strides of the full clip, so
            // its channels are separated by the frames left out. ggml_cont() copies it into a
            // contiguous tensor of its own.
            ggml_tensor* tile = ggml_cont(g.ctx(), ggml_view_4d(g.ctx(), zt, ne[0], ne[1], n, ne[3], zt->nb[1],
                                                                 zt->nb[2], zt->nb[3], start * zt->nb[2]));
            // start is the position in the whole clip. A later tile given 0 here would have its
            // first latent frame decoded to one pixel frame instead of four.
            ggml_tensor* y    = tiny.vae.decode_tiled_chunk(&g.rc, tile, start, 1, c.decode_frames);
            // Tiles of 4 and 5 latent frames give 1 + 4 * 3 = 13 and 4 * 5 = 20 pixel frames.
            // Together that is 33, the same as 1 + 4 * 8 for the whole.
            EXPECT_EQ(y->ne[2], start == 0 ? 1 + 4 * (n - 1) : 4 * n);
            // Joined along the frame axis without overlap or blending: the carried cache alone has
            // to make the seams fit.
            out = out == nullptr ? y : ggml_concat(g.ctx(), out, y, 2);
            start += n;
        }
        ASSERT_EQ(shape_of(out), (Shape{16, 16, 1 + 4 * (frames - 1), 3}));
        // A small tolerance is allowed because the chunks are cut differently from those of the
        // whole decode, so rounding may differ.
        EXPECT_TRUE(vx_test::near(g.run(out), whole, 1e-5));
    }
}

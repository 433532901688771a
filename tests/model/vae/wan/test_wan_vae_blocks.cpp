// The Wan video autoencoder blocks against the torch re-implementation of
// tests/fixtures/wan_vae/generate.py: the causal convolution run in cached
// chunks against one convolution over the clip, folded time kernels, the
// encoder and decoder at base width 8 driven chunk by chunk, the patch and
// shortcut index maps, and the cache slots one network call takes.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/vae/wan/wan_vae_blocks.h"
#include "support/compute_threads.h"
#include "support/fixture_values.h"

namespace {

using Shape = std::vector<int64_t>;

// The archive is read on the first call and kept in a static, so later lookups reuse it. The array
// has to live that long because it is returned by reference.
const std::vector<float>& wan_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/wan_vae/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// Takes all four ggml extents, trailing ones included, so expected shapes must be written with
// four entries, as in {1, 1, 1, 4}.
Shape vae_blocks_shape_of(const ggml_tensor* t) {
    return Shape(t->ne, t->ne + 4);
}

// Inputs in [-1, 1]; on a 1/1024 grid when `grid` (held exactly in half precision).
std::vector<float> input_values(const std::string& name, const Shape& ne, bool grid = false) {
    return vx_test::fixture_values(name, ne[0] * ne[1] * ne[2] * ne[3], -1.0, 1.0, grid ? 1.0 / 1024 : 0.0);
}

// Every parameter by the fixture's fan-in rule on its extents.
void vae_blocks_fill_fan_in(vx_test::BlockParams& params) {
    // The values depend on a parameter's name and extents, not on the case. Cases that build a
    // network again under the same prefix get the same weights and can share one reference.
    for (const auto& [name, t] : params.tensors) {
        params.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
    }
}

// A graph on the tests' compute thread count.
struct VaeBlocksGraph : vx_test::HelperGraph {
    VaeBlocksGraph() { ggml_backend_cpu_set_n_threads(vx_test::helper_backend(), vx_test::kComputeThreads); }
};

// Frames [start, start + n) of a host clip [W, H, T, C].
ggml_tensor* frames_of(VaeBlocksGraph& g, const std::vector<float>& clip, const Shape& ne, int64_t start, int64_t n) {
    const int64_t      plane = ne[0] * ne[1];
    std::vector<float> part;
    // Time lies inside each channel, so a range of frames is contiguous per channel only and is
    // copied channel by channel. For a {6, 5, 5, 3} clip with start 1 and n 4, a plane is 30
    // values and channel 1 is copied from (1 * 5 + 1) * 30 = 180 up to 300.
    for (int64_t c = 0; c < ne[3]; ++c) {
        const auto from = clip.begin() + (c * ne[2] + start) * plane;
        part.insert(part.end(), from, from + n * plane);
    }
    return g.f32(part, ne[0], ne[1], n, ne[3]);
}

// Runs `step` over consecutive chunks of the clip with one feature cache
// (its index reset before each chunk) and joins the outputs along time.
ggml_tensor* run_chunks(VaeBlocksGraph& g, const std::vector<float>& clip, const Shape& ne, const std::vector<int64_t>& sizes,
                        size_t slots,
                        const std::function<ggml_tensor*(ggml_tensor*, WAN::FeatureCache&, int&, int)>& step) {
    // The slots start empty and outlive the single chunks. They hold graph tensors, so a later
    // chunk's nodes build on those of earlier chunks, and nothing is computed until the caller
    // runs the joined output.
    WAN::FeatureCache cache(slots, nullptr);
    ggml_tensor*      out   = nullptr;
    int64_t           start = 0;
    for (size_t chunk = 0; chunk < sizes.size(); ++chunk) {
        // Layers find their slot by the order in which they are called. Without the reset, the
        // second chunk would go on to fresh slots and lose the frames the first one left.
        int          index = 0;
        ggml_tensor* y = step(frames_of(g, clip, ne, start, sizes[chunk]), cache, index, static_cast<int>(chunk));
        // Dimension 2 is time. The first output is taken as it is, since there is nothing to join
        // it to yet; an empty list of sizes would return null.
        out            = out == nullptr ? y : ggml_concat(g.ctx(), out, y, 2);
        // The sizes must add up to the clip's frame count: a smaller sum leaves frames out, a
        // larger one reads past the clip.
        start += sizes[chunk];
    }
    return out;
}

} // namespace

TEST(WanCausalConv3d, CachedChunksEqualOneConvolutionOverTheClip) {
    const Shape ne{6, 5, 5, 3};
    const auto  clip = input_values("conv.x", ne, true);
    struct Case {
        const char*          what;
        const char*          prefix;
        Shape                stored; // catalogue extents of the weight, empty: none stored
        int                  kernel_t;
        std::vector<int64_t> chunks;
        bool                 circular; // W and H wrap around, time still padded with zeros
        const char*          ref;
    };
    // Cases that differ only in their chunks name the same reference, so the split must not show
    // in the result. The circular pair has its own reference because wrapping W and H changes the
    // values at the borders.
    const Case cases[] = {
        {"one frame per chunk", "conv", {}, 3, {1, 1, 1, 1, 1}, false, "conv.whole"},
        {"the first frame, then four", "conv", {}, 3, {1, 4}, false, "conv.whole"},
        {"two, then three", "conv", {}, 3, {2, 3}, false, "conv.whole"},
        {"the whole clip at once", "conv", {}, 3, {5}, false, "conv.whole"},
        {"circular, the whole clip at once", "conv", {}, 3, {5}, true, "conv.circular"},
        {"circular, the first frame, then four", "conv", {}, 3, {1, 4}, true, "conv.circular"},
        {"folded time kernel, one frame per chunk", "fold", {3, 3, 1, 12}, 1, {1, 1, 1, 1, 1}, false, "fold.out"},
        {"folded time kernel, the first frame, then four", "fold", {3, 3, 1, 12}, 1, {1, 4}, false, "fold.out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The block asks for a time kernel of 3 in each case; the folded ones get an extent of 1
        // from the stored weight during init.
        WAN::CausalConv3d   conv(3, 4, {3, 3, 3}, {1, 1, 1}, {1, 1, 1});
        vx_test::BlockParams params;
        if (!c.stored.empty()) {
            // The stored extents must be in the catalogue before init, which reads them to choose
            // the kernel.
            params.add(std::string(c.prefix) + ".weight", GGML_TYPE_F16, c.stored);
        }
        params.init(conv, c.prefix);
        ASSERT_EQ(std::get<0>(conv.kernel_size), c.kernel_t);
        // Padding follows the kernel: 1 for a time extent of 3, 0 for an extent of 1.
        EXPECT_EQ(std::get<0>(conv.padding), c.kernel_t == 3 ? 1 : 0);
        // ggml tensors have four extents, so the 3 input and 4 output channels share the last one:
        // 3 * 4 = 12.
        EXPECT_EQ(vae_blocks_shape_of(params.at(std::string(c.prefix) + ".weight")), (Shape{3, 3, c.kernel_t, 12}));
        vae_blocks_fill_fan_in(params);

        VaeBlocksGraph g;
        // Set before run_chunks, because the convolutions are added to the graph there.
        g.rc.circular_x = g.rc.circular_y = c.circular;
        int   calls     = 0;
        auto* out   = run_chunks(g, clip, ne, c.chunks, 1, [&](ggml_tensor* x, WAN::FeatureCache& cache, int& i, int) {
            ggml_tensor* y = WAN::cached_conv(&g.rc, &conv, x, cache, i);
            EXPECT_EQ(i, 1);
            EXPECT_NE(cache[0], nullptr);
            // The slot keeps the last two frames seen (one after a lone first frame).
            EXPECT_EQ(cache[0]->ne[2], calls == 0 ? std::min<int64_t>(x->ne[2], 2) : 2);
            ++calls;
            return y;
        });
        EXPECT_EQ(vae_blocks_shape_of(out), (Shape{6, 5, 5, 4}));
        EXPECT_TRUE(vx_test::near(g.run(out), wan_ref(c.ref), 1e-4));
    }
}

TEST(WanVaeNetworks, EncoderAndDecoderMatchTorchChunkByChunk) {
    struct Case {
        const char*          tag;
        bool                 residual_stages;
        int64_t              image_channels;
        bool                 decoder;
        int64_t              frames; // input frames (latent frames for the decoder)
        std::vector<int64_t> chunks;
        Shape                out;
    };
    // Three resampling steps take 16 pixels to 2 and back. In time the first frame stands alone
    // and each further latent frame stands for four: 5 frames encode to 1 + 4 / 4 = 2, and 2
    // latent frames decode to 1 + 4 = 5. The 12 image channels are what patchify with size 2 makes
    // of 3.
    const Case cases[] = {
        {"flat", false, 3, false, 1, {1}, {2, 2, 1, 8}},
        {"flat", false, 3, false, 5, {1, 4}, {2, 2, 2, 8}},
        {"flat", false, 3, true, 1, {1}, {16, 16, 1, 3}},
        {"flat", false, 3, true, 2, {1, 1}, {16, 16, 5, 3}},
        {"res", true, 12, false, 1, {1}, {2, 2, 1, 8}},
        {"res", true, 12, false, 5, {1, 4}, {2, 2, 2, 8}},
        {"res", true, 12, true, 1, {1}, {16, 16, 1, 12}},
        {"res", true, 12, true, 2, {1, 1}, {16, 16, 5, 12}},
    };
    const std::vector<int> mult{1, 2, 4, 4};
    for (const Case& c : cases) {
        const std::string net = std::string(c.tag) + (c.decoder ? ".dec" : ".enc");
        SCOPED_TRACE(net + " " + std::to_string(c.frames));
        std::shared_ptr<GGMLBlock> root;
        if (c.decoder) {
            // The flags say which of the three upsampling steps also double time. The encoder
            // below has them in reverse order, since its steps run from full resolution down.
            root = std::make_shared<WAN::Decoder3d>(8, 4, c.image_channels, mult, 2,
                                                    std::vector<bool>{true, true, false}, c.residual_stages);
        } else {
            root = std::make_shared<WAN::Encoder3d>(8, 8, c.image_channels, mult, 2,
                                                    std::vector<bool>{false, true, true}, c.residual_stages);
        }
        vx_test::BlockParams params;
        params.init(*root, net);
        vae_blocks_fill_fan_in(params);

        const Shape in_ne = c.decoder ? Shape{2, 2, c.frames, 4} : Shape{16, 16, c.frames, c.image_channels};
        const auto  input = input_values(net + (c.decoder ? ".z" : ".x") + std::to_string(c.frames), in_ne);
        VaeBlocksGraph       g;
        // 32 slots are what the decoder takes with these stages; the encoder uses 24 of them.
        auto*       out = run_chunks(g, input, in_ne, c.chunks, 32,
                                     [&](ggml_tensor* x, WAN::FeatureCache& cache, int& i, int chunk) {
                                   if (c.decoder) {
                                       return static_cast<WAN::Decoder3d&>(*root).forward(&g.rc, x, 1, cache, i, chunk);
                                   }
                                   return static_cast<WAN::Encoder3d&>(*root).forward(&g.rc, x, 1, cache, i, chunk);
                               });
        // Stops the case on a wrong shape, before values of a different layout are compared.
        ASSERT_EQ(vae_blocks_shape_of(out), c.out);
        const std::string ref = net + ".out" + std::to_string(c.frames);
        EXPECT_TRUE(vx_test::near(g.run(out), wan_ref(ref), 1e-3, 1e-3));
    }
}

TEST(WanVaeNetworks, CacheSlotsTakenPerCall) {
    struct Case {
        const char* what;
        bool        decoder;
        bool        residual_stages;
        bool        conv_2d;
        int64_t     image_channels;
        int         slots;
    };
    // 16 latent channels, base width 8, stages (1, 2, 4, 4), two residual blocks.
    const Case cases[] = {
        {"encoder, flat stages", false, false, false, 3, 24},
        {"decoder, flat stages", true, false, false, 3, 32},
        {"encoder, residual stages", false, true, false, 12, 24},
        {"decoder, residual stages", true, true, false, 12, 32},
        // Per-frame convolutions (no temporal stages): conv1 and head.2 take
        // no slot, residual blocks still two.
        {"encoder, per-frame convolutions", false, true, true, 12, 20},
        {"decoder, per-frame convolutions", true, true, true, 12, 28},
    };
    const std::vector<int> mult{1, 2, 4, 4};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<GGMLBlock> root;
        // Per-frame convolutions come without temporal resampling.
        const std::vector<bool> down = c.conv_2d ? std::vector<bool>(3, false) : std::vector<bool>{false, true, true};
        const std::vector<bool> up   = c.conv_2d ? std::vector<bool>(3, false) : std::vector<bool>{true, true, false};
        if (c.decoder) {
            root = std::make_shared<WAN::Decoder3d>(8, 16, c.image_channels, mult, 2, up, c.residual_stages, c.conv_2d);
        } else {
            root = std::make_shared<WAN::Encoder3d>(8, 32, c.image_channels, mult, 2, down, c.residual_stages,
                                                    c.conv_2d);
        }
        vx_test::BlockParams params;
        params.init(*root, "net");
        vx_test::HelperGraph g; // graphs are built, not computed
        // Larger than the highest expected count of 32, so a few slots too many show up in the
        // index check.
        WAN::FeatureCache    cache(40, nullptr);
        // The second pass finds the slots filled by the first and takes other paths through the
        // network, yet it must use the same number of slots.
        for (int chunk = 0; chunk < 2; ++chunk) {
            int          index = 0;
            // A causal encoder takes one frame first and four afterwards; per-frame networks get
            // one each time. The decoder's input below is one latent frame in both passes.
            const int64_t frames = chunk == 0 || c.conv_2d ? 1 : 4;
            ggml_tensor*  x = c.decoder ? ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 2, 2, 1, 16)
                                        : ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 16, 16, frames, c.image_channels);
            ggml_tensor* y = c.decoder ? static_cast<WAN::Decoder3d&>(*root).forward(&g.rc, x, 1, cache, index, chunk)
                                       : static_cast<WAN::Encoder3d&>(*root).forward(&g.rc, x, 1, cache, index, chunk);
            EXPECT_EQ(index, c.slots) << "chunk " << chunk;
            // Two doublings in time turn a later latent frame into 4. The decoder's first chunk
            // gives 1 frame, and the encoder reduces both 1 and 4 frames to 1.
            EXPECT_EQ(y->ne[2], c.decoder && chunk > 0 && !c.conv_2d ? 4 : 1) << "chunk " << chunk;
        }
    }
}

TEST(WanVaePatches, IndexMapsMatchNumpy) {
    const Shape ne{4, 6, 4, 3}; // [W, H, T, C]
    const auto  x = input_values("map.x", ne);
    {
        VaeBlocksGraph        g;
        ggml_tensor* p = WAN::WanVAE::patchify(&g.rc, g.f32(x, 4, 6, 4, 3), 2);
        EXPECT_EQ(vae_blocks_shape_of(p), (Shape{2, 3, 4, 12}));
        // Compared exactly, since patchify only moves values: 4x6 pixels with 3 channels become
        // 2x3 with 3 * 2 * 2 = 12.
        EXPECT_EQ(g.run(p), wan_ref("map.patchify"));
    }
    {
        VaeBlocksGraph        g;
        ggml_tensor* back = WAN::WanVAE::unpatchify(&g.rc, WAN::WanVAE::patchify(&g.rc, g.f32(x, 4, 6, 4, 3), 2), 2);
        EXPECT_EQ(vae_blocks_shape_of(back), ne);
        EXPECT_EQ(g.run(back), x);
    }
    {
        VaeBlocksGraph        g;
        ggml_tensor* in = g.f32(x, 4, 6, 4, 3);
        // With patch size 1 the very same tensor must come back, so pointers are compared and no
        // graph is run.
        EXPECT_EQ(WAN::WanVAE::patchify(&g.rc, in, 1), in);
        EXPECT_EQ(WAN::WanVAE::unpatchify(&g.rc, in, 1), in);
    }

    struct Case {
        const char* ref;
        bool        up;
        int64_t     out_channels;
        bool        temporal;
        bool        starts_clip;
        int64_t     frames; // the last frames of the clip
        Shape       out;
    };
    // Worked for the first case: 3 frames and the zero frame make 4, halved to 2. Halving W, H and
    // T gathers 3 * 8 = 24 values per output position, four for each of the 6 channels. Going up
    // in time, 4 frames become 8, or 7 at the start of a clip, where the first frame is not
    // doubled.
    const Case cases[] = {
        {"map.avg_down_t", false, 6, true, false, 3, {2, 3, 2, 6}}, // one zero frame in front
        {"map.avg_down_s", false, 4, false, false, 4, {2, 3, 4, 4}},
        {"map.dup_up_t", true, 6, true, false, 4, {8, 12, 8, 6}},
        {"map.dup_up_t_start", true, 6, true, true, 4, {8, 12, 7, 6}},
        {"map.dup_up_s", true, 6, false, false, 4, {8, 12, 4, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ref);
        VaeBlocksGraph        g;
        // Starts at 4 - frames, so the three-frame case reads frames 1 to 3.
        ggml_tensor* in = frames_of(g, x, ne, 4 - c.frames, c.frames);
        ggml_tensor* out =
            c.up ? WAN::DupUp3D(3, c.out_channels, c.temporal).forward(&g.rc, in, c.starts_clip, 1)
                 : WAN::AvgDown3D(3, c.out_channels, c.temporal, true).forward(&g.rc, in, 1);
        EXPECT_EQ(vae_blocks_shape_of(out), c.out);
        EXPECT_TRUE(vx_test::near(g.run(out), wan_ref(c.ref), 1e-6));
    }
}

TEST(WanVaeBlocks, NormGainTakesTheStoredShapeAndRefusesAWrongCount) {
    {
        WAN::RMS_norm        norm(4);
        vx_test::BlockParams params;
        params.add("n.gamma", GGML_TYPE_F32, {1, 1, 1, 4});
        params.init(norm, "n");
        // The four-dimensional stored shape is kept because its element count matches the norm's 4
        // channels.
        EXPECT_EQ(vae_blocks_shape_of(params.at("n.gamma")), (Shape{1, 1, 1, 4}));
    }
    {
        WAN::RMS_norm        norm(4);
        vx_test::BlockParams params;
        params.add("n.gamma", GGML_TYPE_F32, {1, 1, 5});
        // Five gains for 4 channels must fail in init, before a graph could use them. The norm is
        // initialised directly here, so the expected exception covers that call alone.
        EXPECT_THROW(norm.init(params.ctx(), params.catalogue, "n"), std::runtime_error);
    }
}

// The Flux transformer: configuration detected from metadata-only catalogues
// of the real shapes, the children each of the eleven versions builds, the
// refused pixel-model kernel, the model arguments, and whole forward passes of
// a tiny network (hidden 128 in 4 heads, 2 double + 2 single blocks) against
// the torch re-implementation of tests/fixtures/flux/generate.py.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/flux/flux_blocks.h"
#include "model/diffusion/flux/flux_config.h"
#include "model/diffusion/flux/flux_model.h"
#include "model/diffusion/flux/flux_modulation.h"
#include "support/fixture_values.h"

namespace flux_model_test {

using vx_test::BlockParams;
using vx_test::HelperGraph;
using vx_test::near;
using Shapes = std::map<std::string, std::vector<int64_t>>;

// ---- detection ---------------------------------------------------------------------------

struct Stored {
    std::string          name;
    // In ggml order, innermost dimension first: {4096, 3072} is a linear weight from 4096 inputs
    // to 3072 outputs.
    std::vector<int64_t> ne;
    // Copied to w4_convrot_kind. The packed txt_in case sets it to 1; 0 is an ordinary tensor,
    // whose stored shape is taken as it is.
    int32_t              w4_kind = 0;
};

// Builds metadata without any tensor data, which is enough because detection reads names and
// shapes. The map is keyed by name, so of two entries with the same name the later one stays.
TensorStorageMap catalogue(const std::vector<Stored>& tensors) {
    TensorStorageMap map;
    for (const Stored& s : tensors) {
        TensorStorage ts = vx_test::storage(s.name, GGML_TYPE_F16, s.ne);
        ts.w4_convrot_kind = s.w4_kind;
        map[s.name]        = ts;
    }
    return map;
}

// The names of a 19 + 38 block model, single blocks listed first and both
// kinds from the highest index down.
std::vector<Stored> full_depth_blocks(const std::string& p) {
    std::vector<Stored> out;
    // Descending indices make the first name seen the highest, so a depth counted from the last
    // name, or by stopping at the first gap, comes out wrong. The right answer is the highest
    // index plus one: 37 gives 38 single blocks and 18 gives 19 double blocks.
    for (int i = 37; i >= 0; i--) {
        out.push_back({p + "single_blocks." + std::to_string(i) + ".linear2.weight", {15360, 3072}});
    }
    for (int i = 18; i >= 0; i--) {
        out.push_back({p + "double_blocks." + std::to_string(i) + ".img_attn.qkv.weight", {3072, 9216}});
    }
    return out;
}

// Each case is a small catalogue with the configuration expected from it. Fields whose tensors are
// left out must keep the version's preset, so a case stores just the tensors it is about.
TEST(FluxConfig, DetectionReadsTheStoredShapes) {
    const std::string p = "model.diffusion_model.";
    struct Case {
        const char*         what;
        VXVersion           version;
        std::vector<Stored> tensors;
        int                 depth, single;
        // context is read from the first dimension of txt_in and hidden from the second.
        int64_t             context, hidden;
        int                 heads, patch;
        bool                guidance, fake_x2, pulid;
    };
    std::vector<Stored> flux_dev = full_depth_blocks(p);
    flux_dev.push_back({p + "txt_in.weight", {4096, 3072}});
    flux_dev.push_back({p + "guidance_in.in_layer.weight", {256, 3072}});
    // The key norm has one scale per channel of a head, so 128 gives 3072 / 128 = 24 heads.
    flux_dev.push_back({p + "double_blocks.0.txt_attn.norm.key_norm.scale", {128}});
    // A text encoder's blocks under another prefix are not the network's.
    flux_dev.push_back({"text_encoders.t5xxl.double_blocks.40.weight", {8, 8}});

    std::vector<Stored> pulid = full_depth_blocks(p);
    // The PuLID blocks are numbered in one run from 0 to 19, although they are spread over double
    // and single blocks.
    for (int k = 0; k < 20; k++) {
        pulid.push_back({p + "pulid_ca." + std::to_string(k) + ".to_q.weight", {3072, 2048}});
    }

    // How the numbers follow: the packed txt_in stores two 4-bit values in a byte, so 2048 means
    // 4096 inputs. A key norm of 64 gives 3072 / 64 = 48 heads. The __32x32__ marker sets patch
    // 32, and a 16-wide kernel is then half a patch, which sets fake_patch_x2; a 32-wide kernel is
    // the whole patch and leaves it off. Without the marker a 16-wide kernel is the whole patch of
    // 16.
    const Case cases[] = {
        {"19/38 blocks in any order, guidance", VERSION_FLUX, flux_dev, 19, 38, 4096, 3072, 24, 2, true, false,
         false},
        {"packed 4-bit txt_in", VERSION_FLUX,
         {{p + "txt_in.weight", {2048, 3072}, 1}, {p + "single_blocks.0.norm.key_norm.scale", {128}}}, 0, 1, 4096,
         3072, 24, 2, false, false, false},
        {"narrow model, the single block's key norm", VERSION_FLUX2_KLEIN,
         {{p + "txt_in.weight", {7680, 3072}}, {p + "single_blocks.0.norm.key_norm.scale", {64}}}, 0, 1, 7680, 3072,
         48, 1, false, false, false},
        {"pixel model, 32 x 32 marker and a 16-wide kernel", VERSION_CHROMA_RADIANCE,
         {{p + "__32x32__", {1}}, {p + "img_in_patch.weight", {16, 16, 3, 3072}}}, 0, 0, 4096, 3072, 24, 32, false,
         true, false},
        {"pixel model, 32 x 32 marker and a 32-wide kernel", VERSION_CHROMA_RADIANCE,
         {{p + "__32x32__", {1}}, {p + "img_in_patch.weight", {32, 32, 3, 3072}}}, 0, 0, 4096, 3072, 24, 32, false,
         false, false},
        {"pixel model, 16-wide kernel", VERSION_CHROMA_RADIANCE, {{p + "img_in_patch.weight", {16, 16, 3, 3072}}}, 0,
         0, 4096, 3072, 24, 16, false, false, false},
        {"20 PuLID blocks", VERSION_FLUX, pulid, 19, 38, 4096, 3072, 24, 2, false, false, true},
        {"nothing stored keeps the defaults", VERSION_LONGCAT_IMAGE, {}, 0, 0, 3584, 3072, 24, 2, false, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The prefix is passed without its final dot, while the stored names carry it.
        const Flux::FluxConfig cfg =
            Flux::FluxConfig::detect_from_weights(catalogue(c.tensors), "model.diffusion_model", c.version);
        EXPECT_EQ(cfg.version, c.version);
        EXPECT_EQ(cfg.depth, c.depth);
        EXPECT_EQ(cfg.depth_single_blocks, c.single);
        EXPECT_EQ(cfg.context_in_dim, c.context);
        EXPECT_EQ(cfg.hidden_size, c.hidden);
        EXPECT_EQ(cfg.num_heads, c.heads);
        EXPECT_EQ(cfg.patch_size, c.patch);
        EXPECT_EQ(cfg.guidance_embed, c.guidance);
        EXPECT_EQ(cfg.fake_patch_x2, c.fake_x2);
        EXPECT_EQ(cfg.has_pulid, c.pulid);
    }
    const Flux::FluxConfig with_pulid =
        Flux::FluxConfig::detect_from_weights(catalogue(pulid), "model.diffusion_model", VERSION_FLUX);
    // The table checks just the flag, so the count is checked here: 10 blocks after the 19 double
    // blocks and 10 after the 38 single ones.
    EXPECT_EQ(with_pulid.pulid_block_count(), 20);

    // The marker works by its name; its one element carries no setting.
    const Flux::FluxConfig x0 = Flux::FluxConfig::detect_from_weights(
        catalogue({{p + "__x0__", {1}}}), "model.diffusion_model", VERSION_CHROMA_RADIANCE);
    EXPECT_TRUE(x0.x0_prediction);
    // The preset has it off, so the true above comes from the marker.
    EXPECT_FALSE(Flux::FluxConfig::preset(VERSION_CHROMA_RADIANCE).x0_prediction);
}

// Without the 32 x 32 marker the patch is 16, which leaves 16 and 8 as the kernel widths that fit.
// The block index at the end, 99999999999, is larger than a 32-bit integer can hold, and it too
// must end in a runtime_error.
TEST(FluxConfig, PixelKernelNeitherThePatchNorItsHalfIsRefused) {
    const std::string name = "model.diffusion_model.img_in_patch.weight";
    // 32 is in the list although the table above accepts it: there the __32x32__ marker is stored
    // as well, here it is not.
    for (int64_t kernel : {7, 4, 32}) {
        SCOPED_TRACE(kernel);
        // A try block instead of EXPECT_THROW, because the message is checked too: it has to name
        // the tensor, so that a user can tell which weight does not fit.
        try {
            Flux::FluxConfig::detect_from_weights(catalogue({{name, {kernel, kernel, 3, 3072}}}),
                                                  "model.diffusion_model", VERSION_CHROMA_RADIANCE);
            ADD_FAILURE() << "a " << kernel << "-wide kernel was accepted for patch 16";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
        }
    }
    // A block index no network has is refused rather than built.
    EXPECT_THROW(Flux::FluxConfig::detect_from_weights(
                     catalogue({{"model.diffusion_model.double_blocks.99999999999.x.weight", {4, 4}}}),
                     "model.diffusion_model", VERSION_FLUX),
                 std::runtime_error);
}

// parse starts from the default, true, and changes it just for a value it can read.
TEST(FluxConfig, ModelArguments) {
    EXPECT_TRUE(Flux::FluxModelArgs::parse("").use_dit_mask);
    EXPECT_FALSE(Flux::FluxModelArgs::parse("chroma_use_dit_mask=false").use_dit_mask);
    // Three rules in one string: another key is passed over, the space after the comma does not
    // spoil the key, and 0 reads as false.
    EXPECT_FALSE(Flux::FluxModelArgs::parse("chroma_use_t5_mask=true, chroma_use_dit_mask=0").use_dit_mask);
    // A value that is neither true nor false leaves the setting as it was, here the default.
    EXPECT_TRUE(Flux::FluxModelArgs::parse("chroma_use_dit_mask=maybe").use_dit_mask);
    // As it was means the last good value and not the default: the false set first survives the
    // unreadable repeat.
    EXPECT_TRUE(Flux::FluxModelArgs::parse("chroma_use_dit_mask=false,chroma_use_dit_mask=maybe,other=1")
                    .use_dit_mask == false);
}

// ---- the tree of each version ------------------------------------------------------------

Shapes shapes_of(GGMLBlock& block) {
    // Local, so the shapes are copied out as plain numbers and no tensor pointer leaves the
    // function.
    BlockParams p;
    // init creates the tensors and has to run before get_param_tensors can collect them. Both get
    // the prefix "m", which is why the expected names start with "m.".
    block.init(p.ctx(), p.catalogue, "m");
    block.get_param_tensors(p.tensors, "m");
    Shapes out;
    for (const auto& [name, t] : p.tensors) {
        // ggml_n_dims leaves out trailing dimensions of 1, so a bias of 9216 compares as {9216}
        // and not as {9216, 1, 1, 1}.
        out[name] = std::vector<int64_t>(t->ne, t->ne + ggml_n_dims(t));
    }
    return out;
}

// Direct children only. A key such as "double_blocks.0" is one child whose name contains a dot. A
// set makes the comparison independent of the order.
std::set<std::string> children_of(const GGMLBlock& block) {
    std::set<std::string> out;
    for (const auto& [name, child] : block.blocks) {
        out.insert(name);
    }
    return out;
}

// Compares the whole set of child names, so a child too many fails just like a missing one, and
// then checks a few parameter shapes that set the versions apart.
TEST(FluxModel, EachVersionBuildsItsChildren) {
    // One double and one single block at the released width.
    const std::set<std::string> blocks = {"txt_in", "double_blocks.0", "single_blocks.0"};
    // Takes its set by value, so the common names go into a copy and blocks stays unchanged for
    // the next row.
    auto with = [&](std::set<std::string> extra) {
        extra.insert(blocks.begin(), blocks.end());
        return extra;
    };
    // Flux.2 and SeFi-Image have these three modulations once for the whole network. The Flux.2
    // row therefore expects no modulation weights inside the blocks.
    const std::set<std::string> shared = {"double_stream_modulation_img", "double_stream_modulation_txt",
                                          "single_stream_modulation"};
    struct Case {
        VXVersion             version;
        std::set<std::string> children;
        Shapes                shapes; // a few parameters and their shapes; {} = absent
    };
    std::set<std::string> flux2 = with({"img_in", "time_in", "final_layer"});
    flux2.insert(shared.begin(), shared.end());
    std::set<std::string> sefi = with({"img_in", "dual_time_embed", "final_layer"});
    sefi.insert(shared.begin(), shared.end());
    // Input widths are channels times the 2 x 2 patch: Flux 16 x 4 = 64, Fill (16 + 80) x 4 = 384,
    // Control (16 + 16) x 4 = 128, Flex.2 (16 + 33) x 4 = 196. The added channels are input only,
    // so the output of Fill stays at 64. Modulation widths are multiples of 3072: 6 for a stream
    // of a double block (18432), 3 for a single block (9216), 2 for the final layer (6144).
    const Case cases[] = {
        {VERSION_FLUX, with({"img_in", "time_in", "vector_in", "final_layer"}),
         {{"m.img_in.weight", {64, 3072}}, {"m.vector_in.in_layer.weight", {768, 3072}},
          {"m.final_layer.linear.weight", {3072, 64}}, {"m.txt_in.weight", {4096, 3072}},
          {"m.final_layer.adaLN_modulation.1.weight", {3072, 6144}}, {"m.double_blocks.0.img_attn.qkv.bias", {9216}},
          {"m.single_blocks.0.modulation.lin.weight", {3072, 9216}}}},
        {VERSION_FLUX_FILL, with({"img_in", "time_in", "vector_in", "final_layer"}),
         {{"m.img_in.weight", {384, 3072}}, {"m.final_layer.linear.weight", {3072, 64}}}},
        {VERSION_FLUX_CONTROLS, with({"img_in", "time_in", "vector_in", "final_layer"}),
         {{"m.img_in.weight", {128, 3072}}}},
        {VERSION_FLEX_2, with({"img_in", "time_in", "vector_in", "final_layer"}), {{"m.img_in.weight", {196, 3072}}}},
        {VERSION_CHROMA_RADIANCE,
         with({"img_in_patch", "distilled_guidance_layer", "nerf_image_embedder", "nerf_blocks.0", "nerf_blocks.1",
               "nerf_blocks.2", "nerf_blocks.3", "nerf_final_layer_conv"}),
         {{"m.img_in_patch.weight", {16, 16, 3, 3072}}, {"m.nerf_image_embedder.embedder.0.weight", {67, 64}},
          {"m.nerf_final_layer_conv.conv.weight", {3, 3, 64, 3}}, {"m.double_blocks.0.img_mod.lin.weight", {}}}},
        {VERSION_CHROMA, with({"img_in", "distilled_guidance_layer", "final_layer"}),
         {{"m.img_in.weight", {64, 3072}}, {"m.distilled_guidance_layer.in_proj.weight", {64, 5120}},
          {"m.final_layer.adaLN_modulation.1.weight", {}}, {"m.single_blocks.0.modulation.lin.weight", {}}}},
        {VERSION_OVIS_IMAGE, with({"img_in", "time_in", "txt_norm", "final_layer"}),
         {{"m.txt_norm.scale", {4096}}, {"m.double_blocks.0.img_mlp.gate_proj.weight", {3072, 12288}}}},
        {VERSION_FLUX2, flux2,
         {{"m.img_in.weight", {128, 3072}}, {"m.img_in.bias", {}}, {"m.final_layer.linear.weight", {3072, 128}},
          {"m.double_stream_modulation_img.lin.weight", {3072, 18432}},
          {"m.single_stream_modulation.lin.weight", {3072, 9216}}, {"m.double_blocks.0.img_mod.lin.weight", {}},
          {"m.double_blocks.0.img_attn.qkv.bias", {}}, {"m.double_blocks.0.img_mlp.0.weight", {3072, 18432}},
          {"m.txt_in.bias", {}}, {"m.time_in.in_layer.bias", {}}, {"m.single_blocks.0.modulation.lin.weight", {}},
          {"m.single_blocks.0.linear1.bias", {}}}},
        {VERSION_FLUX2_KLEIN, flux2, {{"m.img_in.weight", {128, 3072}}}},
        {VERSION_SEFI_IMAGE, sefi,
         {{"m.img_in.weight", {144, 3072}}, {"m.final_layer.linear.weight", {3072, 144}},
          {"m.dual_time_embed.semantic_embedder.linear_1.weight", {256, 1536}}}},
        {VERSION_LONGCAT_IMAGE, with({"img_in", "time_in", "final_layer"}), {{"m.txt_in.weight", {3584, 3072}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        Flux::FluxConfig cfg    = Flux::FluxConfig::preset(c.version);
        // Both depths are set by hand, as no weights are read here; one block of each kind is what
        // the names in blocks expect.
        cfg.depth               = 1;
        cfg.depth_single_blocks = 1;
        Flux::Flux model(cfg);
        EXPECT_EQ(children_of(model), c.children);
        const Shapes shapes = shapes_of(model);
        for (const auto& [name, ne] : c.shapes) {
            // An empty shape cannot be mistaken for a real one, since ggml_n_dims is at least 1
            // for any tensor.
            if (ne.empty()) {
                EXPECT_EQ(shapes.count(name), 0u) << name;
            } else {
                // Stops the test on a missing name before at() would throw.
                ASSERT_EQ(shapes.count(name), 1u) << name;
                EXPECT_EQ(shapes.at(name), ne) << name;
            }
        }
    }

    // The guidance marker adds guidance_in to a Flux.2 model; PuLID blocks
    // follow every second double and every fourth single block.
    Flux::FluxConfig cfg    = Flux::FluxConfig::preset(VERSION_FLUX2);
    cfg.guidance_embed      = true;
    EXPECT_EQ(Flux::Flux(cfg).blocks.count("guidance_in"), 1u);
    cfg                     = Flux::FluxConfig::preset(VERSION_FLUX);
    // 19 double blocks with one PuLID block at every second give 10, and 38 single blocks with one
    // at every fourth give 10 more. The last index is therefore 19, and 20 must not exist.
    cfg.depth               = 19;
    cfg.depth_single_blocks = 38;
    cfg.has_pulid           = true;
    Flux::Flux pulid(cfg);
    EXPECT_EQ(pulid.blocks.count("pulid_ca.19"), 1u);
    EXPECT_EQ(pulid.blocks.count("pulid_ca.20"), 0u);
}

// ---- forward passes ----------------------------------------------------------------------

constexpr int64_t D = 128, L = 4, CTX = 32, VEC = 24, C = 16, W = 5, HT = 3, K = 344;

// The file is read at the first call and kept in a static, so later cases share the arrays and the
// returned reference does not depend on the caller's scope.
const std::vector<float>& model_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/flux/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// Name and count select the values, between -1 and 1. The stored references were computed from the
// same inputs, so changing a name or a count here breaks the match.
std::vector<float> input(const std::string& name, int64_t count) {
    return vx_test::fixture_values(name, count, -1.0, 1.0);
}

// Starts from the version's preset and shrinks the sizes only, so the switches that decide which
// children are built stay those of the version.
Flux::FluxConfig tiny(VXVersion version) {
    Flux::FluxConfig c    = Flux::FluxConfig::preset(version);
    c.hidden_size         = D;
    // 128 / 4 gives heads of 32 channels, that is 16 rotary pairs, the 16 in the shape of the
    // rotary table in run_forward.
    c.num_heads           = 4;
    c.depth               = 2;
    c.depth_single_blocks = 2;
    c.context_in_dim      = CTX;
    // Shrunk only where the preset has a pooled vector. A zero must stay zero, or a version
    // without vector_in would get one.
    c.vector_in_dim       = c.vector_in_dim > 0 ? VEC : 0;
    // Set by hand because there is no stored guidance_in weight to detect it from.
    c.guidance_embed      = version == VERSION_FLUX || version == VERSION_FLUX_FILL ||
                       version == VERSION_FLUX_CONTROLS || version == VERSION_FLEX_2;
    c.approximator_hidden = 32; // 5120 in every released model
    if (version == VERSION_CHROMA_RADIANCE) {
        // A small patch keeps the pixel case short: 16 x 12 padded pixels give 4 x 3 = 12 tokens.
        // With fake_patch_x2 the kernel is half the patch, 2 pixels wide.
        c.patch_size       = 4;
        c.fake_patch_x2    = true;
        c.x0_prediction    = true;
        c.nerf_hidden_size = 16;
        c.nerf_mlp_ratio   = 2;
        c.nerf_depth       = 2;
        // 4 frequencies in each direction make 16, and a 4 x 4 patch has 16 pixels, which gives
        // the 16 x 16 table that run_forward passes as dct.
        c.nerf_max_freqs   = 4;
    }
    return c;
}

// A tiny network with every parameter from the generator.
struct TinyFlux {
    Flux::Flux  model;
    // Kept beside the model so that the parameter values live as long as the network that uses
    // them.
    BlockParams params;

    explicit TinyFlux(const Flux::FluxConfig& c) : model(c) {
        // Creates the parameters and lists them by name; the loop below depends on that list.
        params.init(model);
        for (const auto& [name, t] : params.tensors) {
            // The values follow from the parameter's name and shape, so a renamed parameter gets
            // other weights and no longer matches the reference.
            params.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
        }
    }
};

struct Inputs {
    // Selects the stored rotary table, the array called pe_name + ".pe".
    std::string               pe_name;
    int64_t                   tokens = 0; // text + image (+ reference) tokens of the rotary table
    std::vector<float>        x;
    // Width, height and channels; run_forward adds a batch of 1.
    std::vector<int64_t>      x_ne;
    std::vector<float>        c_concat;
    // 0 means no concat input, and the forward then gets null.
    int64_t                   concat_channels = 0;
    bool                      reference       = false;
    // pooled and chroma_mask both fill the argument y, the first as a vector and the second as a
    // mask. If both are set, pooled wins.
    bool                      pooled          = false;
    bool                      chroma_mask     = false;
    float                     guidance        = 3.5f;
    // One numbering over double and then single blocks.
    std::vector<int>          skip_layers;
    // Passes the id tokens. Whether the network has PuLID blocks is set apart from this, by
    // has_pulid in the configuration.
    bool                      pulid = false;
};

// Turns the description into graph inputs and calls the forward. An input the case does not use
// goes in as null or as an empty list, and nothing is computed until the caller runs the graph.
ggml_tensor* run_forward(HelperGraph& g, Flux::Flux& model, const Inputs& in) {
    const Flux::FluxConfig& c  = model.config;
    ggml_tensor* x   = g.f32(in.x, in.x_ne[0], in.x_ne[1], in.x_ne[2], 1);
    ggml_tensor* ts  = g.f32({0.625f}, 1);
    ggml_tensor* ctx = g.f32(input("flux.context", CTX * L), CTX, L, 1);
    ggml_tensor* cc  = in.concat_channels > 0 ? g.f32(in.c_concat, W, HT, in.concat_channels, 1) : nullptr;
    ggml_tensor* y   = nullptr;
    if (in.pooled) {
        y = g.f32(input("flux.y", VEC), VEC, 1);
    } else if (in.chroma_mask) {
        // A mask over the 4 text tokens, added to attention scores: 0 leaves a token in, minus
        // infinity takes the last one out.
        y = g.f32({0.0f, 0.0f, 0.0f, -std::numeric_limits<float>::infinity()}, L);
    }
    ggml_tensor* guidance = g.f32({in.guidance}, 1);
    // A 2 x 2 rotation for each of 16 channel pairs and each token. in.tokens must equal the
    // tokens the forward really joins, text first, then image and reference.
    ggml_tensor* pe       = g.f32(model_ref(in.pe_name + ".pe"), 2, 2, 16, in.tokens);
    ggml_tensor* arange   = nullptr;
    if (c.is_chroma) {
        // The indices 0 to 343 as floats, needed by the Chroma versions alone.
        std::vector<float> idx(K);
        for (int64_t i = 0; i < K; i++) {
            idx[i] = static_cast<float>(i);
        }
        arange = g.f32(idx, K);
    }
    ggml_tensor* dct = nullptr;
    if (c.version == VERSION_CHROMA_RADIANCE) {
        dct = g.f32(input("radiance.dct", 16 * 16), 16, 16);
    }
    std::vector<ggml_tensor*> refs;
    if (in.reference) {
        // A 4 x 2 latent in 2 x 2 patches adds 2 x 1 = 2 tokens, the 2 in the token count of the
        // "flux" case.
        refs.push_back(g.f32(input("flux.ref", 4 * 2 * C), 4, 2, C, 1));
    }
    ggml_tensor* id = in.pulid ? g.f32(input("flux.pulid_id", 2048 * 8), 2048, 8, 1) : nullptr;
    return model.forward(&g.rc, x, ts, ctx, cc, y, guidance, pe, arange, dct, refs, in.skip_layers, id, 0.75f);
}

// The common start of the cases, a 5 x 3 latent of 16 channels with a pooled vector. Cases for
// versions without vector_in clear pooled again, and those of another latent format replace x and
// x_ne.
Inputs latent_inputs(const std::string& case_name, int64_t tokens) {
    Inputs in;
    in.pe_name = case_name;
    in.tokens  = tokens;
    in.x       = input("flux.x", W * HT * C);
    in.x_ne    = {W, HT, C};
    in.pooled  = true;
    return in;
}

TEST(FluxModel, ForwardMatchesTheReference) {
    // 5 x 3 latent, padded to 6 x 4: 6 image tokens after 4 text tokens.
    struct Case {
        const char* name;      // reference array
        const char* pe;        // rotary table of the reference
        VXVersion   version;
        bool        has_pulid;
        Inputs      in;
    };
    std::vector<Case> cases;
    {
        Inputs in    = latent_inputs("flux", L + 6 + 2);
        in.reference = true; // 4 x 2: two more tokens
        cases.push_back({"flux", "flux", VERSION_FLUX, false, in});
    }
    {
        Inputs in      = latent_inputs("flux_skip", L + 6);
        // The tiny network has 2 double blocks, so 0 is double block 0 and 2 is single block 0.
        in.skip_layers = {0, 2};
        cases.push_back({"flux_skip", "flux_skip", VERSION_FLUX, false, in});
        // PuLID with skip layers is left out: the same output as without it.
        in.pulid = true;
        // The network now has PuLID blocks and gets id tokens, yet it is held to the reference of
        // the plain skip case.
        cases.push_back({"flux_skip", "flux_skip", VERSION_FLUX, true, in});
    }
    {
        Inputs in = latent_inputs("flux_pulid", L + 6);
        in.pulid  = true;
        cases.push_back({"flux_pulid", "flux_pulid", VERSION_FLUX, true, in});
    }
    {
        Inputs in          = latent_inputs("fill", L + 6);
        // 80 channels beside the latent's 16: 96 x 4 = 384, the input width of Fill.
        in.concat_channels = C + 64;
        in.c_concat        = input("flux.fill_concat", W * HT * in.concat_channels);
        cases.push_back({"fill", "fill", VERSION_FLUX_FILL, false, in});
    }
    {
        Inputs in          = latent_inputs("control", L + 6);
        in.concat_channels = C;
        in.c_concat        = input("flux.control_concat", W * HT * in.concat_channels);
        cases.push_back({"control", "control", VERSION_FLUX_CONTROLS, false, in});
    }
    {
        Inputs in          = latent_inputs("flex2", L + 6);
        // 33 channels beside the latent's 16: 49 x 4 = 196, the input width of Flex.2.
        in.concat_channels = 2 * C + 1;
        in.c_concat        = input("flux.flex2_concat", W * HT * in.concat_channels);
        cases.push_back({"flex2", "flex2", VERSION_FLEX_2, false, in});
    }
    {
        Inputs in      = latent_inputs("chroma", L + 6);
        in.pooled      = false;
        // Chroma has no vector_in, so the argument y is free to carry the text mask.
        in.chroma_mask = true;
        in.guidance    = 0.0f;
        cases.push_back({"chroma", "chroma", VERSION_CHROMA, false, in});
    }
    {
        Inputs in = latent_inputs("flux2", L + 15); // patch 1: 15 tokens, no padding
        in.pooled = false;
        // Flux.2 latents have 128 channels and patch 1, so the 5 x 3 positions are the 15 tokens
        // themselves.
        in.x      = input("flux2.x", W * HT * 128);
        in.x_ne   = {W, HT, 128};
        cases.push_back({"flux2", "flux2", VERSION_FLUX2, false, in});
    }
    {
        Inputs in = latent_inputs("ovis", L + 6);
        in.pooled = false;
        cases.push_back({"ovis", "ovis", VERSION_OVIS_IMAGE, false, in});
    }
    {
        // 13 x 9 pixels, patch 4, padded to 16 x 12: 12 tokens.
        Inputs in   = latent_inputs("radiance", L + 12);
        in.pooled   = false;
        in.guidance = 0.0f;
        in.x        = input("radiance.x", 13 * 9 * 3);
        in.x_ne     = {13, 9, 3};
        cases.push_back({"radiance", "radiance", VERSION_CHROMA_RADIANCE, false, in});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.has_pulid ? " with PuLID blocks" : ""));
        Flux::FluxConfig cfg = tiny(c.version);
        cfg.has_pulid        = c.has_pulid;
        // A new network and graph for each case, since versions differ in their parameters.
        TinyFlux    net(cfg);
        HelperGraph g(nullptr, 16384);
        ggml_tensor* out = run_forward(g, net.model, c.in);
        // The forward gives null for inputs it refuses, and the shape check below reads through
        // out.
        ASSERT_NE(out, nullptr);
        const bool pixel = c.version == VERSION_CHROMA_RADIANCE;
        // The latent path crops back to the latent; the pixel path keeps the padding.
        const std::vector<int64_t> want_ne =
            pixel ? std::vector<int64_t>{16, 12, 3, 1}
                  : std::vector<int64_t>{W, HT, c.version == VERSION_FLUX2 ? 128 : C, 1};
        EXPECT_EQ(std::vector<int64_t>(out->ne, out->ne + 4), want_ne);
        // The pixel path's convolutions read F16-rounded inputs: a rounding
        // step the reference takes on the other side of a value moves an
        // output by up to 1e-4 of the peak.
        EXPECT_TRUE(near(g.run(out), model_ref(c.name), 1e-4, pixel ? 1e-4 : 0.0));
    }
}

// The groups of the graph-cut points in the order the forward creates them
// (consecutive duplicates joined), for a 19 + 38 block model at width 128.
std::vector<std::string> cut_groups(bool pulid, const std::vector<int>& skip_layers) {
    // Full depth at the tiny width: the order of the blocks is what matters, and small tensors
    // keep the graph cheap.
    Flux::FluxConfig cfg    = tiny(VERSION_FLUX);
    cfg.depth               = 19;
    cfg.depth_single_blocks = 38;
    cfg.has_pulid           = pulid;
    Flux::Flux    model(cfg);
    // The last field is no_alloc: the context holds tensor headers without data. That is enough
    // because this graph is built and never run.
    ggml_context* params = ggml_init({ggml_tensor_overhead() * 8192, nullptr, true});
    // With an empty catalogue and an empty prefix, init creates the parameters from the
    // configuration alone.
    model.init(params, TensorStorageMap{}, "");
    HelperGraph  g(nullptr, 65536);
    ggml_tensor* x   = g.f32(input("flux.x", W * HT * C), W, HT, C, 1);
    // Id tokens are passed whether or not the network has PuLID blocks, so the pulid flag changes
    // the network only.
    ggml_tensor* ids = g.f32(std::vector<float>(2048 * 8), 2048, 8, 1);
    model.forward(&g.rc, x, g.f32({0.5f}, 1), g.f32(input("flux.context", CTX * L), CTX, L, 1), nullptr,
                  g.f32(input("flux.y", VEC), VEC, 1), g.f32({3.5f}, 1),
                  g.f32(std::vector<float>(4 * 16 * (L + 6)), 2, 2, 16, L + 6), nullptr, nullptr, {}, skip_layers,
                  ids, 1.0f);
    std::vector<std::string> groups;
    const std::string        prefix = "ggml_runner_cut:";
    // ggml lists a context's tensors in the order they were created, so the walk shows the order
    // in which the forward built its blocks.
    for (ggml_tensor* t = ggml_get_first_tensor(g.ctx()); t != nullptr; t = ggml_get_next_tensor(g.ctx(), t)) {
        const std::string name = ggml_get_name(t);
        if (name.compare(0, prefix.size(), prefix) == 0) {
            // The group lies between the prefix and the bar: "ggml_runner_cut:flux.prelude|x"
            // gives "flux.prelude".
            const std::string group = name.substr(prefix.size(), name.find('|') - prefix.size());
            // A group with several cut tensors in a row counts once. If it came back later it
            // would be listed again, so a block run twice still shows.
            if (groups.empty() || groups.back() != group) {
                groups.push_back(group);
            }
        }
    }
    // Comes after the forward, which reads the parameter headers. The names in groups are copies
    // and stay valid.
    ggml_free(params);
    return groups;
}

// Compares the order read from the graph with a list built by the same placement rules, once with
// PuLID and twice with skipped blocks.
TEST(FluxModel, BlocksRunInOrderWithSkipLayersAndPulid) {
    // PuLID after double blocks 0, 2, ..., 18 and single blocks 0, 4, ..., 36, numbered 0 to 19.
    std::vector<std::string> want = {"flux.prelude"};
    // Not reset between the two loops: the double blocks use 0 to 9 and the single blocks go on
    // with 10 to 19.
    int                      k    = 0;
    for (int i = 0; i < 19; i++) {
        want.push_back("flux.double_blocks." + std::to_string(i));
        if (i % 2 == 0) {
            want.push_back("flux.pulid_ca." + std::to_string(k++));
        }
    }
    for (int i = 0; i < 38; i++) {
        want.push_back("flux.single_blocks." + std::to_string(i));
        if (i % 4 == 0) {
            want.push_back("flux.pulid_ca." + std::to_string(k++));
        }
    }
    // Checks the expected list itself before it is used.
    ASSERT_EQ(k, 20);
    EXPECT_EQ(cut_groups(true, {}), want);

    // Skip list {0, 19}: double block 0 and single block 0 (one numbering);
    // with skip layers PuLID is left out.
    want = {"flux.prelude"};
    // Block 0 of each kind is missing: with 19 double blocks, entry 19 of the skip list is 19 - 19
    // = single block 0.
    for (int i = 1; i < 19; i++) {
        want.push_back("flux.double_blocks." + std::to_string(i));
    }
    for (int i = 1; i < 38; i++) {
        want.push_back("flux.single_blocks." + std::to_string(i));
    }
    // With and without PuLID blocks the groups must be the same, although id tokens are passed in
    // both calls.
    EXPECT_EQ(cut_groups(true, {0, 19}), want);
    EXPECT_EQ(cut_groups(false, {0, 19}), want);
}

// Each case is checked twice: input_error must give a reason from the shapes alone, and forward
// must return null and leave the graph context unchanged.
TEST(FluxModel, InputsTheNetworkCannotTakeAreRefusedBeforeTheGraph) {
    struct Case {
        const char* what;
        VXVersion   version;
        bool        reference;
        bool        pulid;
        // Read only where pulid is set; the 0 of the other rows is never used.
        int64_t     id_width;
        std::vector<int> skip;
    };
    const Case cases[] = {
        {"Fill with a reference", VERSION_FLUX_FILL, true, false, 0, {}},
        {"Control with a reference", VERSION_FLUX_CONTROLS, true, false, 0, {}},
        {"Flex.2 with a reference", VERSION_FLEX_2, true, false, 0, {}},
        {"PuLID id tokens 1024 wide", VERSION_FLUX, false, true, 1024, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Flux::FluxConfig cfg = tiny(c.version);
        cfg.has_pulid        = c.pulid;
        // Its parameters are never created: input_error needs just the configuration and the
        // shapes.
        Flux::Flux model(cfg);
        std::vector<std::vector<int64_t>> refs;
        if (c.reference) {
            refs.push_back({4, 2, C, 1});
        }
        // An empty shape stands for no id tokens.
        const std::vector<int64_t> id = c.pulid ? std::vector<int64_t>{c.id_width, 8, 1, 1} : std::vector<int64_t>{};
        // The reason is a text, and an empty one means that the inputs are accepted.
        EXPECT_NE(model.input_error({W, HT, C, 1}, refs, id, c.skip), "");

        // The forward adds no node and gives null.
        TinyFlux    net(cfg);
        HelperGraph g(nullptr, 16384);
        ggml_tensor* x  = g.f32(input("flux.x", W * HT * C), W, HT, C, 1);
        // The right number of concat channels for each version, so that the reference or the id
        // tokens are the one thing to refuse.
        const int64_t concat = c.version == VERSION_FLUX_FILL ? C + 64 : c.version == VERSION_FLEX_2 ? 2 * C + 1 : C;
        // 64 is the plain Flux input width. Fill, Control and Flex.2 are wider and need the concat
        // input, while the PuLID case uses plain Flux and gets null.
        ggml_tensor*  cc     = cfg.in_channels > 64 ? g.f32(std::vector<float>(W * HT * concat), W, HT, concat, 1)
                                                    : nullptr;
        std::vector<ggml_tensor*> ref_inputs;
        if (c.reference) {
            ref_inputs.push_back(g.f32(input("flux.ref", 4 * 2 * C), 4, 2, C, 1));
        }
        ggml_tensor* ids = c.pulid ? g.f32(std::vector<float>(c.id_width * 8), c.id_width, 8, 1) : nullptr;
        ggml_tensor* ts  = g.f32({0.5f}, 1);
        ggml_tensor* ctx = g.f32(input("flux.context", CTX * L), CTX, L, 1);
        ggml_tensor* y   = g.f32(input("flux.y", VEC), VEC, 1);
        ggml_tensor* gd  = g.f32({3.5f}, 1);
        // 4 text, 6 image and 2 reference tokens. The values do not matter, as nothing is
        // computed.
        ggml_tensor* pe  = g.f32(std::vector<float>(4 * 16 * (L + 8)), 2, 2, 16, L + 8);
        // Counted after the inputs are made, because they are tensors of the same context. Any
        // difference later comes from the forward.
        int before = 0;
        for (ggml_tensor* t = ggml_get_first_tensor(g.ctx()); t != nullptr; t = ggml_get_next_tensor(g.ctx(), t)) {
            before++;
        }
        EXPECT_EQ(net.model.forward(&g.rc, x, ts, ctx, cc, y, gd, pe, nullptr, nullptr, ref_inputs, c.skip, ids,
                                    1.0f),
                  nullptr);
        int after = 0;
        for (ggml_tensor* t = ggml_get_first_tensor(g.ctx()); t != nullptr; t = ggml_get_next_tensor(g.ctx(), t)) {
            after++;
        }
        // A forward that refused halfway would leave tensors behind and fail here even though it
        // returned null.
        EXPECT_EQ(after, before);
    }

    // The same inputs the network can take.
    Flux::FluxConfig cfg = tiny(VERSION_FLUX);
    // Lets one network serve the accepted and the refused shapes below.
    cfg.has_pulid        = true;
    Flux::Flux flux(cfg);
    // A reference is fine for plain Flux, and 2048 is the id width the PuLID blocks take, so
    // neither may be refused.
    EXPECT_EQ(flux.input_error({W, HT, C, 1}, {{4, 2, C, 1}}, {2048, 8, 1, 1}, {}), "");
    // Id tokens of any width when skip layers leave PuLID out.
    EXPECT_EQ(flux.input_error({W, HT, C, 1}, {}, {1024, 8, 1, 1}, {0}), "");
    // A reference latent of other channels than the latent.
    EXPECT_NE(flux.input_error({W, HT, C, 1}, {{4, 2, 3, 1}}, {}, {}), "");
    // The pixel model takes no references.
    EXPECT_NE(Flux::Flux(tiny(VERSION_CHROMA_RADIANCE)).input_error({13, 9, 3, 1}, {{13, 9, 3, 1}}, {}, {}), "");
}

} // namespace flux_model_test

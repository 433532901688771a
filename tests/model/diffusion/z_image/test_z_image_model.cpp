// The Z-Image transformer at width 256 (2 main layers, one block per refiner)
// against the torch re-implementation of tests/fixtures/z_image/generate.py,
// on a 9 x 9 latent (padded to 10 x 10: 25 image tokens and 7 filler) and a
// 65-token caption (31 filler); the same weights stored under diffusers names
// (separate query, key and value projections) loaded through the model
// manager; and the control latents it refuses without adding any node.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/z_image/z_image_model.h"
#include "model_io/loading_fixtures.h"
#include "model_io/model_manager.h"
#include "support/capture.h"
#include "support/fixture_values.h"

namespace {

using vx_test::BlockParams;
using vx_test::fixture_values;
using vx_test::HelperGraph;
using vx_test::near;

// Shared by the fixtures, the detection and the catalogue lookups. It has no trailing dot:
// diffusers_names skips one character more than its length to drop the separator.
const std::string kModelPrefix = "model.diffusion_model";

// The arrays are static, so the reference file is read once, on the first call, and stays in
// memory for the later ones.
const std::vector<float>& model_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/z_image/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// 8 heads of 32 make up the width of 256. With as many key/value heads as heads, the query, key
// and value parts of the fused projection are equally large, which the three-way split in the
// diffusers test relies on. The rotary table's third extent, 16, is half the head width.
ZImage::ZImageConfig small_model_config() {
    ZImage::ZImageConfig c;
    c.hidden_size        = 256;
    c.head_dim           = 32;
    c.num_heads          = 8;
    c.num_kv_heads       = 8;
    c.num_layers         = 2;
    c.num_refiner_layers = 1;
    c.in_channels        = 4;
    c.out_channels       = 4;
    c.cap_feat_dim       = 32;
    return c;
}

// Fills the parameters with values derived from their full names, so the prefix given to init is
// part of the seed and must match the one the torch reference was made with.
void model_seed(BlockParams& p) {
    for (const auto& [name, t] : p.tensors) {
        const int64_t count = ggml_nelements(t);
        const int n_dims    = ggml_n_dims(t);
        if (n_dims >= 2) {
            // The last extent counts the outputs, so count divided by it is the fan-in. A weight
            // of ne [256, 1024] has 262144 / 1024 = 256 inputs and a = 1/16, which keeps the sums
            // over many inputs from growing with the width.
            const double a = 1.0 / std::sqrt(static_cast<double>(count / t->ne[n_dims - 1]));
            p.set(name, fixture_values(name, count, -a, a, 1.0 / 1024));
        } else {
            // ggml_n_dims ignores trailing extents of 1, so a tensor of ne [256, 1] lands here
            // with the biases and norms.
            p.set(name, fixture_values(name, count, -1.0, 1.0));
        }
    }
}

// Walks the context's own list of tensors, so it counts tensors that were created but not linked
// into a graph as well.
int tensor_count(ggml_context* ctx) {
    int n = 0;
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        n++;
    }
    return n;
}

// The rotary table comes from the reference file instead of the runner, so a mismatch here points
// at the network and not at the position ids.
TEST(ZImageModel, SmallModelMatchesTorch) {
    ZImage::ZImageModel model(small_model_config(), TensorStorageMap{});
    BlockParams p;
    p.init(model, kModelPrefix);
    model_seed(p);
    // The context refiner runs without timestep modulation, so it must not declare such a weight;
    // a loader would otherwise look for it in the model file.
    EXPECT_EQ(p.tensors.count(kModelPrefix + ".context_refiner.0.adaLN_modulation.0.weight"), 0u);
    EXPECT_EQ(p.tensors.at(kModelPrefix + ".x_pad_token")->ne[0], 256);

    HelperGraph g(vx_test::helper_backend());
    ggml_tensor* x   = g.f32(fixture_values("zimage.latent", 9 * 9 * 4, -1.0, 1.0), 9, 9, 4, 1);
    ggml_tensor* t   = g.f32({0.625f}, 1);
    ggml_tensor* cap = g.f32(fixture_values("zimage.caption", 32 * 65, -1.0, 1.0), 32, 65, 1);
    // 65 + 31 caption tokens, 25 + 7 image tokens
    ggml_tensor* pe = g.f32(model_ref("model.pe"), 2, 2, 16, 128);
    // The table's 128 positions must equal the joined sequence: the caption's 65 tokens padded to
    // 96, plus the image's 25 padded to 32.
    ggml_tensor* y  = model.forward(&g.rc, x, t, cap, pe);
    ASSERT_NE(y, nullptr);
    // The padding to 10 x 10 is cut off again, so the output has the latent's own odd size.
    EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{9, 9, 4, 1}));
    EXPECT_TRUE(near(g.run(y), model_ref("model.y"), 1e-4));
}

// The diffusers name of a parameter (written out here, independently of the
// loader's conversion tables); a fused query/key/value weight is stored as
// three tensors, so several names may come back.
std::vector<std::string> diffusers_names(const std::string& name) {
    std::string n = name.substr(kModelPrefix.size() + 1);
    const std::pair<const char*, const char*> prefixes[] = {{"x_embedder.", "all_x_embedder.2-1."},
                                                            {"final_layer.", "all_final_layer.2-1."}};
    for (const auto& [from, to] : prefixes) {
        // rfind with position 0 tests for a leading match. "x_embedder.weight" becomes
        // "all_x_embedder.2-1.weight", which no longer starts with either prefix, so the second
        // pass leaves it alone.
        if (n.rfind(from, 0) == 0) {
            n = to + n.substr(std::string(from).size());
        }
    }
    const std::pair<const char*, const char*> inner[] = {
        {".attention.q_norm.", ".attention.norm_q."},
        {".attention.k_norm.", ".attention.norm_k."},
        {".attention.out.", ".attention.to_out.0."},
    };
    // The dots around each pattern keep it to whole name parts: "layers.0.attention.out.weight"
    // becomes "layers.0.attention.to_out.0.weight".
    for (const auto& [from, to] : inner) {
        const size_t at = n.find(from);
        if (at != std::string::npos) {
            n.replace(at, std::string(from).size(), to);
        }
    }
    const std::string qkv = ".attention.qkv.";
    const size_t at       = n.find(qkv);
    if (at == std::string::npos) {
        return {kModelPrefix + "." + n};
    }
    std::vector<std::string> out;
    // The order matters: the caller hands the first third of the fused bytes to the first name, so
    // this must follow the query, key, value order of the fused rows.
    for (const char* part : {".attention.to_q.", ".attention.to_k.", ".attention.to_v."}) {
        out.push_back(kModelPrefix + "." + n.substr(0, at) + part + n.substr(at + qkv.size()));
    }
    return out;
}

// A round trip: the seeded weights are written out under diffusers names, loaded through the
// manager into a second model, and both models run on the same inputs.
TEST(ZImageModel, DiffusersNamedCheckpointGivesTheSameOutput) {
    ZImage::ZImageModel fused(small_model_config(), TensorStorageMap{});
    BlockParams p;
    p.init(fused, kModelPrefix);
    model_seed(p);

    std::vector<loading_test::StoredTensor> stored;
    for (const auto& [name, t] : p.tensors) {
        // The file's dtype is chosen below between F16 and F32 alone, so another type would be
        // written under a wrong label.
        ASSERT_TRUE(t->type == GGML_TYPE_F32 || t->type == GGML_TYPE_F16) << name;
        std::string bytes(ggml_nbytes(t), '\0');
        ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
        const std::vector<std::string> names = diffusers_names(name);
        // The last ggml extent varies slowest, so a third of the rows is one contiguous run of
        // bytes. A fused weight of 768 rows gives three blocks of 256; a tensor with one name
        // keeps its full size.
        const size_t slice                   = bytes.size() / names.size(); // equal row blocks
        for (size_t i = 0; i < names.size(); i++) {
            loading_test::StoredTensor s;
            s.name  = names[i];
            s.dtype = t->type == GGML_TYPE_F16 ? "F16" : "F32";
            // safetensors lists the outermost extent first and ggml the innermost, hence the
            // reversed loop. Just the outermost one is divided: ne [256, 768] under three names is
            // stored as shape [256, 256].
            for (int d = ggml_n_dims(t) - 1; d >= 0; --d) {
                s.shape.push_back(d == ggml_n_dims(t) - 1 ? t->ne[d] / (int64_t)names.size() : t->ne[d]);
            }
            s.bytes = bytes.substr(i * slice, slice);
            stored.push_back(std::move(s));
        }
    }
    // More stored tensors than parameters shows that at least one fused weight was split; without
    // that the test would not reach the joining of the parts.
    ASSERT_GT(stored.size(), p.tensors.size());
    const std::string path =
        loading_test::write_safetensors(vx_test::temp_dir() + "/z_image_diffusers.safetensors", stored);

    // Declared before the manager: its parameters and back-end must outlive it.
    std::unique_ptr<ggml_context, decltype(&ggml_free)> params_ctx(
        ggml_init({ggml_tensor_overhead() * 1024, nullptr, true}), ggml_free);
    std::unique_ptr<ggml_backend, decltype(&ggml_backend_free)> cpu(ggml_backend_cpu_init(), ggml_backend_free);
    ModelManager manager;
    ASSERT_TRUE(manager.loader.init_from_file_and_convert_name(path, "", VERSION_Z_IMAGE));
    const TensorStorageMap& catalogue = manager.loader.tensor_storage_map;
    // After conversion the parts carry the fused name with an index, so suffix 2 is the third
    // part, the value projection.
    EXPECT_NE(catalogue.find(kModelPrefix + ".layers.1.attention.qkv.weight.2"), catalogue.end());
    // The configuration is detected from the converted names instead of being copied from
    // small_model_config, so detection has to cope with split weights too.
    ZImage::ZImageModel converted(ZImage::ZImageConfig::detect_from_weights(catalogue, kModelPrefix), catalogue);
    EXPECT_EQ(converted.config.hidden_size, 256);
    EXPECT_EQ(converted.config.num_layers, 2);
    // params_ctx was made without data, so this creates just the tensor descriptions; their
    // contents come from the manager, which needs them registered before it loads.
    converted.init(params_ctx.get(), catalogue, kModelPrefix);
    std::map<std::string, ggml_tensor*> tensors;
    converted.get_param_tensors(tensors, kModelPrefix);
    ASSERT_EQ(tensors.size(), p.tensors.size());
    ASSERT_TRUE(manager.register_param_tensors(ModelComponent::DiffusionModel, tensors,
                                               ModelManager::ResidencyMode::Resident, cpu.get(), cpu.get()));
    ASSERT_TRUE(manager.load_all_params_eagerly());

    // Builds a new graph per call from identical inputs. The result is returned by value because
    // the graph ends with the call.
    auto run = [&](ZImage::ZImageModel& model) {
        HelperGraph g(vx_test::helper_backend());
        ggml_tensor* x   = g.f32(fixture_values("zimage.latent", 9 * 9 * 4, -1.0, 1.0), 9, 9, 4, 1);
        ggml_tensor* t   = g.f32({0.625f}, 1);
        ggml_tensor* cap = g.f32(fixture_values("zimage.caption", 32 * 65, -1.0, 1.0), 32, 65, 1);
        ggml_tensor* pe  = g.f32(model_ref("model.pe"), 2, 2, 16, 128);
        return g.run(model.forward(&g.rc, x, t, cap, pe));
    };
    const std::vector<float> a = run(fused);
    const std::vector<float> b = run(converted);
    // Two empty results would leave nothing to compare.
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(near(b, a, 1e-6));
}

// Starts from a control latent of [9, 9, 33, 1], which fits the 9 x 9 latent, and departs from it
// in one respect per case, or leaves it as it is and changes the flag or adds reference latents.
TEST(ZImageModel, RefusedControlLatentsBuildNoGraph) {
    struct Case {
        const char* what;
        bool enabled;
        std::vector<int64_t> ne;
        bool refs;
        const char* message;
    };
    // The width, height and batch cases look for parts of one and the same condition text.
    const Case cases[] = {
        {"model without the control branch", false, {9, 9, 33, 1}, false, "control_enabled"},
        {"16 channels", true, {9, 9, 16, 1}, false, "control_latent->ne[2] == CONTROL_IN_CHANNELS"},
        {"another width", true, {8, 9, 33, 1}, false,
         "control_latent->ne[0] == W && control_latent->ne[1] == H && control_latent->ne[3] == N"},
        {"another height", true, {9, 10, 33, 1}, false, "control_latent->ne[1] == H"},
        {"another batch", true, {9, 9, 33, 2}, false, "control_latent->ne[3] == N"},
        {"together with reference latents", true, {9, 9, 33, 1}, true, "ref_latents.empty()"},
    };
    ZImage::ZImageModel model(small_model_config(), TensorStorageMap{});
    BlockParams p;
    p.init(model, kModelPrefix);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One model serves the whole loop, so the flag is set anew for each case and nothing
        // carries over from the one before.
        model.control_enabled = c.enabled;
        HelperGraph g(vx_test::helper_backend());
        ggml_tensor* x       = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 9, 9, 4, 1);
        ggml_tensor* t       = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_F32, 1);
        ggml_tensor* cap     = ggml_new_tensor_3d(g.ctx(), GGML_TYPE_F32, 32, 65, 1);
        ggml_tensor* pe      = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 2, 2, 16, 128);
        ggml_tensor* control = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, c.ne[0], c.ne[1], c.ne[2], c.ne[3]);
        std::vector<ggml_tensor*> refs;
        if (c.refs) {
            refs.push_back(ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 9, 9, 4, 1));
        }
        // Counted after the inputs are made, so a difference later can come from forward alone. A
        // refusal after some nodes were built would show up here.
        const int before = tensor_count(g.ctx());
        vx_test::LogCapture log;
        EXPECT_EQ(model.forward(&g.rc, x, t, cap, pe, refs, control, 1.0f), nullptr);
        EXPECT_EQ(tensor_count(g.ctx()), before);
        EXPECT_EQ(log.count(c.message), 1u);
        // The check that forward relies on must also report a reason when asked directly with the
        // same extents.
        EXPECT_EQ(model.control_refusal(x->ne, control->ne, c.refs).empty(), false);
    }
}

} // namespace

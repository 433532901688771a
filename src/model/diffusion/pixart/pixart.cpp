// The PixArt transformer: configuration detection, the positional table, the
// blocks and the runner.

#include "model/diffusion/pixart/pixart.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "core/log.h"
#include "core/text/arg_parse.h"
#include "core/util.h"
#include "model/common/dit.h"

namespace PixArt {

namespace {

using vx::ggml_graph_cut::mark_graph_cut;

// Upper limit on the block count, used twice: detection clamps block indices to it, and checked()
// refuses anything above it.
constexpr int32_t kMaxDepth = 1024;

// A text shorter than head compares unequal, so it needs no length test of its own.
bool starts_with(const std::string& text, const std::string& head) {
    return text.compare(0, head.size(), head) == 0;
}

// Configurations the network cannot be built for: refused with the reason.
const PixArtConfig& checked(const PixArtConfig& c) {
    // The message is formatted at each call, also when the test passes; that is cheap here because
    // the checks run once per runner.
    auto require = [](bool ok, const std::string& what) {
        if (!ok) {
            throw std::runtime_error("pixart: unsupported model: " + what);
        }
    };
    require(c.patch_size >= 1 && c.patch_size <= 64, vx_format("patch size %lld", (long long)c.patch_size));
    // The output may have more channels than the input, since build_graph keeps the first
    // in_channels of them; with fewer, that slice would run past the end.
    require(c.in_channels >= 1 && c.out_channels >= c.in_channels,
            vx_format("%lld input and %lld output channels", (long long)c.in_channels, (long long)c.out_channels));
    require(c.hidden_size >= 1 && c.hidden_size % c.num_heads == 0,
            vx_format("hidden size %lld over %lld heads", (long long)c.hidden_size, (long long)c.num_heads));
    require(c.caption_channels >= 1 && c.context_dim >= 1 && c.mlp_hidden >= 1,
            vx_format("caption width %lld, context width %lld, MLP width %lld", (long long)c.caption_channels,
                      (long long)c.context_dim, (long long)c.mlp_hidden));
    // Detection reports at most kMaxDepth + 1 blocks, so an oversized index ends here with an
    // exception instead of building a huge network.
    require(c.depth >= 1 && c.depth <= kMaxDepth, vx_format("%d blocks", c.depth));
    // Returns the argument itself and no copy. The runner passes a temporary, which lives just
    // until its config member has been initialised from it.
    return c;
}

// [k·D, N] -> k chunks [D, 1, N].
std::vector<ggml_tensor*> chunks_over_tokens(GGMLRunnerContext* ctx, ggml_tensor* m, int k) {
    // Cuts along the feature dimension, then puts a length of 1 in the token place so that each
    // chunk broadcasts over all T tokens of a [D, T, N] stream.
    std::vector<ggml_tensor*> parts = ggml_ext_chunk(ctx, m, k, 0, true);
    for (ggml_tensor*& part : parts) {
        part = ggml_reshape_3d(ctx->ggml_ctx, part, part->ne[0], 1, part->ne[1]);
    }
    return parts;
}

// A learned [D, k] modulation table plus the per-sample vector t, [k·D, N]
// (one row per chunk) or [D, N] (the same row for every chunk), cut into k
// chunks [D, 1, N].
std::vector<ggml_tensor*> table_chunks(GGMLRunnerContext* ctx, ggml_tensor* table, ggml_tensor* t, int k) {
    ggml_context* g = ctx->ggml_ctx;
    // new_table may have created the table in a half-precision or quantized type, so it is brought
    // to F32 before the sums below.
    if (table->type != GGML_TYPE_F32) {
        table = ggml_cast(g, table, GGML_TYPE_F32);
    }
    const int64_t d = table->ne[0], n = t->ne[1];
    ggml_tensor* m  = nullptr;
    // The width of t picks the case. The blocks pass t0 with 6·D values for k = 6 and land here;
    // the final layer passes the plain D-wide embedding for k = 2 and takes the other branch.
    if (t->ne[0] == d * k) {
        m = ggml_add(g, ggml_reshape_3d(g, t, d, k, n), ggml_reshape_3d(g, table, d, k, 1)); // [D, k, N]
    } else {
        // ggml_add broadcasts its second operand only, so the first must already have the full
        // shape [D, k, N]. Here neither the table nor t has it, hence the repeat; in the branch
        // above t has it and the table goes second.
        ggml_tensor* rows = ggml_repeat_4d(g, ggml_reshape_3d(g, table, d, k, 1), d, k, n, 1);
        m                 = ggml_add(g, rows, ggml_reshape_3d(g, t, d, 1, n)); // [D, k, N]
    }
    m = ggml_reshape_2d(g, ggml_cont(g, m), d * k, n); // [k·D, N]
    return chunks_over_tokens(ctx, m, k);
}

// A modulation table [D, k] typed as the catalogue stores it (F32 when absent).
ggml_tensor* new_table(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& name,
                       int64_t d, int64_t k) {
    // A table missing from the map still gets a tensor, so an incomplete catalogue does not fail
    // at this point.
    ggml_type type = GGML_TYPE_F32;
    auto it        = tensor_storage_map.find(name);
    if (it != tensor_storage_map.end()) {
        const TensorStorage& entry = it->second;
        // GGML_TYPE_COUNT stands for "no conversion wanted" and falls back to the type in the
        // file.
        type = entry.target_type != GGML_TYPE_COUNT ? entry.target_type : entry.type;
        // The range tests come first so that the size lookups are not made with an invalid type. A
        // row must be a whole number of blocks: width 1152 fits blocks of 32 (36 of them) but not
        // blocks of 256 (4.5).
        ggml_block_require(type >= 0 && type < GGML_TYPE_COUNT && ggml_type_size(type) > 0 &&
                               d % ggml_blck_size(type) == 0,
                           name, "a type whose blocks fit a row of the table");
    }
    return ggml_new_tensor_2d(ctx, type, d, k);
}

} // namespace

// ---- configuration -----------------------------------------------------------------------

PixArtConfig PixArtConfig::detect_from_weights(const TensorStorageMap& tensor_storage_map,
                                               const std::string& prefix) {
    // Starts from the defaults of PixArtConfig; a tensor that is not found leaves its fields as
    // they are, so a partial catalogue still gives a complete configuration.
    PixArtConfig c;
    auto find = [&](const char* local) -> const TensorStorage* {
        auto it = tensor_storage_map.find(prefix + "." + local);
        return it == tensor_storage_map.end() ? nullptr : &it->second;
    };
    // For tensors with a non-zero w4_convrot_kind the first dimension counts as half the real
    // input width, so a stored 576 is read as 1152. Output widths, in ne[1], are taken unchanged.
    auto input_width = [](const TensorStorage& ts) { return ts.w4_convrot_kind != 0 ? ts.ne[0] * 2 : ts.ne[0]; };

    // The patch kernel has the layout [p, p, C_in, D], so this one tensor gives three sizes. It
    // must be read before the final layer, whose output count can be resolved only with the patch
    // size.
    if (const TensorStorage* ts = find("x_embedder.proj.weight")) {
        c.patch_size  = ts->ne[0];
        c.in_channels = ts->ne[2];
        c.hidden_size = ts->ne[3];
    }
    // The layer emits p·p·C_out values per token: 32 outputs at patch size 2 mean 8 channels. The
    // patch size test prevents a division by zero.
    if (const TensorStorage* ts = find("final_layer.linear.weight"); ts != nullptr && c.patch_size >= 1) {
        c.out_channels = ts->ne[1] / (c.patch_size * c.patch_size);
    }
    if (const TensorStorage* ts = find("y_embedder.y_proj.fc1.weight")) {
        c.caption_channels = input_width(*ts);
    }
    if (const TensorStorage* ts = find("blocks.0.cross_attn.kv_linear.weight")) {
        c.context_dim = input_width(*ts);
    }
    if (const TensorStorage* ts = find("blocks.0.mlp.fc1.weight")) {
        c.mlp_hidden = ts->ne[1];
    }
    // Such a model is still loaded; the extra embedder is left out of the network and a warning is
    // logged.
    if (find("csize_embedder.mlp.0.weight") != nullptr) {
        LOG_WARN("pixart: resolution/aspect-ratio micro conditions are not supported; output may differ from the "
                 "reference");
    }

    // The trailing dot keeps names such as "blocks_extra" from counting as blocks.
    const std::string blocks = prefix + ".blocks.";
    int64_t depth            = 0;
    for (const auto& [name, ts] : tensor_storage_map) {
        if (starts_with(name, blocks)) {
            // The digits after the prefix; a huge number still counts as too many blocks.
            const long long index = std::strtoll(name.c_str() + blocks.size(), nullptr, 10);
            // The map need not list blocks in numeric order, so depth is the highest index plus
            // one: a last block 27 gives 28. The clamp comes before the + 1, because strtoll
            // saturates at the largest value on overflow and adding to that would overflow.
            depth = std::max<int64_t>(depth, std::clamp<long long>(index, 0, kMaxDepth) + 1);
        }
    }
    // Without any block tensor the default depth stays.
    if (depth > 0) {
        c.depth = static_cast<int32_t>(depth);
        LOG_VERBOSE("pixart: layers = %d, hidden_size = %lld", c.depth, (long long)c.hidden_size);
    }
    return c;
}

// ---- positional table --------------------------------------------------------------------

vx::Tensor<float> pos_embed_table(int64_t grid_h, int64_t grid_w, int64_t hidden, int32_t base_size, float scale) {
    vx::Tensor<float> table({hidden, grid_h * grid_w, 1});
    std::vector<float>& v = table.values();
    // The zeros remain visible when hidden is not a multiple of 4. With hidden 6, e is 1 and half
    // is 3, so entries 2 and 5 of each row are never written.
    std::fill(v.begin(), v.end(), 0.0f);
    // Below 4 features there is no room for a sine and cosine per axis, and e would be 0; the
    // table is then all zeros.
    if (hidden < 4 || grid_h <= 0 || grid_w <= 0) {
        return table;
    }
    const int64_t e     = hidden / 4;
    const int64_t half  = hidden / 2;
    const float base    = static_cast<float>(base_size);
    std::vector<float> omega(e);
    for (int64_t k = 0; k < e; k++) {
        // Frequencies fall from 1 towards 1/10000 without reaching it: with e 4 they are 1, 0.1,
        // 0.01 and 0.001.
        omega[k] = 1.0f / std::pow(10000.0f, static_cast<float>(k) / static_cast<float>(e));
    }
    for (int64_t i = 0; i < grid_h; i++) {
        // Rescales the index so that any grid spans about base_size / scale units. With grid_h
        // 128, base 64 and scale 2, row 64 becomes 64 / 2 / 2 = 16. The two axes are rescaled
        // separately, so a non-square grid is stretched to the same span.
        const float pos_h = static_cast<float>(i) / (static_cast<float>(grid_h) / base) / scale;
        for (int64_t j = 0; j < grid_w; j++) {
            const float pos_w = static_cast<float>(j) / (static_cast<float>(grid_w) / base) / scale;
            // Rows of the table follow the grid row by row, the same token order that forward()
            // adds them in.
            float* row        = v.data() + (i * grid_w + j) * hidden;
            for (int64_t k = 0; k < e; k++) {
                // The horizontal position fills the first half of the row and the vertical one the
                // second, each as all sines and then all cosines. Swapping the halves would
                // transpose the positions the model sees.
                row[k]            = std::sin(pos_w * omega[k]);
                row[e + k]        = std::cos(pos_w * omega[k]);
                row[half + k]     = std::sin(pos_h * omega[k]);
                row[half + e + k] = std::cos(pos_h * omega[k]);
            }
        }
    }
    return table;
}

// ---- blocks ------------------------------------------------------------------------------

PixArtTimestepEmbedding::PixArtTimestepEmbedding(int64_t in_features, int64_t out_features) {
    blocks["mlp.0"] = std::make_shared<Linear>(in_features, out_features);
    blocks["mlp.2"] = std::make_shared<Linear>(out_features, out_features);
}

ggml_tensor* PixArtTimestepEmbedding::forward(GGMLRunnerContext* ctx, ggml_tensor* t) {
    auto mlp_0 = std::static_pointer_cast<Linear>(blocks["mlp.0"]);
    auto mlp_2 = std::static_pointer_cast<Linear>(blocks["mlp.2"]);
    // The activation overwrites the output of the first layer, which is fine because nothing else
    // in the graph reads that tensor.
    return mlp_2->forward(ctx, ggml_silu_inplace(ctx->ggml_ctx, mlp_0->forward(ctx, t)));
}

// The two modes register different child names, which forward() looks up by the same flag.
// Self-attention takes q, k and v from one layer and ignores kv_dim; cross-attention reads k and v
// from a source of width kv_dim and maps them to dim.
PixArtAttention::PixArtAttention(int64_t dim, int64_t num_heads, int64_t kv_dim, bool self_attention)
    : num_heads(num_heads), self_attention(self_attention) {
    if (self_attention) {
        blocks["qkv"] = std::make_shared<Linear>(dim, 3 * dim);
    } else {
        blocks["q_linear"]  = std::make_shared<Linear>(dim, dim);
        blocks["kv_linear"] = std::make_shared<Linear>(kv_dim, 2 * dim);
    }
    blocks["proj"] = std::make_shared<Linear>(dim, dim);
}

// In self-attention mode kv_source is not read, so callers may pass x again. In cross-attention T
// image queries meet L caption tokens, and the output keeps the length T of x.
ggml_tensor* PixArtAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* kv_source,
                                      ggml_tensor* mask) {
    ggml_tensor *q, *k, *v;
    if (self_attention) {
        auto qkv   = std::static_pointer_cast<Linear>(blocks["qkv"]);
        // The order q, k, v is fixed by how the weights of the joint layer are laid out.
        auto parts = ggml_ext_chunk(ctx, qkv->forward(ctx, x), 3, 0, true); // 3 x [D, T, N]
        q = parts[0], k = parts[1], v = parts[2];
    } else {
        auto q_linear  = std::static_pointer_cast<Linear>(blocks["q_linear"]);
        auto kv_linear = std::static_pointer_cast<Linear>(blocks["kv_linear"]);
        q              = q_linear->forward(ctx, x);                                     // [D, T, N]
        auto parts     = ggml_ext_chunk(ctx, kv_linear->forward(ctx, kv_source), 2, 0, true); // 2 x [D, L, N]
        k = parts[0], v = parts[1];
    }
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, num_heads, mask, false, ctx->flash_attn_enabled, 1.0f);
    return std::static_pointer_cast<Linear>(blocks["proj"])->forward(ctx, a); // [D, T, N]
}

// cross_attn takes context_dim, the width after the caption projection in PixArtModel, not the raw
// caption width.
PixArtBlock::PixArtBlock(int64_t hidden_size, int64_t num_heads, int64_t context_dim, int64_t mlp_hidden)
    : hidden_size(hidden_size) {
    blocks["attn"]       = std::make_shared<PixArtAttention>(hidden_size, num_heads, hidden_size, true);
    blocks["cross_attn"] = std::make_shared<PixArtAttention>(hidden_size, num_heads, context_dim, false);
    blocks["mlp"]        = std::make_shared<Mlp>(hidden_size, mlp_hidden, hidden_size, true);
}

// The name is joined without a dot, so the prefix must already end in one for new_table to find
// the stored type. This differs from detect_from_weights, which adds the dot itself.
void PixArtBlock::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    params["scale_shift_table"] = new_table(ctx, tensor_storage_map, prefix + "scale_shift_table", hidden_size, 6);
}

ggml_tensor* PixArtBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t0, ggml_tensor* y,
                                  ggml_tensor* mask) {
    ggml_context* g = ctx->ggml_ctx;
    auto attn       = std::static_pointer_cast<PixArtAttention>(blocks["attn"]);
    auto cross_attn = std::static_pointer_cast<PixArtAttention>(blocks["cross_attn"]);
    auto mlp        = std::static_pointer_cast<Mlp>(blocks["mlp"]);

    // shift_msa, scale_msa, gate_msa, shift_mlp, scale_mlp, gate_mlp: [D, 1, N] each
    const auto m = table_chunks(ctx, params["scale_shift_table"], t0, 6);

    // The norm has no learned weights; shift and scale come from the modulation chunks m[0] and
    // m[1]. The chunk order in m must match the rows of the stored table.
    ggml_tensor* h = ggml_ext_modulate(ctx, ggml_norm(g, x, 1e-6f), m[0], m[1]);
    // The gate m[2] scales the attention result before the residual sum, so a gate of 0 leaves x
    // unchanged.
    x              = ggml_add(g, x, ggml_mul(g, attn->forward(ctx, h, h, nullptr), m[2]));
    // Cross-attention sits between the two modulated steps and reads x directly, with neither norm
    // nor gate; the mask applies to this step alone.
    x              = ggml_add(g, x, cross_attn->forward(ctx, x, y, mask));
    // Normalises x again after both attention sums, so the MLP sees their results. Chunks 3 to 5
    // play the part that 0 to 2 had above.
    h              = ggml_ext_modulate(ctx, ggml_norm(g, x, 1e-6f), m[3], m[4]);
    return ggml_add(g, x, ggml_mul(g, mlp->forward(ctx, h), m[5])); // [D, T, N]
}

// ---- PixArtModel -------------------------------------------------------------------------

PixArtModel::PixArtModel(const PixArtConfig& c) : config(c) {
    blocks["x_embedder"] = std::make_shared<PatchEmbed>(0, static_cast<int>(c.patch_size), c.in_channels,
                                                        c.hidden_size, true, true, false, false);
    // The input width 256 must equal the size of the sinusoidal embedding computed in forward().
    blocks["t_embedder"] = std::make_shared<PixArtTimestepEmbedding>(256, c.hidden_size);
    // Produces the six modulation vectors once for the whole network; the blocks differ in the
    // table each adds to them.
    blocks["t_block.1"]  = std::make_shared<Linear>(c.hidden_size, 6 * c.hidden_size);
    // Maps caption features to context_dim, which is the width the kv_linear layers of the blocks
    // take in.
    blocks["y_embedder.y_proj"] = std::make_shared<Mlp>(c.caption_channels, c.hidden_size, c.context_dim, true);
    for (int32_t i = 0; i < c.depth; i++) {
        blocks["blocks." + std::to_string(i)] =
            std::make_shared<PixArtBlock>(c.hidden_size, c.num_heads, c.context_dim, c.mlp_hidden);
    }
    blocks["final_layer.norm_final"] = std::make_shared<LayerNorm>(c.hidden_size, 1e-6f, false, false);
    // One token yields a whole output patch: with patch size 2 and 8 output channels that is 32
    // values.
    blocks["final_layer.linear"] =
        std::make_shared<Linear>(c.hidden_size, c.patch_size * c.patch_size * c.out_channels);
}

// Holds two rows, shift and scale, as the final layer has no gate. As in the blocks, the prefix
// must end in a dot.
void PixArtModel::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    params["final_layer.scale_shift_table"] =
        new_table(ctx, tensor_storage_map, prefix + "final_layer.scale_shift_table", config.hidden_size, 2);
}

ggml_tensor* PixArtModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                  ggml_tensor* context, ggml_tensor* pos, ggml_tensor* mask) {
    ggml_context* g   = ctx->ggml_ctx;
    auto x_embedder   = std::static_pointer_cast<PatchEmbed>(blocks["x_embedder"]);
    auto t_embedder   = std::static_pointer_cast<PixArtTimestepEmbedding>(blocks["t_embedder"]);
    auto t_block      = std::static_pointer_cast<Linear>(blocks["t_block.1"]);
    auto y_embedder   = std::static_pointer_cast<Mlp>(blocks["y_embedder.y_proj"]);
    auto norm_final   = std::static_pointer_cast<LayerNorm>(blocks["final_layer.norm_final"]);
    auto final_linear = std::static_pointer_cast<Linear>(blocks["final_layer.linear"]);
    const int64_t p   = config.patch_size;
    // The grid in patches. The divisions are exact because latent_error refuses sides that are not
    // multiples of p.
    const int64_t h = x->ne[1] / p, w = x->ne[0] / p;

    // pos has a batch size of 1 and broadcasts over N. Its row count must equal h·w, which holds
    // as build_graph derives its grid from the same tensor and patch size.
    ggml_tensor* tokens = ggml_add(g, x_embedder->forward(ctx, x), pos); // [D, h·w, N]
    ggml_tensor* t_emb =
        t_embedder->forward(ctx, ggml_ext_timestep_embedding(ctx, timesteps, 256, 10000, 1.0f)); // [D, N]
    // The out-of-place SiLU matters: t_emb is read again by the final layer and must keep its
    // values.
    ggml_tensor* t0 = t_block->forward(ctx, ggml_silu(g, t_emb));                                // [6·D, N]
    // The caption is projected once, and the result is shared by all blocks.
    ggml_tensor* y  = y_embedder->forward(ctx, context);                                         // [D_ctx, L, N]

    for (int32_t i = 0; i < config.depth; i++) {
        auto block = std::static_pointer_cast<PixArtBlock>(blocks["blocks." + std::to_string(i)]);
        tokens     = block->forward(ctx, tokens, t0, y, mask);
        // The mark carries the block index, so the cut after each block has a name of its own.
        mark_graph_cut(tokens, "pixart.blocks." + std::to_string(i), "h");
    }

    // Uses t_emb and not t0, so table_chunks adds the same D-wide vector to both rows of the
    // table.
    const auto m = table_chunks(ctx, params["final_layer.scale_shift_table"], t_emb, 2); // shift, scale
    tokens       = ggml_ext_modulate(ctx, norm_final->forward(ctx, tokens), m[0], m[1]);
    tokens       = final_linear->forward(ctx, tokens);                  // [p·p·C_out, h·w, N]
    return DiT::unpatchify(ctx, tokens, h, w, (int)p, (int)p, false); // [w·p, h·p, C_out, N]
}

// ---- PixArtRunner ------------------------------------------------------------------------

namespace {

// Works on its own copy of the configuration. These two settings are the ones detect_from_weights
// does not fill in, so they come from the defaults or from here; other keys are passed over
// without a message.
PixArtConfig configured(PixArtConfig c, const char* model_args) {
    for (const auto& [key, value] : parse_key_value_args(model_args, "model arg")) {
        bool parsed = true;
        if (key == "pixart_pos_embed_base_size") {
            parsed = parse_strict_int(value, c.pos_embed_base_size);
        } else if (key == "pixart_interpolation_scale") {
            parsed = parse_strict_float(value, c.interpolation_scale);
        }
        // A value that does not parse costs a warning, not the load.
        if (!parsed) {
            LOG_WARN("ignoring invalid PixArt model arg '%s=%s'", key.c_str(), value.c_str());
        }
    }
    return c;
}

} // namespace

// Configuration runs from the inside out: detect the sizes, apply the user's arguments, then
// check, so an unsupported model throws before any layer is built. model is constructed from
// config, so config must stay declared ahead of it in the class.
PixArtRunner::PixArtRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                           const std::string& prefix, std::shared_ptr<DeviceResidencyManager> residency,
                           const char* model_args)
    : DiffusionModelRunner(backend, prefix, std::move(residency)),
      config(checked(configured(PixArtConfig::detect_from_weights(tensor_storage_map, prefix), model_args))),
      model(config) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

PixArtRunner::~PixArtRunner() = default;

void PixArtRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) {
    model.get_param_tensors(tensors, prefix);
}

std::string PixArtRunner::latent_error(const vx::TensorShape& shape) const {
    const int64_t p = config.patch_size;
    // The dimension count is tested first so that shape[2] and shape[3] are read only when they
    // exist. A fourth dimension is optional but must be 1, as one latent is handled per call.
    if (shape.size() < 3 || shape.size() > 4 || shape[2] != config.in_channels ||
        (shape.size() == 4 && shape[3] != 1)) {
        return vx_format("pixart: expects one latent [W, H, %lld, 1], got %s", (long long)config.in_channels,
                         vx::tensor_shape_to_string(shape).c_str());
    }
    // The lower bound is needed next to the remainder test, since a side of 0 also leaves no
    // remainder. At patch size 2 a 64 x 64 latent passes and a 65 x 64 one is refused.
    if (shape[0] < p || shape[1] < p || shape[0] % p != 0 || shape[1] % p != 0) {
        return vx_format("pixart: a latent of %lldx%lld cells is not a whole number of %lldx%lld patches",
                         (long long)shape[0], (long long)shape[1], (long long)p, (long long)p);
    }
    // An empty string means the shape is accepted; input_error relies on this.
    return "";
}

std::string PixArtRunner::input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                      const vx::Tensor<float>& context, const vx::Tensor<float>& y) const {
    // The latent comes first, so its message wins when several inputs are wrong.
    std::string error = latent_error(x.shape());
    if (!error.empty()) {
        return error;
    }
    if (timesteps.numel() != 1) {
        return vx_format("pixart: expects one timestep, got %lld", (long long)timesteps.numel());
    }
    const vx::TensorShape& cs = context.shape();
    // The width is compared with the raw caption width, before the projection. At least one token
    // is required, and the tests for emptiness and dimension count precede the indexing.
    if (context.empty() || cs.size() < 2 || cs.size() > 3 || cs[0] != config.caption_channels || cs[1] < 1 ||
        (cs.size() == 3 && cs[2] != 1)) {
        return vx_format("pixart: expects a caption [%lld, L, 1], got %s", (long long)config.caption_channels,
                         context.empty() ? "none" : vx::tensor_shape_to_string(cs).c_str());
    }
    // The mask is optional. Testing both the element count and the first dimension accepts [L] and
    // [L, 1] but refuses [1, L] for L above 1.
    if (!y.empty() && (y.numel() != cs[1] || y.shape()[0] != cs[1])) {
        return vx_format("pixart: expects a caption mask of %lld tokens, got %s", (long long)cs[1],
                         vx::tensor_shape_to_string(y.shape()).c_str());
    }
    return "";
}

vx::Tensor<float> PixArtRunner::compute(int n_threads, const DiffusionParams& params) {
    // Has to run before the next line, which dereferences x and timesteps. A caption or mask goes
    // through or_empty instead: an empty caption is then refused by input_error, while an empty
    // mask means attention without one.
    check_inputs(params);
    return compute(n_threads, *params.x, *params.timesteps, or_empty(params.context), or_empty(params.y));
}

vx::Tensor<float> PixArtRunner::compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                        const vx::Tensor<float>& context, const vx::Tensor<float>& y) {
    // Checked before any graph work, so bad input gives a log line and an empty tensor instead of
    // reaching the assertions in build_graph.
    const std::string error = input_error(x, timesteps, context, y);
    if (!error.empty()) {
        LOG_ERROR("%s", error.c_str());
        return {};
    }
    // The lambda holds the inputs by reference, so it must not outlive this call.
    return run_graph([&] { return build_graph(x, timesteps, context, y); }, n_threads, x);
}

ggml_cgraph* PixArtRunner::build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                       const vx::Tensor<float>& context, const vx::Tensor<float>& y) {
    ggml_cgraph* gf           = new_graph_custom(20480);
    ggml_tensor* x_in         = make_optional_input(x);
    ggml_tensor* timesteps_in = make_optional_input(timesteps);
    ggml_tensor* context_in   = make_optional_input(context);
    ggml_tensor* mask_in      = make_optional_input(y);
    GGML_ASSERT(x_in->ne[3] == 1);
    GGML_ASSERT(context_in != nullptr);
    // The mask becomes [L, 1, 1, 1], one value per caption token that broadcasts over the image
    // tokens and heads. Without a mask the pointer stays null and is passed on as such.
    if (mask_in != nullptr) {
        mask_in = ggml_reshape_4d(compute_ctx, mask_in, mask_in->ne[0], 1, 1, 1);
    }

    const int64_t grid_h = x_in->ne[1] / config.patch_size, grid_w = x_in->ne[0] / config.patch_size;
    vx::PECacheKey key("pixart.pos");
    // The key must contain each value that pos_embed_table receives. If one were left out, a
    // change of that value could be answered with a table made for another grid or scale.
    key.add(grid_h).add(grid_w).add(config.hidden_size).add(config.pos_embed_base_size).add(config.interpolation_scale);
    ggml_tensor* pos = pe_input(pe_cache, key, [&] {
        return pos_embed_table(grid_h, grid_w, config.hidden_size, config.pos_embed_base_size,
                               config.interpolation_scale);
    }); // [D, grid_h·grid_w, 1]

    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* out      = model.forward(&ctx, x_in, timesteps_in, context_in, pos, mask_in); // [W, H, C_out, 1]
    // Keeps the leading channels that correspond to the latent: a model with 4 input and 8 output
    // channels drops the last 4, so the result has the shape of x.
    out                   = ggml_ext_slice(&ctx, out, 2, 0, config.in_channels, true);          // [W, H, C_in, 1]
    ggml_build_forward_expand(gf, out);
    return gf;
}

} // namespace PixArt

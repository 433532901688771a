// Construction of the SenseNova U1.5 blocks.

#include "model/diffusion/sensenova_u1/sensenova_u1_blocks.h"

#include <memory>
#include <utility>

#include "model/common/dit.h"
#include "model/te/llm.h"

namespace SenseNovaU1 {

namespace {

// Builds the network from blocks that hold two sets of weights. The understanding branch runs the
// prompt and hands each layer's rotated keys and its values to the cache; the generation branch
// runs image tokens and puts those prompt tensors in front of its own. VisionEmbeddings turns
// pixels into tokens, TextModel passes them through its TransformerBlocks, and PixelDecoder turns
// the resulting grid back into pixels. A name suffix picks the branch's weights, and the key with
// the layer number picks the cache entry, so the prompt has to run first under the same key.
std::shared_ptr<LLM::LLMRMSNorm> rms_norm(const SenseNovaU1Config& c, int64_t dim) {
    return std::make_shared<LLM::LLMRMSNorm>(dim, c.rms_norm_eps, false);
}

// Generation weights carry this suffix and understanding weights carry none. It goes last, so the
// generation branch's spatial query norm is named q_norm_hw_mot_gen.
const char* const kGen = "_mot_gen";

const char* suffix_of(Branch branch) {
    return branch == Branch::Generation ? kGen : "";
}

// Features [begin, end) of every row, contiguous.
ggml_tensor* features(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t begin, int64_t end) {
    // The view keeps x's strides and starts begin elements into every row, so a partial range
    // leaves gaps between rows; the copy packs them.
    ggml_tensor* v = ggml_view_4d(ctx->ggml_ctx, x, end - begin, x->ne[1], x->ne[2], x->ne[3], x->nb[1], x->nb[2],
                                  x->nb[3], begin * x->nb[0]);
    return ggml_cont(ctx->ggml_ctx, v);
}

// The tensor library's rotary operation over all of x's features, positions
// along x's third extent.
ggml_tensor* rope(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* positions, int mode, float base,
                  int context_length) {
    // The extension factor of 0 switches YaRN scaling off, so context_length and the last two
    // numbers do not affect the angles. positions needs one entry for each step of x's third
    // extent.
    return ggml_rope_ext(ctx->ggml_ctx, x, positions, nullptr, static_cast<int>(x->ne[0]), mode, context_length, base,
                         1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// Channel-first pixel shuffle: [w, h, c·r², B] -> [w·r, h·r, c, B], output
// pixel (x·r + j, y·r + i) of channel k from input channel k·r² + i·r + j.
ggml_tensor* pixel_shuffle(GGMLRunnerContext* ctx, ggml_tensor* x, int upscale_factor) {
    GGML_ASSERT(x->ne[2] % (upscale_factor * upscale_factor) == 0);
    const int64_t w = x->ne[0], h = x->ne[1];
    // Channels go first so that one grid cell becomes one token, numbered row by row. For a factor
    // of 8, channel 75 = 1·64 + 1·8 + 3 lands in output channel 1, at row 1 and column 3 of the
    // cell's 8 x 8 square.
    x = ggml_cont(ctx->ggml_ctx, ggml_permute(ctx->ggml_ctx, x, 1, 2, 0, 3)); // [c·r², w, h, B]
    x = ggml_reshape_3d(ctx->ggml_ctx, x, x->ne[0], w * h, x->ne[3]);       // [c·r², w·h, B]
    return DiT::unpatchify(ctx, x, h, w, upscale_factor, upscale_factor, true);
}

} // namespace

ggml_tensor* apply_vision_rope(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pos_x, ggml_tensor* pos_y,
                               float base, int context_length) {
    GGML_ASSERT(x->ne[0] % 2 == 0);
    const int64_t F = x->ne[0], half = F / 2;
    // The extent of 1 acts as a single head and moves the T tokens to the third extent, where the
    // rotation expects its positions. The result still has it, so callers reshape.
    x = ggml_reshape_4d(ctx->ggml_ctx, ggml_cont(ctx->ggml_ctx, x), F, 1, x->ne[1], x->ne[2]); // [F_v, 1, T, B]
    // The first half of the features turns with pos_x and the second with pos_y. This mode rotates
    // neighbouring features as pairs, whereas the NEOX mode in Attention pairs features half the
    // width apart; exchanging them would rotate the wrong pairs.
    ggml_tensor* a = rope(ctx, features(ctx, x, 0, half), pos_x, GGML_ROPE_TYPE_NORMAL, base, context_length);
    ggml_tensor* b = rope(ctx, features(ctx, x, half, F), pos_y, GGML_ROPE_TYPE_NORMAL, base, context_length);
    return ggml_concat(ctx->ggml_ctx, a, b, 0);
}

// ---- StorageConv2d -----------------------------------------------------------------------

void StorageConv2d::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    this->prefix   = prefix;
    ggml_type type = GGML_TYPE_F16;
    auto      it   = tensor_storage_map.find(prefix + "weight");
    if (it != tensor_storage_map.end()) {
        // A requested target type wins over the stored one, and a tensor absent from the map stays
        // F16. With a block size of 32 a 3-wide kernel is refused, while F16, with a block size of
        // 1, passes at any width.
        type = it->second.target_type != GGML_TYPE_COUNT ? it->second.target_type : it->second.type;
        // A block-quantised kernel needs whole blocks along its rows.
        ggml_block_require(kernel_size.second % ggml_blck_size(type) == 0, prefix + "weight",
                           "kernel width is a multiple of the stored type's block size");
    }
    // Extents are listed fastest first, so the width precedes the height, although kernel_size
    // holds the height first.
    params["weight"] =
        ggml_new_tensor_4d(ctx, type, kernel_size.second, kernel_size.first, in_channels, out_channels);
    if (bias) {
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
    }
}

// ---- Attention ---------------------------------------------------------------------------

Attention::Attention(const SenseNovaU1Config& config, int layer_index) : config(config), layer_index(layer_index) {
    const int64_t H = config.hidden_size, D = config.head_dim;
    // Keys and values may have fewer heads than queries, but the heads are equally wide. With 32
    // query heads, 8 key heads and head_dim 128, q is 4096 and kv is 1024.
    const int64_t q = config.num_heads * D, kv = config.num_kv_heads * D;
    for (const std::string suffix : {"", kGen}) {
        blocks["q_proj" + suffix] = std::make_shared<Linear>(H, q, false);
        blocks["k_proj" + suffix] = std::make_shared<Linear>(H, kv, false);
        blocks["v_proj" + suffix] = std::make_shared<Linear>(H, kv, false);
        blocks["o_proj" + suffix] = std::make_shared<Linear>(q, H, false);
        for (const char* norm : {"q_norm", "k_norm", "q_norm_hw", "k_norm_hw"}) {
            blocks[norm + suffix] = rms_norm(config, D / 2);
        }
    }
}

// Creates no tensors itself, only checks stored widths. ne lists the fastest extent first, so its
// last entry is the projection's output width. Testing head_dim > 0 first keeps the remainder from
// dividing by zero. With head_dim 128, 1024 rows pass and 1000 fail.
void Attention::init_params(ggml_context*, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    for (const std::string suffix : {"", kGen}) {
        for (const char* proj : {"q_proj", "k_proj"}) {
            const std::string name = prefix + proj + suffix + ".weight";
            auto              it   = tensor_storage_map.find(name);
            if (it != tensor_storage_map.end() && it->second.n_dims >= 1) {
                const int64_t rows = it->second.ne[it->second.n_dims - 1];
                ggml_block_require(config.head_dim > 0 && rows % config.head_dim == 0, name,
                                   "first extent is a multiple of head_dim");
            }
        }
    }
}

ggml_tensor* Attention::normalize_and_rotate(GGMLRunnerContext* ctx, ggml_tensor* heads, ggml_tensor* t,
                                             ggml_tensor* h, ggml_tensor* w, const std::string& text_norm,
                                             const std::string& spatial_norm) {
    // With D = 128, features 0 to 63 turn with t, 64 to 95 with h and 96 to 127 with w.
    const int64_t D = heads->ne[0], half = D / 2, quarter = (D - half) / 2;
    ggml_tensor* a = child<LLM::LLMRMSNorm>(*this, text_norm)->forward(ctx, features(ctx, heads, 0, half));
    // The spatial half is normalised as a whole before it is cut in two; normalising the quarters
    // separately would change the root mean square that each feature is divided by.
    ggml_tensor* b = child<LLM::LLMRMSNorm>(*this, spatial_norm)->forward(ctx, features(ctx, heads, half, D));
    ggml_tensor* b1 = features(ctx, b, 0, quarter);
    ggml_tensor* b2 = features(ctx, b, quarter, D - half);
    a  = rope(ctx, a, t, GGML_ROPE_TYPE_NEOX, config.text_rope_theta, static_cast<int>(config.text_rope_ctx_len));
    b1 = rope(ctx, b1, h, GGML_ROPE_TYPE_NEOX, config.spatial_rope_theta,
              static_cast<int>(config.spatial_rope_ctx_len));
    b2 = rope(ctx, b2, w, GGML_ROPE_TYPE_NEOX, config.spatial_rope_theta,
              static_cast<int>(config.spatial_rope_ctx_len));
    return ggml_concat(ctx->ggml_ctx, ggml_concat(ctx->ggml_ctx, a, b1, 0), b2, 0); // [D, n, T, B]
}

ggml_tensor* Attention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, ggml_tensor* h,
                                ggml_tensor* w, ggml_tensor* mask, Branch branch, const std::string& key) {
    const std::string s = suffix_of(branch);
    const int64_t     D = config.head_dim, Q = config.num_heads, K = config.num_kv_heads;
    const int64_t     T = x->ne[1], B = x->ne[2];
    ggml_context*     g = ctx->ggml_ctx;

    // Splitting the width into heads leaves the tokens on the third extent, as rope requires, so
    // the rotation has to happen before the heads are folded into the batch below.
    ggml_tensor* q = ggml_reshape_4d(g, child<Linear>(*this, "q_proj" + s)->forward(ctx, x), D, Q, T, B);
    ggml_tensor* k = ggml_reshape_4d(g, child<Linear>(*this, "k_proj" + s)->forward(ctx, x), D, K, T, B);
    ggml_tensor* v = ggml_reshape_4d(g, child<Linear>(*this, "v_proj" + s)->forward(ctx, x), D, K, T, B);
    q = normalize_and_rotate(ctx, q, t, h, w, "q_norm" + s, "q_norm_hw" + s);
    k = normalize_and_rotate(ctx, k, t, h, w, "k_norm" + s, "k_norm_hw" + s);

    const std::string name = key + "." + std::to_string(layer_index);
    // Keys are stored after normalising and rotating, so they already carry the prompt's positions
    // and must not be rotated again. Without a cache callback the pass still yields its output but
    // keeps nothing.
    if (branch == Branch::Understanding) {
        if (ctx->cache_tensor) {
            ctx->cache_tensor(name + ".k", k);
            ctx->cache_tensor(name + ".v", v);
        }
    } else {
        ggml_tensor* prefix_k = ctx->get_cached_tensor ? ctx->get_cached_tensor(name + ".k") : nullptr;
        ggml_tensor* prefix_v = ctx->get_cached_tensor ? ctx->get_cached_tensor(name + ".v") : nullptr;
        GGML_ASSERT(prefix_k != nullptr && prefix_v != nullptr);
        // Prompt entries go in front along the token extent, while q keeps only the image's
        // tokens: 12 prompt and 256 image tokens give 256 queries over 268 keys. Keys and values
        // must be joined in the same order, or the weights would fall on the wrong values.
        k = ggml_concat(g, prefix_k, k, 2); // [D, K, n + T, B]
        v = ggml_concat(g, prefix_v, v, 2);
    }
    const int64_t Tk = k->ne[2];
    // Heads join the batch extent, Q·B for queries and K·B for keys; where K is smaller, matching
    // them up is left to the attention call. v keeps its [D, K, T_k, B] layout.
    q = ggml_reshape_3d(g, ggml_cont(g, ggml_permute(g, q, 0, 2, 1, 3)), D, T, Q * B);  // [D, T, Q·B]
    k = ggml_reshape_3d(g, ggml_cont(g, ggml_permute(g, k, 0, 2, 1, 3)), D, Tk, K * B); // [D, T_k, K·B]
    ggml_tensor* o = ggml_ext_attention_ext(ctx, q, k, v, Q, mask, true, ctx->flash_attn_enabled, 1.0f, nullptr);
    return child<Linear>(*this, "o_proj" + s)->forward(ctx, o); // [H, T, B]
}

// ---- TransformerBlock --------------------------------------------------------------------

TransformerBlock::TransformerBlock(const SenseNovaU1Config& config, int layer_index) {
    // One Attention serves both branches because it holds both weight sets itself; the norms and
    // the perceptron are registered once per branch.
    blocks["self_attn"] = std::make_shared<Attention>(config, layer_index);
    for (const std::string suffix : {"", kGen}) {
        blocks["input_layernorm" + suffix]          = rms_norm(config, config.hidden_size);
        blocks["post_attention_layernorm" + suffix] = rms_norm(config, config.hidden_size);
        blocks["mlp" + suffix] = std::make_shared<LLM::MLP>(config.hidden_size, config.intermediate_size, false,
                                                           LLM::MLPActivation::SILU);
    }
}

ggml_tensor* TransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, ggml_tensor* h,
                                       ggml_tensor* w, ggml_tensor* mask, Branch branch, const std::string& key) {
    const std::string s = suffix_of(branch);
    // Both steps normalise their input but add the result to the unnormalised x, so the perceptron
    // already sees what the attention contributed.
    ggml_tensor* a = child<LLM::LLMRMSNorm>(*this, "input_layernorm" + s)->forward(ctx, x);
    a              = child<Attention>(*this, "self_attn")->forward(ctx, a, t, h, w, mask, branch, key);
    x              = ggml_add(ctx->ggml_ctx, a, x);
    ggml_tensor* m = child<LLM::LLMRMSNorm>(*this, "post_attention_layernorm" + s)->forward(ctx, x);
    m              = child<LLM::MLP>(*this, "mlp" + s)->forward(ctx, m);
    return ggml_add(ctx->ggml_ctx, m, x);
}

// ---- TextModel ---------------------------------------------------------------------------

TextModel::TextModel(const SenseNovaU1Config& config) : config(config) {
    blocks["embed_tokens"] = std::make_shared<Embedding>(config.vocab_size, config.hidden_size);
    for (int64_t i = 0; i < config.num_layers; i++) {
        blocks["layers." + std::to_string(i)] = std::make_shared<TransformerBlock>(config, static_cast<int>(i));
    }
    blocks["norm"]         = rms_norm(config, config.hidden_size);
    blocks["norm_mot_gen"] = rms_norm(config, config.hidden_size);
}

ggml_tensor* TextModel::embed(GGMLRunnerContext* ctx, ggml_tensor* ids) {
    return child<Embedding>(*this, "embed_tokens")->forward(ctx, ids);
}

ggml_tensor* TextModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, ggml_tensor* h,
                                ggml_tensor* w, ggml_tensor* mask, Branch branch, const std::string& key) {
    // The same key goes to every layer, and each attention appends its own layer number, so one
    // key covers the whole stack.
    for (int64_t i = 0; i < config.num_layers; i++) {
        x = child<TransformerBlock>(*this, "layers." + std::to_string(i))->forward(ctx, x, t, h, w, mask, branch, key);
    }
    return child<LLM::LLMRMSNorm>(*this, branch == Branch::Generation ? "norm_mot_gen" : "norm")->forward(ctx, x);
}

// ---- VisionEmbeddings --------------------------------------------------------------------

VisionEmbeddings::VisionEmbeddings(const SenseNovaU1Config& config) : config(config) {
    const std::pair<int, int> patch(static_cast<int>(config.patch_size), static_cast<int>(config.patch_size));
    const std::pair<int, int> merge(static_cast<int>(config.merge_size), static_cast<int>(config.merge_size));
    // Kernel and stride are equal, so patches do not overlap. With patch_size 16 and merge_size 2,
    // a 64 x 32 image gives 4 x 2 patches and then 2 x 1 tokens.
    blocks["patch_embedding"] = std::make_shared<StorageConv2d>(config.in_channels, config.vision_dim, patch, patch);
    blocks["dense_embedding"] = std::make_shared<StorageConv2d>(config.vision_dim, config.hidden_size, merge, merge);
}

ggml_tensor* VisionEmbeddings::forward(GGMLRunnerContext* ctx, ggml_tensor* image, ggml_tensor* x, ggml_tensor* y) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor*  p = child<StorageConv2d>(*this, "patch_embedding")->forward(ctx, image); // [W', H', C, B]
    p               = ggml_gelu_erf(g, p);
    const int64_t Wp = p->ne[0], Hp = p->ne[1], C = p->ne[2], B = p->ne[3];
    p = ggml_reshape_3d(g, p, Wp * Hp, C, B);
    // Features have to come first for the rotation. Width runs fastest in the flattened grid, so
    // entry i sits at column i % W' and row i / W', and x and y must list the positions in that
    // order.
    p = ggml_cont(g, ggml_permute(g, p, 1, 0, 2, 3)); // [C, W'·H', B]
    p = apply_vision_rope(ctx, p, x, y, config.spatial_rope_theta, static_cast<int>(config.spatial_rope_ctx_len));
    // Drops the single-head extent that apply_vision_rope added and restores the grid, so that the
    // next convolution can merge neighbouring patches.
    p = ggml_reshape_4d(g, p, C, Wp, Hp, B);
    p = ggml_cont(g, ggml_permute(g, p, 2, 0, 1, 3)); // [W', H', C, B]
    ggml_tensor*  d  = child<StorageConv2d>(*this, "dense_embedding")->forward(ctx, p); // [W'/M, H'/M, H, B]
    const int64_t Wt = d->ne[0], Ht = d->ne[1], H = d->ne[2];
    d = ggml_reshape_3d(g, d, Wt * Ht, H, B);
    return ggml_cont(g, ggml_permute(g, d, 1, 0, 2, 3)); // [H, W_t·H_t, B]
}

// ---- TimestepEmbedder --------------------------------------------------------------------

TimestepEmbedder::TimestepEmbedder(int64_t hidden_size, int64_t frequency_embedding_size)
    : frequency_embedding_size(frequency_embedding_size) {
    // The input width equals the frequency embedding that forward produces. The numbering skips
    // mlp.1 because the SiLU between the two layers has no weights.
    blocks["mlp.0"] = std::make_shared<Linear>(frequency_embedding_size, hidden_size, true);
    blocks["mlp.2"] = std::make_shared<Linear>(hidden_size, hidden_size, true);
}

ggml_tensor* TimestepEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* values) {
    ggml_tensor* e = ggml_ext_timestep_embedding(ctx, values, static_cast<int>(frequency_embedding_size), 10000, 1.0f);
    e              = ggml_silu(ctx->ggml_ctx, child<Linear>(*this, "mlp.0")->forward(ctx, e));
    return child<Linear>(*this, "mlp.2")->forward(ctx, e); // [H, B]
}

// ---- PixelDecoder ------------------------------------------------------------------------

PixelDecoder::PixelDecoder(const SenseNovaU1Config& config) {
    // The widths are fixed: the head always ends in 3 x 8 x 8 channels.
    blocks["conv1"] = std::make_shared<StorageConv2d>(config.hidden_size / 4, 1024, std::make_pair(3, 3),
                                                      std::make_pair(1, 1), std::make_pair(1, 1));
    // The widths fit the shuffles around them: 1024 / 4 = 256 channels enter here, and the 192
    // that leave give 192 / 64 = 3 colours. A 3 x 3 kernel with padding 1 keeps the grid's sides.
    blocks["conv2"] = std::make_shared<StorageConv2d>(256, 192, std::make_pair(3, 3), std::make_pair(1, 1),
                                                      std::make_pair(1, 1));
}

ggml_tensor* PixelDecoder::forward(GGMLRunnerContext* ctx, ggml_tensor* grid) {
    // The three shuffles enlarge the sides by 2 · 2 · 8 = 32 per token, so patch_size times
    // merge_size has to be 32 for the result to match the image that build_graph subtracts from
    // it. This first one also needs hidden_size to be a multiple of 4.
    ggml_tensor* x = pixel_shuffle(ctx, grid, 2);              // [2W_t, 2H_t, H/4, B]
    x              = child<StorageConv2d>(*this, "conv1")->forward(ctx, x); // [2W_t, 2H_t, 1024, B]
    x              = ggml_gelu_erf(ctx->ggml_ctx, x);
    x              = pixel_shuffle(ctx, x, 2);                  // [4W_t, 4H_t, 256, B]
    x              = child<StorageConv2d>(*this, "conv2")->forward(ctx, x); // [4W_t, 4H_t, 192, B]
    return pixel_shuffle(ctx, x, 8);                            // [32W_t, 32H_t, 3, B]
}

} // namespace SenseNovaU1

/*
 * Assembles three separate networks from shared ggml blocks and runs each through its own runner.
 * A runner resolves its config, builds the model from it and allocates the weights under its
 * prefix. On compute it checks the input shape, passes a graph-building lambda to
 * GGMLRunner::compute and gives the result the rank the caller expects. The query former and text
 * projection work on token sequences, while the SigVQ path turns pixels into patch tokens, picks a
 * code for each and returns the embedding of that code. Position-embedding taps for that path are
 * computed on the CPU each time its graph is built.
 */
#include "model/te/llada_image_connectors.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/log.h"
#include "registry/network_override.h"

namespace LLaDAImageTE {

namespace {

// Node capacity for the graphs of all three runners. The deepest default stack, the 40 SigVQ
// blocks, has to fit, so raise this if the layers or the operations per layer grow much.
constexpr size_t kGraphSize = 16384;

// Returns the override registered under desc, or the defaults when there is none. The literal each
// runner passes must stay equal to its get_desc() string, because overrides are documented as
// keyed by that description.
template <typename Config>
Config configured(const std::string& desc) {
    return vx::network_override_config<Config>(desc).value_or(Config{});
}

} // namespace

// ---- query former ------------------------------------------------------------------------

QueryAttention::QueryAttention(int64_t hidden_size, int64_t num_heads)
    : hidden_size(hidden_size), num_heads(num_heads) {
    blocks["out_proj"] = std::make_shared<Linear>(hidden_size, hidden_size, true);
}

void QueryAttention::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    // The packed projection keeps the type it is stored in.
    ggml_type  wtype = GGML_TYPE_F32;
    // The name is appended to prefix without a separator, so prefix must already end in one. A
    // missed lookup raises no error and leaves the type at F32.
    const auto it    = tensor_storage_map.find(prefix + "in_proj_weight");
    if (it != tensor_storage_map.end()) {
        // GGML_TYPE_COUNT stands for no requested conversion, in which case the stored type is
        // used.
        wtype = it->second.target_type != GGML_TYPE_COUNT ? it->second.target_type : it->second.type;
    }
    // Query, key and value weights are stacked along dimension 1 in that order. With h = 2048 the
    // weight is [2048, 6144] and the bias has 6144 entries.
    params["in_proj_weight"] = ggml_new_tensor_2d(ctx, wtype, hidden_size, 3 * hidden_size);
    params["in_proj_bias"]   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3 * hidden_size);
}

// Cross-attention: the queries come from x, the keys and values from t, so the output has as many
// rows as x whatever the length of t.
ggml_tensor* QueryAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, ggml_tensor* mask) {
    const int64_t h = hidden_size;
    ggml_tensor*  w = params["in_proj_weight"];
    ggml_tensor*  b = params["in_proj_bias"];
    // Cuts projection k out of the packed tensors: k = 1 with h = 2048 takes rows 2048 to 4095 and
    // the matching bias entries. Cutting along dimension 1 keeps whole rows, which matters for
    // quantised weights because ggml packs their blocks along dimension 0.
    auto part = [&](ggml_tensor* in, int k) {
        ggml_tensor* wk = ggml_ext_slice(ctx, w, 1, k * h, (k + 1) * h, true); // [h, h]
        ggml_tensor* bk = ggml_ext_slice(ctx, b, 0, k * h, (k + 1) * h, true); // [h]
        return ggml_ext_linear(ctx, in, wk, bk, false, 1.0f);
    };
    ggml_tensor* q = part(x, 0); // [h, Lq, N]
    ggml_tensor* k = part(t, 1); // [h, Lk, N]
    ggml_tensor* v = part(t, 2); // [h, Lk, N]
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, num_heads, mask, false, false, 1.0f); // [h, Lq, N]
    return std::static_pointer_cast<Linear>(blocks["out_proj"])->forward(ctx, a);
}

// The forward method finds these blocks by the same strings and casts them with
// static_pointer_cast, which does not check the type. A block renamed or given another class here
// must be changed there too.
QueryFormerBlock::QueryFormerBlock(const QueryFormerConfig& c) {
    blocks["norm_q"]     = std::make_shared<LayerNorm>(c.hidden_size, c.eps, false, false);
    blocks["norm_k"]     = std::make_shared<LayerNorm>(c.hidden_size, c.eps, false, false);
    blocks["norm1"]      = std::make_shared<LayerNorm>(c.hidden_size, c.eps, false, false);
    blocks["cross_attn"] = std::make_shared<QueryAttention>(c.hidden_size, c.num_heads);
    blocks["mlp.fc1"]    = std::make_shared<Linear>(c.hidden_size, c.intermediate_size, true);
    blocks["mlp.fc2"]    = std::make_shared<Linear>(c.intermediate_size, c.hidden_size, true);
}

ggml_tensor* QueryFormerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* q, ggml_tensor* t, ggml_tensor* mask) {
    auto norm = [&](const char* name, ggml_tensor* x) {
        return std::static_pointer_cast<LayerNorm>(blocks[name])->forward(ctx, x);
    };
    auto fc = [&](const char* name, ggml_tensor* x) {
        return std::static_pointer_cast<Linear>(blocks[name])->forward(ctx, x);
    };
    ggml_tensor* qn = norm("norm_q", q);
    ggml_tensor* tn = norm("norm_k", t);
    // The residual adds to the normalised queries.
    ggml_tensor* e = ggml_add(ctx->ggml_ctx, qn,
                              std::static_pointer_cast<QueryAttention>(blocks["cross_attn"])->forward(ctx, qn, tn, mask));
    e = norm("norm1", e);
    // This residual also starts from a normalised value, the output of norm1, so the unnormalised
    // q passed in never reaches the result directly.
    return ggml_add(ctx->ggml_ctx, e, fc("mlp.fc2", ggml_ext_gelu(ctx, fc("mlp.fc1", e))));
}

QueryFormerModel::QueryFormerModel(const QueryFormerConfig& c) : config(c) {
    for (int64_t b = 0; b < c.num_blocks; ++b) {
        blocks["query_blocks." + std::to_string(b)] = std::make_shared<QueryFormerBlock>(c);
    }
}

void QueryFormerModel::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    // One learned row per query. These are the starting queries, so the output length is fixed by
    // num_queries and does not depend on the prompt.
    params["meta_queries"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, config.hidden_size, config.num_queries);
}

ggml_tensor* QueryFormerModel::forward(GGMLRunnerContext* ctx, ggml_tensor* t, ggml_tensor* mask) {
    // Adds a batch axis of 1, which is why compute accepts only a batch of one.
    ggml_tensor* q =
        ggml_reshape_3d(ctx->ggml_ctx, params["meta_queries"], config.hidden_size, config.num_queries, 1); // [h, Q, 1]
    // Each block refines q, while t is passed unchanged to all of them and normalised again inside
    // each.
    for (int64_t b = 0; b < config.num_blocks; ++b) {
        q = std::static_pointer_cast<QueryFormerBlock>(blocks["query_blocks." + std::to_string(b)])
                ->forward(ctx, q, t, mask);
    }
    return q;
}

// The model is built from the member config, which works because config is declared before model
// in the class. Members are initialised in declaration order, so swapping the two would hand the
// model an uninitialised config.
QueryFormerRunner::QueryFormerRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                     std::string prefix, std::shared_ptr<DeviceResidencyManager> residency_manager)
    : GGMLRunner(backend, std::move(residency_manager)),
      config(configured<QueryFormerConfig>("llada_image_queryformer")),
      model(config),
      prefix(std::move(prefix)) {
    // The constructor parameter has been moved from by now and hides the member of the same name,
    // hence this->prefix.
    model.init(params_ctx, tensor_storage_map, this->prefix);
}

void QueryFormerRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    model.get_param_tensors(tensors, prefix);
}

vx::Tensor<float> QueryFormerRunner::compute(int n_threads, const vx::Tensor<float>& tokens) {
    // Emptiness is tested first so that shape()[0] is not read from an empty tensor. By default
    // [2048, 77] and [2048, 77, 1] pass, while [2048, 77, 2] is rejected.
    if (tokens.empty() || tokens.shape()[0] != config.hidden_size || tokens.dim() > 3 ||
        (tokens.dim() == 3 && tokens.shape()[2] != 1)) {
        LOG_ERROR("%s: token embeddings of width %lld in %d dimensions, expected [%lld, n] or [%lld, n, 1]",
                  get_desc().c_str(), tokens.empty() ? 0LL : (long long)tokens.shape()[0], (int)tokens.dim(),
                  (long long)config.hidden_size, (long long)config.hidden_size);
        return {};
    }
    auto get_graph = [&]() -> ggml_cgraph* {
        ggml_cgraph*      gf  = new_graph_custom(kGraphSize);
        ggml_tensor*      t   = make_optional_input(tokens);
        GGMLRunnerContext ctx = get_context(gf);
        // No mask is given, so every row of tokens takes part in the attention; padding rows would
        // influence the result.
        ggml_build_forward_expand(gf, model.forward(&ctx, t, nullptr));
        return gf;
    };
    // The output follows the rank of the input: [2048, 77] gives [2048, 256], and [2048, 77, 1]
    // gives [2048, 256, 1].
    return restore_trailing_singleton_dims(GGMLRunner::compute(get_graph, n_threads, true), (int)tokens.dim());
}

// ---- text projection ------------------------------------------------------------------------

TextProjectionAttention::TextProjectionAttention(int64_t hidden_size, int64_t num_heads, float eps)
    : hidden_size(hidden_size), num_heads(num_heads) {
    for (const char* name : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
        blocks[name] = std::make_shared<Linear>(hidden_size, hidden_size, true);
    }
    // These norms span one head, not the full width: 2048 / 32 = 64 by default. The hidden size
    // must be a multiple of the head count, or the reshape in forward would not match the element
    // count.
    blocks["q_norm"] = std::make_shared<RMSNorm>(hidden_size / num_heads, eps, false);
    blocks["k_norm"] = std::make_shared<RMSNorm>(hidden_size / num_heads, eps, false);
}

ggml_tensor* TextProjectionAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    auto fc = [&](const char* name, ggml_tensor* in) {
        return std::static_pointer_cast<Linear>(blocks[name])->forward(ctx, in);
    };
    const int64_t d = hidden_size / num_heads;
    const int64_t L = x->ne[1], N = x->ne[2];
    // Splits the channels into heads, normalises each head's vector by itself, then merges the
    // heads again because the attention call takes full-width tensors together with num_heads.
    // Normalising the merged tensor instead would mix the scales of different heads.
    auto per_head = [&](const char* norm, ggml_tensor* y) {
        y = ggml_reshape_4d(ctx->ggml_ctx, y, d, num_heads, L, N); // [d, heads, L, N]
        y = std::static_pointer_cast<RMSNorm>(blocks[norm])->forward(ctx, y);
        return ggml_reshape_3d(ctx->ggml_ctx, y, hidden_size, L, N); // [h, L, N]
    };
    ggml_tensor* q = per_head("q_norm", fc("q_proj", x));
    ggml_tensor* k = per_head("k_norm", fc("k_proj", x));
    // Values skip the per-head norm; only queries and keys, which form the attention scores, are
    // normalised.
    ggml_tensor* v = fc("v_proj", x);
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, num_heads, nullptr, false, false, 1.0f); // [h, L, N]
    return fc("out_proj", a);
}

TextProjectionBlock::TextProjectionBlock(const TextProjectionConfig& c) {
    blocks["self_attn"]   = std::make_shared<TextProjectionAttention>(c.hidden_size, c.num_heads, c.eps);
    blocks["layer_norm1"] = std::make_shared<RMSNorm>(c.hidden_size, c.eps, false);
    blocks["layer_norm2"] = std::make_shared<RMSNorm>(c.hidden_size, c.eps, false);
    blocks["mlp.fc1"]     = std::make_shared<Linear>(c.hidden_size, c.intermediate_size, true);
    blocks["mlp.fc2"]     = std::make_shared<Linear>(c.intermediate_size, c.hidden_size, true);
}

// Pre-norm layout: each branch reads a normalised copy, but the sums use the raw x and e. This
// differs from QueryFormerBlock, whose residuals carry normalised values.
ggml_tensor* TextProjectionBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    auto block = [&](const char* name, ggml_tensor* in) {
        return std::static_pointer_cast<UnaryBlock>(blocks[name])->forward(ctx, in);
    };
    ggml_tensor* e = ggml_add(ctx->ggml_ctx, x, block("self_attn", block("layer_norm1", x)));
    return ggml_add(ctx->ggml_ctx, e, block("mlp.fc2", ggml_ext_gelu(ctx, block("mlp.fc1", block("layer_norm2", e)))));
}

TextProjectionModel::TextProjectionModel(const TextProjectionConfig& c) : config(c) {
    for (int64_t i = 0; i < c.num_layers; ++i) {
        blocks["layers." + std::to_string(i)] = std::make_shared<TextProjectionBlock>(c);
    }
    blocks["projector"] = std::make_shared<Linear>(c.hidden_size, c.out_dim, true);
}

// The output of the last block goes straight into the projector with no closing norm, and only
// there does the width change, from 2048 to 2560 by default.
ggml_tensor* TextProjectionModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    for (int64_t i = 0; i < config.num_layers; ++i) {
        x = std::static_pointer_cast<TextProjectionBlock>(blocks["layers." + std::to_string(i)])->forward(ctx, x);
    }
    return std::static_pointer_cast<Linear>(blocks["projector"])->forward(ctx, x); // [out_dim, L, N]
}

TextProjectionRunner::TextProjectionRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                           std::string prefix,
                                           std::shared_ptr<DeviceResidencyManager> residency_manager)
    : GGMLRunner(backend, std::move(residency_manager)),
      config(configured<TextProjectionConfig>("llada_image_text_projection")),
      model(config),
      prefix(std::move(prefix)) {
    model.init(params_ctx, tensor_storage_map, this->prefix);
}

void TextProjectionRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    model.get_param_tensors(tensors, prefix);
}

vx::Tensor<float> TextProjectionRunner::compute(int n_threads, const vx::Tensor<float>& hidden) {
    // Unlike the query former, a third dimension above 1 is accepted, since nothing in this model
    // fixes the batch size.
    if (hidden.empty() || hidden.shape()[0] != config.hidden_size || hidden.dim() > 3) {
        LOG_ERROR("%s: hidden states of width %lld in %d dimensions, expected [%lld, L]", get_desc().c_str(),
                  hidden.empty() ? 0LL : (long long)hidden.shape()[0], (int)hidden.dim(),
                  (long long)config.hidden_size);
        return {};
    }
    auto get_graph = [&]() -> ggml_cgraph* {
        ggml_cgraph*      gf  = new_graph_custom(kGraphSize);
        ggml_tensor*      x   = make_optional_input(hidden);
        GGMLRunnerContext ctx = get_context(gf);
        ggml_build_forward_expand(gf, model.forward(&ctx, x));
        return gf;
    };
    return restore_trailing_singleton_dims(GGMLRunner::compute(get_graph, n_threads, true), (int)hidden.dim());
}

// ---- SigVQ encoder ------------------------------------------------------------------------

SigVQAttention::SigVQAttention(const SigVQConfig& c)
    : num_heads(c.num_heads), head_dim(c.hidden_size / c.num_heads), hidden_size(c.hidden_size) {
    // One layer yields query, key and value side by side in its output, 3 * 1536 = 4608 channels
    // by default.
    blocks["qkv"]  = std::make_shared<Linear>(c.hidden_size, 3 * c.hidden_size, true);
    blocks["proj"] = std::make_shared<Linear>(c.hidden_size, c.hidden_size, true);
}

ggml_tensor* SigVQAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    const int64_t h = hidden_size;
    ggml_tensor*  p = std::static_pointer_cast<Linear>(blocks["qkv"])->forward(ctx, x); // [3h, n, N]
    // The split is along the channels of the output, in the order query, key, value: 0 to 1535,
    // 1536 to 3071 and 3072 to 4607 by default. QueryAttention instead splits the weight itself.
    ggml_tensor*  q = ggml_ext_slice(ctx, p, 0, 0, h);
    ggml_tensor*  k = ggml_ext_slice(ctx, p, 0, h, 2 * h);
    ggml_tensor*  v = ggml_ext_slice(ctx, p, 0, 2 * h, 3 * h);
    ggml_tensor*  a = ggml_ext_attention_ext(ctx, q, k, v, num_heads, nullptr, false, false, 1.0f); // [h, n, N]
    return std::static_pointer_cast<Linear>(blocks["proj"])->forward(ctx, a);
}

SigVQBlock::SigVQBlock(const SigVQConfig& c) {
    blocks["norm1"]   = std::make_shared<LayerNorm>(c.hidden_size, c.eps, true, true);
    blocks["norm2"]   = std::make_shared<LayerNorm>(c.hidden_size, c.eps, true, true);
    blocks["attn"]    = std::make_shared<SigVQAttention>(c);
    blocks["mlp.fc1"] = std::make_shared<Linear>(c.hidden_size, c.intermediate_size, true);
    blocks["mlp.fc2"] = std::make_shared<Linear>(c.intermediate_size, c.hidden_size, true);
}

ggml_tensor* SigVQBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    auto block = [&](const char* name, ggml_tensor* in) {
        return std::static_pointer_cast<UnaryBlock>(blocks[name])->forward(ctx, in);
    };
    ggml_tensor* e = ggml_add(ctx->ggml_ctx, x, block("attn", block("norm1", x)));
    // Uses the erf form of GELU, whereas the other two networks call ggml_ext_gelu. Exchanging
    // them would shift the features, and near a tie that can change which code the argmax in
    // SigVQModel::forward picks.
    return ggml_add(ctx->ggml_ctx, e,
                    block("mlp.fc2", ggml_gelu_erf(ctx->ggml_ctx, block("mlp.fc1", block("norm2", e)))));
}

SigVQModel::SigVQModel(const SigVQConfig& c) : config(c) {
    const int p = c.patch_size;
    // Kernel and stride are equal, so patches do not overlap and each becomes one token.
    blocks["visual.patch_embed.proj"] =
        std::make_shared<Conv2d>(c.num_channels, c.hidden_size, std::make_pair(p, p), std::make_pair(p, p));
    for (int64_t i = 0; i < c.num_layers; ++i) {
        blocks["visual.blocks." + std::to_string(i)] = std::make_shared<SigVQBlock>(c);
    }
    blocks["vqmodel.quant_conv"]         = std::make_shared<Conv2d>(c.hidden_size, c.codebook_dim, std::make_pair(1, 1));
    blocks["prior_projector.net.0.proj"] = std::make_shared<Linear>(c.prior_dim, c.prior_dim, true);
    blocks["prior_projector.net.2"]      = std::make_shared<Linear>(c.prior_dim, c.prior_dim, true);
}

void SigVQModel::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    // By default the side is 2048 / 16 = 128, giving 16384 learned positions.
    const int64_t cells = config.grid_side() * config.grid_side();
    params["visual.embeddings.position_embedding.weight"] =
        ggml_new_tensor_2d(ctx, GGML_TYPE_F32, config.hidden_size, cells);
    // This table and prior_token_embedding share their row numbering: the first is searched for
    // the best code, the second supplies the vector for that row. Their row counts and order must
    // stay in step.
    params["vqmodel.quantize.embedding.weight"] =
        ggml_new_tensor_2d(ctx, GGML_TYPE_F32, config.codebook_dim, config.codebook_size);
    params["prior_token_embedding.weight"] =
        ggml_new_tensor_2d(ctx, GGML_TYPE_F32, config.prior_dim, config.codebook_size);
}

ggml_tensor* SigVQModel::resample_pos_embed(GGMLRunnerContext* ctx, ggml_tensor* index, ggml_tensor* weight) {
    ggml_tensor* rows = ggml_get_rows(ctx->ggml_ctx, params["visual.embeddings.position_embedding.weight"], index);
    // The [1, n] weight broadcasts over the hidden channels, scaling each fetched row by one
    // number.
    return ggml_mul(ctx->ggml_ctx, rows, weight); // [hidden, n]
}

ggml_tensor* SigVQModel::encode(GGMLRunnerContext* ctx, ggml_tensor* image, const std::vector<ggml_tensor*>& index,
                                const std::vector<ggml_tensor*>& weight) {
    ggml_context* g = ctx->ggml_ctx;
    auto unary = [&](const std::string& name, ggml_tensor* in) {
        return std::static_pointer_cast<UnaryBlock>(blocks[name])->forward(ctx, in);
    };
    const int64_t h = config.hidden_size;
    ggml_tensor*  c = unary("visual.patch_embed.proj", image); // [gw, gh, h, N]
    const int64_t n = c->ne[0] * c->ne[1];
    const int64_t N = c->ne[3];
    // Flattens the grid with the column running fastest, so token = row * gw + column.
    // build_pos_embed_taps fills its tables in the same order; if either changed alone, patches
    // would receive the positions of others.
    ggml_tensor*  x = ggml_reshape_3d(g, c, n, h, N);
    x               = ggml_cont(g, ggml_permute(g, x, 1, 0, 2, 3)); // [h, n, N]

    // Sums the four weighted corners, which completes the bilinear interpolation. Both vectors
    // must hold four entries in the order of the tap tables.
    ggml_tensor* pos = resample_pos_embed(ctx, index[0], weight[0]);
    for (int k = 1; k < 4; ++k) {
        pos = ggml_add(g, pos, resample_pos_embed(ctx, index[k], weight[k]));
    }
    // pos holds h * n values, so this reshape works only for N = 1, which SigVQRunner::compute
    // enforces.
    x = ggml_add(g, x, ggml_reshape_3d(g, pos, h, n, N));

    for (int64_t i = 0; i < config.num_layers; ++i) {
        x = unary("visual.blocks." + std::to_string(i), x);
    }
    return x; // [h, n, N]
}

ggml_tensor* SigVQModel::forward(GGMLRunnerContext* ctx, ggml_tensor* image, const std::vector<ggml_tensor*>& index,
                                 const std::vector<ggml_tensor*>& weight) {
    ggml_context* g = ctx->ggml_ctx;
    auto unary = [&](const std::string& name, ggml_tensor* in) {
        return std::static_pointer_cast<UnaryBlock>(blocks[name])->forward(ctx, in);
    };
    const int64_t h = config.hidden_size;
    ggml_tensor*  x = encode(ctx, image, index, weight);
    const int64_t n = x->ne[1];
    const int64_t N = x->ne[2];
    // Channels move back to the third axis, where the convolution expects them. ggml_permute only
    // changes strides, and the reshape that follows needs contiguous data, hence ggml_cont.
    x = ggml_cont(g, ggml_permute(g, x, 1, 0, 2, 3)); // [n, h, N]
    // The tokens are presented as an image n wide and 1 high. The real grid shape is not needed,
    // because a 1x1 kernel treats each position on its own.
    x = ggml_reshape_4d(g, x, n, 1, h, N);
    x = unary("vqmodel.quant_conv", x); // [n, 1, cd, N]
    ggml_tensor* z = ggml_reshape_3d(g, x, n, config.codebook_dim, N);
    z              = ggml_cont(g, ggml_permute(g, z, 1, 0, 2, 3)); // [cd, n, N]

    // With both sides scaled to unit length, the matrix product gives cosine similarities, so a
    // code's magnitude has no effect on the choice. The small epsilon avoids dividing by zero for
    // an all-zero vector.
    ggml_tensor* codebook = ggml_l2_norm(g, params["vqmodel.quantize.embedding.weight"], 1e-12f);
    ggml_tensor* s        = ggml_mul_mat(g, codebook, ggml_l2_norm(g, z, 1e-12f)); // [codebook, n, N]
    // ggml_argmax takes a 2D tensor, so the batch and token axes are merged first and separated
    // again after the lookup.
    ggml_tensor* ids      = ggml_argmax(g, ggml_reshape_2d(g, s, config.codebook_size, n * N)); // [n·N]
    // From here on the image matters only through the chosen ids: a small change in z either
    // leaves a token's output as it was or switches it to another row.
    ggml_tensor* e        = ggml_get_rows(g, params["prior_token_embedding.weight"], ids);    // [prior, n·N]
    e                     = ggml_reshape_3d(g, e, config.prior_dim, n, N);
    e                     = ggml_silu(g, unary("prior_projector.net.0.proj", e));
    return unary("prior_projector.net.2", e); // [prior, n, N]
}

SigVQRunner::SigVQRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, std::string prefix,
                         std::shared_ptr<DeviceResidencyManager> residency_manager)
    : GGMLRunner(backend, std::move(residency_manager)),
      config(configured<SigVQConfig>("llada_image_sigvq")),
      model(config),
      prefix(std::move(prefix)) {
    model.init(params_ctx, tensor_storage_map, this->prefix);
}

void SigVQRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    model.get_param_tensors(tensors, prefix);
}

void SigVQRunner::build_pos_embed_taps(int64_t grid_h, int64_t grid_w) {
    // The tables are filled by push_back, so without clearing, a second graph build would append
    // to the entries of the previous one.
    for (int k = 0; k < 4; ++k) {
        tap_index[k].clear();
        tap_weight[k].clear();
    }
    const int64_t S    = config.grid_side();
    // Maps the centre of cell i on the target axis to the learned axis of S cells. For S = 128 and
    // 64 cells, i = 0 gives c = 0.5, so lo = 0, hi = 1 and w = 0.5. When cells equals S, c is i
    // and w is 0, so the learned rows are used unchanged.
    auto          axis = [S](int64_t i, int64_t cells, int64_t& lo, int64_t& hi, double& w) {
        const double  c  = (double(i) + 0.5) * double(S) / double(cells) - 0.5;
        const double  f  = std::floor(c);
        const int64_t fi = (int64_t)f;
        // Clamping repeats the border cell. For S = 128 and 256 cells, i = 0 gives c = -0.25 and f
        // = -1, so lo and hi are both 0; w = 0.75 then has no effect, as both taps read the same
        // cell. At i = 255, c = 127.25 and both are 127.
        lo               = std::min(S - 1, std::max<int64_t>(fi, 0));
        hi               = fi < 0 ? 0 : std::min(S - 1, fi + 1);
        w                = c - f;
    };
    for (int64_t i = 0; i < grid_h; ++i) {
        int64_t y0, y1;
        double  wy;
        axis(i, grid_h, y0, y1, wy);
        for (int64_t j = 0; j < grid_w; ++j) {
            int64_t x0, x1;
            double  wx;
            axis(j, grid_w, x0, x1, wx);
            // The four weights of a patch add up to 1. On a 64x64 grid with S = 128, patch (0, 0)
            // reads rows 0, 1, 128 and 129 with weight 0.25 each.
            tap_index[0].push_back((int32_t)(y0 * S + x0));
            tap_index[1].push_back((int32_t)(y0 * S + x1));
            tap_index[2].push_back((int32_t)(y1 * S + x0));
            tap_index[3].push_back((int32_t)(y1 * S + x1));
            tap_weight[0].push_back((float)((1 - wy) * (1 - wx)));
            tap_weight[1].push_back((float)((1 - wy) * wx));
            tap_weight[2].push_back((float)(wy * (1 - wx)));
            tap_weight[3].push_back((float)(wy * wx));
        }
    }
}

vx::Tensor<float> SigVQRunner::compute(int n_threads, const vx::Tensor<float>& image) {
    const int64_t p = config.patch_size;
    // The rank is checked before shape()[2] and shape()[3] are read. Requiring a full patch on
    // both sides keeps the grid from having zero rows or columns.
    if (image.dim() != 4 || image.shape()[2] != config.num_channels || image.shape()[3] != 1 ||
        image.shape()[0] < p || image.shape()[1] < p) {
        LOG_ERROR("%s: expected one %lld-channel image of at least %lldx%lld pixels", get_desc().c_str(),
                  (long long)config.num_channels, (long long)p, (long long)p);
        return {};
    }
    auto get_graph = [&]() -> ggml_cgraph* {
        ggml_cgraph*  gf     = new_graph_custom(kGraphSize);
        ggml_tensor*  x      = make_optional_input(image); // [W, H, C, 1]
        // Integer division drops an incomplete patch at the edge: 1000 pixels with p = 16 give 62
        // columns and leave 8 pixels unused. The result must equal the patch convolution's output
        // size, or the position embedding could not be added.
        const int64_t grid_w = image.shape()[0] / p;
        const int64_t grid_h = image.shape()[1] / p;
        // Must run before the loop below, which takes pointers to the table data.
        build_pos_embed_taps(grid_h, grid_w);
        const int64_t             n = grid_h * grid_w;
        std::vector<ggml_tensor*> index, weight;
        for (int k = 0; k < 4; ++k) {
            ggml_tensor* ik = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_I32, n);
            ggml_tensor* wk = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, 1, n);
            // The pointers refer to member vectors, whose storage remains after this lambda
            // returns; local vectors would be gone by then. The tables must not be rebuilt while a
            // graph still relies on them.
            set_backend_tensor_data(ik, tap_index[k].data());
            set_backend_tensor_data(wk, tap_weight[k].data());
            index.push_back(ik);
            weight.push_back(wk);
        }
        GGMLRunnerContext ctx = get_context(gf);
        ggml_build_forward_expand(gf, model.forward(&ctx, x, index, weight));
        return gf;
    };
    // The rank is fixed at 3 rather than taken from the 4D image, so the batch axis of 1 is kept:
    // a 1024x1024 image gives [4096, 4096, 1] by default, the second number being 64 * 64 patches.
    return restore_trailing_singleton_dims(GGMLRunner::compute(get_graph, n_threads, true), 3);
}

} // namespace LLaDAImageTE

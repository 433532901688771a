// The CLIP transformer layers shared by the text and vision towers, the text
// tower and its runner.

#include "model/te/clip.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/graph/ggml_graph_cut.h"
#include "core/log.h"
#include "core/util.h"
#include "ggml-cpu.h"
#include "registry/network_override.h"

// The type a catalogue entry has after loading; F32 when there is none.
ggml_type clip_loaded_type(const TensorStorageMap& tensor_storage_map, const std::string& name) {
    const auto it = tensor_storage_map.find(name);
    if (it == tensor_storage_map.end()) {
        return GGML_TYPE_F32;
    }
    // GGML_TYPE_COUNT is not a real type here: it marks an entry with no conversion target, and
    // the stored type then stands.
    return it->second.target_type != GGML_TYPE_COUNT ? it->second.target_type : it->second.type;
}

// One matching tensor under the prefix decides for the whole tower. The result reaches every layer
// as proj_in, so a tower is built either with a fused in_proj or with separate q, k and v
// projections, never a mix.
bool clip_has_fused_projection(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    for (const auto& [name, storage] : tensor_storage_map) {
        if (starts_with(name, prefix) && contains(name, "self_attn.in_proj")) {
            return true;
        }
    }
    return false;
}

// The values start with hidden size, MLP width, head count and layer count. Hidden size must
// divide evenly by heads: 1024/16, 1280/20 and 768/12 all give 64 per head.
CLIPTowerSizes clip_text_sizes(CLIPVersion version) {
    switch (version) {
        case CLIP_VIT_H_14:
            return {1024, 4096, 16, 24, 1280};
        case CLIP_VIT_BIGG_14:
            return {1280, 5120, 20, 32, 1280};
        default:
            return {768, 3072, 12, 12, 1280};
    }
}

// Only CLIP_VIT_H_14 has its own sizes; every other version gets the 1024-wide, 24-layer tower.
CLIPTowerSizes clip_vision_sizes(CLIPVersion version) {
    if (version == CLIP_VIT_H_14) {
        return {1280, 5120, 16, 32, 1024};
    }
    return {1024, 4096, 16, 24, 768};
}

// ---- shared layers -----------------------------------------------------------------------

CLIPMLP::CLIPMLP(int64_t d_model, int64_t intermediate_size) : use_gelu(d_model == 1024 || d_model == 1280) {
    blocks["fc1"] = std::make_shared<Linear>(d_model, intermediate_size, true);
    blocks["fc2"] = std::make_shared<Linear>(intermediate_size, d_model, true);
}

ggml_tensor* CLIPMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    auto fc1 = std::static_pointer_cast<Linear>(blocks["fc1"]);
    auto fc2 = std::static_pointer_cast<Linear>(blocks["fc2"]);
    x        = fc1->forward(ctx, x); // [intermediate_size, L, N]
    // The width passed to the constructor picks the activation: 1024 and 1280 use GELU, other
    // widths such as 768 the quick approximation. A network override that changes the hidden size
    // can therefore change the activation too.
    x        = use_gelu ? ggml_ext_gelu(ctx, x, true) : ggml_ext_gelu_quick(ctx, x, true);
    return fc2->forward(ctx, x);
}

CLIPLayer::CLIPLayer(int64_t d_model, int64_t n_head, int64_t intermediate_size, bool proj_in)
    : d_model(d_model), n_head(n_head), intermediate_size(intermediate_size) {
    // The block keys are also parts of the tensor names, as in
    // encoder.layers.0.layer_norm1.weight, which clip_vision_layers looks up. Renaming a key would
    // stop its weights from being found.
    blocks["self_attn"] = std::make_shared<MultiheadAttention>(d_model, n_head, true, true, proj_in, "q_proj",
                                                               "k_proj", "v_proj", "in_proj", "out_proj");
    blocks["layer_norm1"] = std::make_shared<LayerNorm>(d_model, 1e-5f);
    blocks["layer_norm2"] = std::make_shared<LayerNorm>(d_model, 1e-5f);
    blocks["mlp"]         = std::make_shared<CLIPMLP>(d_model, intermediate_size);
}

ggml_tensor* CLIPLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask) {
    auto self_attn   = std::static_pointer_cast<MultiheadAttention>(blocks["self_attn"]);
    auto layer_norm1 = std::static_pointer_cast<LayerNorm>(blocks["layer_norm1"]);
    auto layer_norm2 = std::static_pointer_cast<LayerNorm>(blocks["layer_norm2"]);
    auto mlp         = std::static_pointer_cast<CLIPMLP>(blocks["mlp"]);

    // Pre-norm residuals: each sublayer reads a normalised x, but its output is added to the x
    // that was not normalised. The second step must use the x already updated by attention.
    x = ggml_add(ctx->ggml_ctx, x, self_attn->forward(ctx, layer_norm1->forward(ctx, x), mask));
    return ggml_add(ctx->ggml_ctx, x, mlp->forward(ctx, layer_norm2->forward(ctx, x)));
}

CLIPEncoder::CLIPEncoder(int32_t n_layer, int64_t d_model, int64_t n_head, int64_t intermediate_size, bool proj_in)
    : layers(n_layer) {
    for (int32_t i = 0; i < n_layer; ++i) {
        blocks["layers." + std::to_string(i)] = std::make_shared<CLIPLayer>(d_model, n_head, intermediate_size, proj_in);
    }
}

ggml_tensor* CLIPEncoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask, int clip_skip,
                                  const std::string& cut_prefix) {
    int32_t run = layers;
    // Values of 0, 1 and below run all layers. With 12 layers, a skip of 2 runs 12 - 2 + 1 = 11,
    // and 13 runs none and returns the input unchanged. A skip of 14 gives -1, which falls back to
    // all 12.
    if (clip_skip > 0) {
        run = layers - clip_skip + 1;
        if (run < 0) {
            run = layers;
        }
    }
    for (int32_t i = 0; i < run; ++i) {
        const std::string name  = "layers." + std::to_string(i);
        auto              layer = std::static_pointer_cast<CLIPLayer>(blocks[name]);
        x                       = layer->forward(ctx, x, mask); // [d_model, L, N]
        // An empty prefix turns the cut marks off. Otherwise each layer's output is marked under a
        // name such as clip_text.layers.0.
        if (!cut_prefix.empty()) {
            vx::ggml_graph_cut::mark_graph_cut(x, cut_prefix + "." + name, "x");
        }
    }
    return x;
}

CLIPProjection::CLIPProjection(int64_t in_features, int64_t out_features, bool transpose_weight)
    : in_features(in_features), out_features(out_features), transpose_weight(transpose_weight) {}

void CLIPProjection::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    const std::string name  = prefix + "weight";
    const ggml_type   wtype = clip_loaded_type(tensor_storage_map, name);
    // A stored type the product cannot read (or, transposed, cannot copy)
    // would end the process when the graph runs.
    ggml_block_require(wtype >= 0 && wtype < GGML_TYPE_COUNT && ggml_get_type_traits_cpu(wtype)->vec_dot != nullptr,
                       name, "the matrix product reads the stored type");
    // A transposed weight is rearranged element by element, which block-quantised data does not
    // allow, so its block size must be 1. A weight used as stored only needs whole blocks per row:
    // with blocks of 32, an in_features of 1280 fills 40.
    ggml_block_require(transpose_weight ? ggml_blck_size(wtype) == 1 : in_features % ggml_blck_size(wtype) == 0, name,
                       transpose_weight ? "a transposed projection is stored unblocked"
                                        : "rows fill whole blocks of the stored type");
    // ggml lists the row length first, so the transposed form is created as [out, in] and forward
    // turns it into the [in, out] that the product expects.
    params["weight"] = transpose_weight ? ggml_new_tensor_2d(ctx, wtype, out_features, in_features)
                                             : ggml_new_tensor_2d(ctx, wtype, in_features, out_features);
}

ggml_tensor* CLIPProjection::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* w = params["weight"];
    if (transpose_weight) {
        // ggml_transpose only swaps the strides of a view; ggml_cont writes the result out as
        // contiguous rows for the product.
        w = ggml_cont(ctx->ggml_ctx, ggml_transpose(ctx->ggml_ctx, w)); // [in, out]
    }
    return ggml_ext_linear(ctx, x, w, nullptr);
}

// ---- text tower --------------------------------------------------------------------------

CLIPEmbeddings::CLIPEmbeddings(int64_t embed_dim, int64_t vocab_size, int64_t num_positions,
                               bool force_f32_token_table)
    : embed_dim(embed_dim),
      vocab_size(vocab_size),
      num_positions(num_positions),
      force_f32_token_table(force_f32_token_table) {}

// The token table keeps its stored type only if rows can be gathered from that type and F32 is not
// forced; otherwise it is created as F32. The position table is always F32, since it is added to
// the embeddings rather than looked up.
void CLIPEmbeddings::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    ggml_type token_type = GGML_TYPE_F32;
    if (!force_f32_token_table) {
        const ggml_type stored = clip_loaded_type(tensor_storage_map, prefix + "token_embedding.weight");
        if (gathers_rows_of(stored)) {
            token_type = stored;
        }
    }
    params["token_embedding.weight"]    = ggml_new_tensor_2d(ctx, token_type, embed_dim, vocab_size);
    params["position_embedding.weight"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, embed_dim, num_positions);
}

// Names the operation that reads the token table, a row lookup instead of a matrix product. The
// position table reports no particular operation.
ggml_op CLIPEmbeddings::param_usage_op(const std::string& name) const {
    return name == "token_embedding.weight" ? GGML_OP_GET_ROWS : GGML_OP_NONE;
}

ggml_tensor* CLIPEmbeddings::forward(GGMLRunnerContext* ctx, ggml_tensor* input_ids, ggml_tensor* custom_table) {
    ggml_tensor* position_embed_weight = params["position_embedding.weight"];
    // Positions are added one to one, so each row of ids must be exactly as long as the position
    // table. Longer inputs have to be split into rows first, as build_graph does.
    GGML_ASSERT(input_ids->ne[0] == position_embed_weight->ne[1] &&
                "input_ids->ne[0] == position_embed_weight->ne[1]");
    ggml_tensor* table = custom_table != nullptr ? custom_table : params["token_embedding.weight"];
    // Folds all higher dimensions into one row count: 154 ids with a row length of 77 become [77,
    // 2].
    ggml_tensor* ids   = ggml_reshape_2d(ctx->ggml_ctx, input_ids, input_ids->ne[0], ggml_nelements(input_ids) / input_ids->ne[0]);
    ggml_tensor* x     = ggml_ext_embedding(ctx, table, ids); // [embed_dim, 77, rows]
    // ggml_add broadcasts the one position table over every row, so each row starts again at
    // position 0.
    return ggml_add(ctx->ggml_ctx, x, position_embed_weight);
}

CLIPTextModel::CLIPTextModel(CLIPVersion version, bool apply_final_norm, bool force_f32_token_table, bool proj_in,
                             int32_t n_layers)
    : version(version), apply_final_norm(apply_final_norm) {
    // The built-in sizes hold unless an override exists, and only the bigG and H versions consult
    // one. An override replaces the whole set of sizes, not single fields.
    CLIPTowerSizes sizes = clip_text_sizes(version);
    if (version == CLIP_VIT_BIGG_14) {
        sizes = vx::network_override_config<CLIPTowerSizes>(kCLIPBigGTextOverrideKey).value_or(sizes);
    } else if (version == CLIP_VIT_H_14) {
        sizes = vx::network_override_config<CLIPTowerSizes>(kCLIPHTextOverrideKey).value_or(sizes);
    }
    hidden_size                = sizes.hidden_size;
    intermediate_size          = sizes.intermediate_size;
    n_head                     = sizes.n_head;
    // A positive n_layers wins over both the built-in count and an override; zero or less leaves
    // the count to the sizes.
    num_hidden_layers          = n_layers > 0 ? n_layers : sizes.num_hidden_layers;

    blocks["embeddings"] = std::make_shared<CLIPEmbeddings>(hidden_size, vocab_size, n_token, force_f32_token_table);
    blocks["encoder"] =
        std::make_shared<CLIPEncoder>(num_hidden_layers, hidden_size, n_head, intermediate_size, proj_in);
    blocks["final_layer_norm"] = std::make_shared<LayerNorm>(hidden_size, 1e-5f);
}

void CLIPTextModel::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    // Only bigG gets a projection parameter. For other versions the name is absent from params,
    // and forward takes that absence as an identity projection.
    if (version == CLIP_VIT_BIGG_14) {
        // A Linear weight [hidden_size, projection_dim]; open_clip's P of x @ P
        // is stored the other way round and transposed where it is applied.
        const auto stored     = tensor_storage_map.find(prefix + "text_projection");
        // The flag set here fixes the tensor's shape and is read again in forward, so init_params
        // has to run before a pooled graph is built.
        projection_transposed = stored != tensor_storage_map.end() && stored->second.transposed;
        params["text_projection"] =
            projection_transposed ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, projection_dim, hidden_size)
                                  : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hidden_size, projection_dim);
    }
}

ggml_tensor* CLIPTextModel::get_token_embed_weight() {
    return std::static_pointer_cast<CLIPEmbeddings>(blocks["embeddings"])->get_token_embed_weight();
}

ggml_tensor* CLIPTextModel::forward(GGMLRunnerContext* ctx, ggml_tensor* input_ids, ggml_tensor* custom_table,
                                    ggml_tensor* mask, size_t pooled_token_index, bool want_pooled, int clip_skip) {
    auto embeddings       = std::static_pointer_cast<CLIPEmbeddings>(blocks["embeddings"]);
    auto encoder          = std::static_pointer_cast<CLIPEncoder>(blocks["encoder"]);
    auto final_layer_norm = std::static_pointer_cast<LayerNorm>(blocks["final_layer_norm"]);

    ggml_tensor* x = embeddings->forward(ctx, input_ids, custom_table); // [hidden_size, 77, rows]
    vx::ggml_graph_cut::mark_graph_cut(x, "clip_text.prelude", "x");
    // The pooled output always comes from the last layer.
    x = encoder->forward(ctx, x, mask, want_pooled ? -1 : clip_skip, "clip_text");
    // Pooled output is always normalised, while hidden states are normalised only if the model was
    // created with apply_final_norm.
    if (want_pooled || apply_final_norm) {
        x = final_layer_norm->forward(ctx, x);
    }
    if (!want_pooled) {
        return x;
    }
    // nb[1] is the byte stride between tokens, so the view starts at the chosen token's vector.
    // The offset has no row term: with several rows of 77, the pooled vector comes from the first
    // row.
    ggml_tensor* pooled = ggml_view_1d(ctx->ggml_ctx, x, hidden_size, x->nb[1] * pooled_token_index); // [hidden_size]
    const auto   proj   = params.find("text_projection");
    if (proj == params.end()) {
        LOG_VERBOSE("identity projection");
        return pooled;
    }
    ggml_tensor* weight = proj->second;
    if (projection_transposed) {
        weight = ggml_cont(ctx->ggml_ctx, ggml_transpose(ctx->ggml_ctx, weight));
    }
    return ggml_ext_linear(ctx, pooled, weight, nullptr); // [projection_dim]
}

CLIPTextModelRunner::CLIPTextModelRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                         const std::string& prefix, CLIPVersion version, bool apply_final_norm,
                                         bool force_f32_token_table,
                                         std::shared_ptr<DeviceResidencyManager> residency_manager, int32_t n_layers)
    : GGMLRunner(backend, std::move(residency_manager)),
      model(version, apply_final_norm, force_f32_token_table, clip_has_fused_projection(tensor_storage_map, prefix),
            n_layers),
      prefix_(prefix) {
    // The model's constructor only sets up the blocks; this call creates their tensors in
    // params_ctx, with names that start at the same prefix later used by get_param_tensors.
    model.init(params_ctx, tensor_storage_map, prefix);
}

CLIPTextModelRunner::~CLIPTextModelRunner() = default;

void CLIPTextModelRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    model.get_param_tensors(tensors, prefix_);
}

ggml_cgraph* CLIPTextModelRunner::build_graph(const vx::Tensor<int>& input_ids, int num_custom_embeddings,
                                              const void* custom_embeddings_data, size_t pooled_token_index,
                                              bool want_pooled, int clip_skip) {
    ggml_cgraph* gf  = new_graph_custom(2048);
    ggml_tensor* ids = make_optional_input(input_ids);

    ggml_tensor* custom_table = nullptr;
    if (num_custom_embeddings > 0 && custom_embeddings_data != nullptr) {
        ggml_tensor* table  = model.get_token_embed_weight();
        // The custom rows take the token table's own type because ggml_concat needs matching
        // types. The caller's data must therefore already be in that type, with hidden_size values
        // per row.
        ggml_tensor* custom = ggml_new_tensor_2d(compute_ctx, table->type, model.hidden_size, num_custom_embeddings);
        set_backend_tensor_data(custom, custom_embeddings_data);
        // Custom rows go after the vocabulary, so ordinary ids keep their meaning and the first
        // custom word has the id vocab_size.
        custom_table = ggml_concat(compute_ctx, table, custom, 1); // [hidden_size, 49408 + custom]
    }

    // Causal mask: each token sees itself and the tokens before it.
    const int64_t n = model.n_token;
    // The mask is kept in a member, not a local, so the pointer passed on below stays valid after
    // this function returns.
    attention_mask_.assign(static_cast<size_t>(n * n), 0.0f);
    for (int64_t r = 0; r < n; ++r) {
        for (int64_t c = r + 1; c < n; ++c) {
            // Minus infinity becomes a weight of zero after the softmax. In row 0 every column
            // from 1 on is blocked; the last row blocks nothing.
            attention_mask_[static_cast<size_t>(r * n + c)] = -std::numeric_limits<float>::infinity();
        }
    }
    ggml_tensor* mask = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, n, n);
    set_backend_tensor_data(mask, attention_mask_.data());

    // A long prompt arrives as one line of ids and is cut into rows: 154 ids become [77, 2]. This
    // must happen before the model's forward, whose embeddings accept only rows of n tokens.
    if (ids->ne[0] > n) {
        GGML_ASSERT(ids->ne[0] % n == 0 && "input_ids->ne[0] % model.n_token == 0");
        ids = ggml_reshape_2d(compute_ctx, ids, n, ids->ne[0] / n);
    }

    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor*      out =
        model.forward(&ctx, ids, custom_table, mask, pooled_token_index, want_pooled, clip_skip);
    ggml_build_forward_expand(gf, out);
    return gf;
}

vx::Tensor<float> CLIPTextModelRunner::compute(int n_threads, const vx::Tensor<int>& input_ids,
                                               int num_custom_embeddings, const void* custom_embeddings_data,
                                               size_t pooled_token_index, bool want_pooled, int clip_skip,
                                               bool free_compute_buffer_immediately) {
    // Ids come from the tokenizer and the custom words: refused here rather
    // than by the tensor library's assertions.
    const vx::TensorShape& shape = input_ids.shape();
    const int64_t          n     = model.n_token;
    // The element count is tested first, so shape[0] is not read for an empty input. Either one
    // long line or a two-dimensional batch passes: [154] and [77, 3] are accepted, [154, 2] and
    // [77, 1, 2] are refused.
    bool                   rows_ok = input_ids.numel() > 0 && input_ids.dim() <= 4 && shape[0] % n == 0;
    for (size_t d = 1; rows_ok && d < shape.size(); ++d) {
        rows_ok = shape[d] == 1 || (shape[0] == n && d == 1);
    }
    if (!rows_ok) {
        LOG_ERROR("%s: input ids must be rows of %lld tokens", get_desc().c_str(), (long long)n);
        return {};
    }
    // This condition must match the one in build_graph, as it decides whether the table is
    // extended. With two custom words the limit is vocab_size + 2, and the highest valid id is
    // vocab_size + 1.
    const bool    custom = num_custom_embeddings > 0 && custom_embeddings_data != nullptr;
    const int64_t limit  = model.vocab_size + (custom ? num_custom_embeddings : 0);
    for (int id : input_ids.values()) {
        if (id < 0 || id >= limit) {
            LOG_ERROR("%s: token id %d outside the embedding table of %lld rows", get_desc().c_str(), id,
                      (long long)limit);
            return {};
        }
    }
    // The index becomes a byte offset into the hidden states, so it must stay below n. It is
    // ignored when no pooled output is wanted.
    if (want_pooled && pooled_token_index >= static_cast<size_t>(n)) {
        LOG_ERROR("%s: pooled token index %zu outside the %lld tokens", get_desc().c_str(), pooled_token_index,
                  (long long)n);
        return {};
    }

    auto result = GGMLRunner::compute(
        [&] {
            return build_graph(input_ids, num_custom_embeddings, custom_embeddings_data, pooled_token_index,
                               want_pooled, clip_skip);
        },
        n_threads, free_compute_buffer_immediately);
    // A failed run gives an empty tensor, the same result as refused input, so callers need only
    // one check.
    if (!result.has_value()) {
        return {};
    }
    if (want_pooled) {
        return std::move(*result);
    }
    // Hidden states are handed back with three dimensions even for a single row, where the
    // trailing dimension is 1. The pooled vector above skips this step and is returned as
    // computed.
    return restore_trailing_singleton_dims(std::move(result), 3);
}

// Counts layers upward from 0 and stops at the first missing layer_norm1 weight: layers 0, 1 and 3
// give 2, and no layers give 0. The prefix is passed without a trailing dot, since one is added
// here.
int32_t clip_vision_layers(const TensorStorageMap& tensors, const std::string& prefix) {
    const std::string layer = prefix + ".vision_model.encoder.layers.";
    int32_t count           = 0;
    while (tensors.find(layer + std::to_string(count) + ".layer_norm1.weight") != tensors.end()) {
        ++count;
    }
    return count;
}

/*
 * Encodes token ids with a T5 or UMT5 encoder whose sizes are read from the stored tensors. The
 * runner checks those sizes, builds the block tree from them and, for each call, validates the
 * inputs before building a graph. In that graph the ids are embedded and pass through the stack,
 * where each block applies self-attention and then a gated feed-forward. A bias derived from
 * bucketed token distances is added to the attention scores and handed from block to block, so a
 * block without a bias table of its own reuses an earlier one.
 */
#include "model/te/t5.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/graph/ggml_graph_cut.h"
#include "core/log.h"
#include "core/util.h"

namespace {

// Tries the prefix joined with a dot, then joined directly, so a prefix works with or without its
// trailing dot: "te." misses as "te..shared.weight" and is found as "te.shared.weight". The
// returned pointer refers into the map and is valid only as long as the map entry is.
const TensorStorage* find_marker(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                 const std::string& marker) {
    auto found = tensor_storage_map.find(prefix + "." + marker);
    if (found == tensor_storage_map.end()) {
        found = tensor_storage_map.find(prefix + marker);
    }
    return found == tensor_storage_map.end() ? nullptr : &found->second;
}

// Packed 4-bit weights hold two values per stored element.
int64_t logical_input_width(const TensorStorage& t) { return t.w4_convrot_kind != 0 ? 2 * t.ne[0] : t.ne[0]; }

} // namespace

// Each marker that is found overrides the defaults of T5Config, and a missing one leaves them in
// place. The model width may be set up to three times, with the last marker found deciding it.
T5Config T5Config::detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                       bool umt5) {
    T5Config config;
    if (umt5) {
        // Only a starting value: a stored embedding table replaces it with its own row count.
        config.vocab_size                     = 256384;
        config.relative_bias_first_block_only = false;
    }
    if (const TensorStorage* t = find_marker(tensor_storage_map, prefix, "shared.weight"); t && t->n_dims == 2) {
        config.model_dim  = t->ne[0];
        config.vocab_size = t->ne[1];
    }
    if (const TensorStorage* t =
            find_marker(tensor_storage_map, prefix, "encoder.block.0.layer.0.SelfAttention.q.weight");
        t && t->n_dims == 2) {
        // For a linear weight ne[0] is the input width and ne[1] the output width. A packed weight
        // with ne[0] = 2048 therefore stands for a model width of 4096.
        config.model_dim = logical_input_width(*t);
        config.inner_dim = t->ne[1];
        // Heads are taken to be 64 wide, so an inner width of 4096 gives 64 heads and 384 gives 6.
        // For other widths the previous head count stays, and checked_config later refuses it if
        // it does not divide the inner width.
        if (config.inner_dim % 64 == 0) {
            config.num_heads = config.inner_dim / 64;
        }
    }
    if (const TensorStorage* t =
            find_marker(tensor_storage_map, prefix, "encoder.block.0.layer.1.DenseReluDense.wi_0.weight");
        t && t->n_dims == 2) {
        config.model_dim = logical_input_width(*t);
        config.ff_dim    = t->ne[1];
    }
    // The scan below compares raw name prefixes, so the dot is added here unless it is already
    // present or the prefix is empty.
    std::string key = prefix;
    if (!key.empty() && key.back() != '.') {
        key += ".";
    }
    key += "encoder.block.";
    // Stays -1 when no block is found, which keeps the default layer count.
    int64_t last = -1;
    for (const auto& [name, storage] : tensor_storage_map) {
        if (name.compare(0, key.size(), key) != 0) {
            continue;
        }
        const size_t dot = name.find('.', key.size());
        if (dot == std::string::npos) {
            continue;
        }
        const std::string digits = name.substr(key.size(), dot - key.size());
        // Accepts plain decimal digits only, and at most nine of them, so std::stoll can neither
        // fail to parse nor overflow.
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            digits.size() > 9) {
            continue;
        }
        last = std::max<int64_t>(last, std::stoll(digits));
    }
    if (last >= 0) {
        // The highest index decides, not the number of names seen: a last block of 23 gives 24
        // layers, even if a lower index is absent.
        config.num_layers = last + 1;
    }
    return config;
}

// ---- blocks --------------------------------------------------------------------------------

void T5LayerNorm::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    params["weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden_size_);
}

// Divides by the root mean square along the model width and applies a learned scale. No mean is
// subtracted and no bias is added.
ggml_tensor* T5LayerNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = ggml_rms_norm(ctx->ggml_ctx, x, eps_);
    return ggml_mul(ctx->ggml_ctx, x, params["weight"]);
}

T5DenseGatedActDense::T5DenseGatedActDense(int64_t model_dim, int64_t ff_dim) {
    blocks["wi_0"] = std::make_shared<Linear>(model_dim, ff_dim, false);
    blocks["wi_1"] = std::make_shared<Linear>(model_dim, ff_dim, false);
    // The gated product grows large in the wide checkpoints; scaling it down
    // keeps half-precision products finite.
    blocks["wo"] = std::make_shared<Linear>(ff_dim, model_dim, false, false, false, 1.0f / 32);
}

// Two projections of the same input are combined elementwise, one of them passed through GELU, and
// the product is projected back to the model width. Both must have width ff_dim for the product to
// be defined.
ggml_tensor* T5DenseGatedActDense::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    auto wi_0 = std::static_pointer_cast<Linear>(blocks["wi_0"]);
    auto wi_1 = std::static_pointer_cast<Linear>(blocks["wi_1"]);
    auto wo   = std::static_pointer_cast<Linear>(blocks["wo"]);
    // [ff_dim, n, N]
    ggml_tensor* h = ggml_geglu_split(ctx->ggml_ctx, wi_0->forward(ctx, x), wi_1->forward(ctx, x));
    return wo->forward(ctx, h); // [model_dim, n, N]
}

T5LayerFF::T5LayerFF(int64_t model_dim, int64_t ff_dim) {
    blocks["DenseReluDense"] = std::make_shared<T5DenseGatedActDense>(model_dim, ff_dim);
    blocks["layer_norm"]     = std::make_shared<T5LayerNorm>(model_dim);
}

ggml_tensor* T5LayerFF::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    auto ff   = std::static_pointer_cast<T5DenseGatedActDense>(blocks["DenseReluDense"]);
    auto norm = std::static_pointer_cast<T5LayerNorm>(blocks["layer_norm"]);
    // The norm is applied to the branch input only, and the residual adds the unnormalised x. The
    // in-place add reuses the buffer of the feed-forward output, so x itself is not overwritten.
    return ggml_add_inplace(ctx->ggml_ctx, ff->forward(ctx, norm->forward(ctx, x)), x);
}

T5Attention::T5Attention(int64_t model_dim, int64_t inner_dim, int64_t num_heads, bool has_relative_attention_bias)
    : model_dim_(model_dim),
      inner_dim_(inner_dim),
      num_heads_(num_heads),
      has_relative_attention_bias_(has_relative_attention_bias) {
    blocks["q"] = std::make_shared<Linear>(model_dim, inner_dim, false);
    blocks["k"] = std::make_shared<Linear>(model_dim, inner_dim, false);
    blocks["v"] = std::make_shared<Linear>(model_dim, inner_dim, false);
    blocks["o"] = std::make_shared<Linear>(inner_dim, model_dim, false);
    // The table exists only in blocks flagged for it, so the other blocks create no such
    // parameter. compute_bias must not be called on them.
    if (has_relative_attention_bias) {
        blocks["relative_attention_bias"] = std::make_shared<Embedding>(num_buckets_, num_heads_);
    }
}

// Turns the bucket of each query and key pair into one learned value per head, then moves the head
// dimension last so that the result lines up with the attention scores. The permute only changes
// the view, and ggml_cont writes it out contiguously.
ggml_tensor* T5Attention::compute_bias(GGMLRunnerContext* ctx, ggml_tensor* buckets) {
    auto table        = std::static_pointer_cast<Embedding>(blocks["relative_attention_bias"]);
    ggml_tensor* bias = table->forward(ctx, buckets);                     // [num_heads, n_k, n_q]
    bias              = ggml_cont(ctx->ggml_ctx, ggml_permute(ctx->ggml_ctx, bias, 2, 0, 1, 3)); // [n_k, n_q, num_heads]
    return bias;
}

T5Output T5Attention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* past_bias, ggml_tensor* mask,
                              ggml_tensor* buckets) {
    auto q_proj = std::static_pointer_cast<Linear>(blocks["q"]);
    auto k_proj = std::static_pointer_cast<Linear>(blocks["k"]);
    auto v_proj = std::static_pointer_cast<Linear>(blocks["v"]);
    auto o_proj = std::static_pointer_cast<Linear>(blocks["o"]);

    ggml_tensor* q = q_proj->forward(ctx, x); // [inner_dim, n, N]
    ggml_tensor* k = k_proj->forward(ctx, x);
    ggml_tensor* v = v_proj->forward(ctx, x);

    // A block with its own table replaces the inherited bias, while a block without one keeps what
    // it was given. Passing no buckets also keeps the inherited bias.
    if (buckets != nullptr && has_relative_attention_bias_) {
        past_bias = compute_bias(ctx, buckets);
    }
    // Mask and bias are both added to the scores, so they can be merged into one tensor. The mask
    // is first repeated to the shape of the bias, which lets dimensions of size 1 broadcast.
    // Without a bias, the mask is used as it came.
    if (past_bias != nullptr) {
        mask = mask != nullptr ? ggml_add(ctx->ggml_ctx, ggml_repeat(ctx->ggml_ctx, mask, past_bias), past_bias)
                               : past_bias;
    }
    // T5 scores are plain dot products: undo the attention's 1/sqrt(head width).
    k = ggml_ext_scale(ctx, k, std::sqrt(static_cast<float>(inner_dim_ / num_heads_)), true);
    ggml_tensor* out = ggml_ext_attention_ext(ctx, q, k, v, num_heads_, mask, false, false, 1.0f); // [inner_dim, n, N]
    // The bias is returned next to the output so that the following block can reuse it; the mask
    // is not merged into the returned value.
    return {o_proj->forward(ctx, out), past_bias};
}

T5LayerSelfAttention::T5LayerSelfAttention(int64_t model_dim, int64_t inner_dim, int64_t num_heads,
                                           bool has_relative_attention_bias) {
    blocks["SelfAttention"] =
        std::make_shared<T5Attention>(model_dim, inner_dim, num_heads, has_relative_attention_bias);
    blocks["layer_norm"] = std::make_shared<T5LayerNorm>(model_dim);
}

T5Output T5LayerSelfAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* past_bias,
                                       ggml_tensor* mask, ggml_tensor* buckets) {
    auto attention = std::static_pointer_cast<T5Attention>(blocks["SelfAttention"]);
    auto norm      = std::static_pointer_cast<T5LayerNorm>(blocks["layer_norm"]);
    auto [y, bias] = attention->forward(ctx, norm->forward(ctx, x), past_bias, mask, buckets);
    // As in the feed-forward layer, the sum is written over the branch output and leaves x intact.
    return {ggml_add_inplace(ctx->ggml_ctx, y, x), bias};
}

T5Block::T5Block(const T5Config& config, bool has_relative_attention_bias) {
    // The keys "layer.0" and "layer.1" are path segments of the tensor names that
    // detect_from_weights looks for, so renaming them would break the match with stored weights.
    blocks["layer.0"] = std::make_shared<T5LayerSelfAttention>(config.model_dim, config.inner_dim, config.num_heads,
                                                               has_relative_attention_bias);
    blocks["layer.1"] = std::make_shared<T5LayerFF>(config.model_dim, config.ff_dim);
}

T5Output T5Block::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* past_bias, ggml_tensor* mask,
                          ggml_tensor* buckets) {
    auto attention = std::static_pointer_cast<T5LayerSelfAttention>(blocks["layer.0"]);
    auto ff        = std::static_pointer_cast<T5LayerFF>(blocks["layer.1"]);
    auto [y, bias] = attention->forward(ctx, x, past_bias, mask, buckets);
    // The feed-forward takes the attention output with its residual already added, and the bias
    // passes through unchanged.
    return {ff->forward(ctx, y), bias};
}

T5Stack::T5Stack(const T5Config& config) : num_layers_(config.num_layers) {
    for (int64_t i = 0; i < num_layers_; ++i) {
        blocks["block." + std::to_string(i)] =
            std::make_shared<T5Block>(config, i == 0 || !config.relative_bias_first_block_only);
    }
    blocks["final_layer_norm"] = std::make_shared<T5LayerNorm>(config.model_dim);
}

ggml_tensor* T5Stack::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* past_bias, ggml_tensor* mask,
                              ggml_tensor* buckets, const std::string& cut_prefix) {
    // Carries the bias through the loop: each block receives what the previous one returned. The
    // blocks must therefore run in index order.
    ggml_tensor* bias = past_bias;
    for (int64_t i = 0; i < num_layers_; ++i) {
        auto block          = std::static_pointer_cast<T5Block>(blocks["block." + std::to_string(i)]);
        std::tie(x, bias)   = block->forward(ctx, x, bias, mask, buckets);
        // An empty prefix leaves the blocks unmarked. Otherwise each block output becomes a named
        // cut point, such as "t5.block.0".
        if (!cut_prefix.empty()) {
            vx::ggml_graph_cut::mark_graph_cut(x, cut_prefix + ".block." + std::to_string(i), "x");
        }
    }
    auto norm = std::static_pointer_cast<T5LayerNorm>(blocks["final_layer_norm"]);
    return norm->forward(ctx, x);
}

T5::T5(const T5Config& config) : config(config) {
    blocks["encoder"] = std::make_shared<T5Stack>(config);
    blocks["shared"]  = std::make_shared<Embedding>(config.vocab_size, config.model_dim);
}

ggml_tensor* T5::forward(GGMLRunnerContext* ctx, ggml_tensor* input_ids, ggml_tensor* past_bias, ggml_tensor* mask,
                         ggml_tensor* buckets) {
    auto shared    = std::static_pointer_cast<Embedding>(blocks["shared"]);
    auto encoder   = std::static_pointer_cast<T5Stack>(blocks["encoder"]);
    ggml_tensor* x = shared->forward(ctx, input_ids); // [model_dim, n, N]
    // Marks the embedding output as a cut ahead of the first block, using the same "t5" prefix
    // that is passed to the stack.
    vx::ggml_graph_cut::mark_graph_cut(x, "t5.prelude", "x");
    return encoder->forward(ctx, x, past_bias, mask, buckets, "t5");
}

// ---- runner --------------------------------------------------------------------------------

namespace {

// The configuration after checking that its sizes form a network.
T5Config checked_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix, bool umt5) {
    T5Config config = T5Config::detect_from_weights(tensor_storage_map, prefix, umt5);
    // The head count is tested before the remainder is taken, and short-circuit evaluation then
    // prevents a division by zero.
    if (config.num_layers <= 0 || config.model_dim <= 0 || config.ff_dim <= 0 || config.vocab_size <= 0 ||
        config.num_heads <= 0 || config.inner_dim <= 0 || config.inner_dim % config.num_heads != 0) {
        const std::string message = vx_format(
            "t5: the stored sizes do not form an encoder (model width %lld, attention width %lld over %lld heads, "
            "feed-forward width %lld, %lld tokens)",
            (long long)config.model_dim, (long long)config.inner_dim, (long long)config.num_heads,
            (long long)config.ff_dim, (long long)config.vocab_size);
        LOG_ERROR("%s", message.c_str());
        throw std::runtime_error(message);
    }
    return config;
}

} // namespace

T5Runner::T5Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, std::string prefix, bool umt5,
                   std::shared_ptr<DeviceResidencyManager> residency_manager)
    : GGMLRunner(backend, std::move(residency_manager)),
      config_(checked_config(tensor_storage_map, prefix, umt5)),
      model_(config_),
      prefix_(std::move(prefix)) {
    // Uses prefix_, because the parameter has been moved from by now.
    model_.init(params_ctx, tensor_storage_map, prefix_);
}

void T5Runner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    model_.get_param_tensors(tensors, prefix_);
}

// Expects inputs already validated by compute. One n x n bucket table serves the whole batch,
// since distances depend on positions and not on the ids.
ggml_cgraph* T5Runner::build_graph(const vx::Tensor<int>& input_ids, const vx::Tensor<float>& attention_mask) {
    ggml_cgraph* gf     = new_graph_custom(GGML_DEFAULT_GRAPH_SIZE);
    ggml_tensor* ids    = make_optional_input(input_ids);
    ggml_tensor* mask   = make_optional_input(attention_mask);
    const int n         = static_cast<int>(ids->ne[0]);
    // Stored in a member because a pointer to its data is handed over below and must remain valid
    // after this function returns.
    relative_position_bucket_ = compute_relative_position_bucket(n, n);
    ggml_tensor* buckets      = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_I32, n, n);
    set_backend_tensor_data(buckets, relative_position_bucket_.data());
    GGMLRunnerContext ctx = get_context(gf);
    ggml_build_forward_expand(gf, model_.forward(&ctx, ids, nullptr, mask, buckets));
    return gf;
}

// Returns an empty tensor after logging when the inputs do not fit; no graph is built in that
// case.
vx::Tensor<float> T5Runner::compute(int n_threads, const vx::Tensor<int>& input_ids,
                                    const vx::Tensor<float>& attention_mask, bool free_compute_buffer_immediately) {
    // Inputs come from prompts and files: refuse what the graph cannot take.
    std::string problem;
    if (input_ids.numel() == 0 || input_ids.dim() > 2) {
        problem = "expected token ids of shape [n_tokens] or [n_tokens, batch]";
    } else {
        for (int id : input_ids.values()) {
            // Ids select rows of the embedding table, so the valid range is 0 to vocab_size - 1.
            // The loop stops at the first id outside it.
            if (id < 0 || id >= config_.vocab_size) {
                problem = vx_format("token id %d is outside the %lld embedding rows", id, (long long)config_.vocab_size);
                break;
            }
        }
    }
    // Runs only after the ids have passed, because it takes n from their shape. An empty mask is
    // accepted and skips the check.
    if (problem.empty() && !attention_mask.empty()) {
        const int64_t n         = input_ids.shape()[0];
        const int64_t target[3] = {n, n, config_.num_heads};
        bool fits               = attention_mask.dim() <= 3;
        for (int64_t d = 0; fits && d < attention_mask.dim(); ++d) {
            // Each mask dimension must be 1 or the full size. With n = 5 and 64 heads, [5], [5, 1]
            // and [5, 5, 64] fit, while [4, 5] does not.
            fits = attention_mask.shape()[d] == 1 || attention_mask.shape()[d] == target[d];
        }
        if (!fits) {
            problem = vx_format("attention mask of shape %s does not broadcast to [%lld, %lld, %lld]",
                                vx::tensor_shape_to_string(attention_mask.shape()).c_str(), (long long)n, (long long)n,
                                (long long)config_.num_heads);
        }
    }
    if (!problem.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), problem.c_str());
        return {};
    }
    auto result = GGMLRunner::compute([&] { return build_graph(input_ids, attention_mask); }, n_threads,
                                      free_compute_buffer_immediately);
    // Asks for three dimensions, matching the [model_dim, n, N] layout of the encoder output.
    return restore_trailing_singleton_dims(std::move(result), 3);
}

std::vector<int> T5Runner::compute_relative_position_bucket(int query_length, int key_length) {
    std::vector<int> out;
    out.reserve(static_cast<size_t>(query_length) * static_cast<size_t>(key_length));
    std::vector<int> row(static_cast<size_t>(key_length));
    for (int i = 0; i < query_length; ++i) {
        for (int j = 0; j < key_length; ++j) {
            // Distances are key minus query, so a negative value means the key comes earlier. For
            // query 1 and three keys the row is -1, 0, 1. Rows are appended query by query, which
            // makes the key the innermost dimension of the bucket tensor.
            row[static_cast<size_t>(j)] = j - i;
        }
        // The 32 buckets index the rows of the relative bias embedding, so this number and the
        // table size have to agree.
        const std::vector<int> buckets = _relative_position_bucket(row, true, 32, 128);
        out.insert(out.end(), buckets.begin(), buckets.end());
    }
    return out;
}

// Maps signed distances to bucket numbers: short distances get a bucket each, and longer ones
// share buckets that widen logarithmically up to max_distance.
std::vector<int> T5Runner::_relative_position_bucket(const std::vector<int>& relative_position, bool bidirectional,
                                                     int num_buckets, int max_distance) {
    std::vector<int> out(relative_position.size());
    for (size_t i = 0; i < relative_position.size(); ++i) {
        const int rp = relative_position[i];
        int nb       = num_buckets;
        int ret      = 0;
        int n        = 0;
        if (bidirectional) {
            // Half of the buckets serve each direction. With 32 buckets, keys at or before the
            // query use 0 to 15 and later keys start from an offset of 16, so distance -1 gives 1
            // and distance +1 gives 17.
            nb  = num_buckets / 2;
            ret = rp > 0 ? nb : 0;
            n   = std::abs(rp);
        } else {
            // In the one-directional case every later key collapses to distance 0, and all buckets
            // serve earlier keys.
            n = std::max(-rp, 0);
        }
        // With nb = 16, distances 0 to 7 each have their own bucket. The early exit also keeps a
        // distance of 0 away from the logarithm below.
        const int max_exact = nb / 2;
        if (n < max_exact) {
            out[i] = ret + n;
            continue;
        }
        // For distance 20 this is log(2.5) / log(16) * 8, about 2.64, so the bucket is 8 + 2 = 10,
        // or 26 when the key comes after the query.
        const float scaled = std::log(static_cast<float>(n) / static_cast<float>(max_exact)) /
                             std::log(static_cast<float>(max_distance) / static_cast<float>(max_exact)) *
                             static_cast<float>(nb - max_exact);
        const int large = max_exact + static_cast<int>(scaled);
        // Distance 128 would give 8 + 8 = 16, which belongs to the other direction. The limit of
        // nb - 1 holds it, and anything farther, in bucket 15.
        out[i]          = ret + std::min(large, nb - 1);
    }
    return out;
}

// The Ming-Image text encoder: configuration, host inputs, graph and runner.

#include "model/te/ming_image_te.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/graph/ggml_extend.h"
#include "core/log.h"
#include "core/util.h"
#include "registry/network_override.h"

namespace MingImageTE {

namespace {

// Node capacity of the graph, which holds both the backbone and the connector.
constexpr int kGraphNodes = 65536;

// Compares layer counts and widths only. Vocabulary and feed-forward sizes are left out, so
// detect_from_weights copies those from the stored weights once this check has passed.
bool same_shape(const MingImageTEConfig& a, const MingImageTEConfig& b) {
    return a.queries == b.queries && a.caption_dim == b.caption_dim && a.diffusion_dim == b.diffusion_dim &&
           a.backbone.num_layers == b.backbone.num_layers && a.backbone.hidden_size == b.backbone.hidden_size &&
           a.connector.num_layers == b.connector.num_layers && a.connector.hidden_size == b.connector.hidden_size;
}

} // namespace

MingImageTEConfig MingImageTEConfig::released() {
    MingImageTEConfig c;
    bool              no_vision = false;
    // Detection runs on an empty tensor map, so no stored weight influences the result, and the
    // two layer counts are then set by hand.
    c.backbone  = LLM::LLMConfig::detect_from_weights({}, "", LLM::LLMArch::BAILING_MOE, no_vision);
    c.connector = LLM::LLMConfig::detect_from_weights({}, "", LLM::LLMArch::QWEN2, no_vision);
    c.backbone.num_layers  = 20;
    c.connector.num_layers = 28;
    return c;
}

MingImageTEConfig MingImageTEConfig::detect_from_weights(const TensorStorageMap& tensor_storage_map,
                                                         const std::string& prefix,
                                                         const MingImageTEConfig& accepted) {
    const std::string backbone_prefix = prefix + ".backbone.";
    // Runs before any size is read, so INT8 experts get this specific message instead of a general
    // configuration error.
    for (const auto& [name, t] : tensor_storage_map) {
        if (starts_with(name, backbone_prefix) && contains(name, ".mlp.experts.") && t.type == GGML_TYPE_I8) {
            throw std::runtime_error(
                "Ming-Image INT8/W4A8 text encoder experts are not supported; use the BF16 text encoder");
        }
    }
    // Starts from the accepted configuration, so every setting that is not overwritten at the end
    // keeps its accepted value.
    MingImageTEConfig c = accepted;
    bool no_vision      = false;
    const LLM::LLMConfig backbone =
        LLM::LLMConfig::detect_from_weights(tensor_storage_map, backbone_prefix, LLM::LLMArch::BAILING_MOE, no_vision);
    const LLM::LLMConfig connector =
        LLM::LLMConfig::detect_from_weights(tensor_storage_map, prefix + ".connector.", LLM::LLMArch::QWEN2, no_vision);

    auto queries   = tensor_storage_map.find(prefix + ".query_tokens_dict.16x16");
    auto proj_out  = tensor_storage_map.find(prefix + ".proj_out.weight");
    auto proj_diff = tensor_storage_map.find(prefix + ".proj_directvlm.1.weight");
    // These three tensors supply the sizes read below, so a missing one must stop detection before
    // its iterator is dereferenced.
    if (queries == tensor_storage_map.end() || proj_out == tensor_storage_map.end() ||
        proj_diff == tensor_storage_map.end()) {
        throw std::runtime_error("Ming-Image requires the learned queries, connector and both condition projections");
    }
    MingImageTEConfig seen;
    seen.backbone      = backbone;
    seen.connector     = connector;
    // ggml lists the innermost dimension first: the query table is [hidden size, queries] and a
    // linear weight is [inputs, outputs], so ne[1] gives the query count here and the output width
    // for both projections.
    seen.queries       = queries->second.ne[1];
    seen.caption_dim   = proj_out->second.ne[1];
    seen.diffusion_dim = proj_diff->second.ne[1];
    // The connector stores no token embedding: its width is the one the
    // projection into it produces.
    auto proj_in = tensor_storage_map.find(prefix + ".proj_in.weight");
    // Without this tensor the width found by the connector's own detection stands, and the shape
    // check below decides on it.
    if (proj_in != tensor_storage_map.end()) {
        seen.connector.hidden_size = proj_in->second.ne[1];
    }
    if (!same_shape(seen, accepted)) {
        throw std::runtime_error("unsupported Ming-Image text encoder configuration");
    }
    // Sizes the shape check does not compare are taken from the file, so the blocks are built with
    // the dimensions detected there.
    c.backbone.vocab_size         = backbone.vocab_size;
    c.backbone.intermediate_size  = backbone.intermediate_size;
    c.connector.intermediate_size = connector.intermediate_size;
    LOG_VERBOSE("ming_image_te: queries = %lld, caption_dim = %lld, diffusion_dim = %lld",
                static_cast<long long>(c.queries), static_cast<long long>(c.caption_dim),
                static_cast<long long>(c.diffusion_dim));
    return c;
}

ConnectorModel::ConnectorModel(const LLM::LLMConfig& config) : LLM::TextModel(config, "ming_image.connector") {
    // The base constructor has already registered the embedding, so it is removed here, before
    // parameters are created. The connector must therefore be entered through forward_embeds,
    // never with token ids.
    blocks.erase("embed_tokens");
}

MingImageTextModel::MingImageTextModel(const MingImageTEConfig& config)
    : backbone_config(config.backbone),
      connector_config(config.connector),
      queries(config.queries),
      caption_dim(config.caption_dim),
      diffusion_dim(config.diffusion_dim) {
    const int64_t B            = backbone_config.hidden_size;
    const int64_t C            = connector_config.hidden_size;
    // The block keys are part of the tensor names: "proj_directvlm.1" here is the same path that
    // detect_from_weights looks up under the prefix.
    blocks["backbone"]         = std::make_shared<LLM::TextModel>(backbone_config, "ming_image.backbone");
    blocks["connector"]        = std::make_shared<ConnectorModel>(connector_config);
    blocks["proj_in"]          = std::make_shared<Linear>(B, C, true);
    blocks["proj_out"]         = std::make_shared<Linear>(C, caption_dim, true);
    // The direct condition reads three backbone layers joined along the width, hence the input of
    // 3 * B for both the norm and the projection.
    blocks["proj_directvlm.0"] = std::make_shared<RMSNorm>(3 * B, 1e-5f, true);
    blocks["proj_directvlm.1"] = std::make_shared<Linear>(3 * B, diffusion_dim, true);
}

void MingImageTextModel::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    params["query_tokens_dict.16x16"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, backbone_config.hidden_size, queries);
}

// Runs the backbone once over prompt and queries, then splits its output: prompt columns become
// the direct condition, while query columns pass through the connector to become the query
// condition.
ggml_tensor* MingImageTextModel::forward(GGMLRunnerContext* ctx, ggml_tensor* ids, int64_t n, ggml_tensor* mask,
                                         ggml_tensor* image_mask, ggml_tensor* rope_cos, ggml_tensor* rope_sin,
                                         ggml_tensor* query_positions) {
    ggml_context* g  = ctx->ggml_ctx;
    const int64_t Q  = queries;
    const int64_t T  = ids->ne[0];
    const int64_t B  = backbone_config.hidden_size;
    // All slices below are computed from n and Q, and the extra two columns are the start and end
    // markers. A different id layout would mix prompt and query states.
    GGML_ASSERT(T == n + Q + 2);
    auto backbone  = child<LLM::TextModel>(*this, "backbone");
    auto connector = child<ConnectorModel>(*this, "connector");

    ggml_tensor* e = backbone->embed(ctx, ids); // [B, T]
    e              = ggml_reshape_2d(g, e, B, T);
    // Replaces the placeholder embeddings with the learned queries without moving any column. With
    // n = 10 and Q = 256, T is 268: columns 0 to 10 are the prompt and start marker, 256 query
    // columns follow, and column 267 is the end marker.
    ggml_tensor* x = ggml_concat(g, ggml_ext_slice(ctx, e, 1, 0, n + 1), params["query_tokens_dict.16x16"], 1);
    x              = ggml_concat(g, x, ggml_ext_slice(ctx, e, 1, n + Q + 1, T), 1); // [B, T]

    // The number of entries must stay three, since the reshape below and the block sizes count on
    // 3 * B. With 20 backbone layers the last entry is 21.
    const std::set<int> layers = {5, 12, static_cast<int>(backbone_config.num_layers + 1)};
    ggml_tensor* h = backbone->forward_embeds(ctx, x, nullptr, mask, layers, {}, nullptr, false, image_mask, rope_cos,
                                              rope_sin); // [3B, T]
    h              = ggml_reshape_2d(g, h, 3 * B, T);

    // Takes the prompt columns only; the start marker at column n is left out.
    ggml_tensor* d = ggml_cont(g, ggml_ext_slice(ctx, h, 1, 0, n)); // [3B, n]
    d              = child<RMSNorm>(*this, "proj_directvlm.0")->forward(ctx, d);
    d              = child<Linear>(*this, "proj_directvlm.1")->forward(ctx, d); // [diffusion_dim, n]

    // The query path uses just the last third of the joined width, then the Q columns after the
    // start marker.
    ggml_tensor* q = ggml_ext_slice(ctx, h, 0, 2 * B, 3 * B);
    q              = ggml_cont(g, ggml_ext_slice(ctx, q, 1, n + 1, n + 1 + Q)); // [B, Q]
    q              = child<Linear>(*this, "proj_in")->forward(ctx, q);          // [C, Q]
    // The connector gets its own positions, counted from 0 within the query run, and no mask.
    q = connector->forward_embeds(ctx, q, query_positions, nullptr, {}, {}, nullptr, false);
    q = child<Linear>(*this, "proj_out")->forward(ctx, ggml_reshape_2d(g, q, q->ne[0], Q)); // [caption_dim, Q]
    // Joining along dimension 1 needs equal widths. With 2560 and 3840, each query column gets
    // 1280 trailing zeros.
    if (diffusion_dim > caption_dim) {
        q = ggml_pad(g, q, static_cast<int>(diffusion_dim - caption_dim), 0, 0, 0); // [diffusion_dim, Q]
    }
    return ggml_concat(g, q, d, 1); // [diffusion_dim, Q + n]
}

HostInputs make_host_inputs(const std::vector<int32_t>& prompt_ids, int64_t queries, float rope_theta) {
    HostInputs    in;
    const int64_t n = static_cast<int64_t>(prompt_ids.size());
    const int64_t Q = queries;
    // Prompt, start marker, Q placeholders and end marker; forward asserts this same length.
    const int64_t T = n + Q + 2;

    in.ids = prompt_ids;
    in.ids.push_back(kQueryStart);
    in.ids.insert(in.ids.end(), static_cast<size_t>(Q), kQueryPlaceholder);
    in.ids.push_back(kQueryEnd);

    const float neg_inf = -std::numeric_limits<float>::infinity();
    // Additive causal mask: 0 keeps a score and minus infinity removes it. Row i keeps columns 0
    // to i, so for T = 3 row 1 is 0, 0, -inf.
    in.mask.assign(static_cast<size_t>(T * T), 0.0f);
    for (int64_t i = 0; i < T; i++) {
        for (int64_t j = i + 1; j < T; j++) {
            in.mask[static_cast<size_t>(i * T + j)] = neg_inf;
        }
    }
    in.image_mask.assign(static_cast<size_t>(T), 0.0f);
    // Marks the placeholders alone; the start marker at n and the end marker at n + Q + 1 stay 0.
    for (int64_t i = n + 1; i < n + Q + 1; i++) {
        in.image_mask[static_cast<size_t>(i)] = 1.0f;
    }

    const size_t cells = static_cast<size_t>(kRotaryPairs * T);
    in.positions.resize(cells);
    in.rope_cos.resize(cells);
    in.rope_sin.resize(cells);
    for (int64_t i = 0; i < T; i++) {
        for (int64_t k = 0; k < kRotaryPairs; k++) {
            // On most pairs the whole query run counts as one step: with n = 10 and Q = 256 the
            // start marker is at 10, the queries at 11 and the end marker at 12. Odd pairs below
            // 24 instead give each query its own position, from 11 - 127 = -116 up to 266 - 127 =
            // 139. Negative positions are valid input to the sine and cosine.
            float pos;
            if (i <= n) {
                pos = static_cast<float>(i);
            } else if (i == n + Q + 1) {
                pos = static_cast<float>(n + 2);
            } else if (k % 2 == 0 || k >= 24) {
                pos = static_cast<float>(n + 1);
            } else {
                pos = static_cast<float>(i - 127);
            }
            // The exponent equals -k / 32, so pair 0 has frequency 1 and pair 16 has 1 /
            // sqrt(rope_theta). The angle is kept in double and narrowed only after the sine and
            // cosine.
            const double freq  = std::pow(static_cast<double>(rope_theta), -2.0 * k / (2.0 * kRotaryPairs));
            const double angle = pos * freq;
            const size_t at    = static_cast<size_t>(i * kRotaryPairs + k);
            in.positions[at]   = pos;
            in.rope_cos[at]    = static_cast<float>(std::cos(angle));
            in.rope_sin[at]    = static_cast<float>(std::sin(angle));
        }
    }
    in.query_positions.resize(static_cast<size_t>(Q));
    for (int64_t q = 0; q < Q; q++) {
        in.query_positions[static_cast<size_t>(q)] = static_cast<int32_t>(q);
    }
    return in;
}

namespace {

MingImageTEConfig runner_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    // A registered override replaces the released shape as the one the stored weights must match;
    // it does not switch the check off.
    const MingImageTEConfig accepted =
        vx::network_override_config<MingImageTEConfig>("ming_image_text").value_or(MingImageTEConfig::released());
    return MingImageTEConfig::detect_from_weights(tensor_storage_map, prefix, accepted);
}

} // namespace

MingImageTextRunner::MingImageTextRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                         const std::string& prefix,
                                         std::shared_ptr<DeviceResidencyManager> residency_manager)
    : GGMLRunner(backend, std::move(residency_manager)),
      config(runner_config(tensor_storage_map, prefix)),
      model(config),
      prefix(prefix) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

void MingImageTextRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    model.get_param_tensors(tensors, prefix);
}

vx::Tensor<float> MingImageTextRunner::compute(int n_threads, const std::vector<int32_t>& prompt_ids) {
    if (prompt_ids.empty()) {
        LOG_ERROR("%s: no prompt ids", get_desc().c_str());
        return {};
    }
    // The first listed theta is used, with 600000 as the fallback for an empty list.
    const float theta = config.backbone.rope_theta.empty() ? 600000.0f : config.backbone.rope_theta[0];
    // Held in a member because the graph builder hands out pointers into these vectors, which must
    // stay valid while the graph runs. The next call overwrites them, so one runner cannot serve
    // two prompts at the same time.
    inputs_           = make_host_inputs(prompt_ids, config.queries, theta);
    const int64_t n   = static_cast<int64_t>(prompt_ids.size());
    const int64_t T   = static_cast<int64_t>(inputs_.ids.size());
    const int64_t Q   = config.queries;

    auto get_graph = [&]() -> ggml_cgraph* {
        ggml_cgraph* gf  = new_graph_custom(kGraphNodes);
        ggml_tensor* ids = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_I32, T);
        set_backend_tensor_data(ids, inputs_.ids.data());
        ggml_tensor* mask = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, T, T);
        set_backend_tensor_data(mask, inputs_.mask.data());
        ggml_tensor* image_mask = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, 1, T);
        set_backend_tensor_data(image_mask, inputs_.image_mask.data());
        // The innermost dimension is the pair, matching the host layout where pair k of token i
        // sits at i * 32 + k.
        ggml_tensor* cos = ggml_new_tensor_3d(compute_ctx, GGML_TYPE_F32, kRotaryPairs, 1, T);
        set_backend_tensor_data(cos, inputs_.rope_cos.data());
        ggml_tensor* sin = ggml_new_tensor_3d(compute_ctx, GGML_TYPE_F32, kRotaryPairs, 1, T);
        set_backend_tensor_data(sin, inputs_.rope_sin.data());
        ggml_tensor* qpos = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_I32, Q);
        set_backend_tensor_data(qpos, inputs_.query_positions.data());

        GGMLRunnerContext ctx = get_context(gf);
        ggml_build_forward_expand(gf, model.forward(&ctx, ids, n, mask, image_mask, cos, sin, qpos));
        return gf;
    };
    auto result = GGMLRunner::compute(get_graph, n_threads, true);
    // A run that yields no value becomes an empty tensor, the same result as for an empty prompt.
    return result.has_value() ? std::move(*result) : vx::Tensor<float>();
}

} // namespace MingImageTE

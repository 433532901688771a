/*
 * Maps the stacked hidden states of each token to the context width through one or two linear
 * layers. The runner looks into the catalogue once, at construction, to choose between the shared
 * layer and the video and audio pair, and the block then creates only the layers of that layout.
 * At run time compute checks the input, has build_graph wrap the block's forward in a graph, and
 * returns an empty tensor on failure.
 */
#include "conditioning/ltxav/ltxav_text_projection.h"

#include <utility>

#include "core/log.h"

// Only the video weight is looked up, and its presence decides for both aggregation layers.
bool ltxav_has_aggregate_projection(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    return tensor_storage_map.find(prefix + ".video_aggregate_embed.weight") != tensor_storage_map.end();
}

LTXAVTextProjection::LTXAVTextProjection(bool aggregate, const LTXAVTextProjectionShape& shape)
    : aggregate(aggregate), shape(shape) {
    // With the default shape this is 49 · 3840 = 188160 values per token.
    const int64_t in = shape.input_width();
    if (aggregate) {
        blocks["video_aggregate_embed"] = std::make_shared<Linear>(in, shape.video_width, true);
        blocks["audio_aggregate_embed"] = std::make_shared<Linear>(in, shape.audio_width, true);
    } else {
        // The block names double as weight names under the prefix, so they must match the
        // checkpoint, as must the lack of a bias here.
        blocks["projection"] = std::make_shared<Linear>(in, shape.shared_width, false);
    }
}

ggml_tensor* LTXAVTextProjection::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    if (!aggregate) {
        return std::static_pointer_cast<Linear>(blocks["projection"])->forward(ctx, x); // [shared, T]
    }
    // The inputs are scaled, not the outputs, so the biases keep their size.
    auto video_embed = std::static_pointer_cast<Linear>(blocks["video_aggregate_embed"]);
    auto audio_embed = std::static_pointer_cast<Linear>(blocks["audio_aggregate_embed"]);
    ggml_tensor* video = video_embed->forward(ctx, ggml_ext_scale(ctx, x, kLTXAVVideoInputScale)); // [video, T]
    ggml_tensor* audio = audio_embed->forward(ctx, ggml_ext_scale(ctx, x, kLTXAVAudioInputScale)); // [audio, T]
    // Joining along dimension 0 puts the features of a token side by side and leaves T alone: 4096
    // + 2048 = 6144 values per token by default.
    return ggml_concat(ctx->ggml_ctx, video, audio, 0);                                            // [video + audio, T]
}

LTXAVTextProjectionRunner::LTXAVTextProjectionRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                                     const std::string& prefix,
                                                     std::shared_ptr<DeviceResidencyManager> residency_manager,
                                                     const LTXAVTextProjectionShape& shape)
    : GGMLRunner(backend, std::move(residency_manager)),
      prefix(prefix),
      projection(ltxav_has_aggregate_projection(tensor_storage_map, prefix), shape) {
    // The layers must exist before init can set up their parameters, so the layout is already
    // chosen in the initialiser list.
    projection.init(params_ctx, tensor_storage_map, prefix);
}

void LTXAVTextProjectionRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    projection.get_param_tensors(tensors, prefix);
}

ggml_cgraph* LTXAVTextProjectionRunner::build_graph(const vx::Tensor<float>& x) {
    ggml_cgraph* gf      = new_graph_custom(GGML_DEFAULT_GRAPH_SIZE);
    ggml_tensor* input   = make_optional_input(x); // [input_width, T]
    GGMLRunnerContext ctx = get_context(gf);
    // Expanding from the output adds every node it depends on, so both layers end up in the graph.
    ggml_build_forward_expand(gf, projection.forward(&ctx, input));
    return gf;
}

vx::Tensor<float> LTXAVTextProjectionRunner::compute(int n_threads, const vx::Tensor<float>& x,
                                                     bool release_after_run) {
    const int64_t width = projection.shape.input_width();
    // Emptiness is tested first, so neither the check nor the message reads the extent of an empty
    // tensor. T is left free, as it changes with the prompt.
    if (x.empty() || x.dim() != 2 || x.shape()[0] != width) {
        LOG_ERROR("%s: input of %lld values per token, expected [%lld, T]", get_desc().c_str(),
                  x.empty() ? 0LL : (long long)x.shape()[0], (long long)width);
        return {};
    }
    auto result = GGMLRunner::compute([&]() { return build_graph(x); }, n_threads, release_after_run);
    // A run without a result becomes an empty tensor, the same sign as for a refused input, so
    // callers have one case to test.
    return result.has_value() ? std::move(*result) : vx::Tensor<float>();
}

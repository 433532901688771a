/*
 * Builds and runs a graph that standardises hidden states per channel, projects them to another
 * width and rescales the result. Row 0 of the output is then replaced by a learned vector, so the
 * row count stays the same. The runner registers and lists the weights under one prefix, and its
 * compute method checks the width before handing a graph builder to the base class.
 */
#include "model/te/image_text_connector.h"

#include <utility>

#include "core/log.h"

namespace {

const char* const kPrefix = "text_encoders.ph3_image_connector";

} // namespace

PH3ImageTextConnector::PH3ImageTextConnector(int64_t in_features, int64_t out_features)
    : in_features(in_features), out_features(out_features) {
    blocks["proj"] = std::make_shared<Linear>(in_features, out_features, false, true, true);
}

void PH3ImageTextConnector::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    params["input_mean"]     = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, in_features);
    params["input_std"]      = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, in_features);
    params["output_mean"]    = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_features);
    params["output_std"]     = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_features);
    params["sink_embedding"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_features);
}

ggml_tensor* PH3ImageTextConnector::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    x = ggml_div(g, ggml_sub(g, x, params["input_mean"]), params["input_std"]);
    ggml_tensor* y = std::static_pointer_cast<Linear>(blocks["proj"])->forward(ctx, x); // [out, rows, ...]
    // Mirrors the input step: the scale must be applied before the shift, since output_mean is
    // already in output units.
    y              = ggml_add(g, ggml_mul(g, y, params["output_std"]), params["output_mean"]);

    const int64_t rows  = y->ne[1];
    // The projected row 0 is discarded. This slice only lends its shape to ggml_repeat, which
    // gives every batch entry its own copy of the sink.
    ggml_tensor*  first = ggml_ext_slice(ctx, y, 1, 0, 1); // [out, 1, ...]
    ggml_tensor*  sink  = ggml_repeat(g, params["sink_embedding"], first);
    // With a single row the slice from 1 to 1 below would be empty. With 5 rows, projected rows 1
    // to 4 follow the sink.
    if (rows == 1) {
        return sink;
    }
    return ggml_concat(g, sink, ggml_ext_slice(ctx, y, 1, 1, rows), 1);
}

PH3ImageTextConnectorRunner::PH3ImageTextConnectorRunner(ggml_backend_t backend,
                                                         const TensorStorageMap& tensor_storage_map,
                                                         std::shared_ptr<DeviceResidencyManager> residency_manager)
    : GGMLRunner(backend, std::move(residency_manager)) {
    connector.init(params_ctx, tensor_storage_map, kPrefix);
}

void PH3ImageTextConnectorRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    connector.get_param_tensors(tensors, kPrefix);
}

vx::Tensor<float> PH3ImageTextConnectorRunner::compute(int n_threads, const vx::Tensor<float>& x) {
    if (x.empty() || x.shape()[0] != connector.in_features) {
        LOG_ERROR("%s: hidden states of width %lld, expected %lld", get_desc().c_str(),
                  x.empty() ? 0LL : (long long)x.shape()[0], (long long)connector.in_features);
        return {};
    }
    auto get_graph = [&]() -> ggml_cgraph* {
        ggml_cgraph*      gf    = new_graph_custom(GGML_DEFAULT_GRAPH_SIZE);
        ggml_tensor*      input = make_optional_input(x);
        GGMLRunnerContext ctx   = get_context(gf);
        ggml_build_forward_expand(gf, connector.forward(&ctx, input));
        return gf;
    };
    auto result = GGMLRunner::compute(get_graph, n_threads, false);
    // A failed run and a rejected width look the same to the caller: an empty tensor.
    return result.has_value() ? std::move(*result) : vx::Tensor<float>();
}

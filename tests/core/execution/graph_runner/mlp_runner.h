// A small cut-marked MLP runner used by the runner tests and the runner
// benchmark:
//
//   h_0 = x;  h_{i+1} = relu(W_i h_i + b_i), marked as cut "blk.<i>|h", for i < layers - 1;
//   out = W_last h + b_last.
//
// The weights live in the runner's parameter context, in one buffer of the
// weight back-end, with deterministic values; `reference` computes the same
// network on the host in double precision. With `Placement::Manager` the
// runner leaves the weights without data: a model manager registers them and
// loads the same values from a model file (`stored_weights`).
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/execution/ggml_runner.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/tensor/tensor.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace mlp {

inline std::vector<float> pattern(size_t n, float scale, float shift) {
    std::vector<float> values(n);
    for (size_t i = 0; i < n; ++i) {
        values[i] = scale * std::sin(0.37f * static_cast<float>(i) + shift);
    }
    return values;
}

class MlpRunner : public GGMLRunner {
public:
    struct Layer {
        ggml_tensor* w = nullptr; // [width, width]
        ggml_tensor* b = nullptr; // [width]
        std::vector<float> w_values;
        std::vector<float> b_values;
    };

    enum class Placement { Runner, Manager };

    // Weights on `weight_backend` (the runtime back-end when null).
    MlpRunner(ggml_backend_t backend, std::shared_ptr<DeviceResidencyManager> manager, int64_t width, int layers,
              ggml_backend_t weight_backend = nullptr, Placement placement = Placement::Runner)
        : GGMLRunner(backend, std::move(manager)), width_(width) {
        for (int i = 0; i < layers; ++i) {
            Layer layer;
            layer.w = ggml_new_tensor_2d(params_ctx, GGML_TYPE_F32, width, width);
            layer.b = ggml_new_tensor_1d(params_ctx, GGML_TYPE_F32, width);
            ggml_set_name(layer.w, ("blk." + std::to_string(i) + ".w").c_str());
            ggml_set_name(layer.b, ("blk." + std::to_string(i) + ".b").c_str());
            const float scale = 1.5f / std::sqrt(static_cast<float>(width));
            layer.w_values    = pattern(static_cast<size_t>(width * width), scale, 0.3f * static_cast<float>(i));
            layer.b_values    = pattern(static_cast<size_t>(width), 0.1f, 1.1f + static_cast<float>(i));
            layers_.push_back(std::move(layer));
        }
        if (placement == Placement::Manager) {
            return;
        }
        weight_buffer_ =
            ggml_backend_alloc_ctx_tensors(params_ctx, weight_backend != nullptr ? weight_backend : backend);
        for (const Layer& layer : layers_) {
            ggml_backend_tensor_set(layer.w, layer.w_values.data(), 0, ggml_nbytes(layer.w));
            ggml_backend_tensor_set(layer.b, layer.b_values.data(), 0, ggml_nbytes(layer.b));
        }
    }

    ~MlpRunner() override {
        runner_end();
        free_params_ctx();
        if (weight_buffer_ != nullptr) {
            ggml_backend_buffer_free(weight_buffer_);
        }
    }

    std::string get_desc() override { return "mlp"; }

    ggml_cgraph* build_graph(const vx::Tensor<float>& x) {
        ggml_cgraph* gf = new_graph_custom(1024);
        ggml_tensor* h  = make_optional_input(x);
        for (size_t i = 0; i < layers_.size(); ++i) {
            h = ggml_add(compute_ctx, ggml_mul_mat(compute_ctx, layers_[i].w, h), layers_[i].b);
            if (i + 1 < layers_.size()) {
                h = ggml_relu(compute_ctx, h);
                vx::ggml_graph_cut::mark_graph_cut(h, "blk." + std::to_string(i), "h");
            }
        }
        ggml_build_forward_expand(gf, h);
        return gf;
    }

    std::optional<vx::Tensor<float>> forward(const vx::Tensor<float>& x, int n_threads = 1) {
        return compute([&] { return build_graph(x); }, n_threads);
    }

    // x: [width, tokens].
    vx::Tensor<float> reference(const vx::Tensor<float>& x) const {
        const int64_t tokens = x.shape()[1];
        std::vector<double> h(x.values().begin(), x.values().end());
        for (size_t i = 0; i < layers_.size(); ++i) {
            std::vector<double> next(static_cast<size_t>(width_ * tokens));
            for (int64_t t = 0; t < tokens; ++t) {
                for (int64_t o = 0; o < width_; ++o) {
                    double sum = layers_[i].b_values[o];
                    for (int64_t k = 0; k < width_; ++k) {
                        sum += static_cast<double>(layers_[i].w_values[o * width_ + k]) * h[t * width_ + k];
                    }
                    next[t * width_ + o] = (i + 1 < layers_.size() && sum < 0.0) ? 0.0 : sum;
                }
            }
            h = std::move(next);
        }
        return vx::Tensor<float>(x.shape(), std::vector<float>(h.begin(), h.end()));
    }

    vx::Tensor<float> input(int64_t tokens) const {
        return vx::Tensor<float>({width_, tokens}, pattern(static_cast<size_t>(width_ * tokens), 2.0f, 0.5f));
    }

    const std::vector<Layer>& layers() const { return layers_; }
    // Weight name -> (extents in the tensor library's order, values).
    std::map<std::string, std::pair<std::vector<int64_t>, std::vector<float>>> stored_weights() const {
        std::map<std::string, std::pair<std::vector<int64_t>, std::vector<float>>> out;
        for (const Layer& layer : layers_) {
            out[ggml_get_name(layer.w)] = {{width_, width_}, layer.w_values};
            out[ggml_get_name(layer.b)] = {{width_}, layer.b_values};
        }
        return out;
    }
    std::map<std::string, ggml_tensor*> weight_map() const {
        std::map<std::string, ggml_tensor*> out;
        for (ggml_tensor* t : weights()) {
            out[ggml_get_name(t)] = t;
        }
        return out;
    }
    std::vector<ggml_tensor*> weights() const {
        std::vector<ggml_tensor*> out;
        for (const Layer& layer : layers_) {
            out.push_back(layer.w);
            out.push_back(layer.b);
        }
        return out;
    }

    // What the tests look at.
    using GGMLRunner::backend_tensor_data_;
    using GGMLRunner::debug_tensors_;
    using GGMLRunner::graph_active_;
    using GGMLRunner::session_;

private:
    int64_t width_;
    std::vector<Layer> layers_;
    ggml_backend_buffer_t weight_buffer_ = nullptr;
};

} // namespace mlp

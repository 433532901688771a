// A tiny YOLOv8 detector for the tests (widths 8 to 32, 4 distance bins, 3
// classes): its configuration, the catalogue of its parameters, a runner
// holding the values tests/fixtures/yolov8/generate.py uses, and a weights
// file of them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/detector/yolov8.h"
#include "model_io/loading_fixtures.h"
#include "support/fixture_values.h"
#include "support/test_residency_manager.h"

namespace yolov8_test {

inline YOLOv8Config tiny_config() {
    YOLOv8Config config;
    const std::pair<int, int32_t> channels[] = {{0, 8},   {1, 16},  {2, 16},  {3, 16},  {4, 16},  {5, 32},
                                                {6, 32},  {7, 32},  {8, 32},  {9, 32},  {12, 16}, {15, 16},
                                                {16, 16}, {18, 16}, {19, 32}, {21, 32}};
    for (const auto& [layer, c] : channels) {
        config.layer_channels[layer] = c;
    }
    config.c2f_hidden     = {{2, 8}, {4, 8}, {6, 16}, {8, 16}, {12, 8}, {15, 8}, {18, 8}, {21, 16}};
    config.c2f_repeats    = {{2, 1}, {4, 2}, {6, 1}, {8, 1}, {12, 1}, {15, 1}, {18, 1}, {21, 1}};
    config.box_channels   = 16;
    config.class_channels = 8;
    config.reg_max        = 4;
    config.num_classes    = 3;
    config.valid          = true;
    return config;
}

// The values of a parameter: its fan-in values with kernels scaled by 2.5
// and biases by 0.25, so that a signal keeps its size through the layers
// instead of the biases of the last layers drowning it.
inline std::vector<float> parameter_values(const std::string& name, const std::vector<int64_t>& ne) {
    std::vector<float> values = vx_test::fan_in_values(name, ne.data(), static_cast<int>(ne.size()));
    const float        gain   = ne.size() > 1 ? 2.5f : 0.25f;
    for (float& v : values) {
        v *= gain;
    }
    return values;
}

// Name -> ggml extents of every parameter of the network of `config`.
inline std::map<std::string, std::vector<int64_t>> parameter_shapes(const YOLOv8Config& config) {
    YOLOv8Model   model(config);
    ggml_context* scratch = ggml_init({ggml_tensor_overhead() * 4096, nullptr, true});
    model.init(scratch, TensorStorageMap{}, "");
    std::map<std::string, ggml_tensor*> tensors;
    model.get_param_tensors(tensors, "");
    std::map<std::string, std::vector<int64_t>> out;
    for (const auto& [name, t] : tensors) {
        out[name] = ggml_n_dims(t) > 1 ? std::vector<int64_t>(t->ne, t->ne + 4) : std::vector<int64_t>{t->ne[0]};
    }
    ggml_free(scratch);
    return out;
}

// A catalogue of F32 entries with these shapes (kernels 4-D, biases 1-D).
inline TensorStorageMap catalogue(const std::map<std::string, std::vector<int64_t>>& shapes,
                                  const std::string& prefix = "") {
    TensorStorageMap out;
    for (const auto& [name, ne] : shapes) {
        const std::string full = prefix + name;
        out[full]              = TensorStorage(full, GGML_TYPE_F32, ne.data(), static_cast<int>(ne.size()), 0);
    }
    return out;
}

// A runner of the catalogue, its weights resident in one buffer of the
// helper back-end and holding parameter_values.
struct SeededDetector {
    std::shared_ptr<vx_test::TestResidencyManager> manager = std::make_shared<vx_test::TestResidencyManager>();
    std::unique_ptr<YOLOv8Runner>                  runner;
    ggml_backend_buffer_t                          buffer = nullptr;

    explicit SeededDetector(const TensorStorageMap& entries) {
        manager->segmented = false;
        runner             = std::make_unique<YOLOv8Runner>(vx_test::helper_backend(), entries, manager);
        std::map<std::string, ggml_tensor*> tensors;
        runner->get_param_tensors(tensors);
        if (tensors.empty()) {
            return;
        }
        buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, vx_test::helper_backend());
        for (const auto& [name, t] : tensors) {
            const int n_dims = ggml_n_dims(t) > 1 ? 4 : 1;
            vx_test::set_values(t, parameter_values(name, std::vector<int64_t>(t->ne, t->ne + n_dims)));
            manager->register_param(t, vx_test::helper_backend(), true);
        }
    }
    ~SeededDetector() {
        runner.reset();
        if (buffer != nullptr) {
            ggml_backend_buffer_free(buffer);
        }
    }
    SeededDetector(const SeededDetector&)            = delete;
    SeededDetector& operator=(const SeededDetector&) = delete;
};

// A safetensors weights file of these parameters (F32, stored outermost
// first) holding parameter_values, every name written with `prefix` in front.
inline std::string write_weights(const std::string& path, const std::map<std::string, std::vector<int64_t>>& shapes,
                                 const std::map<std::string, std::string>& metadata = {},
                                 const std::string& prefix = "") {
    std::vector<loading_test::StoredTensor> stored;
    for (const auto& [name, ne] : shapes) {
        const std::vector<float> values = parameter_values(name, ne);
        stored.push_back({prefix + name, "F32", std::vector<int64_t>(ne.rbegin(), ne.rend()),
                          loading_test::raw(values)});
    }
    return loading_test::write_safetensors(path, stored, metadata);
}

} // namespace yolov8_test

// The upscaler tests' fixtures: catalogues of a network's own parameters,
// runners whose weights hold the fan-in values of their names, test images
// and the torch references of tests/fixtures/upscaler/.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "core/graph/graph_helpers/helper_graph.h"
#include "ggml-backend.h"
#include "model/common/ggml_block/block_fixture.h"
#include "support/compute_threads.h"
#include "support/fixture_values.h"
#include "support/test_residency_manager.h"

namespace upscaler_test {

inline const std::vector<float>& ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/upscaler/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// F32 entries (4-D for every convolution kernel) of the parameters of `root`.
inline TensorStorageMap catalogue_of(GGMLBlock& root) {
    ggml_context* scratch = ggml_init({ggml_tensor_overhead() * 8192, nullptr, true});
    root.init(scratch, TensorStorageMap{}, "");
    std::map<std::string, ggml_tensor*> all;
    root.get_param_tensors(all, "");
    TensorStorageMap out;
    for (const auto& [name, t] : all) {
        out[name] = TensorStorage(name, GGML_TYPE_F32, t->ne, t->ne[3] > 1 ? 4 : ggml_n_dims(t), 0);
    }
    ggml_free(scratch);
    return out;
}

// A runner made from a catalogue, its weights resident in one buffer of the
// helper back-end and holding the fan-in values of `value_name(name)`.
template <typename Runner>
struct SeededUpscaler {
    std::shared_ptr<vx_test::TestResidencyManager> manager = std::make_shared<vx_test::TestResidencyManager>();
    std::unique_ptr<Runner>                        runner;
    ggml_backend_buffer_t                          buffer = nullptr;

    explicit SeededUpscaler(
        const TensorStorageMap& entries, const std::function<std::string(const std::string&)>& value_name =
                                             [](const std::string& name) { return name; }) {
        manager->segmented = false;
        runner             = std::make_unique<Runner>(vx_test::helper_backend(), entries, manager);
        std::map<std::string, ggml_tensor*> tensors;
        runner->get_param_tensors(tensors);
        if (tensors.empty()) {
            return;
        }
        buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, vx_test::helper_backend());
        for (const auto& [name, t] : tensors) {
            vx_test::set_values(t, vx_test::fan_in_values(value_name(name), t->ne, ggml_n_dims(t)));
            manager->register_param(t, vx_test::helper_backend(), true);
        }
    }
    ~SeededUpscaler() {
        runner.reset();
        if (buffer != nullptr) {
            ggml_backend_buffer_free(buffer);
        }
    }
    SeededUpscaler(const SeededUpscaler&)            = delete;
    SeededUpscaler& operator=(const SeededUpscaler&) = delete;
};

// The test image "<name>.x" [W, H, 3, N], values in [0, 1].
inline vx::Tensor<float> image(const std::string& name, int64_t w, int64_t h, int64_t n) {
    vx::Tensor<float> x({w, h, 3, n});
    x.values() = vx_test::fixture_values(name + ".x", w * h * 3 * n, 0.0, 1.0);
    return x;
}

// The largest absolute difference, after checking the shape.
inline void expect_matches(const vx::Tensor<float>& got, const vx::TensorShape& shape, const std::vector<float>& want,
                           double tolerance) {
    ASSERT_EQ(got.shape(), shape);
    ASSERT_EQ(got.values().size(), want.size());
    double worst = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        worst = std::max(worst, std::fabs(static_cast<double>(got.values()[i]) - want[i]));
    }
    EXPECT_LT(worst, tolerance);
}

// The graph-cut names of the runner's graph over x.
template <typename Runner>
std::set<std::string> cut_names(Runner& runner, const vx::Tensor<float>& x) {
    std::set<std::string> out;
    runner.alloc_compute_ctx();
    if (ggml_cgraph* gf = runner.build_graph(x)) {
        for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
            if (vx::ggml_graph_cut::is_graph_cut_tensor(ggml_graph_node(gf, i))) {
                out.insert(ggml_graph_node(gf, i)->name);
            }
        }
    }
    runner.free_compute_ctx();
    return out;
}

} // namespace upscaler_test

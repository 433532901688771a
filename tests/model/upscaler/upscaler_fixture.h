// The upscaler tests' fixtures: catalogues of a network's own parameters,
// runners whose weights hold the fan-in values of their names, test images
// and the torch references of tests/fixtures/upscaler/.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "core/graph/graph_helpers/helper_graph.h"
#include "ggml-backend.h"
#include "model/common/ggml_block/block_fixture.h"
#include "support/block_catalogue.h"
#include "support/compute_threads.h"
#include "support/fan_in_runner.h"
#include "support/fixture_values.h"

namespace upscaler_test {

inline const std::vector<float>& ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/upscaler/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// F32 entries (4-D for every convolution kernel) of the parameters of `root`.
inline TensorStorageMap catalogue_of(GGMLBlock& root) {
    return vx_test::block_catalogue(root, "");
}

// The name whose fan-in values weight `name` holds.
using ValueName = std::function<std::string(const std::string&)>;

// A runner whose weights are resident in one buffer of its back-end and hold
// the fan-in values of `value_name(name)` (of their own names when empty).
template <typename Runner>
struct SeededUpscaler : vx_test::FanInRunner<Runner> {
    // Runner(helper back-end, entries, manager).
    explicit SeededUpscaler(const TensorStorageMap& entries, const ValueName& value_name = {})
        : vx_test::FanInRunner<Runner>(entries) {
        rename(value_name);
    }
    // make(manager) builds the runner.
    template <typename Make>
    SeededUpscaler(vx_test::MadeBy, Make make, const ValueName& value_name)
        : vx_test::FanInRunner<Runner>(vx_test::made_by, make) {
        rename(value_name);
    }

  private:
    void rename(const ValueName& value_name) {
        if (!value_name) {
            return;
        }
        for (const auto& [name, t] : this->tensors) {
            vx_test::set_values(t, vx_test::fan_in_values(value_name(name), t->ne, ggml_n_dims(t)));
        }
    }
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

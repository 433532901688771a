// A network runner whose weights live in one buffer of its back-end,
// registered as resident with a test residency manager, and hold the seeded
// values (seeded_values.h) of their names below the runner's prefix.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "support/seeded_values.h"
#include "support/test_residency_manager.h"

namespace vx_test {

template <typename Runner>
struct SeededRunner {
    std::shared_ptr<TestResidencyManager> manager = std::make_shared<TestResidencyManager>();
    std::unique_ptr<Runner>               runner;
    ggml_backend_buffer_t                 buffer = nullptr;

    // make(manager) builds the runner; `runner->get_param_tensors` names its weights.
    template <typename Make>
    SeededRunner(ggml_backend_t backend, const std::string& prefix, uint64_t seed, Make make) {
        runner = make(manager);
        std::map<std::string, ggml_tensor*> tensors;
        runner->get_param_tensors(tensors);
        buffer             = ggml_backend_alloc_ctx_tensors(runner->params_ctx, backend);
        manager->segmented = false;
        const std::vector<std::pair<std::string, ggml_tensor*>> list(tensors.begin(), tensors.end());
        std::vector<std::thread>                                workers;
        const size_t                                            n = 8;
        for (size_t w = 0; w < n; ++w) {
            workers.emplace_back([&, w] {
                for (size_t i = w; i < list.size(); i += n) {
                    fill(list[i].second, list[i].first.substr(prefix.size() + 1), seed);
                }
            });
        }
        for (auto& w : workers) {
            w.join();
        }
        for (const auto& [name, t] : list) {
            manager->register_param(t, backend, true);
        }
    }
    ~SeededRunner() {
        runner.reset();
        ggml_backend_buffer_free(buffer);
    }
    SeededRunner(const SeededRunner&)            = delete;
    SeededRunner& operator=(const SeededRunner&) = delete;

    // The seeded values of `name`, converted to the tensor's type.
    static void fill(ggml_tensor* t, const std::string& name, uint64_t seed) {
        const auto v = seeded_values(name, seed, seeded_spec(name, t), ggml_nelements(t));
        if (t->type == GGML_TYPE_F32) {
            ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
            return;
        }
        std::vector<uint8_t> bytes(ggml_nbytes(t));
        ggml_get_type_traits(t->type)->from_float_ref(v.data(), bytes.data(), ggml_nelements(t));
        ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
    }
};

} // namespace vx_test

// A network runner whose weights sit in one buffer of a back-end, each
// registered as resident with a test residency manager, so that its graphs
// compute without a model loader. The runner is made with `manager`.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "support/test_residency_manager.h"

namespace vx_test {

template <typename Runner>
struct ResidentRunner {
    std::shared_ptr<TestResidencyManager> manager = std::make_shared<TestResidencyManager>();
    std::unique_ptr<Runner> runner;
    std::map<std::string, ggml_tensor*> tensors;
    ggml_backend_buffer_t buffer = nullptr;

    ResidentRunner() = default;
    ResidentRunner(const ResidentRunner&)            = delete;
    ResidentRunner& operator=(const ResidentRunner&) = delete;
    ~ResidentRunner() {
        runner.reset();
        if (buffer != nullptr) {
            ggml_backend_buffer_free(buffer);
        }
    }

    // Takes the runner and places its registered weights (contents undefined).
    void adopt(std::unique_ptr<Runner> made, ggml_backend_t backend) {
        runner = std::move(made);
        runner->get_param_tensors(tensors);
        buffer             = ggml_backend_alloc_ctx_tensors(runner->params_ctx, backend);
        manager->segmented = false;
        for (const auto& [name, t] : tensors) {
            manager->register_param(t, backend, true);
        }
    }
};

} // namespace vx_test

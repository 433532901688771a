// A network runner on the helper back-end whose weights sit in one buffer,
// registered as resident with a test residency manager, and hold
// vx_test::fan_in_values of their names (the weights of the torch
// references) or values a family gives, so that its graphs compute without a
// model loader.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "model/common/ggml_block/block_fixture.h"
#include "support/fixture_values.h"
#include "support/test_residency_manager.h"

namespace vx_test {

// The values of parameter `t` named `name`.
using ParamValues = std::vector<float> (*)(const std::string& name, const ggml_tensor* t);

// fan_in_values of the parameter's name and extents.
inline std::vector<float> fan_in_of(const std::string& name, const ggml_tensor* t) {
    return fan_in_values(name, t->ne, ggml_n_dims(t));
}

// Allocates `tensors` (the parameters of `params_ctx`) in one buffer on
// `backend`, fills each with Values(name, tensor) and registers it resident
// with `manager`; the buffer.
template <ParamValues Values = fan_in_of>
ggml_backend_buffer_t seed_fan_in_values(ggml_context* params_ctx, const std::map<std::string, ggml_tensor*>& tensors,
                                         TestResidencyManager& manager, ggml_backend_t backend = helper_backend()) {
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(params_ctx, backend);
    for (const auto& [name, t] : tensors) {
        set_values(t, Values(name, t));
        manager.register_param(t, backend, true);
    }
    return buffer;
}

// Whether `Runner` names its weights below a prefix of its own.
template <typename Runner, typename = void>
struct NamesBelowPrefix : std::false_type {};
template <typename Runner>
struct NamesBelowPrefix<Runner, std::void_t<decltype(std::declval<Runner&>().prefix)>> : std::true_type {};

// Every parameter of `runner` by full name: a diffusion runner names them
// below its prefix, an autoencoder by itself.
template <typename Runner>
void runner_params(Runner& runner, std::map<std::string, ggml_tensor*>& tensors) {
    if constexpr (NamesBelowPrefix<Runner>::value) {
        runner.get_param_tensors(tensors, runner.prefix);
    } else {
        runner.get_param_tensors(tensors);
    }
}

// Selects the FanInRunner constructor that takes a maker of the runner.
struct MadeBy {};
inline constexpr MadeBy made_by{};

// Adds no weights beside those of the runner's network.
struct NoMoreWeights {
    template <typename Runner>
    void operator()(Runner&, std::map<std::string, ggml_tensor*>&) const {}
};

// The runner with its weights resident and set: Values gives them, fan_in_of
// unless a family scales some differently.
template <typename Runner, ParamValues Values = fan_in_of>
struct FanInRunner {
    std::shared_ptr<TestResidencyManager> manager = std::make_shared<TestResidencyManager>();
    std::unique_ptr<Runner> runner;
    std::map<std::string, ggml_tensor*> tensors; // the weights by name
    ggml_backend_buffer_t buffer = nullptr;

    // Runner(helper_backend(), args..., manager).
    template <typename... Args>
    explicit FanInRunner(Args&&... args)
        : FanInRunner(made_by, [&](const std::shared_ptr<TestResidencyManager>& m) {
              return std::make_unique<Runner>(helper_backend(), std::forward<Args>(args)..., m);
          }) {}

    // make(manager) builds the runner (e.g. under a network override, or on
    // another back-end); its weights, on the runner's back-end, are those
    // runner_params names and those more(*runner, tensors) adds.
    template <typename Make, typename More = NoMoreWeights>
    FanInRunner(MadeBy, Make make, More more = {}) {
        manager->segmented = false;
        runner             = make(manager);
        runner_params(*runner, tensors);
        more(*runner, tensors);
        buffer = seed_fan_in_values<Values>(runner->params_ctx, tensors, *manager, runner->runtime_backend);
    }
    ~FanInRunner() {
        runner.reset();
        ggml_backend_buffer_free(buffer);
    }
    FanInRunner(const FanInRunner&)            = delete;
    FanInRunner& operator=(const FanInRunner&) = delete;
};

} // namespace vx_test

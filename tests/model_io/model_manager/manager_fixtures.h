// Shared pieces of the model manager tests: a model file of F32 tensors with
// known values, parameter tensors without data to register, and back-ends.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "model/adapter/lora.h"
#include "model_io/loading_fixtures.h"
#include "model_io/model_loader.h"
#include "model_io/model_manager.h"
#include "support/capture.h"
#include "support/simulated_device.h"

namespace manager_test {

// A stored F32 tensor: name and extents in the tensor library's order
// (ne[0] first); its values are `first`, `first + 1`, ...
struct Stored {
    std::string name;
    std::vector<int64_t> ne;
    float first = 0.0f;
};

inline std::vector<float> counting(int64_t n, float first) {
    std::vector<float> v((size_t)n);
    for (int64_t i = 0; i < n; i++) {
        v[(size_t)i] = first + (float)i;
    }
    return v;
}

inline int64_t elements(const std::vector<int64_t>& ne) {
    int64_t n = 1;
    for (int64_t e : ne) {
        n *= e;
    }
    return n;
}

inline std::string write_model(const std::string& path, const std::vector<Stored>& tensors) {
    std::vector<loading_test::StoredTensor> stored;
    for (const Stored& t : tensors) {
        std::vector<int64_t> shape(t.ne.rbegin(), t.ne.rend()); // the file lists the slowest extent first
        stored.push_back({t.name, "F32", shape, loading_test::raw(counting(elements(t.ne), t.first))});
    }
    return loading_test::write_safetensors(path, stored);
}

// Parameter tensors as a runner makes them: descriptions only, no data.
// Declare them before the manager they are registered with: the manager
// resets their placement when it goes, so they must outlive it.
class Params {
public:
    Params() {
        ggml_init_params params = {256 * ggml_tensor_overhead(), nullptr, true};
        ctx_                    = ggml_init(params);
    }
    ~Params() { ggml_free(ctx_); }
    Params(const Params&)            = delete;
    Params& operator=(const Params&) = delete;

    ggml_tensor* make(std::vector<int64_t> ne, ggml_type type = GGML_TYPE_F32) {
        return ggml_new_tensor(ctx_, type, (int)ne.size(), ne.data());
    }
    ggml_context* ctx() { return ctx_; }

private:
    ggml_context* ctx_ = nullptr;
};

// The tensor's values as floats, read through its buffer when it has one.
inline std::vector<float> read_f32(const ggml_tensor* t) {
    std::vector<float> out((size_t)ggml_nelements(t));
    if (t->buffer != nullptr) {
        ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
    } else {
        std::memcpy(out.data(), t->data, ggml_nbytes(t));
    }
    return out;
}

// A manager whose main loader reads one model file written into `dir`.
struct Model {
    std::string path;
    ModelManager manager;

    Model(const std::string& dir, const std::vector<Stored>& tensors) {
        path = write_model(dir + "/model.safetensors", tensors);
        manager.loader.init_from_file(path);
        manager.loader.n_threads = 2;
        manager.lora_merger      = merge_lora_into_params;
    }
};

// A simulated GPU (alignment 32, 8 GiB free; `type` says which kind of
// device) and one back-end on it; `max_size` limits its buffers (0: no limit);
// `async` gives it asynchronous copies and events.
struct Gpu {
    ggml_backend_dev_t device = nullptr;
    ggml_backend_t backend    = nullptr;
    ggml_backend_buffer_type_t buft() const { return ggml_backend_dev_buffer_type(device); }
};

inline Gpu make_gpu(const std::string& name, size_t max_size = 0,
                    enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_GPU, bool async = false) {
    vx_test::SimulatedDeviceConfig config;
    config.name      = name;
    config.type      = type;
    config.max_size  = max_size;
    config.alignment = 32;
    config.async     = async;
    Gpu made;
    made.device  = vx_test::make_simulated_device(config);
    made.backend = ggml_backend_dev_init(made.device, nullptr);
    return made;
}

inline ModelManager::TensorState& state_of(ModelManager& m, const ggml_tensor* t) {
    return *m.states_by_tensor.at(t);
}

// Registers the map under the diffusion model.
inline bool register_map(ModelManager& m, const std::map<std::string, ggml_tensor*>& map, ggml_backend_t compute,
                         ggml_backend_t params,
                         ModelManager::ResidencyMode mode = ModelManager::ResidencyMode::Resident,
                         const std::map<ggml_tensor*, ggml_op>* ops = nullptr, bool params_follow_compute = false) {
    return m.register_param_tensors(ModelComponent::DiffusionModel, map, mode, compute, params, nullptr, false,
                                    params_follow_compute, ops);
}

inline ggml_backend_t cpu_backend() {
    static ggml_backend_t backend = ggml_backend_cpu_init();
    return backend;
}

} // namespace manager_test

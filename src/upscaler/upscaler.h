// The stand-alone image upscaler of the public interface: an object owning its
// back-ends, residency manager, host thread pool and one loaded upscale
// model, behind the opaque handle `vx_upscaler`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/execution/backend_manager.h"
#include "core/parallel.h"
#include "core/records/result_records.h"
#include "core/tensor/tensor.h"
#include "ggml.h"
#include "pipeline/image_upscale.h"

class ModelManager;

// Calls on one object must not overlap; no lock guards it.
class UpscalerGGML {
public:
    UpscalerGGML(int n_threads, bool conv_direct, int tile_size, std::string backend_spec,
                 std::string params_backend_spec);
    ~UpscalerGGML();
    UpscalerGGML(const UpscalerGGML&)            = delete;
    UpscalerGGML& operator=(const UpscalerGGML&) = delete;

    // Also applied at once to a loaded model's runner.
    void set_max_graph_vram_bytes(uint64_t bytes);
    // The model's scale; 1 without a model.
    int get_scale() const;
    // Drops the current model, then loads `path` (opened as given) with a new
    // manager; whether a model is loaded afterwards.
    bool load_from_file(const std::string& path, int n_threads);
    // The model applied with this object's threads and tile size; empty
    // without a model or on failure.
    vx::Tensor<float> upscale_tensor(const vx::Tensor<float>& image);
    // A new image (its buffer the caller's, from malloc) or an all-zero image
    // on failure. The caller keeps the input's pixels.
    vx::Image upscale(vx::Image image);

    bool has_model() const { return model != nullptr; }

private:
    // Destroyed in the reverse order: the texts, the pool, the model (which
    // unregisters its weights while the manager is still held), the manager,
    // the back-ends.
    VXBackendManager backends;
    std::shared_ptr<ModelManager> model_manager;
    ggml_type model_wtype = GGML_TYPE_F16;
    std::unique_ptr<vx::pipeline::ImageUpscaleModel> model;
    int n_threads;
    vx::ParallelExecutor executor;
    bool conv_direct;
    int tile_size;
    uint64_t max_graph_vram_bytes = 0;
    std::string backend_spec;
    std::string params_backend_spec;
};

struct vx_upscaler {
    std::unique_ptr<UpscalerGGML> upscaler;
};

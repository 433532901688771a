// One loaded learned image upscaler (ESRGAN-type or MoSR, told apart by the
// checkpoint's tensor names), its weights registered with a shared residency
// manager, and its application to image tensors in blended tiles. The hires
// pass and the public upscaler object use it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/tensor/tensor.h"
#include "ggml.h"

class ESRGAN;
class GGMLRunner;
class ModelManager;
class MoSR;
class VXBackendManager;
struct ggml_tensor;

namespace vx::pipeline {

// Owns one upscaler runner. A model handed out by load_image_upscale_model has
// exactly one runner, its weights registered and validated, and a model
// source. Destroying it unregisters the weights, then the source, unless the
// manager is already gone.
class ImageUpscaleModel {
public:
    explicit ImageUpscaleModel(const std::shared_ptr<ModelManager>& manager);
    ~ImageUpscaleModel();
    ImageUpscaleModel(const ImageUpscaleModel&)            = delete;
    ImageUpscaleModel& operator=(const ImageUpscaleModel&) = delete;

    // The MoSR runner when set, else the ESRGAN runner; null with neither.
    GGMLRunner* runner() const;
    // The active runner's enlargement; 1 without a runner.
    int scale() const;

    // The active runner's compute of an image [W, H, 3, N]; empty without a runner.
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& image);

private:
    friend std::unique_ptr<ImageUpscaleModel> load_image_upscale_model(const std::shared_ptr<ModelManager>&,
                                                                       VXBackendManager&, const std::string&,
                                                                       uint64_t, bool, ggml_type);

    std::weak_ptr<ModelManager> manager_;
    std::unique_ptr<ESRGAN> esrgan_;
    std::unique_ptr<MoSR> mosr_;
    std::vector<ggml_tensor*> weights_; // in ascending order of their full names
    uint64_t source_file_ = 0;          // model source id; 0: none
};

// Loads the checkpoint at `path` (opened as given) on the back-ends of the
// upscaler module, its weights registered as the upscaler component of
// `manager`. Null after an error line (none for a null manager or a source
// the manager refuses).
std::unique_ptr<ImageUpscaleModel> load_image_upscale_model(const std::shared_ptr<ModelManager>& manager,
                                                            VXBackendManager& backends, const std::string& path,
                                                            uint64_t max_graph_vram_bytes, bool conv_direct,
                                                            ggml_type wtype);

// The image [W, H, 3 or 4, N] enlarged by the model's scale, in blended tiles
// of tile_size when a side exceeds it (tile_size < 1: whole). A fourth
// channel is alpha: it skips the network and is resized bilinearly. Empty
// after an error line.
vx::Tensor<float> upscale_image_tensor(ImageUpscaleModel& model, const vx::Tensor<float>& image, int n_threads,
                                       int tile_size);

} // namespace vx::pipeline

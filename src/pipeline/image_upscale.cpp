// Loading a learned image upscaler and running it over an image in tiles.
#include "pipeline/image_upscale.h"

#include <climits>
#include <map>
#include <utility>

#include "core/execution/backend_manager.h"
#include "core/log.h"
#include "core/tensor/interpolate.h"
#include "core/tensor/tensor_ops.h"
#include "model/upscaler/esrgan.h"
#include "model/upscaler/mosr.h"
#include "model_io/model_loader.h"
#include "model_io/model_manager.h"
#include "runtime/tiling.h"

namespace vx::pipeline {

namespace {

// Neighbouring tiles share about a quarter of a tile.
constexpr float kTileOverlap = 0.25f;

// The upscaler is no family's model: it loads under a version id of its own,
// which selects its tensor-name conversion.
constexpr VXVersion kUpscalerVersion = VERSION_ESRGAN;

// Ends the runner's execution session when the call leaves, however it leaves.
class RunnerEnd {
public:
    // A null runner is accepted, as runner() returns null for a model without a network; the
    // destructor then does nothing.
    explicit RunnerEnd(GGMLRunner* runner) : runner_(runner) {}
    ~RunnerEnd() {
        if (runner_ != nullptr) {
            runner_->runner_end();
        }
    }
    RunnerEnd(const RunnerEnd&)            = delete;
    RunnerEnd& operator=(const RunnerEnd&) = delete;

private:
    GGMLRunner* runner_;
};

} // namespace

// Only a weak reference is kept, so a model does not hold the manager alive; the destructor has to
// lock it before use.
ImageUpscaleModel::ImageUpscaleModel(const std::shared_ptr<ModelManager>& manager) : manager_(manager) {}

ImageUpscaleModel::~ImageUpscaleModel() {
    // The session ends first, while the runner still exists and its weights are still registered.
    if (GGMLRunner* active = runner()) {
        active->runner_end();
    }
    if (std::shared_ptr<ModelManager> manager = manager_.lock()) {
        // The manager refuses to drop a source while weights of it are registered.
        GGML_ASSERT(manager->unregister_param_tensors(weights_));
        // The id is still 0 when registering the source failed, in which case there is nothing to
        // drop.
        if (source_file_ != 0) {
            GGML_ASSERT(manager->unregister_model_source(source_file_));
        }
    }
    // weights_ holds raw pointers collected from the runner's tensors, so the list is emptied
    // before the runners are destroyed.
    weights_.clear();
    mosr_.reset();
    esrgan_.reset();
    manager_.reset();
}

GGMLRunner* ImageUpscaleModel::runner() const {
    if (mosr_) {
        return mosr_.get();
    }
    return esrgan_.get();
}

int ImageUpscaleModel::scale() const {
    if (mosr_) {
        return mosr_->config.scale;
    }
    // The fallback of 1 keeps size arithmetic neutral for a model without a network, whereas
    // compute() answers the same state with an empty tensor.
    return esrgan_ ? esrgan_->config.scale : 1;
}

vx::Tensor<float> ImageUpscaleModel::compute(int n_threads, const vx::Tensor<float>& image) {
    if (mosr_) {
        return mosr_->compute(n_threads, image);
    }
    return esrgan_ ? esrgan_->compute(n_threads, image) : vx::Tensor<float>();
}

// Builds the model in a fixed order: read the file, register it as a source, construct the runner
// its tensor names call for, then register and validate the weights against that source. The
// runner settings come last, once nothing can fail any more.
std::unique_ptr<ImageUpscaleModel> load_image_upscale_model(const std::shared_ptr<ModelManager>& manager,
                                                            VXBackendManager& backends, const std::string& path,
                                                            uint64_t max_graph_vram_bytes, bool conv_direct,
                                                            ggml_type wtype) {
    if (!manager) {
        return nullptr;
    }
    ggml_backend_t runtime_backend = backends.runtime_backend(VX_BACKEND_MODULE_UPSCALER);
    ggml_backend_t params_backend  = backends.params_backend(VX_BACKEND_MODULE_UPSCALER);
    if (runtime_backend == nullptr || params_backend == nullptr) {
        LOG_ERROR("failed to initialize upscaler backends");
        return nullptr;
    }
    ModelLoader loader;
    if (!loader.init_from_file_and_convert_name(path, "", kUpscalerVersion)) {
        LOG_ERROR("init upscaler model loader failed: '%s'", path.c_str());
        return nullptr;
    }
    loader.set_wtype_override(wtype, "");
    const TensorStorageMap catalogue = loader.tensor_storage_map;

    auto model          = std::make_unique<ImageUpscaleModel>(manager);
    // From here on each early return destroys the half-built model, and its destructor gives the
    // source back to the manager.
    model->source_file_ = manager->register_model_source(loader);
    if (model->source_file_ == 0) {
        return nullptr;
    }

    // A MoSR marker decides, even beside ESRGAN names: a refused MoSR
    // configuration fails the load rather than falling back.
    std::map<std::string, ggml_tensor*> params;
    if (catalogue.find("gblocks.0.weight") != catalogue.end()) {
        model->mosr_ = std::make_unique<MoSR>(runtime_backend, catalogue, manager);
        if (model->mosr_->network() == nullptr) {
            LOG_ERROR("unsupported MoSR weights: '%s'", path.c_str());
            return nullptr;
        }
        model->mosr_->get_param_tensors(params);
    } else {
        model->esrgan_ = std::make_unique<ESRGAN>(runtime_backend, catalogue, manager);
        if (model->esrgan_->network() == nullptr) {
            // More blocks than a runner can hold.
            LOG_ERROR("unsupported ESRGAN weights: '%s'", path.c_str());
            return nullptr;
        }
        model->esrgan_->get_param_tensors(params);
    }
    // The map iterates by name, which gives weights_ its ascending order. Registration takes the
    // named map, while validation and the later unregistering take this list.
    for (const auto& [name, tensor] : params) {
        model->weights_.push_back(tensor);
    }

    // When the parameter back-end of the upscaler module is the disk, the weights are registered
    // in Disk mode, otherwise as Resident.
    const auto mode = backends.params_backend_is_disk(VX_BACKEND_MODULE_UPSCALER) ? ModelManager::ResidencyMode::Disk
                                                                                  : ModelManager::ResidencyMode::Resident;
    if (!manager->register_param_tensors(ModelComponent::Upscaler, params, mode, runtime_backend, params_backend,
                                         nullptr, false, false, nullptr, model->source_file_, kUpscalerVersion) ||
        !manager->validate_param_tensors(model->weights_)) {
        LOG_ERROR("register upscaler weights failed: '%s'", path.c_str());
        return nullptr;
    }

    // One of the two branches above has set a runner, so this pointer is not null.
    GGMLRunner* active = model->runner();
    active->set_max_graph_vram_bytes(max_graph_vram_bytes);
    active->conv2d_direct_enabled = conv_direct;
    LOG_INFO("Upscaler architecture: %s, weight type: %s", active->get_desc().c_str(), ggml_type_name(wtype));
    return model;
}

vx::Tensor<float> upscale_image_tensor(ImageUpscaleModel& model, const vx::Tensor<float>& image, int n_threads,
                                       int tile_size) {
    // The order of the tests matters: the channel axis is read only after the tensor is known to
    // have four dimensions.
    if (image.numel() == 0 || image.dim() != 4 || (image.shape()[2] != 3 && image.shape()[2] != 4)) {
        LOG_ERROR("upscaler expects a 4D RGB or RGBA image tensor");
        return {};
    }
    RunnerEnd end(model.runner()); // once, after the last tile
    const bool rgba           = image.shape()[2] == 4;
    // The network takes three channels, so an RGBA image is cut to channels 0 to 2 here and its
    // alpha is rejoined at the end.
    const vx::Tensor<float> rgb = rgba ? ops::slice(image, 2, 0, 3) : image;
    const int scale           = model.scale();
    const int64_t width       = image.shape()[0];
    const int64_t height      = image.shape()[1];

    vx::Tensor<float> result;
    // With tile_size 128, a 128x128 image runs whole and a 129x128 one is tiled; a tile_size of 0
    // or less runs any size whole.
    if (tile_size >= 1 && (width > tile_size || height > tile_size)) {
        const int64_t out_w = width * scale;
        const int64_t out_h = height * scale;
        // The products are formed in 64 bits because the tiler takes int sizes. A width of
        // 600,000,000 at scale 4 gives 2,400,000,000, above INT_MAX, so nothing runs, the result
        // stays empty and the call ends in the error below.
        if (out_w <= INT_MAX && out_h <= INT_MAX) {
            result = process_tiles_2d(
                rgb, static_cast<int>(out_w), static_cast<int>(out_h), scale, tile_size, tile_size, kTileOverlap,
                false, false, [&](const vx::Tensor<float>& tile) { return model.compute(n_threads, tile); });
        }
    } else {
        result = model.compute(n_threads, rgb);
    }
    if (result.empty()) {
        LOG_ERROR("upscaler compute failed");
        return {};
    }
    if (rgba) {
        // The target shape takes its sides from the network's result rather than from the scale,
        // so both parts agree on every axis but the channels. A 64x48 RGBA image at scale 4 gives
        // 256x192x3 from the network and 256x192x1 of alpha, joined along axis 2 to 256x192x4.
        const vx::Tensor<float> alpha = ops::slice(image, 2, 3, 4);
        vx::TensorShape shape         = alpha.shape();
        shape[0]                      = result.shape()[0];
        shape[1]                      = result.shape()[1];
        result = ops::concat(result, ops::interpolate(alpha, shape, ops::InterpolateMode::Bilinear, false, false), 2);
    }
    return result;
}

} // namespace vx::pipeline

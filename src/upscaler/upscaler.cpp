// The upscaler object and the public upscaler functions.
#include "upscaler/upscaler.h"

#include <climits>
#include <cstdlib>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/context.h"
#include "api/option_resolve.h"
#include "api/result.h"
#include "core/api_error.h"
#include "core/log.h"
#include "core/media/image_conversion.h"
#include "model/upscaler/esrgan.h"
#include "model/upscaler/mosr.h"
#include "model_io/model_loader.h"
#include "model_io/model_manager.h"
#include "pipeline/generation_info.h"

namespace {

using vx::api::error;

// Installs a pool as the calling thread's executor for one call.
class ExecutorInstall {
public:
    // The pool found on entry is saved and put back on exit, so installs can nest: upscale()
    // installs the object's pool and upscale_tensor() installs it again, and leaving the inner
    // call restores that same pool, not the caller's.
    explicit ExecutorInstall(vx::ParallelExecutor* executor) : saved_(vx::parallel_detail::executor) {
        vx::parallel_detail::executor = executor;
    }
    ~ExecutorInstall() { vx::parallel_detail::executor = saved_; }
    // A copy would write its saved pool back a second time, possibly after a later install.
    ExecutorInstall(const ExecutorInstall&)            = delete;
    ExecutorInstall& operator=(const ExecutorInstall&) = delete;

private:
    vx::ParallelExecutor* saved_;
};

// A null handle and a handle without an object both come out as null, so one test in the caller
// covers the two.
UpscalerGGML* object_of(const vx_upscaler* handle) {
    return handle != nullptr ? handle->upscaler.get() : nullptr;
}

// An image record not yet handed to a result.
struct ImageRecordFree {
    void operator()(vx::Image* image) const { vx::free_images(image, 1); }
};

// Works from the names and shapes in the loader's catalogue; no runner or back-end is created. 0
// stands for no usable upscaler.
int probe_scale(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return 0;
    }
    ModelLoader loader;
    if (!loader.init_from_file_and_convert_name(path, "", VERSION_ESRGAN)) {
        return 0;
    }
    const TensorStorageMap& catalogue = loader.tensor_storage_map;
    // This one name decides the family: with it the file is read as MoSR, without it the ESRGAN
    // names below must be present.
    if (catalogue.find("gblocks.0.weight") != catalogue.end()) {
        const MoSRConfig config = MoSRConfig::detect_from_weights(catalogue, "");
        // The configuration is derived from whatever shapes the file holds, so it is range-checked
        // before its scale is reported. A file with a scale of 2 but no blocks, for example, still
        // gives 0.
        const bool usable = config.conv_ch <= config.hidden && config.in_ch == 3 && config.n_block > 0 &&
                            config.n_block <= MoSR::kMaxBlocks && config.scale > 0;
        return usable ? config.scale : 0;
    }
    auto stored = [&](const char* name) -> const TensorStorage* {
        auto it = catalogue.find(name);
        return it != catalogue.end() ? &it->second : nullptr;
    };
    const TensorStorage* first = stored("conv_first.weight");
    const TensorStorage* last  = stored("conv_last.weight");
    // The null tests come first, so the shapes are read only when both tensors exist. ggml lists
    // dimensions in the reverse of PyTorch's order: ne[2] of a convolution weight is its input
    // channels and ne[3] its output channels, so this asks for three channels in and three out.
    if (first == nullptr || last == nullptr || stored("body.0.rdb1.conv1.weight") == nullptr ||
        first->n_dims != 4 || last->n_dims != 4 || first->ne[2] != 3 || last->ne[3] != 3) {
        return 0;
    }
    const ESRGANConfig config = ESRGANConfig::detect_from_weights(catalogue, "");
    // A trunk longer than a runner can hold is no usable upscaler either.
    return config.num_block <= ESRGAN::kMaxBlocks ? config.scale : 0;
}

} // namespace

// Inside the initialisers n_threads is the argument. With 0 on a machine of 8 physical cores the
// pool is built for 8, while the member stays 0 and is passed on as 0 by upscale_tensor().
UpscalerGGML::UpscalerGGML(int n_threads, bool conv_direct, int tile_size, std::string backend_spec,
                           std::string params_backend_spec)
    : n_threads(n_threads),
      executor(n_threads > 0 ? n_threads : vx_get_num_physical_cores()),
      conv_direct(conv_direct),
      tile_size(tile_size),
      backend_spec(std::move(backend_spec)),
      params_backend_spec(std::move(params_backend_spec)) {}

UpscalerGGML::~UpscalerGGML() = default;

// The value is kept as well as applied, because load_from_file() hands the stored one to the next
// model it builds.
void UpscalerGGML::set_max_graph_vram_bytes(uint64_t bytes) {
    max_graph_vram_bytes = bytes;
    if (model && model->runner() != nullptr) {
        model->runner()->set_max_graph_vram_bytes(bytes);
    }
}

int UpscalerGGML::get_scale() const { return model ? model->scale() : 1; }

bool UpscalerGGML::load_from_file(const std::string& path, int threads) {
    ExecutorInstall install(&executor);
    ggml_log_set(vx_ggml_log_callback, nullptr);
    // The old model goes first, so a load that fails at any later step leaves the object without
    // one: has_model() is false and get_scale() is 1.
    model.reset();
    std::string problem;
    if (!backends.init(backend_spec.c_str(), params_backend_spec.c_str(), nullptr, &problem)) {
        LOG_ERROR("upscaler backend config failed: %s", problem.c_str());
        return false;
    }
    // The manager is set up before the model is built because the model loader receives it. Its
    // thread count is this call's argument, not the member given to the constructor.
    model_manager              = std::make_shared<ModelManager>();
    model_manager->n_threads   = threads;
    model_manager->enable_mmap = false;
    model_manager->loader.set_n_threads(threads);
    model = vx::pipeline::load_image_upscale_model(model_manager, backends, path, max_graph_vram_bytes, conv_direct,
                                                   model_wtype);
    return model != nullptr;
}

vx::Tensor<float> UpscalerGGML::upscale_tensor(const vx::Tensor<float>& image) {
    // Installed here too, since this method can be called without going through upscale().
    ExecutorInstall install(&executor);
    if (!model) {
        return {};
    }
    return vx::pipeline::upscale_image_tensor(*model, image, n_threads, tile_size);
}

vx::Image UpscalerGGML::upscale(vx::Image image) {
    ExecutorInstall install(&executor);
    const int scale = get_scale();
    LOG_INFO("upscaling from (%i x %i) to (%i x %i)", image.width, image.height, image.width * scale,
             image.height * scale);
    const vx::Tensor<float> input = vx_image_to_tensor(image, -1, -1, true);
    const int64_t start           = ggml_time_ms();
    const vx::Tensor<float> result = upscale_tensor(input);
    // Empty covers both a missing model and a failed run. The value-initialised image returned has
    // null data, which is what vx_upscale() tests.
    if (result.empty()) {
        return {};
    }
    vx::Image out = tensor_to_vx_image(result, 0);
    LOG_INFO("input_image_tensor upscaled, taking %.2fs", (ggml_time_ms() - start) / 1000.0);
    return out;
}

extern "C" vx_status_t vx_upscaler_create(const vx_opt* params, vx_upscaler** upscaler_out) {
    if (upscaler_out != nullptr) {
        *upscaler_out = nullptr;
    }
    vx::api::clear_error();
    if (upscaler_out == nullptr) {
        return error(VX_STATUS_INVALID_ARGUMENT, nullptr, "out is required");
    }
    // The body allocates and can throw, and an exception must not leave a function with C linkage,
    // so all of it runs inside guarded().
    return vx::api::guarded(VX_STATUS_INIT_FAILED, [&] {
        auto config              = std::make_unique<vx::OptConfig>();
        const vx_status_t status = vx::api::resolve(params, vx::api::Operation::UpscalerSetup, *config);
        if (status != VX_STATUS_OK) {
            return status;
        }
        const vx::ContextConfig& context = config->context;
        auto handle                      = std::make_unique<vx_upscaler>();
        // A std::string must not be built from a null pointer, so an unset specification becomes
        // an empty one. The constructor's strings are copies, so the object does not depend on
        // config, which ends with this block.
        handle->upscaler                 = std::make_unique<UpscalerGGML>(
            context.n_threads, config->upscaler.direct_conv, config->upscaler.tile_size,
            context.backend != nullptr ? context.backend : "",
            context.params_backend != nullptr ? context.params_backend : "");
        // In place before the load, so that errors logged by load_from_file() can go into the
        // error reported below.
        vx::log::ErrorCapture capture;
        if (!handle->upscaler->load_from_file(context.model_path, context.n_threads)) {
            return error(VX_STATUS_INIT_FAILED, "model_path", "could not load upscaler", capture);
        }
        *upscaler_out = handle.release();
        return VX_STATUS_OK;
    });
}

extern "C" void vx_upscaler_free(vx_upscaler* upscaler) { delete upscaler; }

extern "C" vx_status_t vx_upscale(vx_upscaler* upscaler, const vx_opt* params, vx_result** result_out) {
    if (result_out != nullptr) {
        *result_out = nullptr;
    }
    vx::api::clear_error();
    if (result_out == nullptr) {
        return error(VX_STATUS_INVALID_ARGUMENT, nullptr, "out is required");
    }
    // Freed on every path that does not hand it to the result.
    std::unique_ptr<vx::Image, ImageRecordFree> record;
    return vx::api::guarded(VX_STATUS_FAILED, [&] {
        auto config              = std::make_unique<vx::OptConfig>();
        const vx_status_t status = vx::api::resolve(params, vx::api::Operation::UpscaleRun, *config);
        if (status != VX_STATUS_OK) {
            return status;
        }
        // Options are resolved before the handle is looked at, so with both wrong the option's
        // status is the one returned.
        UpscalerGGML* object = object_of(upscaler);
        if (object == nullptr) {
            return error(VX_STATUS_INVALID_ARGUMENT, nullptr, "upscaler is required");
        }
        const int scale = object->get_scale();
        // Also keeps the division below from dividing by zero.
        if (scale < 1) {
            return error(VX_STATUS_OUT_OF_RANGE, "image", "upscaled dimensions exceed the supported range");
        }
        const vx::Image& input = config->upscaler.input_image;
        // Dividing the limit avoids a product that could wrap. At scale 4 the limit is 2147483647
        // / 4 = 536870911: that side gives 2147483644 and passes, while 536870912 would give
        // 2147483648 and is refused.
        const uint32_t limit   = static_cast<uint32_t>(INT_MAX) / static_cast<uint32_t>(scale);
        if (input.width > limit || input.height > limit) {
            return error(VX_STATUS_OUT_OF_RANGE, "image", "upscaled dimensions exceed the supported range");
        }
        // Zeroed memory keeps data null until upscale() returns, so if it throws the deleter finds
        // a record without pixels.
        record.reset(static_cast<vx::Image*>(std::calloc(1, sizeof(vx::Image))));
        if (!record) {
            return error(VX_STATUS_OUT_OF_MEMORY, nullptr, "could not allocate result");
        }
        vx::log::ErrorCapture capture;
        *record = object->upscale(input);
        if (record->data == nullptr) {
            return error(VX_STATUS_FAILED, nullptr, "upscale failed", capture);
        }
        // Built while record still owns the image, so an exception here does not leak it.
        const std::vector<nlohmann::json> infos = {vx::upscale_generation_info(static_cast<uint32_t>(scale))};
        // The result takes the record over, whatever the outcome.
        if (!vx::make_image_result(record.release(), 1, infos, result_out)) {
            return error(VX_STATUS_OUT_OF_MEMORY, nullptr, "could not allocate result metadata");
        }
        return VX_STATUS_OK;
    });
}

// 0 reports a missing object and sets the last error; an object without a model would give 1.
extern "C" int32_t vx_upscaler_get_scale(vx_upscaler* upscaler) {
    vx::api::clear_error();
    const UpscalerGGML* object = object_of(upscaler);
    if (object == nullptr) {
        error(VX_STATUS_INVALID_ARGUMENT, nullptr, "upscaler is required");
        return 0;
    }
    return object->get_scale();
}

// A missing path, an unreadable file, another kind of model and an exception all give the same 0.
extern "C" int32_t vx_upscaler_probe_scale(const char* path) {
    try {
        return probe_scale(path);
    } catch (...) {
        return 0;
    }
}

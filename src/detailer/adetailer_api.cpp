// The public detailer functions.
#include <memory>

#include "api/context.h"
#include "api/option_resolve.h"
#include "core/api_error.h"
#include "detailer/adetail_pass.h"
#include "detailer/adetailer_handle.h"

using vx::api::error;

// The output is nulled before anything can fail and set only after the weights have loaded, so a
// caller never receives a half-built handle.
extern "C" vx_status_t vx_adetailer_create(const vx_opt* params, vx_adetailer** adetailer_out) {
    if (adetailer_out != nullptr) {
        *adetailer_out = nullptr;
    }
    vx::api::clear_error();
    // Tested after clear_error, which would otherwise wipe the message recorded here.
    if (adetailer_out == nullptr) {
        return error(VX_STATUS_INVALID_ARGUMENT, nullptr, "out is required");
    }
    return vx::api::guarded(VX_STATUS_INIT_FAILED, [&] {
        auto              config = std::make_unique<vx::OptConfig>();
        const vx_status_t status = vx::api::resolve(params, vx::api::Operation::DetailerSetup, *config);
        if (status != VX_STATUS_OK) {
            return status;
        }
        // Refers into `config`, which therefore has to live until the load below has finished.
        const vx::ContextConfig& context = config->context;
        auto                     handle  = std::make_unique<vx_adetailer>();
        // The detector takes strings, and building a std::string from a null pointer is undefined,
        // so an unset backend becomes empty text.
        handle->detector                 = std::make_unique<vx::detailer::ADetailerGGML>(
            context.n_threads, context.backend != nullptr ? context.backend : "",
            context.params_backend != nullptr ? context.params_backend : "");
        vx::log::ErrorCapture capture;
        // On failure the unique_ptr still owns the handle and destroys it along with the detector.
        if (!handle->detector->load_from_file(context.model_path)) {
            return error(VX_STATUS_INIT_FAILED, "model_path", "could not load ADetailer", capture);
        }
        *adetailer_out = handle.release();
        return VX_STATUS_OK;
    });
}

// Deleting a null pointer does nothing, so a null handle is accepted.
extern "C" void vx_adetailer_free(vx_adetailer* adetailer) { delete adetailer; }

extern "C" vx_status_t vx_adetail(vx_adetailer* adetailer, vx_ctx_t* ctx, const vx_opt* params,
                                  vx_result** result_out) {
    if (result_out != nullptr) {
        *result_out = nullptr;
    }
    vx::api::clear_error();
    if (result_out == nullptr) {
        return error(VX_STATUS_INVALID_ARGUMENT, nullptr, "out is required");
    }
    return vx::api::guarded(VX_STATUS_FAILED, [&] {
        auto              config = std::make_unique<vx::OptConfig>();
        // Options are resolved before the handles are tested, so when both are bad the option
        // error is the one returned.
        const vx_status_t status = vx::api::resolve(params, vx::api::Operation::DetailingRun, *config);
        if (status != VX_STATUS_OK) {
            return status;
        }
        if (adetailer == nullptr || ctx == nullptr) {
            return error(VX_STATUS_INVALID_ARGUMENT, nullptr, "adetailer and diffusion context are required");
        }
        if (!vx_ctx_supports_image_generation(ctx)) {
            return error(VX_STATUS_NOT_APPLICABLE, nullptr, "inpainting requires an image-generation model");
        }
        // Preset to a failure because run_adetail returns false without touching it for missing
        // inputs.
        vx_status_t pass = VX_STATUS_FAILED;
        vx::log::ErrorCapture capture;
        if (vx::detailer::run_adetail(adetailer, ctx, config->upscaler.input_image, config->detailer, config->image,
                                      result_out, pass)) {
            // The return value decides, not `pass`: when no mask led to a generation, `pass` still
            // holds the preset failure although the result is good.
            return VX_STATUS_OK;
        }
        // Keeps a false return from being reported as success.
        const vx_status_t failed = pass != VX_STATUS_OK ? pass : VX_STATUS_FAILED;
        const char*       last   = vx_get_last_error();
        // A message recorded during the pass, such as refused settings or a cancellation, is more
        // precise and is kept. An allocation failure in the pass sets only the status, so the
        // general text can fill in.
        if (last != nullptr && last[0] != '\0') {
            return failed;
        }
        return error(failed, nullptr, "ADetailer failed; see log for details", capture);
    });
}

// Contexts of the public interface: creation from an option object, release,
// cancellation, capability queries, the version name and the callback
// installers.
#include "api/context.h"

#include <memory>
#include <mutex>

#include "api/option_resolve.h"
#include "core/callbacks.h"
#include "pipeline/diffusion_engine.h"
#include "registry/model_registry.h"

namespace {

using vx::api::engine_of;
using vx::api::quietly;

// Runs `store` under the context's mutex, waiting for it, unless the context
// is executing a generation (a callback of that generation installing).
template <typename Store>
void install_unless_executing(vx_ctx_t* ctx, Store&& store) {
    VeltrixGGML* engine = engine_of(ctx);
    if (engine == nullptr) {
        return;
    }
    quietly(0, [&] {
        // The mutex is recursive, so a callback running on the generating thread gets past this
        // lock instead of deadlocking on itself. The is_executing test below is then what keeps it
        // from swapping callbacks in the middle of a run. A skipped install is not reported to the
        // caller.
        std::lock_guard<std::recursive_mutex> lock(engine->generation_mutex());
        if (!engine->is_executing()) {
            store(*engine);
        }
        return 0;
    });
}

} // namespace

extern "C" vx_status_t vx_ctx_create(const vx_opt* params, vx_ctx_t** ctx_out) {
    vx::api::clear_error();
    if (ctx_out == nullptr) {
        return vx::api::error(VX_STATUS_INVALID_ARGUMENT, nullptr, "ctx_out is required");
    }
    *ctx_out = nullptr;
    // Destroyed on every path that does not hand it to the new handle.
    std::unique_ptr<VeltrixGGML> engine;
    // The engine is declared outside the guarded body, so when init fails or throws, it is
    // destroyed after the error text has been recorded.
    return vx::api::guarded(VX_STATUS_INIT_FAILED, [&] {
        auto config              = std::make_unique<vx::OptConfig>();
        const vx_status_t status = vx::api::resolve(params, vx::api::Operation::Context, *config);
        if (status != VX_STATUS_OK) {
            return status;
        }
        engine = std::make_unique<VeltrixGGML>();
        // Opened before init, so that errors raised inside it can be added to the message below.
        vx::log::ErrorCapture capture;
        if (!engine->init(config->context)) {
            return vx::api::error(VX_STATUS_INIT_FAILED, nullptr, "context creation failed; see log for details", capture);
        }
        // The handle is allocated before the engine is released: if this throws, the unique_ptr
        // still owns the engine. From the release on, nothing can throw.
        auto ctx    = std::make_unique<vx_ctx_t>();
        ctx->engine = engine.release();
        *ctx_out    = ctx.release();
        return VX_STATUS_OK;
    });
}

// Takes no lock, so the caller must make sure that no other thread still uses the context. A null
// ctx is ignored.
extern "C" void vx_ctx_free(vx_ctx_t* ctx) {
    if (ctx == nullptr) {
        return;
    }
    delete ctx->engine;
    delete ctx;
}

// Does not wait for the generation mutex, as that would hold the cancel back until the generation
// it is meant to stop had ended.
extern "C" void vx_cancel_generation(vx_ctx_t* ctx, vx_cancel_mode_t mode) {
    VeltrixGGML* engine = engine_of(ctx);
    if (engine == nullptr) {
        return;
    }
    const int value = static_cast<int>(mode);
    // A value from outside the enum is turned into VX_CANCEL_ALL; VX_CANCEL_NONE + 1 is an
    // example.
    engine->set_cancel_flag(value >= VX_CANCEL_ALL && value <= VX_CANCEL_NONE ? mode : VX_CANCEL_ALL);
}

extern "C" bool vx_ctx_supports_image_generation(vx_ctx_t* ctx) {
    const VeltrixGGML* engine = engine_of(ctx);
    if (engine == nullptr) {
        return false;
    }
    // An image model with a motion module loaded keeps is_video false, so it answers true here and
    // in the video query. validate_generation applies the same rule.
    return quietly(false, [&] { return !engine->model_version().traits().is_video; });
}

extern "C" bool vx_ctx_supports_video_generation(vx_ctx_t* ctx) {
    const VeltrixGGML* engine = engine_of(ctx);
    if (engine == nullptr) {
        return false;
    }
    return quietly(false, [&] {
        // AnimateDiff turns the SD 1.x image models into video models.
        const bool motion_module  = engine->has_motion_module();
        const ModelTraits& traits = engine->model_version().traits();
        if (motion_module && traits.takes_motion_module) {
            return true;
        }
        return traits.is_video;
    });
}

extern "C" const char* vx_get_model_version_name(vx_ctx_t* ctx) {
    const VeltrixGGML* engine = engine_of(ctx);
    if (engine == nullptr) {
        return "Unknown";
    }
    return quietly<const char*>("Unknown", [&] { return engine->model_version().name(); });
}

extern "C" vx_status_t vx_set_preview_callback(vx_preview_cb_t cb, const char* mode, int32_t interval,
                                               bool denoised, bool noisy, void* data) {
    vx::api::clear_error();
    // The parser compares with strcmp, which must not get a null pointer, so a mode is needed even
    // when cb is null.
    if (mode == nullptr) {
        return vx::api::error(VX_STATUS_INVALID_ARGUMENT, "preview.mode", "mode is required");
    }
    const vx_preview_t preview = vx_preview_from_name(mode);
    // VX_PREVIEW_COUNT is the parser's answer for an unknown name. Matching is case-sensitive, so
    // "none" is accepted and "None" is refused.
    if (preview == VX_PREVIEW_COUNT) {
        return vx::api::error(VX_STATUS_INVALID_ARGUMENT, "preview.mode", "unknown preview mode");
    }
    vx_set_preview_callback_impl(cb, preview, interval, denoised, noisy, data);
    return VX_STATUS_OK;
}

extern "C" void vx_set_prompt_image_callback(vx_ctx_t* ctx, vx_prompt_image_cb_t cb, void* data) {
    // Capturing by reference is enough, because the lambda runs before install_unless_executing
    // returns.
    install_unless_executing(ctx, [&](VeltrixGGML& engine) { engine.set_prompt_image_callback(cb, data); });
}

extern "C" void vx_set_generation_progress_callback(vx_ctx_t* ctx, vx_generation_progress_cb_t cb, void* data) {
    install_unless_executing(ctx, [&](VeltrixGGML& engine) { engine.set_progress_callback(cb, data); });
}

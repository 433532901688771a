/*
 * Turns an option object into the configuration of one operation. The defaults are laid down
 * first, stored values are written over them by the bindings of their keys, and only then are the
 * rules that span several fields checked, since these need the final values. Every failure returns
 * at once with the last error set, and may leave the configuration partly written, so a caller
 * must use it only after success.
 */
#include "api/option_resolve.h"

#include "api/option_table.h"
#include "core/api_error.h"

namespace vx::api {

namespace {

bool has_text(const char* text) { return text != nullptr && text[0] != '\0'; }

// The checks of each operation after the values are written; 0 or 1 with the
// last error set.
vx_status_t check_operation(Operation op, const OptConfig& config) {
    // Read only after check_cross_fields has returned false.
    ConfigProblem problem;
    switch (op) {
        case Operation::ImageGeneration:
            if (!check_cross_fields(config.image, &problem)) {
                return error(VX_STATUS_INVALID_ARGUMENT, problem.key, problem.message);
            }
            return VX_STATUS_OK;
        case Operation::VideoGeneration:
            if (!check_cross_fields(config.video, &problem)) {
                return error(VX_STATUS_INVALID_ARGUMENT, problem.key, problem.message);
            }
            return VX_STATUS_OK;
        case Operation::DetailingRun:
            if (!check_cross_fields(config.image, &problem)) {
                return error(VX_STATUS_INVALID_ARGUMENT, problem.key, problem.message);
            }
            // Detailing shares the image rules but also needs an input picture, so it goes on to
            // the check below the switch instead of returning.
            break;
        case Operation::UpscalerSetup:
        case Operation::DetailerSetup:
            if (!has_text(config.context.model_path)) {
                return error(VX_STATUS_INVALID_ARGUMENT, "model_path", "model path is required");
            }
            return VX_STATUS_OK;
        case Operation::VideoUpscalerSetup: {
            const VideoUpscalerConfig& vu = config.video_upscaler;
            if (!has_text(vu.diffusion_model_path) || !has_text(vu.vae_path) || vu.upscale_factor <= 0) {
                // Three fields share this check, so the error names no single key.
                return error(VX_STATUS_INVALID_ARGUMENT, nullptr,
                             "diffusion_model_path, vae_path and upscale_factor are required");
            }
            return VX_STATUS_OK;
        }
        case Operation::VideoUpscaleRun: {
            const VideoUpscaleConfig& vu = config.video_upscale;
            // The count test also makes frames[0] valid to read in the loop below.
            if (vu.frames == nullptr || vu.frame_count < 1) {
                return error(VX_STATUS_INVALID_ARGUMENT, "frames", "video upscaling requires nonempty frames");
            }
            for (int32_t i = 0; i < vu.frame_count; ++i) {
                const Image& f = vu.frames[i];
                // Every frame is compared with the first: after 640x480 at index 0, a 640x360
                // frame at index 2 fails. Index 0 is included for its channel count.
                if (f.channels != 3 || f.width != vu.frames[0].width || f.height != vu.frames[0].height) {
                    return error(VX_STATUS_INVALID_ARGUMENT, "frames", "frames must be RGB and have equal dimensions");
                }
            }
            return VX_STATUS_OK;
        }
        case Operation::Context:
        case Operation::UpscaleRun:
            break;
    }
    if (op == Operation::UpscaleRun || op == Operation::DetailingRun) {
        // Upscaling and detailing both take their picture from the upscaler record. Only upscaling
        // insists on three channels here.
        const Image& input = config.upscaler.input_image;
        if (input.data == nullptr) {
            return error(VX_STATUS_INVALID_ARGUMENT, "image", "input image is required");
        }
        if (op == Operation::UpscaleRun && input.channels != 3) {
            return error(VX_STATUS_INVALID_ARGUMENT, "image", "upscaling requires an RGB image");
        }
    }
    return VX_STATUS_OK;
}

} // namespace

vx_status_t resolve(const vx_opt* params, Operation op, OptConfig& config) {
    if (params == nullptr) {
        return error(VX_STATUS_INVALID_ARGUMENT, nullptr, "params is required");
    }
    if (params->purpose != op) {
        return error(VX_STATUS_NOT_APPLICABLE, nullptr, "option object has the wrong purpose for this operation");
    }
    // The defaults never change within a process (the thread-count default
    // reads the machine's topology), so they are built once and copied.
    static const OptConfig defaults{};
    // A full assignment, so nothing from an earlier use of the caller's record survives.
    config = defaults;
    if (op == Operation::DetailingRun) {
        // Must stay between the defaults and the loop: a stored strength then still replaces 0.4.
        config.image.strength = 0.4f;
    }
    for (const auto& [key, entry] : params->values) {
        // Stored values keep the entry they were checked against.
        const ParamSpec* spec = entry.spec;
        if ((spec->purposes & bits(op)) == 0) {
            return error(VX_STATUS_NOT_APPLICABLE, key.c_str(), "parameter does not apply to this operation");
        }
        spec->binding(entry.value, config);
    }
    return check_operation(op, config);
}

} // namespace vx::api

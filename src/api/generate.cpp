/*
 * Runs image and video generation requests and the Canny preprocessing call, and reports problems
 * as status codes with a last-error text. A public generation call resolves its options into a
 * config, passes it to the internal generate function of its kind and converts the internal result
 * into the public one. The internal function claims the engine through an ExecutionScope, checks
 * the request against the loaded model and then runs the pipeline. Output pointers are nulled
 * before the work starts, so an early failure leaves no stale result. The bodies run inside
 * guarded, which keeps exceptions from crossing the C interface.
 */
#include "api/generate.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/option_resolve.h"
#include "api/result.h"
#include "core/media/tensor_views.h"
#include "model/diffusion/model.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/generation_context.h"
#include "pipeline/image_pipeline.h"
#include "pipeline/video.h"
#include "registry/model_registry.h"
#include "runtime/preprocessing.h"
#include "runtime/sample_cache.h"

namespace {

using vx::api::error;

// Null and empty text both count as not given.
bool has_text(const char* text) { return text != nullptr && text[0] != '\0'; }

// The front of both entries: clears the output and the last error and checks
// the arguments.
template <typename Result>
vx_status_t begin_generation(vx_ctx_t* ctx, Result** out) {
    // The output is cleared even when ctx turns out to be unusable, so the caller does not read an
    // old pointer after a failure.
    if (out != nullptr) {
        *out = nullptr;
    }
    vx::api::clear_error();
    if (out == nullptr || vx::api::engine_of(ctx) == nullptr) {
        return error(VX_STATUS_INVALID_ARGUMENT, nullptr, "context, params and result_out are required");
    }
    return VX_STATUS_OK;
}

} // namespace

// check_image_request uses this to decide whether a separate image CFG is possible without
// reference images.
bool vx_version_is_inpaint_or_unet_edit(const VersionRecord& version) {
    const ModelTraits& traits = version.traits();
    return traits.is_unet_edit || traits.is_inpaint || traits.is_control;
}

namespace vx {
namespace api {

// Parses the mask just to learn whether it can be parsed; the values are dropped. A null or empty
// mask is accepted. The two exception types are caught here so that the error can name the option,
// which guarded would not do.
vx_status_t check_scm_mask(const CacheConfig& cache) {
    if (cache.scm_mask == nullptr || cache.scm_mask[0] == '\0') {
        return VX_STATUS_OK;
    }
    try {
        parse_scm_mask(cache.scm_mask);
    } catch (const std::invalid_argument&) {
        return error(VX_STATUS_INVALID_ARGUMENT, "cache.scm_mask", "expected comma-separated integers");
    } catch (const std::out_of_range&) {
        return error(VX_STATUS_OUT_OF_RANGE, "cache.scm_mask", "a value is outside 32 bits");
    }
    return VX_STATUS_OK;
}

// The checks shared by image and video requests, in this order: the kind of output, the scm_mask
// text, then the cache mode against the network type. The first one that fails decides the status.
vx_status_t validate_generation(const pipeline::GenerationContext& context, const CacheConfig& cache, bool video) {
    const ModelTraits& traits = context.version().traits();
    const bool video_model    = traits.is_video;
    const bool motion_video   = context.has_motion_module() && traits.takes_motion_module;
    // A video request needs a video model, or a motion module on a model that takes one. An image
    // request needs a model that is not a video model. An image model with its motion module
    // loaded therefore passes for both.
    const bool supported      = video ? video_model || motion_video : !video_model;
    if (!supported) {
        return error(VX_STATUS_NOT_APPLICABLE, nullptr, "model does not support this operation");
    }
    // Checked whatever the cache mode is, so malformed text is refused even when caching is
    // disabled.
    if (const vx_status_t mask = check_scm_mask(cache); mask != VX_STATUS_OK) {
        return mask;
    }
    const bool unet = traits.has_image_unet();
    switch (cache.mode) {
        case VX_CACHE_EASYCACHE:
        case VX_CACHE_DBCACHE:
        case VX_CACHE_TAYLORSEER:
        case VX_CACHE_CACHE_DIT:
            if (!traits.is_dit) {
                return error(VX_STATUS_NOT_APPLICABLE, "cache.mode", "selected cache requires a DiT model");
            }
            break;
        case VX_CACHE_UCACHE:
            if (!unet) {
                return error(VX_STATUS_NOT_APPLICABLE, "cache.mode", "ucache requires a UNet model");
            }
            break;
        // Either network type will do; a model is refused here when it is neither.
        case VX_CACHE_SPECTRUM:
            if (!unet && !traits.is_dit) {
                return error(VX_STATUS_NOT_APPLICABLE, "cache.mode", "spectrum requires a UNet or DiT model");
            }
            break;
        // Modes without a network requirement, such as the disabled one, pass here.
        default:
            break;
    }
    return VX_STATUS_OK;
}

// Refuses inputs that the loaded model or its components cannot use, before the pipeline starts.
// The config holds resolved values, so params is needed as well to see whether qwen_image_layers
// was set.
vx_status_t check_image_request(const pipeline::GenerationContext& context, const ImageConfig& config,
                                const vx_opt* params) {
    vx_status_t status = validate_generation(context, config.cache, false);
    if (status != VX_STATUS_OK) {
        return status;
    }
    const VersionRecord& version = context.version();
    const ModelTraits& traits    = version.traits();
    if (is_set(params, "qwen_image_layers") && !traits.layered_output) {
        return error(VX_STATUS_NOT_APPLICABLE, "qwen_image_layers", "requires Qwen Image Layered");
    }
    // A control image without a ControlNet goes through the network's own
    // control input, or its built-in control branch once that has weights.
    const bool own_control_path =
        traits.is_control || (traits.control_in_diffusion_model && context.control_weights_registered());
    // One of three things is enough to serve a control image: a loaded ControlNet, a model that is
    // itself a control model, or a built-in control branch with registered weights. A branch
    // without weights does not count.
    if (config.control_image.data != nullptr && context.control_net() == nullptr && !own_control_path) {
        return error(VX_STATUS_NOT_APPLICABLE, "control_image", "model has no active control-image component");
    }
    if (config.ip_adapter_image.data != nullptr && context.ip_adapter() == nullptr) {
        return error(VX_STATUS_NOT_APPLICABLE, "ip_adapter_image", "no IP-Adapter is loaded");
    }
    const bool photo_maker_loaded = context.photo_maker_loaded();
    if (config.photomaker.id_image_count > 0 && !photo_maker_loaded) {
        return error(VX_STATUS_NOT_APPLICABLE, "photomaker.id_images", "no PhotoMaker component is loaded");
    }
    // The PuLID extension hands the embedding on through the record's hook.
    const ModelDefinition* record = version.record();
    // record can be null, so it is tested before the hook is read; without a record the embedding
    // is refused.
    const bool takes_id_embedding = record != nullptr && record->step_fill.take_id_embedding != nullptr;
    const bool pulid_weights      = has_text(context.pulid_weights_path());
    // Both halves are needed: the hook without weights, or weights without the hook, gives the
    // same error.
    if (has_text(config.pulid.id_embedding_path) && !(takes_id_embedding && pulid_weights)) {
        return error(VX_STATUS_NOT_APPLICABLE, "pulid.id_embedding_path", "requires a Flux model with PuLID weights");
    }
    const float img_cfg = config.sample.guidance.img_cfg;
    // An unset value and exactly 1.0 pass for any model. A value such as 1.5 needs an inpaint,
    // edit or control model, or at least one reference image on a model with ref_image_edit. A
    // reference image on another model does not help.
    if (img_cfg != kFloatNotSet && img_cfg != 1.0f && !vx_version_is_inpaint_or_unet_edit(version) &&
        !(config.ref_image_count > 0 && traits.ref_image_edit)) {
        return error(VX_STATUS_NOT_APPLICABLE, "sample.guidance.img_cfg",
                     "model does not support image CFG for these inputs");
    }
    return VX_STATUS_OK;
}

// The video counterpart of check_image_request: the shared checks first, then the extra inputs
// against what the model takes. An input list with a count of zero asks nothing of the model.
vx_status_t check_video_request(const pipeline::GenerationContext& context, const VideoConfig& config) {
    vx_status_t status = validate_generation(context, config.cache, true);
    if (status != VX_STATUS_OK) {
        return status;
    }
    const VersionRecord& version = context.version();
    const ModelTraits& traits    = version.traits();
    if (config.control_frame_count > 0) {
        // The null test has to come first, since video_inputs is called through the pointer.
        if (context.diffusion_model() == nullptr ||
            context.diffusion_model()->video_inputs() != VideoInputs::ControlVideo) {
            return error(VX_STATUS_NOT_APPLICABLE, "control_frames", "requires a VACE model");
        }
    }
    if (config.ref_video_count > 0 && !traits.takes_reference_videos()) {
        return error(VX_STATUS_NOT_APPLICABLE, "ref_videos", "requires a ZoduRuv-U3 model");
    }
    if (config.ref_audio_count > 0 && traits.reference_audio == ReferenceAudio::None) {
        return error(VX_STATUS_NOT_APPLICABLE, "ref_audios", "requires ZoduRuv-U3 or Wan2.2 S2V");
    }
    // The limits below hold for models driven by an audio track; models that take reference audio
    // in another way skip them.
    if (traits.reference_audio == ReferenceAudio::DrivingTrack) {
        if (config.end_image.data != nullptr) {
            return error(VX_STATUS_NOT_APPLICABLE, "end_image", "Wan2.2 S2V does not support an end image");
        }
        // Two tracks fail on the count whether or not an encoder is loaded, while a single track
        // passes once there is one. The status is an invalid argument, unlike the model mismatches
        // above.
        if (config.ref_audio_count > 1 || (config.ref_audio_count == 1 && context.audio_encoder() == nullptr)) {
            return error(VX_STATUS_INVALID_ARGUMENT, "ref_audios",
                         "Wan2.2 S2V requires one driving track and an audio encoder");
        }
    }
    return VX_STATUS_OK;
}

// Turns a false return of the pipeline into a status. Cancellation is tested first, because a
// cancelled run also arrives here as a plain failure and would otherwise be reported as one.
vx_status_t generation_failure(const pipeline::GenerationContext& context, const log::ErrorCapture& capture) {
    if (context.cancelled_all()) {
        return error(VX_STATUS_CANCELLED, nullptr, "generation cancelled");
    }
    // A request the pipeline refused is the caller's to mend, not a failure.
    const vx_status_t status = capture.refused() ? VX_STATUS_INVALID_ARGUMENT : VX_STATUS_FAILED;
    return error(status, nullptr, "generation failed; see log for details", capture);
}

} // namespace api

// begin_generation has to succeed before ctx->engine is read, as it rejects a null context. The
// rest runs under guarded, so allocation failures and exceptions from the pipeline come back as a
// status.
vx_status_t generate_image(vx_ctx_t* ctx, const ImageConfig& config, ImageGenerationResult** out,
                           const vx_opt* params) {
    vx_status_t status = begin_generation(ctx, out);
    if (status != VX_STATUS_OK) {
        return status;
    }
    VeltrixGGML* engine = ctx->engine;
    return api::guarded(VX_STATUS_FAILED, [&]() -> vx_status_t {
        // Created before the scope, so that errors from refreshing the model sources can be part
        // of the reported text.
        log::ErrorCapture capture;
        VeltrixGGML::ExecutionScope scope(engine);
        if (!scope.ok()) {
            return scope.status() == VX_STATUS_INIT_FAILED
                       ? error(VX_STATUS_INIT_FAILED, nullptr, "could not refresh model sources", capture)
                       : error(VX_STATUS_BUSY, nullptr, "context is already executing");
        }
        pipeline::GenerationContext generation(*engine);
        // Checked inside the scope, since opening it can refresh the model sources and the checks
        // must judge the model that will run.
        vx_status_t checked = api::check_image_request(generation, config, params);
        if (checked != VX_STATUS_OK) {
            return checked;
        }
        Image* images = nullptr;
        int32_t count = 0;
        std::vector<nlohmann::json> infos;
        if (!pipeline::generate_image(&generation, &config, &images, &count, &infos)) {
            // Images may already have been handed over when the pipeline fails, so they are
            // released here before the failure is reported.
            free_images(images, count);
            return api::generation_failure(generation, capture);
        }
        if (!make_image_generation_result(images, count, infos, out)) {
            return error(VX_STATUS_OUT_OF_MEMORY, nullptr, "could not allocate image result");
        }
        return VX_STATUS_OK;
    });
}

// Follows the same order as generate_image, but the pipeline fills the fields of one result struct
// in place.
vx_status_t generate_video(vx_ctx_t* ctx, const VideoConfig& config, VideoGenerationResult** out,
                           const vx_opt* params) {
    vx_status_t status = begin_generation(ctx, out);
    if (status != VX_STATUS_OK) {
        return status;
    }
    VeltrixGGML* engine = ctx->engine;
    return api::guarded(VX_STATUS_FAILED, [&]() -> vx_status_t {
        log::ErrorCapture capture;
        VeltrixGGML::ExecutionScope scope(engine);
        if (!scope.ok()) {
            return scope.status() == VX_STATUS_INIT_FAILED
                       ? error(VX_STATUS_INIT_FAILED, nullptr, "could not refresh model sources", capture)
                       : error(VX_STATUS_BUSY, nullptr, "context is already executing");
        }
        pipeline::GenerationContext generation(*engine);
        vx_status_t checked = api::check_video_request(generation, config);
        if (checked != VX_STATUS_OK) {
            return checked;
        }
        // Freed with free_video_generation_result, which releases it with free().
        auto result = std::unique_ptr<VideoGenerationResult, void (*)(VideoGenerationResult*)>(
            static_cast<VideoGenerationResult*>(std::calloc(1, sizeof(VideoGenerationResult))),
            free_video_generation_result);
        // calloc leaves the fields zeroed, so the deleter can run on a result that is still empty
        // or partly filled, as it does on the early returns below.
        if (result == nullptr) {
            return error(VX_STATUS_OUT_OF_MEMORY, nullptr, "could not allocate video result");
        }
        nlohmann::json info;
        // On failure, whatever was already written to the result is released by the unique_ptr's
        // deleter.
        if (!pipeline::generate_video(&generation, &config, &result->frames, &result->frame_count, &result->audio,
                                      &result->fps, &info)) {
            return api::generation_failure(generation, capture);
        }
        // Stored while the unique_ptr still owns the result, so a failed copy frees the frames and
        // audio too, and *out stays null.
        result->generation_info = copy_generation_info(info);
        if (result->generation_info == nullptr) {
            return error(VX_STATUS_OUT_OF_MEMORY, nullptr, "could not allocate video result");
        }
        *out = result.release();
        return VX_STATUS_OK;
    });
}

} // namespace vx

namespace {

// The entry both public generation calls share: resolve, generate, convert.
template <typename Generate>
vx_status_t generate_public(vx_result** result_out, Generate&& generate) {
    vx::api::clear_error();
    if (result_out == nullptr) {
        return error(VX_STATUS_INVALID_ARGUMENT, nullptr, "result_out is required");
    }
    *result_out = nullptr;
    // The config is allocated inside the guarded body, so running out of memory there becomes a
    // status too. Ownership moves into the callback, and the config is freed once the callback is
    // done.
    return vx::api::guarded(VX_STATUS_FAILED, [&] { return generate(std::make_unique<vx::OptConfig>()); });
}

} // namespace

// Options are resolved before the context is looked at, so when both are bad, the option error is
// the one reported.
extern "C" vx_status_t vx_generate_image(vx_ctx_t* ctx, const vx_opt* params, vx_result** result_out) {
    return generate_public(result_out, [&](std::unique_ptr<vx::OptConfig> config) {
        vx_status_t status = vx::api::resolve(params, vx::api::Operation::ImageGeneration, *config);
        if (status != VX_STATUS_OK) {
            return status;
        }
        vx::ImageGenerationResult* internal = nullptr;
        // params goes along with the resolved config, because check_image_request asks it whether
        // an option was set.
        status = vx::generate_image(ctx, config->image, &internal, params);
        if (status != VX_STATUS_OK) {
            return status;
        }
        if (!vx::make_image_result(internal, result_out)) {
            return error(VX_STATUS_OUT_OF_MEMORY, nullptr, "could not allocate result");
        }
        return VX_STATUS_OK;
    });
}

// Takes the same steps as the image entry but reads config->video. A null ctx is rejected inside
// vx::generate_video, after the options have been resolved.
extern "C" vx_status_t vx_generate_video(vx_ctx_t* ctx, const vx_opt* params, vx_result** result_out) {
    return generate_public(result_out, [&](std::unique_ptr<vx::OptConfig> config) {
        vx_status_t status = vx::api::resolve(params, vx::api::Operation::VideoGeneration, *config);
        if (status != VX_STATUS_OK) {
            return status;
        }
        vx::VideoGenerationResult* internal = nullptr;
        status = vx::generate_video(ctx, config->video, &internal, params);
        if (status != VX_STATUS_OK) {
            return status;
        }
        if (!vx::make_video_result(internal, result_out)) {
            return error(VX_STATUS_OUT_OF_MEMORY, nullptr, "could not allocate result");
        }
        return VX_STATUS_OK;
    });
}

// Works on a copy, so the input tensor keeps its pixels. On success the caller gets a new tensor
// and owns one reference to it.
extern "C" vx_status_t vx_preprocess_canny(const vx_tensor_t* image, float high_threshold, float low_threshold,
                                           float weak, float strong, bool inverse, vx_tensor_t** image_out) {
    vx::api::clear_error();
    // Tested apart from image, so that *image_out can be cleared before a null image is reported.
    if (image_out == nullptr) {
        return error(VX_STATUS_INVALID_ARGUMENT, nullptr, "image and image_out are required");
    }
    *image_out = nullptr;
    if (image == nullptr) {
        return error(VX_STATUS_INVALID_ARGUMENT, nullptr, "image and image_out are required");
    }
    return vx::api::guarded(VX_STATUS_INVALID_ARGUMENT, [&] {
        // Done before the allocation, so a tensor that is not an image costs no copy. guarded
        // turns the exception into an invalid-argument status with the same text.
        vx::api::image_view(image); // throws the view's message for anything but an image
        vx::api::TensorRef copy(vx::api::allocate_tensor(image->type, image->shape));
        // memcpy must not be given null pointers even for zero bytes, so an empty tensor skips it.
        if (image->byte_size != 0) {
            std::memcpy(copy.get()->bytes(), image->bytes(), static_cast<size_t>(image->byte_size));
        }
        // The filter writes through the view into the copy, which is why that same tensor is
        // handed out below. On failure the copy is dropped and *image_out stays null.
        if (!vx::preprocess_canny(vx::api::image_view(copy.get()), high_threshold, low_threshold, weak, strong,
                                  inverse)) {
            return error(VX_STATUS_INVALID_ARGUMENT, nullptr, "Canny preprocessing failed");
        }
        *image_out = const_cast<vx_tensor_t*>(copy.get());
        vx_tensor_retain(*image_out); // the caller's reference; `copy` drops its own
        return VX_STATUS_OK;
    });
}

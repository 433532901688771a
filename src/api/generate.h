// The generation entries of the library: take the context for the call, check
// the request against what the loaded model can do, run the pipeline and turn
// its output or failure into a result or a status.
#pragma once

#include "api/context.h"
#include "api/option_values.h"
#include "core/records/config_records.h"
#include "core/records/result_records.h"
#include "registry/version_record.h"
#include "registry/vx_version.h"
#include "veltrix.h"

namespace vx {

namespace pipeline {
class GenerationContext;
}

// One image generation on the context. On 0, *out holds the internal result
// (the caller frees it); otherwise it stays null and the last error tells why.
// `params` is the option object the configuration was resolved from (may be
// null: then no key counts as set). Nothing thrown inside leaves this call.
vx_status_t generate_image(vx_ctx_t* ctx, const ImageConfig& config, ImageGenerationResult** out,
                           const vx_opt* params);
// The same for a video.
vx_status_t generate_video(vx_ctx_t* ctx, const VideoConfig& config, VideoGenerationResult** out,
                           const vx_opt* params);

namespace api {

// Whether the loaded model can serve an image (video) request with this step
// cache; 5 with the last error otherwise.
vx_status_t validate_generation(const pipeline::GenerationContext& context, const CacheConfig& cache, bool video);
// The checks of an image (video) request against the loaded model, before any
// work: 0, or the status with the offending option key in the last error.
vx_status_t check_image_request(const pipeline::GenerationContext& context, const ImageConfig& config,
                                const vx_opt* params);
vx_status_t check_video_request(const pipeline::GenerationContext& context, const VideoConfig& config);
// The status of a pipeline that reported failure: 10 when the generation was
// cancelled with VX_CANCEL_ALL, 1 when the pipeline refused the request
// (LOG_REFUSAL), else 8; the last error carries the first error line the
// capture kept.
vx_status_t generation_failure(const pipeline::GenerationContext& context, const log::ErrorCapture& capture);

} // namespace api
} // namespace vx

// True when the version's record marks it as an inpaint, reference-edit or
// own-control-input model; false without a record.
bool vx_version_is_inpaint_or_unet_edit(const VersionRecord& version);

// One detailing pass over one finished image: detect objects, turn them into
// masks, repaint a crop around each mask by inpainting through the library's
// image-generation entry, and blend each repainted crop back through the
// blurred mask.
#pragma once

#include <cstdint>
#include <string>

#include "api/option_config.h"
#include "core/records/config_records.h"
#include "core/records/result_records.h"
#include "veltrix.h"

typedef struct vx_adetailer vx_adetailer;

namespace vx::detailer {

// The generation call of every mask; vx::generate_image unless a test
// replaces it.
using InpaintCall = vx_status_t (*)(vx_ctx_t* ctx, const ImageConfig& config, ImageGenerationResult** out,
                                    const vx_opt* params);
namespace detail {
extern InpaintCall inpaint_call;
} // namespace detail

// Runs the pass. True with a new one-image result in *out; false with *out
// null and `status` set where the pass knows the cause (1 refused settings,
// 6 allocation, a generation's own status, 8 no generated image). A null
// handle, context, detector or image gives false with `status` untouched;
// so does a null `out`. On success `status` is 0 when a generation ran,
// otherwise as the caller preset it.
bool run_adetail(vx_adetailer* handle, vx_ctx_t* ctx, Image image, const ADetailConfig& detail,
                 const ImageConfig& config, vx_result** out, vx_status_t& status);

// The prompt of mask `index`: its "[SEP]" segment of `detailer` (the last
// one for later masks), trimmed, with every "[PROMPT]" replaced by
// `image_prompt`; `image_prompt` itself for an empty segment. Null reads as
// empty.
std::string resolve_prompt(const char* detailer, const char* image_prompt, int32_t index);

} // namespace vx::detailer

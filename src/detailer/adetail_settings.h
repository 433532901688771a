// The settings of one detailing pass: the defaults from the image
// configuration, then the "key=value, ..." extra-arguments text, then the
// range checks.
#pragma once

#include <cstdint>
#include <string>

#include "api/option_config.h"
#include "detailer/adetailer_params.h"
#include "veltrix.h"

namespace vx::detailer {

// The largest detector input side, inpainting canvas side and step count a
// pass accepts, and the largest mask growth and blur radius.
constexpr int32_t kMaxInputSize     = 4096;
constexpr int32_t kMaxInpaintSide   = 4096;
constexpr int32_t kMaxInpaintSteps  = 100;
constexpr int32_t kMaxDilateErode   = 256;
constexpr int32_t kMaxMaskBlur      = 256;

// Fills `params` for an image of width x height. False with `status` 1 when
// the text or a value is refused (the reason is logged, except for a bad
// canvas or strength without extra arguments); `status` is left alone on
// success.
bool read_adetail_settings(const ADetailConfig& detail, const ImageConfig& config, uint32_t width, uint32_t height,
                           ADetailerParams& params, vx_status_t& status);

// The bytes of `text`, each through the C library's tolower.
std::string lower_copy(std::string text);

} // namespace vx::detailer

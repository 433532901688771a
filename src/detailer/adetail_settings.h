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

// The largest detector input side, detection count, inpainting canvas side,
// padding and offset, step count, mask growth and blur radius a pass accepts.
constexpr int32_t kMaxInputSize    = 4096;
constexpr int32_t kMaxDetections   = 1000;
constexpr int32_t kMaxInpaintSide  = 4096;
constexpr int32_t kMaxImageSide    = 4096;
constexpr int32_t kMaxInpaintSteps = 100;
constexpr int32_t kMaxDilateErode  = 256;
constexpr int32_t kMaxMaskBlur     = 256;

// Why settings are refused: a value outside its bounds (`range`, with a
// message such as "steps must be between 0 and 100"), or a text that does not
// read (the message names the piece, key or value).
struct SettingsProblem {
    bool        range = false;
    std::string message;
};

// Fills `params` for an image of width x height and checks every value,
// whether it came from the text or from the defaults. False with `status` 1
// and the reason logged and in `problem` (may be null) when something is
// refused; `status` is left alone on success. The detection cap is the
// smaller of max_detections and the configuration's detection limit.
bool read_adetail_settings(const ADetailConfig& detail, const ImageConfig& config, uint32_t width, uint32_t height,
                           ADetailerParams& params, vx_status_t& status, SettingsProblem* problem = nullptr);

// Reads an extra-arguments text over the default settings before any image
// is known (the offsets bounded by kMaxImageSide). True when the pass would
// accept it; otherwise false with the reason in `problem`, nothing logged.
bool check_adetail_args(const char* args, SettingsProblem* problem);

// The bytes of `text`, each through the C library's tolower.
std::string lower_copy(std::string text);

} // namespace vx::detailer

#include "detailer/adetail_settings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>

#include "core/graph/ggml_extend_backend.h"
#include "core/log.h"
#include "detailer/adetailer_ggml.h"

namespace vx::detailer {

namespace {

bool parse_number(const std::string& text, float* out) {
    const std::string trimmed = trim_copy(text);
    size_t            used    = 0;
    float             value   = 0.0f;
    try {
        value = std::stof(trimmed, &used);
    } catch (const std::exception&) {
        return false;
    }
    if (used != trimmed.size() || !std::isfinite(value)) {
        return false;
    }
    *out = value;
    return true;
}

bool parse_bool(const std::string& text, bool* out) {
    const std::string v = lower_copy(text);
    if (v == "1" || v == "on" || v == "yes" || v == "true") {
        *out = true;
        return true;
    }
    if (v == "0" || v == "no" || v == "off" || v == "false") {
        *out = false;
        return true;
    }
    return false;
}

// Stores the value of one known key; false for an unknown key (`known`
// false) or a value that does not convert.
bool apply_setting(const std::string& key, const std::string& value, ADetailerParams& p, bool* known) {
    *known = true;
    if (key == "input_size") return parse_int(value, &p.input_size);
    if (key == "confidence") return parse_number(value, &p.confidence);
    if (key == "nms" || key == "nms_threshold") return parse_number(value, &p.nms_threshold);
    if (key == "max_detections") return parse_int(value, &p.max_detections);
    if (key == "mask_k_largest") return parse_int(value, &p.mask_k_largest);
    if (key == "mask_min_ratio") return parse_number(value, &p.mask_min_ratio);
    if (key == "mask_max_ratio") return parse_number(value, &p.mask_max_ratio);
    if (key == "dilate_erode") return parse_int(value, &p.dilate_erode);
    if (key == "x_offset") return parse_int(value, &p.x_offset);
    if (key == "y_offset") return parse_int(value, &p.y_offset);
    if (key == "merge_masks") return parse_bool(value, &p.merge_masks);
    if (key == "invert_mask") return parse_bool(value, &p.invert_mask);
    if (key == "mask_blur") return parse_int(value, &p.mask_blur);
    if (key == "inpaint_padding") return parse_int(value, &p.inpaint_padding);
    if (key == "inpaint_only_masked") return parse_bool(value, &p.inpaint_only_masked);
    if (key == "inpaint_width") return parse_int(value, &p.inpaint_width);
    if (key == "inpaint_height") return parse_int(value, &p.inpaint_height);
    if (key == "denoising_strength") return parse_number(value, &p.denoising_strength);
    if (key == "steps") return parse_int(value, &p.steps);
    if (key == "cfg_scale") return parse_number(value, &p.cfg_scale);
    if (key == "sample_method") {
        const sample_method_t method = str_to_sample_method(value.c_str());
        if (method == SAMPLE_METHOD_COUNT) {
            return false;
        }
        p.sample_method = method;
        return true;
    }
    if (key == "scheduler") {
        const scheduler_t scheduler = str_to_scheduler(value.c_str());
        if (scheduler == SCHEDULER_COUNT) {
            return false;
        }
        p.scheduler = scheduler;
        return true;
    }
    if (key == "mask_filter_method") {
        const std::string word = lower_copy(value);
        if (word == "area") {
            p.mask_filter_method = MaskFilterMethod::Area;
        } else if (word == "confidence") {
            p.mask_filter_method = MaskFilterMethod::Confidence;
        } else {
            return false;
        }
        return true;
    }
    if (key == "sort_by") {
        const std::string word = lower_copy(value);
        if (word == "none") {
            p.sort_by = MaskSortBy::None;
        } else if (word == "left_to_right" || word == "left-to-right") {
            p.sort_by = MaskSortBy::LeftToRight;
        } else if (word == "center_to_edge" || word == "center-to-edge") {
            p.sort_by = MaskSortBy::CenterToEdge;
        } else if (word == "area") {
            p.sort_by = MaskSortBy::Area;
        } else {
            return false;
        }
        return true;
    }
    if (key == "mask_mode") {
        const std::string word = lower_copy(value);
        if (word == "none") {
            p.merge_masks = false, p.invert_mask = false;
        } else if (word == "merge") {
            p.merge_masks = true, p.invert_mask = false;
        } else if (word == "merge_invert" || word == "merge-invert") {
            p.merge_masks = true, p.invert_mask = true;
        } else {
            return false;
        }
        return true;
    }
    *known = false;
    return false;
}

// The ranges of the settings; the image's larger side bounds the offsets and
// the padding, which request texts could otherwise make arbitrarily large.
bool in_range(const ADetailerParams& p, uint32_t width, uint32_t height) {
    const int64_t side = std::max<int64_t>(width, height);
    auto within        = [](int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; };
    return within(p.input_size, 32, kMaxInputSize) && p.input_size % 32 == 0 &&           //
           p.confidence >= 0.0f && p.confidence <= 1.0f &&                                //
           p.nms_threshold >= 0.0f && p.nms_threshold <= 1.0f &&                          //
           p.max_detections >= 1 && p.mask_k_largest >= 0 &&                              //
           p.mask_min_ratio >= 0.0f && p.mask_max_ratio <= 1.0f &&                        //
           p.mask_min_ratio <= p.mask_max_ratio &&                                        //
           within(p.dilate_erode, -kMaxDilateErode, kMaxDilateErode) &&                   //
           within(p.x_offset, -side, side) && within(p.y_offset, -side, side) &&          //
           within(p.mask_blur, 0, kMaxMaskBlur) && within(p.inpaint_padding, 0, side) &&  //
           within(p.inpaint_width, 1, kMaxInpaintSide) &&                                 //
           within(p.inpaint_height, 1, kMaxInpaintSide) &&                                //
           p.denoising_strength >= 0.0f && p.denoising_strength <= 1.0f &&                //
           within(p.steps, 0, kMaxInpaintSteps) && p.cfg_scale < INFINITY;
}

} // namespace

std::string lower_copy(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

bool read_adetail_settings(const ADetailConfig& detail, const ImageConfig& config, uint32_t width, uint32_t height,
                           ADetailerParams& params, vx_status_t& status) {
    params                    = ADetailerParams{};
    params.prompt             = detail.prompt;
    params.negative_prompt    = detail.negative_prompt;
    params.inpaint_width      = config.width;
    params.inpaint_height     = config.height;
    params.denoising_strength = config.strength;

    const std::string args = detail.extra_args != nullptr ? detail.extra_args : "";
    if (args.empty()) {
        if (params.inpaint_width < 1 || params.inpaint_height < 1 || !(params.denoising_strength >= 0.0f) ||
            !(params.denoising_strength <= 1.0f)) {
            status = VX_STATUS_INVALID_ARGUMENT;
            return false;
        }
        return true;
    }
    size_t start = 0;
    while (start <= args.size()) {
        size_t end = args.find(',', start);
        if (end == std::string::npos) {
            end = args.size();
        }
        const std::string piece = trim_copy(args.substr(start, end - start));
        start                   = end + 1;
        if (piece.empty()) {
            continue;
        }
        const size_t eq = piece.find('=');
        if (eq == std::string::npos) {
            LOG_ERROR("invalid --extra-ad-args item '%s'; expected key=value", piece.c_str());
            status = VX_STATUS_INVALID_ARGUMENT;
            return false;
        }
        const std::string key   = lower_copy(trim_copy(piece.substr(0, eq)));
        const std::string value = trim_copy(piece.substr(eq + 1));
        bool              known = true;
        if (!apply_setting(key, value, params, &known)) {
            if (known) {
                LOG_ERROR("invalid --extra-ad-args value '%s=%s'", key.c_str(), value.c_str());
            } else {
                LOG_ERROR("unknown --extra-ad-args key '%s'", key.c_str());
            }
            status = VX_STATUS_INVALID_ARGUMENT;
            return false;
        }
    }
    if (!in_range(params, width, height)) {
        LOG_ERROR("invalid --extra-ad-args parameter range");
        status = VX_STATUS_INVALID_ARGUMENT;
        return false;
    }
    return true;
}

} // namespace vx::detailer

/*
 * Turns a comma-separated "key=value" text into checked detailing parameters. Defaults are laid
 * down first, the text overwrites them piece by piece, and only the finished set is range-checked,
 * so rules that relate two settings do not depend on the order of the pieces. Reading and checking
 * stop at the first problem, which travels up through a SettingsProblem that tells a malformed
 * piece from a value out of bounds. The same two steps serve a real pass, which starts from the
 * image configuration, and a check made before any image is known.
 */
#include "detailer/adetail_settings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>

#include "core/graph/ggml_extend_backend.h"
#include "core/log.h"
#include "detailer/adetailer_ggml.h"

namespace vx::detailer {

namespace {

// The whole trimmed text must be a number: "0.5x" stops after 3 of 4 characters and is refused.
// stof throws on empty or out-of-range text and accepts "inf" and "nan", hence both the catch and
// the finiteness test. `out` is written only on success.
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

// Case does not matter, but spaces do: the text is not trimmed here because read_args has already
// done it. Other words, including numbers such as "2", are refused.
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
    // A key that matches returns straight away with the result of its conversion, so `known` stays
    // true for a bad value and the caller can word its message accordingly.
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
        const vx_sample_method_t method = vx_sample_method_from_name(value.c_str());
        // COUNT is what the pass reads as "no override", so storing it for a misspelt name would
        // silently keep the configured method. The name is looked up as written, without lowering
        // its case.
        if (method == VX_SAMPLE_METHOD_COUNT) {
            return false;
        }
        p.sample_method = method;
        return true;
    }
    if (key == "scheduler") {
        const vx_scheduler_t scheduler = vx_scheduler_from_name(value.c_str());
        if (scheduler == VX_SCHEDULER_COUNT) {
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
            // This key writes both flags that merge_masks and invert_mask set singly, so the later
            // piece wins: "mask_mode=merge_invert, invert_mask=off" ends with merging on and
            // inversion off.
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

std::string bound_text(double v) {
    char text[32];
    // %g drops trailing zeros, so limits read naturally in messages: 32 prints as "32" and 1 as
    // "1", not "1.000000".
    std::snprintf(text, sizeof(text), "%g", v);
    return text;
}

// Returns false in every case so that callers can record the reason and fail in one return
// statement. Without a `problem` the reason is dropped.
bool refuse(SettingsProblem* problem, bool range, std::string message) {
    if (problem != nullptr) {
        problem->range   = range;
        problem->message = std::move(message);
    }
    return false;
}

// The ranges of the settings; the offsets move masks by at most `side`
// pixels, the image's larger side.
bool in_range(const ADetailerParams& p, int64_t side, SettingsProblem* problem) {
    // The double() casts are required: turning a non-constant integer into a double inside braces
    // is a narrowing conversion, which C++ rejects. The float settings widen without one, and the
    // limits are constants that fit exactly.
    const struct {
        const char* key;
        double      value, lowest, highest;
    } bounds[] = {
        {"input_size", double(p.input_size), 32, kMaxInputSize},
        {"confidence", p.confidence, 0, 1},
        {"nms_threshold", p.nms_threshold, 0, 1},
        {"max_detections", double(p.max_detections), 1, kMaxDetections},
        {"mask_k_largest", double(p.mask_k_largest), 0, kMaxDetections},
        {"mask_min_ratio", p.mask_min_ratio, 0, 1},
        {"mask_max_ratio", p.mask_max_ratio, 0, 1},
        {"dilate_erode", double(p.dilate_erode), -kMaxDilateErode, kMaxDilateErode},
        {"x_offset", double(p.x_offset), double(-side), double(side)},
        {"y_offset", double(p.y_offset), double(-side), double(side)},
        {"mask_blur", double(p.mask_blur), 0, kMaxMaskBlur},
        {"inpaint_padding", double(p.inpaint_padding), 0, kMaxImageSide},
        {"inpaint_width", double(p.inpaint_width), 1, kMaxInpaintSide},
        {"inpaint_height", double(p.inpaint_height), 1, kMaxInpaintSide},
        {"denoising_strength", p.denoising_strength, 0, 1},
        {"steps", double(p.steps), 0, kMaxInpaintSteps},
    };
    // Rows are tested in table order and the first failure is the one reported. Both ends are
    // allowed, so steps may be 0, which the pass reads as "keep the configured count".
    for (const auto& b : bounds) {
        // Written so that NaN fails.
        if (!(b.value >= b.lowest && b.value <= b.highest)) {
            return refuse(problem, true,
                          std::string(b.key) + " must be between " + bound_text(b.lowest) + " and " +
                              bound_text(b.highest));
        }
    }
    // Only reached with a size of at least 32. For example 640 is 20 * 32 and passes, while 650
    // leaves 10 and is refused.
    if (p.input_size % 32 != 0) {
        return refuse(problem, true, "input_size must be a multiple of 32");
    }
    // Equal ratios are allowed. Each has already been held to 0 through 1 by the table.
    if (p.mask_min_ratio > p.mask_max_ratio) {
        return refuse(problem, true, "mask_min_ratio must not exceed mask_max_ratio");
    }
    // There is no lower bound because a negative scale means "not set" to the pass. The negated
    // comparison refuses NaN as well as infinity.
    if (!(p.cfg_scale < INFINITY)) {
        return refuse(problem, true, "cfg_scale must be finite");
    }
    return true;
}

// Reads the pieces of `args` in order into `params`; the first bad piece
// ends the reading.
bool read_args(const std::string& args, ADetailerParams& params, SettingsProblem* problem) {
    size_t start = 0;
    // The comparison includes the end, so an empty text or one with a trailing comma makes one
    // more round with an empty piece, which is skipped. After the last piece `start` is size() + 1
    // and the loop ends.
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
        // Splits at the first equals sign, so later ones stay in the value. A comma always ends a
        // piece, so a value cannot contain one.
        const size_t eq = piece.find('=');
        if (eq == std::string::npos) {
            return refuse(problem, false, "invalid --extra-ad-args item '" + piece + "'; expected key=value");
        }
        const std::string key   = lower_copy(trim_copy(piece.substr(0, eq)));
        const std::string value = trim_copy(piece.substr(eq + 1));
        bool              known = true;
        // Settings from earlier pieces stay in `params` when a later one fails, so a caller must
        // not use them after a false return. A repeated key simply overwrites the earlier value.
        if (!apply_setting(key, value, params, &known)) {
            return refuse(problem, false,
                          known ? "invalid --extra-ad-args value '" + key + "=" + value + "'"
                                : "unknown --extra-ad-args key '" + key + "'");
        }
    }
    return true;
}

} // namespace

std::string lower_copy(std::string text) {
    for (char& c : text) {
        // tolower is defined only for EOF and values that fit an unsigned char. A byte above 127
        // may be negative as a plain char, hence the cast.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

bool read_adetail_settings(const ADetailConfig& detail, const ImageConfig& config, uint32_t width, uint32_t height,
                           ADetailerParams& params, vx_status_t& status, SettingsProblem* problem) {
    // Resets everything first, so nothing from an earlier use of `params` survives. The prompts
    // are stored as pointers into the configuration, which has to outlive them.
    params                    = ADetailerParams{};
    params.prompt             = detail.prompt;
    params.negative_prompt    = detail.negative_prompt;
    // These three are only starting values that the text may replace. They face the same range
    // checks, so a configured width of 0 is refused unless inpaint_width is given.
    params.inpaint_width      = config.width;
    params.inpaint_height     = config.height;
    params.denoising_strength = config.strength;

    // Collected locally so the reason can be logged even when the caller passes no `problem`.
    SettingsProblem found;
    const std::string args = detail.extra_args != nullptr ? detail.extra_args : "";
    // The range check runs only when the whole text was readable. It takes the larger image side,
    // so a 512 x 768 image allows offsets from -768 to 768 on both axes.
    if (!read_args(args, params, &found) || !in_range(params, std::max<int64_t>(width, height), &found)) {
        if (found.range) {
            LOG_ERROR("invalid --extra-ad-args parameter range: %s", found.message.c_str());
        } else {
            LOG_ERROR("%s", found.message.c_str());
        }
        if (problem != nullptr) {
            *problem = std::move(found);
        }
        status = VX_STATUS_INVALID_ARGUMENT;
        return false;
    }
    // Applied after the range check, and it can only lower the cap: 100 with a limit of 10 becomes
    // 10, while a limit of 0 or less changes nothing.
    if (detail.detection_limit > 0) {
        params.max_detections = std::min(params.max_detections, detail.detection_limit);
    }
    return true;
}

bool check_adetail_args(const char* args, SettingsProblem* problem) {
    ADetailerParams params;
    // Null reads as an empty text, which leaves the defaults to be checked. No image configuration
    // is involved, so a pass whose own size or strength is out of range can still be refused
    // later.
    return read_args(args != nullptr ? args : "", params, problem) && in_range(params, kMaxImageSide, problem);
}

} // namespace vx::detailer

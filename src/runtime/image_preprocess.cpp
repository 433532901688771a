/*
 * Turns a rule string into per-image options and applies them to the input images of a request.
 * The constructor parses and checks the rules; a prepare_inputs call then confirms that they refer
 * to images that exist and replaces the images in the config with processed copies. Each image
 * goes through preprocess_input, apply_geometry, which plans crop, resize and padding as integers,
 * and apply_transform, which moves the pixels. The init image must come before the mask, because
 * the mask reuses its recorded transform. The first failure clears valid_, and later calls then
 * refuse to work. The new pixels belong to the preprocessor, so it must outlive every use of the
 * config.
 */
#include "runtime/image_preprocess.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>

#include "core/log.h"
#include "core/media/image_conversion.h"
#include "core/tensor/tensor_ops.h"
#include "core/text/arg_parse.h"
#include "core/util.h"
#include "runtime/preprocessing.h"

namespace vx {

// The order must match the numeric values of ImageTarget, because image_target_name looks names up
// by position. The count arrays of the validate functions are indexed by the same values and have
// 8 slots, so a new target means widening them too.
const std::vector<EnumName<ImageTarget>> image_targets = {
    {"init", ImageTarget::Init},         {"end", ImageTarget::End},
    {"mask", ImageTarget::Mask},         {"control", ImageTarget::Control},
    {"ref", ImageTarget::Ref},           {"ip-adapter", ImageTarget::IpAdapter},
    {"id", ImageTarget::Id},             {"control-frame", ImageTarget::ControlFrame},
};

const std::vector<EnumName<ImageResizeMode>> image_resize_modes = {
    {"auto", ImageResizeMode::Auto},       {"none", ImageResizeMode::None},
    {"stretch", ImageResizeMode::Stretch}, {"crop", ImageResizeMode::Crop},
    {"crop-resize", ImageResizeMode::CropResize}, {"fit-pad", ImageResizeMode::FitPad},
};

namespace {

// auto has no entry here: it stands for the default filter that the caller passes to
// apply_transform.
const std::vector<EnumName<ops::InterpolateMode>> filter_modes = {
    {"nearest", ops::InterpolateMode::Nearest},
    {"nearest-exact", ops::InterpolateMode::NearestExact},
    {"bilinear", ops::InterpolateMode::Bilinear},
    {"bicubic", ops::InterpolateMode::Bicubic},
    {"lanczos", ops::InterpolateMode::Lanczos},
};

bool one_of(const std::string& value, std::initializer_list<const char*> allowed) {
    for (const char* a : allowed) {
        if (value == a) {
            return true;
        }
    }
    return false;
}

// Accepts # followed by 6 or 8 hex digits, the longer form carrying alpha. The cast matters
// because isxdigit is undefined for negative char values. apply_transform relies on this check and
// converts the digits without testing them again.
bool is_pad_color(const std::string& value) {
    if ((value.size() != 7 && value.size() != 9) || value[0] != '#') {
        return false;
    }
    return std::all_of(value.begin() + 1, value.end(),
                       [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; });
}

// Whether `value` is acceptable for `key` (one of the ten rule keys).
bool valid_option(const std::string& key, const std::string& value) {
    // The parsed results are thrown away; this only decides whether the text is acceptable. Width
    // and height stay text in the options until apply_geometry parses them again, so a looser
    // check here would let bad sizes through to it.
    int number = 0;
    if (key == "target") {
        ImageTarget target;
        return parse_enum(value, image_targets, target);
    }
    if (key == "index") {
        return parse_strict_int(value, number) && number >= 0;
    }
    if (key == "width" || key == "height") {
        return parse_strict_int(value, number) && number >= 1;
    }
    if (key == "mode") {
        ImageResizeMode mode;
        return parse_enum(value, image_resize_modes, mode);
    }
    if (key == "anchor") {
        return one_of(value, {"top", "left", "right", "center", "bottom"});
    }
    if (key == "filter") {
        return one_of(value, {"auto", "nearest", "nearest-exact", "bilinear", "bicubic", "lanczos"});
    }
    if (key == "antialias") {
        return one_of(value, {"auto", "true", "false"});
    }
    if (key == "canny") {
        return one_of(value, {"true", "false"});
    }
    if (key == "pad_color") {
        return is_pad_color(value);
    }
    // An unknown key ends here, so a misspelt option makes the rule string fail instead of being
    // ignored.
    return false;
}

// The targets that hold several images. The constructor refuses an index for the others.
bool is_list_target(ImageTarget target) {
    return target == ImageTarget::Ref || target == ImageTarget::Id || target == ImageTarget::ControlFrame;
}

// The modes that blend neighbouring pixels. Antialiasing and alpha premultiplication make sense
// for these alone, as the nearest modes copy single pixels.
bool is_filter_mode(ops::InterpolateMode mode) {
    return mode == ops::InterpolateMode::Bilinear || mode == ops::InterpolateMode::Bicubic ||
           mode == ops::InterpolateMode::Lanczos;
}

std::string option_or(const ImageOptions& options, const char* key, const char* fallback) {
    auto it = options.find(key);
    return it == options.end() ? fallback : it->second;
}

bool has_pixels(const Image& image) {
    return image.data != nullptr;
}

} // namespace

// A value outside the table gives "unknown" instead of reading past its end, so error messages can
// be built from any target.
const char* image_target_name(ImageTarget target) {
    const auto i = static_cast<int32_t>(target);
    return i >= 0 && i < static_cast<int32_t>(image_targets.size()) ? image_targets[static_cast<size_t>(i)].name
                                                                      : "unknown";
}

// Rules are separated by semicolons and their options by commas, as in
// target=ref,index=1,width=512,height=512;target=init,filter=lanczos. Null or blank text means no
// rules. Parsing stops at the first error, and since a constructor returns nothing, the failure is
// found through valid_ in the later calls.
ImagePreprocessor::ImagePreprocessor(const char* rules) {
    if (rules == nullptr || trim(rules).empty()) {
        return;
    }
    for (const std::string& rule_text : split_string(rules, ';')) {
        ImagePreprocessRule rule;
        bool has_target = false;
        // Tracks keys within one rule, where a repeat is an error. The same key in another rule
        // for the same target is allowed, and resolve_options settles which one counts.
        std::vector<std::string> seen;
        if (trim(rule_text).empty()) {
            fail("empty rule");
            return;
        }
        for (const std::string& option_text : split_string(rule_text, ',')) {
            const size_t eq = option_text.find('=');
            if (eq == std::string::npos) {
                fail("expected key=value: " + option_text);
                return;
            }
            const std::string key   = trim(option_text.substr(0, eq));
            const std::string value = trim(option_text.substr(eq + 1));
            // An empty value is refused for every key, so a stored option always has text.
            if (value.empty() || std::find(seen.begin(), seen.end(), key) != seen.end() || !valid_option(key, value)) {
                fail("invalid or duplicate option: " + option_text);
                return;
            }
            seen.push_back(key);
            if (key == "target") {
                parse_enum(value, image_targets, rule.target);
                has_target = true;
            } else if (key == "index") {
                int index = 0;
                parse_strict_int(value, index);
                rule.index = index;
            } else {
                rule.options[key] = value;
            }
        }
        const bool has_width  = rule.options.count("width") != 0;
        const bool has_height = rule.options.count("height") != 0;
        // target and index are not stored as options, so a rule with nothing else would have no
        // effect and is refused. Width and height must come together, which lets later code test
        // for width alone and then read both.
        if (!has_target || rule.options.empty() || has_width != has_height ||
            (rule.index >= 0 && !is_list_target(rule.target))) {
            fail("invalid target, index, or incomplete dimensions: " + rule_text);
            return;
        }
        rules_.push_back(std::move(rule));
    }
    // Needs all rules, because the conflict can arise between two of them: one gives every ref
    // filter=nearest, another gives ref 1 antialias=true. A filter of auto passes here, since its
    // real mode depends on the target and is known in apply_transform.
    for (const ImagePreprocessRule& rule : rules_) {
        const ImageOptions options = resolve_options(rule.target, rule.index < 0 ? 0 : rule.index);
        const std::string filter   = option_or(options, "filter", "auto");
        if (option_or(options, "antialias", "auto") == "true" && (filter == "nearest" || filter == "nearest-exact")) {
            fail("antialias requires bilinear, bicubic, or lanczos");
            return;
        }
    }
}

// The config images point at these same buffers after prepare_inputs, so they dangle once this
// object is gone.
ImagePreprocessor::~ImagePreprocessor() {
    for (Image& image : owned_images_) {
        std::free(image.data);
        image.data = nullptr;
    }
}

// Returns false so that callers can log, mark the object and leave in one statement. It is const
// because the validation and geometry methods are const and must still be able to mark the object
// as failed.
bool ImagePreprocessor::fail(const std::string& message) const {
    LOG_ERROR("image preprocessing: %s", message.c_str());
    valid_ = false;
    return false;
}

// Merges the rules for one image key by key. Rules without an index go first and those for this
// index second, so the specific one wins whatever the order of the text: with
// target=ref,index=1,filter=lanczos;target=ref,filter=bilinear, ref 1 uses lanczos and the other
// refs bilinear. Within a pass the later rule wins.
ImageOptions ImagePreprocessor::resolve_options(ImageTarget target, int32_t index) const {
    ImageOptions out;
    for (int pass = 0; pass < 2; ++pass) {
        for (const ImagePreprocessRule& rule : rules_) {
            if (rule.target != target || (pass == 0 ? rule.index != -1 : rule.index != index)) {
                continue;
            }
            for (const auto& [key, value] : rule.options) {
                out[key] = value;
            }
        }
    }
    return out;
}

bool ImagePreprocessor::validate_counts(const int32_t (&counts)[8], const char* message) const {
    if (!valid_) {
        return false;
    }
    for (const ImagePreprocessRule& rule : rules_) {
        const auto t        = static_cast<size_t>(rule.target);
        const int32_t count = t < 8 ? counts[t] : 0;
        // A rule without an index needs at least one image of its target, and index=2 needs at
        // least three. A rule that would touch nothing is thus an error rather than silently
        // ignored.
        if (count < 1 || (rule.index >= 0 && rule.index >= count)) {
            return fail(std::string(message) + image_target_name(rule.target));
        }
    }
    return valid_;
}

// Slots left at 0 mark inputs that an image request does not have, so a rule for end or
// control-frame fails. A null array counts as 0 whatever its count field says.
bool ImagePreprocessor::validate_inputs(const ImageConfig& config) const {
    int32_t counts[8] = {};
    counts[static_cast<int>(ImageTarget::Init)]      = has_pixels(config.init_image) ? 1 : 0;
    counts[static_cast<int>(ImageTarget::Mask)]      = has_pixels(config.mask_image) ? 1 : 0;
    counts[static_cast<int>(ImageTarget::Control)]   = has_pixels(config.control_image) ? 1 : 0;
    counts[static_cast<int>(ImageTarget::IpAdapter)] = has_pixels(config.ip_adapter_image) ? 1 : 0;
    counts[static_cast<int>(ImageTarget::Ref)]       = config.ref_images != nullptr ? config.ref_image_count : 0;
    counts[static_cast<int>(ImageTarget::Id)] =
        config.photomaker.id_images != nullptr ? config.photomaker.id_image_count : 0;
    return validate_counts(counts, "rule targets an unavailable image: ");
}

// Same scheme for video, where mask, control, ip-adapter and id stay at 0 and rules for them are
// refused.
bool ImagePreprocessor::validate_inputs(const VideoConfig& config) const {
    int32_t counts[8] = {};
    counts[static_cast<int>(ImageTarget::Init)] = has_pixels(config.init_image) ? 1 : 0;
    counts[static_cast<int>(ImageTarget::End)]  = has_pixels(config.end_image) ? 1 : 0;
    counts[static_cast<int>(ImageTarget::Ref)]  = config.ref_images != nullptr ? config.ref_image_count : 0;
    counts[static_cast<int>(ImageTarget::ControlFrame)] =
        config.control_frames != nullptr ? config.control_frame_count : 0;
    return validate_counts(counts, "rule targets an unavailable video input: ");
}

bool ImagePreprocessor::start_preparation() {
    if (prepared_) {
        return fail("inputs have already been prepared");
    }
    // Set before the validity is returned, so a failed attempt cannot be repeated either. A second
    // run would also refill the storage arrays that the config may already point into.
    prepared_ = true;
    return valid_;
}

bool ImagePreprocessor::prepare_inputs(ImageConfig& config, int32_t width, int32_t height) {
    if (!start_preparation() || !validate_inputs(config)) {
        return false;
    }
    // Init must precede mask, whose processing needs the transform recorded for init. The chain
    // stops at the first failure, and images before it have already been replaced in the config,
    // so a config that failed should not be used further. A size of -1 means no requested size:
    // those images keep their own unless a rule sets one.
    const bool ok = prepare_image(config.init_image, ImageTarget::Init, 0, width, height) &&
                    prepare_image(config.mask_image, ImageTarget::Mask, 0, width, height) &&
                    prepare_image(config.control_image, ImageTarget::Control, 0, width, height) &&
                    prepare_image(config.ip_adapter_image, ImageTarget::IpAdapter, 0, -1, -1) &&
                    prepare_array(config.ref_images, config.ref_image_count, ImageTarget::Ref, ref_images_, -1, -1) &&
                    prepare_array(config.photomaker.id_images, config.photomaker.id_image_count, ImageTarget::Id,
                                  id_images_, -1, -1);
    if (ok) {
        config.image_preprocess.rules = nullptr; // never preprocessed again
    }
    return ok;
}

bool ImagePreprocessor::prepare_inputs(VideoConfig& config, int32_t width, int32_t height) {
    if (!start_preparation() || !validate_inputs(config)) {
        return false;
    }
    // Control frames and the end image follow the output size like init, while reference images
    // keep their own size unless a rule changes it.
    const bool ok = prepare_image(config.init_image, ImageTarget::Init, 0, width, height) &&
                    prepare_image(config.end_image, ImageTarget::End, 0, width, height) &&
                    prepare_array(config.ref_images, config.ref_image_count, ImageTarget::Ref, ref_images_, -1, -1) &&
                    prepare_array(config.control_frames, config.control_frame_count, ImageTarget::ControlFrame,
                                  control_frames_, width, height);
    if (ok) {
        config.image_preprocess.rules = nullptr;
    }
    return ok;
}

bool ImagePreprocessor::prepare_image(Image& image, ImageTarget target, int32_t index, int32_t width,
                                      int32_t height) {
    // A missing optional image is a success and stays missing. prepare_array makes its own test
    // first, because a gap in a list is an error.
    if (!has_pixels(image)) {
        return true;
    }
    const bool canny = option_or(resolve_options(target, index), "canny", "false") == "true";
    const Tensor<float> tensor = preprocess_input(image, target, index, width, height);
    if (tensor.empty()) {
        return false;
    }
    Image prepared;
    try {
        // A thrown exception is turned into an empty image, so the single null test below covers
        // both ways of failing.
        prepared = tensor_to_vx_image(tensor, 0);
    } catch (const std::exception&) {
        prepared = Image();
    }
    if (prepared.data == nullptr) {
        return fail("could not allocate input preprocessing buffer");
    }
    // Registered before Canny runs, so the destructor frees the buffer even when that step fails.
    // The caller's image is overwritten at the very end and keeps its old pixels on any failure
    // here.
    owned_images_.push_back(prepared);
    // Runs on the pixels after crop, resize and padding, so the edges are found at the final size.
    if (canny && !preprocess_canny(prepared, 0.08f, 0.08f, 0.8f, 1.0f, false)) {
        return fail("Canny preprocessing failed");
    }
    image = prepared;
    return true;
}

// Works on a copy of the image entries held in storage, so the caller's own array is not written
// to. The config's pointer is switched once all images have succeeded. After that, storage must
// not be resized or reassigned, or the pointer would dangle.
bool ImagePreprocessor::prepare_array(Image*& list, int32_t count, ImageTarget target, std::vector<Image>& storage,
                                      int32_t width, int32_t height) {
    if (count < 0 || (count > 0 && list == nullptr)) {
        return fail(std::string("invalid image array: ") + image_target_name(target));
    }
    if (count == 0) {
        return true;
    }
    storage.assign(list, list + count);
    for (int32_t i = 0; i < count; ++i) {
        if (!has_pixels(storage[static_cast<size_t>(i)])) {
            return fail(std::string("empty image in array: ") + image_target_name(target));
        }
        if (!prepare_image(storage[static_cast<size_t>(i)], target, i, width, height)) {
            return false;
        }
    }
    list = storage.data();
    return true;
}

// Produces the processed pixels of one image without touching the config; an empty tensor means
// failure. An init image leaves its transform behind for the mask, and a mask that follows one
// takes the branch that keeps it aligned with init. A mask without an init image is treated like
// any other input.
Tensor<float> ImagePreprocessor::preprocess_input(Image image, ImageTarget target, int32_t index, int32_t width,
                                                  int32_t height) {
    if (!valid_) {
        return {};
    }
    // The geometry code works with 32-bit signed sizes, so larger unsigned ones are refused before
    // they could turn negative.
    if (!has_pixels(image) || image.width == 0 || image.height == 0 || image.channels < 1 || image.channels > 4 ||
        image.width > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ||
        image.height > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
        fail(std::string(image_target_name(target)) + ": invalid input image");
        return {};
    }
    Tensor<float> tensor;
    try {
        tensor = vx_image_to_tensor(image, -1, -1, true);
    } catch (const std::exception&) {
        fail("could not allocate input preprocessing buffer");
        return {};
    }
    const ops::InterpolateMode nearest_exact = ops::InterpolateMode::NearestExact;
    if (target == ImageTarget::Mask && has_init_transform_) {
        const ImageTransform& init = init_transform_;
        // The transform of init is expressed in its source pixels, so a mask of another size is
        // first brought to those dimensions.
        if (tensor.shape()[0] != init.source_width || tensor.shape()[1] != init.source_height) {
            // An object without rules, so the mask's own options cannot influence this alignment,
            // which is a centred crop-resize. Its failure marks the helper and not this object,
            // which is why fail is called again below.
            const ImagePreprocessor aligner(nullptr);
            tensor = aligner.apply_geometry(tensor, ImageTarget::Mask, index, init.source_width, init.source_height,
                                            ImageResizeMode::CropResize, nearest_exact, nullptr);
            if (tensor.empty()) {
                fail("could not align mask to init source dimensions");
                return {};
            }
        }
        const ImageOptions options = resolve_options(ImageTarget::Mask, index);
        // Filter, antialias and pad_color do not move pixels to other places, so they are allowed
        // on the mask without further checks.
        const bool own_geometry    = options.count("width") != 0 || options.count("anchor") != 0 ||
                                  option_or(options, "mode", "auto") != "auto";
        if (!own_geometry) {
            return apply_transform(tensor, options, init, "mask[0]", nearest_exact);
        }
        // The mode of init serves as the default, so a mask rule that sets just an anchor is
        // compared under the same mode and does not differ for that reason alone.
        const ImageResizeMode init_mode =
            resolve_mode(resolve_options(ImageTarget::Init, 0), ImageResizeMode::CropResize);
        ImageTransform t;
        Tensor<float> out = apply_geometry(tensor, ImageTarget::Mask, index, init.output_width, init.output_height,
                                           init_mode, nearest_exact, &t);
        if (out.empty()) {
            return out;
        }
        // Mask options that move pixels are accepted only when they lead to the very same
        // geometry. For an 800x600 init cropped to 512x512, the centred crop starts at x = 100;
        // anchor=left on the mask starts at 0 and is refused. The source sizes need no comparison,
        // as the alignment above made them equal.
        const bool same = t.crop_x == init.crop_x && t.crop_y == init.crop_y && t.crop_width == init.crop_width &&
                          t.crop_height == init.crop_height && t.resize_width == init.resize_width &&
                          t.resize_height == init.resize_height && t.output_width == init.output_width &&
                          t.output_height == init.output_height && t.pad_x == init.pad_x && t.pad_y == init.pad_y;
        if (!same) {
            fail("mask geometry conflicts with init; configure geometry on init and filter on mask");
            return {};
        }
        return out;
    }
    // Images with a requested size are cropped to its shape and scaled; the rest stay as they are.
    // resolve_mode may still override this from the rules.
    const ImageResizeMode default_mode = width > 0 ? ImageResizeMode::CropResize : ImageResizeMode::None;
    const ops::InterpolateMode default_interpolation =
        target == ImageTarget::Mask ? nearest_exact : ops::InterpolateMode::Nearest;
    const bool is_init = target == ImageTarget::Init;
    Tensor<float> out  = apply_geometry(tensor, target, index, width, height, default_mode, default_interpolation,
                                        is_init ? &init_transform_ : nullptr);
    if (is_init) {
        // apply_geometry records the transform before it touches pixels, so a recorded one does
        // not prove success; the output does. The mask must not follow an init image that failed.
        has_init_transform_ = !out.empty();
    }
    return out;
}

// Decides the geometry in whole pixels and leaves the pixel work to apply_transform. The tensor
// holds width, height, channels and a batch of one, in that order. transform_out may be null.
Tensor<float> ImagePreprocessor::apply_geometry(const Tensor<float>& tensor, ImageTarget target, int32_t index,
                                                int32_t width, int32_t height, ImageResizeMode default_mode,
                                                ops::InterpolateMode default_interpolation,
                                                ImageTransform* transform_out) const {
    if (!valid_ || tensor.empty()) {
        return {};
    }
    const std::string label = std::string(image_target_name(target)) + "[" + std::to_string(index) + "]";
    const ImageOptions options = resolve_options(target, index);
    const TensorShape& shape   = tensor.shape();
    if (tensor.dim() != 4 || shape[3] != 1 || shape[2] < 1 || shape[2] > 4 ||
        shape[0] > std::numeric_limits<int32_t>::max() || shape[1] > std::numeric_limits<int32_t>::max()) {
        fail(label + ": expected one image with 1 to 4 channels");
        return {};
    }
    const auto src_w = static_cast<int32_t>(shape[0]);
    const auto src_h = static_cast<int32_t>(shape[1]);
    // A size from the rules beats the arguments, and the arguments beat the source size.
    int32_t tw       = width > 0 ? width : src_w;
    int32_t th       = height > 0 ? height : src_h;
    const bool has_size = options.count("width") != 0;
    if (has_size) {
        parse_strict_int(options.at("width"), tw);
        parse_strict_int(options.at("height"), th);
    }
    const ImageResizeMode mode = resolve_mode(options, default_mode);
    const std::string anchor   = option_or(options, "anchor", "center");

    // Starts as the whole source stretched to the target, which is already the complete plan for
    // stretch mode. The branches below change what their mode needs.
    ImageTransform t;
    t.source_width  = src_w;
    t.source_height = src_h;
    t.crop_width    = src_w;
    t.crop_height   = src_h;
    t.resize_width  = tw;
    t.resize_height = th;
    t.output_width  = tw;
    t.output_height = th;
    if (mode == ImageResizeMode::None) {
        // Only a size written in the rules conflicts with mode=none. A size that comes from the
        // arguments is dropped, and the output keeps the source dimensions.
        if (has_size && (tw != src_w || th != src_h)) {
            fail(label + ": mode=none conflicts with requested dimensions");
            return {};
        }
        t.resize_width = t.output_width = src_w;
        t.resize_height = t.output_height = src_h;
    } else if (mode == ImageResizeMode::Crop || mode == ImageResizeMode::CropResize) {
        // Plain crop takes a window of exactly the target size and does not scale, so it fails
        // below when the source is smaller.
        int64_t cw = tw, ch = th;
        if (mode == ImageResizeMode::CropResize) {
            // Compares the aspect ratios by cross-multiplying in 64 bits, which avoids both
            // rounding and 32-bit overflow. For 800x600 to 512x768, 614400 is greater than 307200,
            // so the source is too wide: the full height is kept and the width becomes 600 * 512 /
            // 768 = 400, centred at x = 200.
            if (static_cast<int64_t>(src_w) * th > static_cast<int64_t>(src_h) * tw) {
                // Extreme shapes can divide down to 0, as 1000x1 to 1x1000 does; one pixel is kept
                // so that there is something to resize.
                cw = std::max<int64_t>(1, static_cast<int64_t>(src_h) * tw / th);
                ch = src_h;
            } else {
                cw = src_w;
                ch = std::max<int64_t>(1, static_cast<int64_t>(src_w) * th / tw);
            }
        }
        if (cw > src_w || ch > src_h) {
            fail(label + ": crop exceeds source dimensions");
            return {};
        }
        t.crop_width  = static_cast<int32_t>(cw);
        t.crop_height = static_cast<int32_t>(ch);
        t.crop_x      = anchor_offset(src_w - t.crop_width, anchor, true);
        t.crop_y      = anchor_offset(src_h - t.crop_height, anchor, false);
    } else if (mode == ImageResizeMode::FitPad) {
        // The smaller of the two scales makes the whole image fit. 800x600 into 512x512 scales by
        // 0.64 to 512x384 and leaves 128 rows, so a centred image starts at row 64. The clamps
        // keep rounding from going past the target and thin images from vanishing.
        const double s = std::min(static_cast<double>(tw) / src_w, static_cast<double>(th) / src_h);
        t.resize_width = static_cast<int32_t>(std::clamp<double>(std::round(s * src_w), 1.0, std::max(tw, 1)));
        t.resize_height = static_cast<int32_t>(std::clamp<double>(std::round(s * src_h), 1.0, std::max(th, 1)));
        t.pad_x = anchor_offset(tw - t.resize_width, anchor, true);
        t.pad_y = anchor_offset(th - t.resize_height, anchor, false);
    }
    if (t.output_width < 1 || t.output_height < 1) {
        fail(label + ": invalid output dimensions");
        return {};
    }
    // Caps pixels times channels below 2 to the power 62. Dividing the limit by the channels keeps
    // the check from overflowing, since a product of two 32-bit sizes fits in 64 bits.
    const uint64_t limit = ((uint64_t{1} << 62) - 1) / static_cast<uint64_t>(shape[2]);
    if (static_cast<uint64_t>(t.output_width) * static_cast<uint64_t>(t.output_height) > limit ||
        static_cast<uint64_t>(t.resize_width) * static_cast<uint64_t>(t.resize_height) > limit) {
        fail(label + ": image allocation size overflows");
        return {};
    }
    // Filled in before any pixel is processed, so the caller must judge success by the returned
    // tensor.
    if (transform_out != nullptr) {
        *transform_out = t;
    }
    return apply_transform(tensor, options, t, label, default_interpolation);
}

// Crops, resizes, clamps to 0..1 and then pastes the result onto a canvas of the padding colour.
// It takes the geometry as given, which lets the mask be run through the transform of init.
Tensor<float> ImagePreprocessor::apply_transform(const Tensor<float>& tensor, const ImageOptions& options,
                                                 const ImageTransform& t, const std::string& label,
                                                 ops::InterpolateMode default_interpolation) const {
    const std::string filter  = option_or(options, "filter", "auto");
    ops::InterpolateMode mode = default_interpolation;
    parse_enum(filter, filter_modes, mode);
    const std::string antialias_text = option_or(options, "antialias", "auto");
    // One shrinking side is enough for auto to switch antialiasing on with a blending filter. An
    // explicit true also applies when the image grows.
    const bool shrinks = t.resize_width < t.crop_width || t.resize_height < t.crop_height;
    const bool antialias =
        antialias_text == "true" || (antialias_text == "auto" && is_filter_mode(mode) && shrinks);
    // The constructor catches nearest filters named in the rules; this catches antialias=true
    // together with filter=auto when the default turns out to be a nearest mode.
    if (antialias && !is_filter_mode(mode)) {
        fail(label + ": antialias requires bilinear, bicubic, or lanczos");
        return {};
    }
    const int64_t channels = tensor.shape()[2];
    Tensor<float> out;
    try {
        Tensor<float> crop = ops::slice(tensor, 0, t.crop_x, static_cast<int64_t>(t.crop_x) + t.crop_width);
        crop               = ops::slice(crop, 1, t.crop_y, static_cast<int64_t>(t.crop_y) + t.crop_height);
        const int64_t crop_pixels = static_cast<int64_t>(t.crop_width) * t.crop_height;
        // Blending would otherwise let the hidden colour of transparent pixels leak into visible
        // ones. Averaging opaque red with transparent green gives half red, half green; weighted
        // by alpha it gives 0.5 red at alpha 0.5, and the division afterwards restores pure red.
        // Without a resize nothing is blended and the step is skipped.
        const bool premultiply    = channels == 4 && is_filter_mode(mode) &&
                                 (t.resize_width != t.crop_width || t.resize_height != t.crop_height);
        if (premultiply) {
            float* v = crop.values().data();
            for (int64_t c = 0; c < 3; ++c) {
                for (int64_t i = 0; i < crop_pixels; ++i) {
                    // Channels lie one after another as whole planes, so channel c starts at c *
                    // crop_pixels and alpha is plane 3.
                    v[c * crop_pixels + i] *= v[3 * crop_pixels + i];
                }
            }
        }
        Tensor<float> resized =
            ops::interpolate(crop, {t.resize_width, t.resize_height, channels, 1}, mode, false, antialias);
        const int64_t pixels = static_cast<int64_t>(t.resize_width) * t.resize_height;
        float* r             = resized.values().data();
        if (premultiply) {
            for (int64_t i = 0; i < pixels; ++i) {
                const float a = r[3 * pixels + i];
                for (int64_t c = 0; c < 3; ++c) {
                    // Nearly transparent pixels become black, because dividing by a tiny alpha
                    // would blow up rounding noise. Bicubic and Lanczos can push alpha above 1,
                    // and the cap keeps that from darkening the colour.
                    r[c * pixels + i] = a <= 1e-6f ? 0.0f : r[c * pixels + i] / std::min(a, 1.0f);
                }
            }
        }
        // Bicubic and Lanczos overshoot at hard edges, so values can leave 0..1. This has to
        // follow the division by alpha, which changes the values again.
        for (float& v : resized.values()) {
            v = std::min(std::max(v, 0.0f), 1.0f);
        }
        std::string color = option_or(options, "pad_color", "#000000ff");
        // A colour without alpha is opaque.
        if (color.size() == 7) {
            color += "ff";
        }
        float rgba[4];
        for (int i = 0; i < 4; ++i) {
            // Takes two hex digits per component: in #ff8000 the second pair, 80, is 128 and gives
            // about 0.502. The canvas uses as many components as the image has channels, so a
            // one-channel image is padded with the first.
            rgba[i] = static_cast<float>(std::strtol(color.substr(1 + 2 * i, 2).c_str(), nullptr, 16)) / 255.0f;
        }
        const int64_t ow = t.output_width, oh = t.output_height;
        out              = Tensor<float>({ow, oh, channels, 1});
        float* o         = out.values().data();
        for (int64_t c = 0; c < channels; ++c) {
            for (int64_t y = 0; y < oh; ++y) {
                for (int64_t x = 0; x < ow; ++x) {
                    // Goes from canvas to image coordinates. With pad_y = 64 and 384 resized rows,
                    // canvas rows 64 to 447 take image pixels and the rest take the padding
                    // colour. Without padding, as in the crop modes, every position is inside.
                    const int64_t sx = x - t.pad_x, sy = y - t.pad_y;
                    const bool inside = sx >= 0 && sx < t.resize_width && sy >= 0 && sy < t.resize_height;
                    o[(c * oh + y) * ow + x] = inside ? r[(c * t.resize_height + sy) * t.resize_width + sx] : rgba[c];
                }
            }
        }
    } catch (const std::bad_alloc&) {
        fail("could not allocate input preprocessing buffer");
        return {};
    }
    LOG_INFO("preprocess %s: %dx%d crop=(%d,%d,%d,%d) resize=%dx%d pad=(%d,%d) output=%dx%d filter=%s(%d) "
             "antialias=%s",
             label.c_str(), t.source_width, t.source_height, t.crop_x, t.crop_y, t.crop_width, t.crop_height,
             t.resize_width, t.resize_height, t.pad_x, t.pad_y, t.output_width, t.output_height, filter.c_str(),
             static_cast<int>(mode), antialias ? "true" : "false");
    return out;
}

// An explicit mode wins, and auto counts as not given. A rule that sets a size while the default
// is none gets stretch, because none would reject any size that differs from the source.
ImageResizeMode resolve_mode(const ImageOptions& options, ImageResizeMode default_mode) {
    auto it = options.find("mode");
    ImageResizeMode mode;
    if (it != options.end() && it->second != "auto" && parse_enum(it->second, image_resize_modes, mode)) {
        return mode;
    }
    if (options.count("width") != 0) {
        return default_mode == ImageResizeMode::None ? ImageResizeMode::Stretch : default_mode;
    }
    return default_mode;
}

// space is the number of spare pixels on one axis, for the crop window or for the padding. An
// anchor that belongs to the other axis centres this one, so top still centres horizontally. An
// odd remainder rounds down: 5 spare pixels put 2 in front.
int32_t anchor_offset(int32_t space, const std::string& anchor, bool horizontal) {
    const char* start = horizontal ? "left" : "top";
    const char* end   = horizontal ? "right" : "bottom";
    if (anchor == start) {
        return 0;
    }
    if (anchor == end) {
        return space;
    }
    return space / 2;
}

// Tries sizes whose sides are multiples of step, at least 4 steps long, with an area within 10
// percent of budget, and picks the one closest in shape to the source. A square source with budget
// 1048576 and step 64 gets 1024x1024.
std::pair<int32_t, int32_t> select_image_size_bucket(int32_t w, int32_t h, int32_t budget, int32_t step,
                                                     int32_t fallback_width, int32_t fallback_height) {
    if (w <= 0 || h <= 0 || budget <= 0 || step <= 0) {
        return {fallback_width, fallback_height};
    }
    const double source_ratio = static_cast<double>(w) / h;
    const int64_t b           = budget;
    bool found                = false;
    int64_t best_score = 0, best_distance = 0;
    int32_t best_w = fallback_width, best_h = fallback_height;
    // The bounds keep the area below twice the budget, which makes the search finite; the exact
    // area test is inside. A budget too small for the step runs no iteration: 10000 with step 64
    // gives a bound of 78 against a start of 256, and the fallback is returned.
    for (int64_t cw = 4 * int64_t{step}; cw < 2 * b / (4 * int64_t{step}); cw += step) {
        for (int64_t ch = 4 * int64_t{step}; ch < 2 * b / cw; ch += step) {
            const int64_t area = cw * ch;
            if (static_cast<double>(area) < 0.9 * b || static_cast<double>(area) > 1.1 * b) {
                continue;
            }
            const double ratio    = static_cast<double>(cw) / ch;
            // Taking the smaller of the two quotients treats too wide and too tall alike; a source
            // ratio of 1.5 against 1.6 gives 0.9375 and a score of 62500000. Rounding to an
            // integer turns ratios that differ by floating-point noise into true ties, which the
            // next test can then decide.
            const int64_t score   = std::llround((1.0 - std::min(source_ratio / ratio, ratio / source_ratio)) * 1e9);
            const int64_t distance = std::llabs(area - b);
            // Ties on shape go to the area nearest the budget, then to the wider size.
            if (!found || score < best_score || (score == best_score && distance < best_distance) ||
                (score == best_score && distance == best_distance && cw > best_w)) {
                found         = true;
                best_score    = score;
                best_distance = distance;
                best_w        = static_cast<int32_t>(cw);
                best_h        = static_cast<int32_t>(ch);
            }
        }
    }
    return {best_w, best_h};
}

Tensor<float> resize_and_center_crop(const Tensor<float>& tensor, int32_t w, int32_t h, ops::InterpolateMode mode) {
    const TensorShape& shape = tensor.shape();
    // The larger scale makes the image cover the target on both axes, and rounding up keeps it
    // from ending a pixel short, which would put the slice out of range. For 800x600 to 512x512
    // the width becomes 683, and the crop starts at column 85.
    const double s  = std::max(static_cast<double>(w) / shape[0], static_cast<double>(h) / shape[1]);
    std::vector<int64_t> size(shape.begin(), shape.end());
    size[0] = static_cast<int64_t>(std::ceil(s * shape[0]));
    size[1] = static_cast<int64_t>(std::ceil(s * shape[1]));
    const Tensor<float> resized = ops::interpolate(tensor, size, mode, false, false);
    const int64_t x0            = (size[0] - w) / 2;
    const int64_t y0            = (size[1] - h) / 2;
    return ops::slice(ops::slice(resized, 0, x0, x0 + w), 1, y0, y0 + h);
}

} // namespace vx

/*
 * Works out what an image request would cost in bytes, tags and pixels, and turns the first limit
 * it exceeds into an error text. request_bounds copies the limits out of the runtime, and
 * request_bounds_error goes through the texts before it asks request_pixels for the total. That
 * total is built from saturating sums and products, so an oversized request ends at the largest
 * count instead of wrapping to a small one. Nothing here changes the request.
 */
#include "request_bounds.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <limits>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "core/text/arg_parse.h"
#include "detailer/adetail_settings.h"
#include "runtime.h"
#include "runtime/image_preprocess.h"

namespace {

// Adding to a total that has reached this value leaves it there, so an overflow early in a sum is
// still visible at the end.
constexpr uint64_t kLargest = std::numeric_limits<uint64_t>::max();

uint64_t add_saturating(uint64_t a, uint64_t b) {
    // Compares before adding, because an unsigned sum wraps silently, while kLargest - b cannot go
    // below zero. With a = kLargest - 3 and b = 10 the test holds and the result is kLargest.
    return a > kLargest - b ? kLargest : a + b;
}

uint64_t mul_saturating(uint64_t a, uint64_t b) {
    // The a != 0 test guards the division, and a zero on either side gives 0. As the division
    // rounds down, b > kLargest / a holds exactly when the product does not fit.
    return a != 0 && b > kLargest / a ? kLargest : a * b;
}

// A side of the generation size: the library's default when unset, at least 1.
uint64_t generation_side(const std::optional<int32_t>& side) {
    // The clamp has to come before the cast: a side of -5 becomes 1, where a direct cast would
    // make it a huge unsigned number.
    return uint64_t(std::max(side.value_or(k_library_default_side), 1));
}

uint64_t pixels_of(const VXImage& image) {
    // Casting the first factor makes the multiplication 64-bit. An image without data counts as 0,
    // which request_pixels takes as "not given".
    return image.data != nullptr ? uint64_t(image.width) * image.height : 0;
}

// The width x height the preprocessing rules give image `index` of `target`
// (index rules over general ones, later rules over earlier ones, as the
// preprocessor resolves them); 0 when no rule sizes it. Rules the
// preprocessor refuses cost nothing here: it refuses the generation.
uint64_t rule_pixels(const vx::ImagePreprocessor& rules, vx::ImageTarget target, size_t index) {
    if (!rules.valid()) {
        return 0;
    }
    // The index is capped before it is narrowed, so a large size_t cannot turn into a negative
    // index.
    const vx::ImageOptions options =
        rules.resolve_options(target, static_cast<int32_t>(std::min<size_t>(index, INT32_MAX)));
    const auto width  = options.find("width");
    const auto height = options.find("height");
    int w = 0, h = 0;
    // The end() tests come first because the parsing dereferences both iterators. A rule that
    // gives only one side, or a side that is not a strict integer of at least 1, counts as no
    // size.
    if (width == options.end() || height == options.end() || !parse_strict_int(width->second, w) ||
        !parse_strict_int(height->second, h) || w < 1 || h < 1) {
        return 0;
    }
    // Two positive ints multiply to less than 2^62, so this product needs no saturation.
    return uint64_t(w) * uint64_t(h);
}

// Pixels of the images of a list, and of what the rules make of each.
uint64_t list_pixels(const std::vector<VXImageOwner>& images, const vx::ImagePreprocessor& rules,
                     vx::ImageTarget target) {
    // The position in the list is also the index for the rules. Two 512 x 512 images with a 256 x
    // 256 rule for both come to 2 * (262144 + 65536) = 655360. The rule's size is added even for
    // an entry without data.
    uint64_t total = 0;
    for (size_t i = 0; i < images.size(); ++i) {
        total = add_saturating(total, pixels_of(images[i]));
        total = add_saturating(total, rule_pixels(rules, target, i));
    }
    return total;
}

// What one detailer pass makes for one image: an inpainting canvas for each
// detection it may redraw, as the detailer reads the pass (its arguments over
// the pass's size, the detection count capped at `detection_limit`): one
// when the masks are merged, else mask_k_largest when set, else
// max_detections. Arguments the detailer refuses cost nothing here: it
// refuses the pass.
uint64_t inpaint_pixels(const ServerADetailerPass& pass, uint64_t detection_limit) {
    vx::ADetailConfig detail;
    detail.extra_args      = pass.args.c_str();
    // Capped before narrowing: a limit of 5000000000 is passed on as INT32_MAX, not as a wrapped
    // number.
    detail.detection_limit = static_cast<int32_t>(std::min<uint64_t>(detection_limit, INT32_MAX));
    vx::ImageConfig config;
    // An unset or non-positive side leaves the value ImageConfig starts with.
    if (pass.width && *pass.width > 0) {
        config.width = *pass.width;
    }
    if (pass.height && *pass.height > 0) {
        config.height = *pass.height;
    }
    vx::detailer::ADetailerParams params;
    vx_status_t status = VX_STATUS_OK;
    if (!vx::detailer::read_adetail_settings(detail, config, vx::detailer::kMaxImageSide,
                                             vx::detailer::kMaxImageSide, params, status)) {
        return 0;
    }
    // With max_detections at 8, a mask_k_largest of 3 gives 3 canvases, one of 20 gives 8, and
    // merged masks give 1 whatever the other two say.
    const int32_t redrawn = params.merge_masks          ? 1
                            : params.mask_k_largest > 0 ? std::min(params.mask_k_largest, params.max_detections)
                                                        : params.max_detections;
    // Three canvases of 1024 x 1024 come to 3145728 pixels.
    return mul_saturating(uint64_t(redrawn), mul_saturating(uint64_t(params.inpaint_width), params.inpaint_height));
}

} // namespace

uint64_t count_prompt_tags(const std::string& text) {
    uint64_t count = 0;
    for (const char* tag : {"<lora:", "<image:"}) {
        // Each search resumes one byte after the last hit. Just the opening of a tag is matched,
        // in lower case, so an unclosed tag counts and so does a repeated one:
        // "<lora:a:1><lora:a:1><image:0>" gives 3.
        for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
            ++count;
        }
    }
    return count;
}

HiresTarget hires_target(const VXGenerationParams& p) {
    HiresTarget target;
    // From here on 0 means "not named", so a zero or negative side is treated like an unset one.
    target.width  = p.hires_target_width && *p.hires_target_width > 0 ? *p.hires_target_width : 0;
    target.height = p.hires_target_height && *p.hires_target_height > 0 ? *p.hires_target_height : 0;
    if (target.width == 0 && target.height == 0) {
        // The order of the arguments matters for a NaN scale: std::max returns its first argument
        // when the comparison is false, so NaN becomes 0.
        const double scale = std::max(0.0, double(p.hires_scale.value_or(2.0f)));
        const double limit = double(UINT32_MAX);
        // Adding 0.5 and truncating rounds to the nearest pixel: 1.5 times 513 is 769.5, which
        // gives 770. The limit is applied before the cast because converting a double too large
        // for uint64_t is undefined behaviour; an infinite scale ends at UINT32_MAX.
        target.width       = uint64_t(std::min(limit, scale * double(generation_side(p.width)) + 0.5));
        target.height      = uint64_t(std::min(limit, scale * double(generation_side(p.height)) + 0.5));
    } else if (target.width == 0) {
        target.width = target.height;
    } else if (target.height == 0) {
        target.height = target.width;
    }
    return target;
}

uint64_t request_pixels(const ImgGenJobRequest& request, uint64_t detection_limit) {
    const VXGenerationParams& p = request.params;
    // An unset, zero or negative batch count is taken as one image.
    const uint64_t batch        = uint64_t(std::max(p.batch_count.value_or(1), 1));
    const uint64_t generated    = mul_saturating(generation_side(p.width), generation_side(p.height));
    // A NUL in the rules would end them here; request_bounds_error turns such a text away before
    // it calls this function.
    const vx::ImagePreprocessor rules(p.image_preprocess.c_str());

    uint64_t total = mul_saturating(batch, generated);
    // Single inputs: the image, and its preprocessed form (the rule's size, or
    // the generation size for those brought to it; a mask follows the init
    // image's rule when it has none of its own).
    const struct {
        // Refers to the image inside the request, so the table copies no pixels and must not
        // outlive `request`.
        const VXImageOwner& image;
        vx::ImageTarget target;
        // False for the IP adapter image alone: without a rule it costs just its own pixels.
        bool to_generation_size;
    } singles[] = {
        {p.init_image, vx::ImageTarget::Init, true},
        {p.mask_image, vx::ImageTarget::Mask, true},
        {p.control_image, vx::ImageTarget::Control, true},
        {p.ip_adapter_image, vx::ImageTarget::IpAdapter, false},
        {p.end_image, vx::ImageTarget::End, true},
    };
    for (const auto& single : singles) {
        const uint64_t own = pixels_of(single.image);
        // An input that is not given is skipped before its rules are looked up, so a rule for it
        // adds nothing.
        if (own == 0) {
            continue;
        }
        uint64_t prepared = rule_pixels(rules, single.target, 0);
        if (prepared == 0 && single.target == vx::ImageTarget::Mask) {
            prepared = rule_pixels(rules, vx::ImageTarget::Init, 0);
        }
        // The last fallback, after the input's own rule and, for a mask, the init image's. A 512 x
        // 512 mask without rules in a 1024 x 1024 generation adds 262144 + 1048576 = 1310720.
        if (prepared == 0 && single.to_generation_size) {
            prepared = generated;
        }
        total = add_saturating(total, add_saturating(own, prepared));
    }
    total = add_saturating(total, list_pixels(p.ref_images, rules, vx::ImageTarget::Ref));
    total = add_saturating(total, list_pixels(p.pm_id_images, rules, vx::ImageTarget::Id));
    total = add_saturating(total, list_pixels(p.control_frames, rules, vx::ImageTarget::ControlFrame));
    // Prompt images and the frames of reference videos count at their own size, with no rule
    // looked up for them.
    for (const auto& [id, image] : p.prompt_images) {
        total = add_saturating(total, pixels_of(image));
    }
    for (const std::vector<VXImageOwner>& video : p.ref_videos) {
        for (const VXImageOwner& frame : video) {
            total = add_saturating(total, pixels_of(frame));
        }
    }

    // The hires size comes on top of the generation size: a batch of 2 at 512 x 512 with scale 2
    // adds 2097152 to the 524288 already counted.
    if (p.hires_enabled.value_or(false)) {
        const HiresTarget target = hires_target(p);
        total = add_saturating(total, mul_saturating(batch, mul_saturating(target.width, target.height)));
    }

    if (detection_limit > 0 && request.adetailer) {
        // A copy, so that the fallback pass below can be added without touching the const request.
        std::vector<ServerADetailerPass> passes = request.adetailer_passes;
        if (passes.empty()) {
            ServerADetailerPass pass;
            pass.args = p.extra_ad_args;
            passes.push_back(pass);
        }
        for (const ServerADetailerPass& pass : passes) {
            // Passes add up: two passes over a batch of 2, each with 4 canvases of 512 x 512, add
            // 4194304 pixels.
            total = add_saturating(total, mul_saturating(batch, inpaint_pixels(pass, detection_limit)));
        }
    }
    return total;
}

// The order of the checks matters: the pixel count reads the rules and detailer arguments as C
// strings, so they must be known to hold no NUL by then.
std::string request_bounds_error(const ImgGenJobRequest& request, const RequestBounds& bounds) {
    const VXGenerationParams& p = request.params;
    // Pairs a display name with a pointer into the request, so long prompts are not copied.
    std::vector<std::pair<std::string, const std::string*>> prompts = {
        {"prompt", &p.prompt},
        {"negative_prompt", &p.negative_prompt},
        {"ad_prompt", &p.ad_prompt},
        {"ad_negative_prompt", &p.ad_negative_prompt},
    };
    for (size_t i = 0; i < request.adetailer_passes.size(); ++i) {
        const std::string pass = "detailer pass " + std::to_string(i + 1);
        prompts.push_back({pass + " prompt", &request.adetailer_passes[i].prompt});
        prompts.push_back({pass + " negative prompt", &request.adetailer_passes[i].negative_prompt});
    }
    const auto too_long = [&](const std::string& name, size_t size) {
        return name + " is " + std::to_string(size) + " bytes long, more than the server's limit of " +
               std::to_string(bounds.max_prompt_bytes);
    };
    for (const auto& [name, text] : prompts) {
        // A NUL would end the text where the library reads it.
        if (text->find('\0') != std::string::npos) {
            return name + " holds a NUL character";
        }
        // The limit is inclusive and counts bytes, not characters. Testing it before the tags
        // keeps the tag search to texts of bounded length.
        if (text->size() > bounds.max_prompt_bytes) {
            return too_long(name, text->size());
        }
        const uint64_t tags = count_prompt_tags(*text);
        if (tags > bounds.max_prompt_tags) {
            return name + " holds " + std::to_string(tags) + " <lora:...> and <image:...> tags, more than the " +
                   "server's limit of " + std::to_string(bounds.max_prompt_tags);
        }
    }
    // The other texts of the request that its results carry, under the same
    // bound as a prompt, named by their keys; none may hold a NUL either.
    std::vector<std::pair<std::string, const std::string*>> texts = {
        {"sample_params.extra_sample_args", &p.extra_sample_args},
        {"high_noise_sample_params.extra_sample_args", &p.high_noise_extra_sample_args},
        {"ref_image_args", &p.ref_image_args},
        {"image_preprocess", &p.image_preprocess},
        {"cache_mode", &p.cache_mode},
        {"cache_option", &p.cache_option},
        {"scm_mask", &p.scm_mask},
        {"vae_tiling_params.extra_tiling_args", &p.extra_tiling_args},
        {"extra_ad_args", &p.extra_ad_args},
        {"hires_upscaler_name", &p.hires_upscaler_name},
        {"preview", &request.preview},
    };
    const std::pair<const char*, const std::optional<std::string>*> optional_texts[] = {
        {"hires.upscaler", &p.hires_upscaler},
        {"control_type", &p.control_type},
        {"sample_params.scheduler", &p.sample_params.scheduler},
        {"sample_params.sample_method", &p.sample_params.sample_method},
        {"high_noise_sample_params.scheduler", &p.high_noise_sample_params.scheduler},
        {"high_noise_sample_params.sample_method", &p.high_noise_sample_params.sample_method},
    };
    for (const auto& [name, text] : optional_texts) {
        if (text->has_value()) {
            // Points at the string inside the optional, which belongs to the request and so stays
            // valid after this loop.
            texts.push_back({name, &**text});
        }
    }
    for (size_t i = 0; i < request.adetailer_passes.size(); ++i) {
        texts.push_back({"detailer pass " + std::to_string(i + 1) + " args", &request.adetailer_passes[i].args});
    }
    for (const auto& [name, text] : texts) {
        if (text->find('\0') != std::string::npos) {
            return name + " holds a NUL character";
        }
        if (text->size() > bounds.max_prompt_bytes) {
            return too_long(name, text->size());
        }
    }
    const uint64_t pixels = request_pixels(request, bounds.detection_limit);
    if (pixels > bounds.max_pixels) {
        return "the request makes the server hold or produce " + std::to_string(pixels) +
               " pixels (input images, preprocessing targets, generated, hires and detailer sizes), more than "
               "its budget of " +
               std::to_string(bounds.max_pixels);
    }
    return {};
}

RequestBounds request_bounds(ServerRuntime* runtime) {
    // Held until the return, so the server settings and the detection model path are read under
    // one lock. The caller gets plain numbers and needs no lock to use them.
    std::shared_lock<std::shared_mutex> lock(*runtime->params_mutex);
    const VXSvrParams& svr = *runtime->svr_params;
    RequestBounds bounds;
    // A negative setting becomes 0, not a huge unsigned limit; at 0 only empty texts pass.
    bounds.max_prompt_bytes = uint64_t(std::max(svr.max_prompt_length, 0));
    bounds.max_prompt_tags  = uint64_t(std::max(svr.max_prompt_tags, 0));
    bounds.max_pixels       = svr.request_image_limits().max_pixels;
    // With a model path set the limit is at least 1, because request_pixels reads 0 as "no
    // detailer passes".
    bounds.detection_limit =
        runtime->gen_params->ad_model_path.empty() ? 0 : uint64_t(std::max(svr.max_ad_detections, 1));
    return bounds;
}

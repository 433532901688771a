/*
 * Detection runs once on the input image, and the masks it yields are then processed in order
 * against a single working copy. Each mask gets its own prompt segment, crop, seed and generation
 * settings, and its repainted crop is blended into the copy before the next crop is cut, so
 * overlapping masks build on each other's output. Pixel buffers and generation results sit in
 * owning pointers, which lets an early return release them. The working copy changes owner only at
 * the end, when it becomes the one image of the result.
 */
#include "detailer/adetail_pass.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/context.h"
#include "api/generate.h"
#include "api/result.h"
#include "core/api_error.h"
#include "core/graph/ggml_extend_backend.h"
#include "core/log.h"
#include "detailer/adetail_settings.h"
#include "detailer/adetailer_handle.h"
#include "detailer/detection_masks.h"
#include "detailer/image_ops.h"
#include "pipeline/generation_context.h"
#include "pipeline/generation_info.h"
#include "pipeline/request.h"

namespace vx::detailer {

namespace detail {
InpaintCall inpaint_call = vx::generate_image;
} // namespace detail

namespace {

struct FreeBytes {
    // Pixel buffers here come from malloc, as in working_copy, so they must go back through free
    // and not through delete.
    void operator()(uint8_t* p) const { std::free(p); }
};
using Pixels = std::unique_ptr<uint8_t, FreeBytes>;

struct FreeResult {
    void operator()(ImageGenerationResult* r) const { free_image_generation_result(r); }
};

// The image the masks are composited into: an RGBA image byte for byte (its
// alpha stays as it is), anything else as three channels.
Image working_copy(const Image& image) {
    if (image.channels == 4) {
        // The cast comes first so that the whole product is computed in size_t. In 32 bits, a
        // 40000 x 40000 image would need 6,400,000,000 bytes and wrap.
        const size_t bytes = static_cast<size_t>(image.width) * image.height * 4;
        auto*        data  = static_cast<uint8_t*>(std::malloc(bytes));
        // An Image with null data is the failure signal; run_adetail turns it into an
        // out-of-memory status.
        if (data == nullptr) {
            return {};
        }
        std::memcpy(data, image.data, bytes);
        return {image.width, image.height, 4, data};
    }
    // Cropping the whole image at its own size changes no dimensions; the call is made for its
    // fresh three-channel buffer.
    const CropRegion whole{0, 0, static_cast<int32_t>(image.width), static_cast<int32_t>(image.height)};
    return resize_crop_image(image, whole, static_cast<int32_t>(image.width), static_cast<int32_t>(image.height));
}

// The settings of one mask's generation: the seed-resolved configuration
// redirected to the crop, with the features that do not apply to a crop off.
ImageConfig inpaint_config(const ImageConfig& resolved, const ADetailerParams& params, const std::string& prompt,
                           const std::string& negative_prompt, const Image& crop, const Image& mask, int32_t index) {
    // The copy is shallow: the prompts, crop and mask set below are borrowed pointers, so the
    // caller must keep the strings and buffers alive until the generation returns.
    ImageConfig gen     = resolved;
    gen.prompt          = prompt.c_str();
    gen.negative_prompt = negative_prompt.c_str();
    gen.init_image      = crop;
    gen.ref_images      = nullptr;
    gen.ref_image_count = 0;
    gen.mask_image      = mask;
    gen.width           = params.inpaint_width;
    gen.height          = params.inpaint_height;
    gen.strength        = params.denoising_strength;
    // Unsigned arithmetic: the largest seed wraps to 0 instead of overflowing.
    gen.seed = static_cast<int64_t>((static_cast<uint64_t>(resolved.seed) + static_cast<uint64_t>(index)) &
                                    static_cast<uint64_t>(INT64_MAX));
    // One image per mask is enough, because run_adetail composites only images[0].
    gen.batch_count                 = 1;
    gen.control_image               = Image{};
    gen.hires.enabled               = false;
    gen.image_preprocess.rules      = nullptr;
    gen.photomaker                  = PhotoMakerConfig{};
    gen.pulid                       = PuLIDConfig{};
    gen.sample.guidance.img_cfg     = INFINITY;
    // Zero steps keeps the configuration's own count and sigmas. An override also drops the sigma
    // list, which would otherwise still describe the old schedule.
    if (params.steps >= 1) {
        gen.sample.steps       = params.steps;
        gen.sample.sigmas      = nullptr;
        gen.sample.sigma_count = 0;
    }
    // A negative value means no override, so 0 is a real setting and replaces the configured
    // scale.
    if (params.cfg_scale >= 0.0f) {
        gen.sample.guidance.txt_cfg = params.cfg_scale;
    }
    // The COUNT enumerator stands for "not set" here and for the scheduler below; the configured
    // choice then stays.
    if (params.sample_method != VX_SAMPLE_METHOD_COUNT) {
        gen.sample.method = params.sample_method;
    }
    if (params.scheduler != VX_SCHEDULER_COUNT) {
        gen.sample.scheduler = params.scheduler;
    }
    return gen;
}

} // namespace

// Splits the text at each separator, then picks a segment by clamped index. With
// "face[SEP][SEP]hand, [PROMPT]" and the image prompt "a cat", index 0 gives "face", index 1 has
// an empty segment and gives "a cat", and index 2 or higher gives "hand, a cat".
std::string resolve_prompt(const char* detailer, const char* image_prompt, int32_t index) {
    const std::string text   = detailer != nullptr ? detailer : "";
    const std::string prompt = image_prompt != nullptr ? image_prompt : "";
    static const std::string kSep    = "[SEP]";
    static const std::string kPrompt = "[PROMPT]";
    std::vector<std::string> segments;
    size_t                   start = 0;
    for (;;) {
        const size_t at = text.find(kSep, start);
        // A segment is pushed before the loop can end, so even an empty text yields one and the
        // size() - 1 below cannot wrap.
        segments.push_back(trim_copy(text.substr(start, at == std::string::npos ? std::string::npos : at - start)));
        if (at == std::string::npos) {
            break;
        }
        start = at + kSep.size();
    }
    std::string segment = segments[std::min<size_t>(static_cast<size_t>(std::max(index, 0)), segments.size() - 1)];
    if (segment.empty()) {
        return prompt;
    }
    for (size_t at = segment.find(kPrompt); at != std::string::npos; at = segment.find(kPrompt, at)) {
        segment.replace(at, kPrompt.size(), prompt);
        // Continues after the inserted text. An image prompt that itself contains "[PROMPT]" would
        // otherwise be found again and expanded without end.
        at += prompt.size();
    }
    return segment;
}

bool run_adetail(vx_adetailer* handle, vx_ctx_t* ctx, Image image, const ADetailConfig& detail,
                 const ImageConfig& config, vx_result** out, vx_status_t& status) {
    if (out == nullptr) {
        return false;
    }
    *out = nullptr;
    // These checks come before the settings are read, so such a call leaves `status` as the caller
    // preset it.
    if (handle == nullptr || ctx == nullptr || handle->detector == nullptr || image.data == nullptr ||
        image.width == 0 || image.height == 0 || image.channels == 0) {
        return false;
    }
    ADetailerParams params;
    SettingsProblem problem;
    if (!read_adetail_settings(detail, config, image.width, image.height, params, status, &problem)) {
        api::error(status, nullptr, ("ADetailer failed: " + problem.message).c_str());
        return false;
    }
    // Like a generation, a pass starts uncancelled; a cancellation that
    // arrives while it runs ends it before the next mask.
    std::optional<pipeline::GenerationContext> generation;
    // Without an engine there is nothing to poll, and the cancellation check in the loop is
    // skipped.
    if (VeltrixGGML* engine = api::engine_of(ctx)) {
        generation.emplace(*engine);
        generation->reset_cancel();
    }
    ImageConfig resolved = config;
    // The seed is fixed once, before the loop, so that the recorded generation information and the
    // seeds of all masks derive from the same number.
    resolved.seed        = pipeline::resolve_seed(config.seed);
    const nlohmann::json info = adetailer_generation_info(detail, resolved);

    const int32_t W = static_cast<int32_t>(image.width);
    const int32_t H = static_cast<int32_t>(image.height);
    std::vector<ADetailerDetection> found = handle->detector->predict(image, params);
    found                                 = filter_and_sort_detections(std::move(found), params, image.width,
                                                                       image.height);
    const std::vector<Mask> masks = detection_masks(found, params, W, H);

    Image working = working_copy(image);
    // Takes ownership at once, so each return before the release below frees the copy.
    Pixels working_pixels(working.data);
    if (working.data == nullptr) {
        status = VX_STATUS_OUT_OF_MEMORY;
        return false;
    }
    int32_t applied = 0;
    for (size_t m = 0; m < masks.size(); ++m) {
        // The index counts masks, not generations. A skipped mask still uses up its prompt segment
        // and seed offset: with seed 100 and mask 1 skipped, mask 2 still runs with seed 102.
        const int32_t     i        = static_cast<int32_t>(m);
        const std::string positive = resolve_prompt(params.prompt, config.prompt, i);
        const std::string negative = resolve_prompt(params.negative_prompt, config.negative_prompt, i);
        // Trimmed again because an empty segment returns the image prompt as it was given, with
        // its surrounding spaces.
        if (trim_copy(positive) == "[SKIP]") {
            continue;
        }
        CropRegion crop;
        if (!inpaint_crop_region(masks[m], params, W, H, &crop)) {
            continue;
        }
        // Checked just before the costly work. Masks skipped above never reach it, and a cancelled
        // pass returns no partly detailed image.
        if (generation && generation->cancelled_all()) {
            status = api::error(VX_STATUS_CANCELLED, nullptr, "generation cancelled");
            return false;
        }
        // Cuts from the working copy and not from the input image, so this crop shows what earlier
        // masks have already repainted.
        Image  crop_image = resize_crop_image(working, crop, params.inpaint_width, params.inpaint_height);
        Pixels crop_pixels(crop_image.data);
        Mask   mask_crop = crop_mask(masks[m], crop, params.inpaint_width, params.inpaint_height);
        if (crop_image.data == nullptr || mask_crop.bytes.empty()) {
            status = VX_STATUS_OUT_OF_MEMORY;
            return false;
        }
        const Image mask_image{static_cast<uint32_t>(params.inpaint_width),
                               static_cast<uint32_t>(params.inpaint_height), 1, mask_crop.bytes.data()};
        const ImageConfig gen = inpaint_config(resolved, params, positive, negative, crop_image, mask_image, i);

        ImageGenerationResult* raw = nullptr;
        status                     = detail::inpaint_call(ctx, gen, &raw, nullptr);
        // Wrapped before the status is looked at, so a result that arrives together with an error
        // is freed too.
        std::unique_ptr<ImageGenerationResult, FreeResult> result(raw);
        // The crop and mask buffers were only borrowed by `gen`. They can go now that the call is
        // over, which lowers the memory held during compositing.
        crop_pixels.reset();
        mask_crop = Mask{};
        if (status != VX_STATUS_OK) {
            return false;
        }
        // A successful status alone does not prove that there is a picture to composite.
        if (result == nullptr || result->images == nullptr || result->count < 1 ||
            result->images[0].image.data == nullptr) {
            status = api::error(VX_STATUS_FAILED, nullptr, "inpainting returned no image");
            return false;
        }
        // The blur reaches less than 3 * radius + 1 pixels: blurring the mask
        // over the crop and that margin gives the crop what blurring it over
        // the whole image would.
        const int32_t    reach = 3 * params.mask_blur + 1;
        // The window is clamped to the image. With mask_blur 4 the reach is 13, so a crop starting
        // at x = 10 gets a window starting at 0, not -3.
        const CropRegion window{std::max(crop.x0 - reach, 0), std::max(crop.y0 - reach, 0),
                                std::min(crop.x1 + reach, W), std::min(crop.y1 + reach, H)};
        composite_crop(working, result->images[0].image,
                       gaussian_blur_mask(mask_window(masks[m], window), params.mask_blur), crop);
        ++applied;
    }

    const std::vector<nlohmann::json> infos = {info};
    // Allocated while working_pixels still owns the pixels, so a failure here leaks nothing.
    auto* record = static_cast<Image*>(std::calloc(1, sizeof(Image)));
    if (record == nullptr) {
        status = VX_STATUS_OUT_OF_MEMORY;
        return false;
    }
    *record = working;
    working_pixels.release(); // the record owns the pixels now
    if (!make_image_result(record, 1, infos, out)) {
        status = VX_STATUS_OUT_OF_MEMORY;
        return false;
    }
    LOG_INFO("ADetailer applied %d mask(s)", applied);
    return true;
}

} // namespace vx::detailer

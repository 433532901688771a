// The latents of an image generation (see image_latents.h): image-to-image
// cut of the schedule, input images to tensors, masks, the starting latent,
// control and reference latents, the concatenated conditioning of inpaint,
// edit and control models, and the packing of one-frame video latents.
#include "pipeline/image_latents.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/media/image_conversion.h"
#include "core/tensor/interpolate.h"
#include "core/tensor/tensor_ops.h"
#include "core/text/arg_parse.h"
#include "core/util.h"
#include "ggml.h"
#include "model/vae/vae.h"
#include "model_io/model_manager.h"
#include "pipeline/generation_context.h"
#include "pipeline/request.h"
#include "registry/model_registry.h"
#include "runtime/denoiser.h"
#include "runtime/image_preprocess.h"
#include "runtime/rng_mt19937.h"

namespace vx::pipeline {

namespace {

using vx::ops::InterpolateMode;

// Both the channel count a latent must have to be packed and the number of planes that come before
// the tail in the packed tensor. The assertions of pack_ph3_image_latent repeat 24 and 128 as
// plain numbers, so a change here has to be made there too.
constexpr int64_t kPh3LatentChannels     = 24;
constexpr int64_t kPh3AudioValues        = 128;

// Looks at the pointer alone. An image with data but a zero extent therefore counts as given and
// is then refused by image_to_tensor, which ends the run instead of treating the image as absent.
bool has_pixels(const vx::Image& image) { return image.data != nullptr; }

std::string shape_text(const vx::Tensor<float>& tensor) { return vx::tensor_shape_to_string(tensor.shape()); }

// Depends on the shape constructor of Tensor filling its storage with zeros. The tail of
// pack_ph3_image_latent and the frame-expanded latent without an init image depend on the same
// thing.
Tensor<float> zeros_like(const Tensor<float>& tensor) { return Tensor<float>(tensor.shape()); }

// Replaces the first two extents and keeps the rest, so channels and batch pass through. The two
// sides are independent: a target of another aspect ratio stretches the picture.
Tensor<float> resize(const Tensor<float>& tensor, int64_t width, int64_t height, InterpolateMode mode) {
    TensorShape shape = tensor.shape();
    shape[0]          = width;
    shape[1]          = height;
    return vx::ops::interpolate(tensor, shape, mode, false, false);
}

// Concatenation along the channel dimension (2) of the tensors, in order.
Tensor<float> concat_channels(std::initializer_list<const Tensor<float>*> parts) {
    Tensor<float> out;
    for (const Tensor<float>* part : parts) {
        // The first part is copied because there is nothing to join it to yet. The order of the
        // list is the channel order the model reads, so callers must not rearrange it.
        out = out.empty() ? *part : vx::ops::concat(out, *part, 2);
    }
    return out;
}

// The 8-bit image as a tensor [W, H, C, 1] in [0, 1]; -1 sizes keep its own.
// A record without extent is refused, as nothing can be resized from it.
bool image_to_tensor(const vx::Image& image, int width, int height, const char* what, Tensor<float>& out) {
    if (image.width == 0 || image.height == 0 || image.channels == 0) {
        LOG_REFUSAL("%s has no pixels (%ux%ux%u)", what, image.width, image.height, image.channels);
        return false;
    }
    out = vx_image_to_tensor(image, width, height, true);
    return true;
}

// ---- image-to-image schedule -------------------------------------------------------------------

void cut_img2img_schedule(GenerationContext& context, const GenerationRequest& request, SamplePlan& plan) {
    LOG_INFO("IMG2IMG");
    // Written as a negation so that a NaN strength also returns here, as does 1.0 or more. The
    // whole schedule then stays, and the img2img arguments are not even parsed.
    if (!(request.strength < 1.0f)) {
        return;
    }
    bool strength_as_noise_level = false;
    bool force_first_sigma       = false;
    for (const auto& [key, value] : parse_key_value_args(request.sample.args, "img2img arg")) {
        // Keys other than these two give a null flag and are passed over without a warning.
        bool* flag = key == "strength_as_noise_level" ? &strength_as_noise_level
                     : key == "force_first_sigma"     ? &force_first_sigma
                                                      : nullptr;
        if (flag != nullptr && !parse_strict_bool(value, *flag)) {
            LOG_WARN("ignoring invalid img2img sample arg '%s=%s'", key.c_str(), value.c_str());
        }
    }

    std::vector<float>& sigmas = plan.sigmas;
    const int64_t steps        = plan.sample_steps();
    const int64_t count        = static_cast<int64_t>(sigmas.size());
    float target_sigma         = 0.0f;
    int64_t t_enc              = 0;
    // Without a denoiser the strength falls back to a share of the steps. target_sigma then stays
    // 0, which also switches off force_first_sigma below.
    if (strength_as_noise_level && context.denoiser() != nullptr) {
        LOG_VERBOSE("Interpreting denoise strength as relative noise level");
        target_sigma = context.denoiser()->noise_level_to_sigma(request.strength);
        int64_t i    = 0;
        // Takes the first sigma that is not above the target, which presumes a schedule in
        // descending order. If none qualifies, the index stays 0.
        for (int64_t k = 0; k < count; ++k) {
            if (sigmas[k] <= target_sigma) {
                i = k;
                break;
            }
        }
        // The outer max is applied last, so a schedule of zero or one value gives 0 and not the
        // negative count - 2.
        i     = std::max<int64_t>(std::min(i, count - 2), 0);
        t_enc = steps - 1 - i;
    } else {
        t_enc = strength_steps(static_cast<double>(steps) * static_cast<double>(request.strength));
        if (t_enc == steps) {
            t_enc = steps - 1;
        }
    }
    t_enc = std::max<int64_t>(t_enc, 0);
    LOG_INFO("target t_enc is %zu steps", static_cast<size_t>(t_enc));

    // A schedule shorter than the plan's steps (custom sigmas) keeps at least
    // its last value rather than being cut past its end.
    const int64_t start = std::clamp<int64_t>(steps - t_enc, 0, std::max<int64_t>(count - 1, 0));
    sigmas.erase(sigmas.begin(), sigmas.begin() + start);
    plan.skipped_steps += static_cast<int32_t>(start);

    // Works in noise-level mode alone, since target_sigma is set nowhere else. The schedule has a
    // value only at each step, so the first one left seldom equals the target; this puts the exact
    // target in its place.
    if (strength_as_noise_level && force_first_sigma && target_sigma > 0.0f && !sigmas.empty()) {
        LOG_VERBOSE("force_first_sigma to %.4f (from %.4f)", target_sigma, sigmas[0]);
        sigmas[0] = target_sigma;
    }
}

// ---- reference images --------------------------------------------------------------------------

// Nearest multiple of `multiple` (halves away from zero), at least one multiple.
int64_t round_to_multiple(double side, int64_t multiple) {
    // A side of 1000 with multiple 16 is 62.5 multiples, which rounds up to 63 and gives 1008. A
    // side of 5 rounds to zero multiples and is lifted to 16, so no side can vanish.
    const int64_t rounded = static_cast<int64_t>(std::llround(side / static_cast<double>(multiple))) * multiple;
    return std::max(rounded, multiple);
}

// Nearest multiple of 32 (halves to even), at least 32.
int64_t round_to_32_even(double side) {
    // nearbyint follows the current rounding mode, by default halves to even: 1040 / 32 = 32.5
    // becomes 32 and gives 1024, where round_to_multiple would give 1056. Swapping one helper for
    // the other changes the size of such images.
    return std::max<int64_t>(static_cast<int64_t>(std::nearbyint(side / 32.0)) * 32, 32);
}

// Scales both sides by one factor and then snaps each on its own, so the aspect ratio can shift a
// little: 1000x700 at scale 1 becomes 992x704. An image already at its target size is returned
// without resampling, which spares it a needless Lanczos pass.
Tensor<float> resize_to_32_grid(const Tensor<float>& image, double scale) {
    const int64_t width  = round_to_32_even(static_cast<double>(image.shape()[0]) * scale);
    const int64_t height = round_to_32_even(static_cast<double>(image.shape()[1]) * scale);
    if (width == image.shape()[0] && height == image.shape()[1]) {
        return image;
    }
    return resize(image, width, height, InterpolateMode::Lanczos);
}

// The size a reference image is brought to before encoding.
std::pair<int64_t, int64_t> vae_reference_size(const RefImageHooks& hooks, const GenerationRequest& request,
                                               const RefImageParams& params, int64_t width, int64_t height,
                                               size_t reference_count) {
    // Fallback grid and pixel budget (1024 x 1024) for models without a settings_grid hook. The
    // hook gets pointers to both and may replace them before they are used below.
    int64_t multiple       = 16;
    int64_t default_budget = 1048576;
    if (hooks.settings_grid != nullptr) {
        hooks.settings_grid(request.width, request.height, &default_budget, &multiple);
    }
    double target_w = request.width, target_h = request.height;
    // The requested output size, set just above, stands when either flag asks for it; the
    // single-reference flag counts only when there is exactly one reference. Otherwise the size
    // follows from the image and the budget.
    if (!(params.resize_vae_to_target || (params.resize_single_ref_to_target && reference_count == 1))) {
        // Zero or a negative limit means that none was set, and the model's budget applies.
        const int64_t budget = params.vae_input_max_pixels > 0 ? params.vae_input_max_pixels : default_budget;
        if (params.vae_size_buckets) {
            const auto bucket = select_image_size_bucket(
                static_cast<int32_t>(width), static_cast<int32_t>(height),
                static_cast<int32_t>(std::min<int64_t>(budget, INT32_MAX)), static_cast<int32_t>(multiple),
                request.width, request.height);
            target_w = bucket.first;
            target_h = bucket.second;
        } else {
            // The min keeps small images from being enlarged to fill the budget. For 2000x1000 and
            // a budget of 1048576, the width is sqrt(1048576 * 2000 / 1000), about 1448.2, and the
            // height about 724.1; with multiple 16 the result is 1456x720. Multiplying before the
            // integer division keeps the ratio from being truncated first.
            const int64_t pixels = std::min(width * height, budget);
            target_w             = std::sqrt(static_cast<double>(pixels * width / height));
            target_h             = target_w * static_cast<double>(height) / static_cast<double>(width);
        }
    }
    return {round_to_multiple(target_w, multiple), round_to_multiple(target_h, multiple)};
}

// A trace of noise in a reference latent, drawn in 2x2 patches from the
// request's seed.
bool blend_reference_noise(Tensor<float>& latent, int64_t seed) {
    const TensorShape& s = latent.shape();
    // The channel count is read from axis 3, so a latent of fewer than four dimensions is turned
    // away before that access.
    if (latent.dim() < 4) {
        return false;
    }
    const int64_t w = s[0] / 2, h = s[1] / 2, c = s[3];
    // Holds when width and height are even and the axes other than 0, 1 and 3 have extent 1. An
    // odd side loses a column or row in the halving above, and the reshape below could not match
    // it. The caller reports the false as a failed encoding.
    if (4 * c * w * h != latent.numel()) {
        return false;
    }
    // A new generator for each call makes the noise depend on the seed and the shape alone, not on
    // other random draws of the run. Two references of the same latent size therefore get
    // identical noise.
    auto generator            = std::make_shared<MT19937RNG>(static_cast<uint64_t>(seed));
    // The value drawn at (a, b, k, x, y) lands in channel k at cell (2x + a, 2y + b). The order of
    // the drawn axes decides which random number goes where, so changing it changes the output of
    // a given seed.
    const Tensor<float> noise = Tensor<float>::randn({2, 2, c, w, h}, generator).permute({0, 3, 1, 4, 2}).reshape(s);
    latent *= 0.999f;
    Tensor<float> scaled = noise;
    scaled *= 0.001f;
    latent += scaled;
    return true;
}

// The reference on the standard road brought to the size its latent is
// encoded at.
Tensor<float> reference_for_vae(const RefImageHooks& hooks, const GenerationRequest& request,
                                const RefImageParams& params, const Tensor<float>& image, size_t index,
                                size_t reference_count) {
    LOG_VERBOSE("auto resize ref images");
    const int64_t w     = image.shape()[0];
    const int64_t h     = image.shape()[1];
    const auto [tw, th] = vae_reference_size(hooks, request, params, w, h, reference_count);
    // The crop keeps the aspect ratio and gives up the edges; the plain resize keeps the whole
    // picture and may stretch it slightly, as both sides were rounded apart. The index serves the
    // log line alone.
    Tensor<float> resized =
        params.vae_center_crop
            ? resize_and_center_crop(image, static_cast<int32_t>(tw), static_cast<int32_t>(th),
                                     InterpolateMode::Lanczos)
            : resize(image, tw, th, InterpolateMode::Nearest);
    LOG_VERBOSE("resize vae ref image %d from %lldx%lld to %lldx%lld", static_cast<int>(index),
                static_cast<long long>(w), static_cast<long long>(h), static_cast<long long>(tw),
                static_cast<long long>(th));
    return resized;
}

// Whether the references are encoded on the standard road (resized first).
bool standard_reference_road(const ModelTraits& traits, const RefImageParams& params) {
    return traits.ref_image_sizing == RefImageSizing::Settings && params.resize_before_vae;
}

// A reference image brought to the size the conditioner sees it at (kept
// as it is where the sizing rule leaves that size alone).
void size_reference_for_conditioner(const ModelTraits& traits, Tensor<float>& image) {
    // Meant to run after the latents are encoded, because the limits here are tighter than the
    // encoder's: 1024 against 2048 for the short side, and a fixed million pixels against the
    // output area. Shrinking first would cost the latents detail.
    switch (traits.ref_image_sizing) {
        // With an upper limit of 1024 the range closes to a single value, so every short side is
        // scaled to 1024.
        case RefImageSizing::ShortSideRange: image = resize_short_side_into_range(image, 1024); break;
        case RefImageSizing::OutputArea: image = resize_within_pixel_budget(image, 1000000); break;
        case RefImageSizing::Settings:
        case RefImageSizing::OwnSize: break;
    }
}

// Encodes the reference images into `latents`; false after an error line.
// With `sized`, the images of the standard road already have their encoding
// size.
bool encode_reference_latents(GenerationContext& context, const ModelTraits& traits, const GenerationRequest& request,
                              const RefImageParams& params, std::vector<Tensor<float>>& ref_images, bool sized,
                              std::vector<Tensor<float>>& latents) {
    for (size_t i = 0; i < ref_images.size(); ++i) {
        // Checked before each image, so a cancel waits for at most one encoding. Latents already
        // appended stay in the vector, and the caller drops the whole result.
        if (context.cancelled_all()) {
            LOG_ERROR("cancelling generation during reference images");
            return false;
        }
        const Tensor<float>& image = ref_images[i];
        Tensor<float> latent;
        if (traits.ref_image_sizing == RefImageSizing::ShortSideRange) {
            latent = context.encode_first_stage(resize_short_side_into_range(image, 2048));
        } else if (traits.ref_image_sizing == RefImageSizing::OutputArea) {
            // The width is widened to 64 bits before the product, so a large output size cannot
            // overflow int.
            latent =
                context.encode_first_stage(resize_within_pixel_budget(image, int64_t{request.width} * request.height));
        } else if (!standard_reference_road(traits, params) || sized) {
            latent = context.encode_first_stage(image);
        } else {
            Tensor<float> resized = reference_for_vae(ref_image_hooks(context.version().record()), request, params,
                                                      image, i, ref_images.size());
            latent                = context.encode_first_stage(resized);
            // The conditioner is to see the same pixels as the encoder, so the resized image takes
            // the place of the original. The move comes after the encoding, which still reads it.
            if (params.vlm_use_vae_input) {
                ref_images[i] = std::move(resized);
            }
        }
        // The noise is blended in place and only for models that ask for it. The order of the
        // tests keeps an empty latent from reaching the blend.
        const bool ok = latent.empty() || !traits.ref_latent_noise_trace || blend_reference_noise(latent, request.seed);
        if (latent.empty() || !ok) {
            LOG_ERROR("failed to encode reference image %d", static_cast<int>(i));
            return false;
        }
        latents.push_back(std::move(latent));
    }
    return true;
}

// ---- masks and concatenated conditioning -------------------------------------------------------

// The pixel mask [W, H, 1, 1] as f x f planes of the latent grid: channel
// a + f * b holds pixel (f x + a, f y + b) at latent cell (x, y).
bool pack_fill_mask(const Tensor<float>& mask, int64_t f, Tensor<float>& out) {
    const int64_t W = mask.shape()[0], H = mask.shape()[1];
    // The test of f comes first so that the remainders never divide by zero. Sides that are not
    // whole multiples of f would not fit the reshape below.
    if (f <= 0 || W % f != 0 || H % f != 0) {
        LOG_REFUSAL("mask of %lldx%lld cannot be packed into %lldx%lld cells", static_cast<long long>(W),
                  static_cast<long long>(H), static_cast<long long>(f), static_cast<long long>(f));
        return false;
    }
    // With f = 2, pixel (5, 2) is a = 1, x = 2, b = 0, y = 1 and lands in channel 1 of cell (2,
    // 1). With f = 8 a 1024x1024 mask becomes 128x128x64: no mask detail is lost, unlike in the
    // pooled latent mask.
    out = mask.reshape({f, W / f, f, H / f}).permute({1, 3, 0, 2}).reshape({W / f, H / f, f * f, 1});
    return true;
}

// The masked latent of an inpaint model; false after an error line.
bool masked_latent(GenerationContext& context, const ModelTraits& traits, const Tensor<float>& init_image,
                   const Tensor<float>& mask, const Tensor<float>& latent_mask, const Tensor<float>& init_latent,
                   Tensor<float>& out) {
    if (traits.inpaint_concat == InpaintConcat::MaskedLatentMaskControl) {
        // Masks the latent already at hand, so no second encoding is needed. A mask value of 1
        // marks what is to be redrawn, hence the one minus.
        out = init_latent * (1.0f - latent_mask);
        return true;
    }
    if (init_image.empty()) {
        // Without an init image there is nothing to keep, so the masked latent is blank but has
        // the shape the concatenation expects.
        out = zeros_like(init_latent);
        return true;
    }
    // Masked pixels become mid-grey.
    Tensor<float> pixels = init_image;
    // Shifting grey to zero first lets one multiplication do the masking. A pixel of 0.9 becomes
    // 0.4, then 0 under a mask of 1, then 0.5; under a mask of 0 it returns to 0.9.
    pixels -= 0.5f;
    pixels *= 1.0f - mask;
    pixels += 0.5f;
    out = context.encode_first_stage(pixels);
    if (out.empty()) {
        LOG_ERROR("failed to encode masked init image");
        return false;
    }
    return true;
}

// Fills the conditional and unconditional extra channels from init_latent and ref_latents, so both
// must be ready before the call. The three blocks run in order and a later one overwrites an
// earlier one. A model that matches none keeps both tensors empty. Returns false after a refused
// mask or a failed encoding.
bool make_concat_latents(GenerationContext& context, const ModelTraits& traits, const GenerationRequest& request,
                         const Tensor<float>& init_image, const Tensor<float>& mask, const Tensor<float>& latent_mask,
                         const Tensor<float>& control_latent, ImageGenerationLatents& latents) {
    if (traits.is_inpaint) {
        Tensor<float> masked;
        if (!masked_latent(context, traits, init_image, mask, latent_mask, latents.init_latent, masked)) {
            return false;
        }
        // The unconditional side gets zeros for the picture but keeps the mask, so the two sides
        // differ in content and not in the region to fill.
        const Tensor<float> zeros = zeros_like(masked);
        switch (traits.inpaint_concat) {
            case InpaintConcat::MaskedImageThenPixelMask: {
                Tensor<float> packed;
                // Uses the full-resolution mask, as each of its pixels gets a channel of its own;
                // latent_mask has already merged them.
                if (!pack_fill_mask(mask, request.vae_scale_factor, packed)) {
                    return false;
                }
                latents.concat_latent        = concat_channels({&masked, &packed});
                latents.uncond_concat_latent = concat_channels({&zeros, &packed});
                break;
            }
            case InpaintConcat::MaskedLatentMaskControl: {
                // The control channels must be present even without a control image, or the
                // channel count would not match the model, so zeros stand in.
                const Tensor<float>& control = control_latent.empty() ? zeros : control_latent;
                latents.concat_latent        = concat_channels({&masked, &latent_mask, &control});
                latents.uncond_concat_latent = concat_channels({&zeros, &latent_mask, &zeros});
                break;
            }
            case InpaintConcat::MaskThenMaskedImage:
                latents.concat_latent        = concat_channels({&latent_mask, &masked});
                latents.uncond_concat_latent = concat_channels({&latent_mask, &zeros});
                break;
        }
    }
    if (traits.is_unet_edit && !latents.ref_latents.empty()) {
        // Only the first reference is concatenated, resampled to the size of the starting latent
        // because channels can be joined only on equal grids. Further references have no effect
        // here.
        latents.concat_latent = vx::ops::interpolate(latents.ref_latents[0], latents.init_latent.shape(),
                                                     InterpolateMode::Nearest, false, false);
        latents.uncond_concat_latent = zeros_like(latents.concat_latent);
    }
    if (traits.control_latent_concat()) {
        latents.concat_latent        = control_latent.empty() ? zeros_like(latents.init_latent) : control_latent;
        latents.uncond_concat_latent = zeros_like(latents.concat_latent);
    }
    return true;
}

// The [w, h, 24, 1] or [w, h, 1, 24, 1] latent pack_ph3_image_latent takes.
bool ph3_latent_shape(const Tensor<float>& latent) {
    const TensorShape& s = latent.shape();
    // The rank is tested before the higher axes are read, so a latent of another rank yields false
    // without an access past its shape.
    if (latent.dim() == 4) {
        return s[2] == kPh3LatentChannels && s[3] == 1;
    }
    return latent.dim() == 5 && s[2] == 1 && s[3] == kPh3LatentChannels && s[4] == 1;
}

} // namespace

// ---- public operations ---------------------------------------------------------------------------

Tensor<float> ensure_image_tensor_channels(Tensor<float> image, int channels) {
    // An empty tensor passes through silently, while an impossible conversion logs and returns
    // empty. Callers treat an empty result as failure, so they must handle absent images before
    // calling.
    if (image.empty()) {
        return image;
    }
    GGML_ASSERT(image.dim() == 4);
    const int64_t have = image.shape()[2];
    if (have == channels) {
        return image;
    }
    if (channels == 4 && (have == 3 || have == 1)) {
        if (have == 1) {
            image = concat_channels({&image, &image, &image});
        }
        TensorShape alpha_shape = image.shape();
        alpha_shape[2]          = 1;
        // The added alpha plane is 1.0 throughout, that is, fully opaque.
        return vx::ops::concat(image, Tensor<float>::full(alpha_shape, 1.0f), 2);
    }
    if (channels == 3 && have > 2) {
        return vx::ops::slice(image, 2, 0, 3);
    }
    LOG_ERROR("cannot convert image tensor from %lld to %d channels", static_cast<long long>(have), channels);
    return {};
}

// Uses the model's own encoder hook and not encode_first_stage. An empty result means failure,
// either here for want of a hook or in the hook itself. The context pointer is used unchecked and
// must not be null.
Tensor<float> encode_control_latent(GenerationContext* context, const Tensor<float>& control_image) {
    const ModelDefinition* record = context->version().record();
    if (record == nullptr || record->encode_control_latent == nullptr) {
        LOG_ERROR("failed to encode control image");
        return {};
    }
    return record->encode_control_latent(context->autoencoder(), control_image, context->compute_threads(),
                                         context->vae_tiling(), context->circular_x(), context->circular_y());
}

Tensor<float> pack_ph3_image_latent(const Tensor<float>& latent, const Tensor<float>& previous) {
    // Works on a copy, so the added frame axis does not reach the caller's latent.
    Tensor<float> video = latent;
    if (video.dim() == 4) {
        video.unsqueeze_(2);
    }
    GGML_ASSERT(video.dim() == 5 && video.shape()[2] == 1 && video.shape()[3] == 24 && video.shape()[4] == 1);
    const int64_t w      = video.shape()[0];
    const int64_t h      = video.shape()[1];
    // Rounds up to the whole planes that can hold 128 values. An 8x8 latent has 64 values a plane
    // and gets 2 more, 26 in all; a 64x64 one gets 1, for 25.
    const int64_t planes = kPh3LatentChannels + (kPh3AudioValues + w * h - 1) / (w * h);
    Tensor<float> packed({w, h, 1, planes, 1});
    // Channels lie outside width and height in memory, so a straight copy puts the video in the
    // first 24 planes and the audio begins right after it.
    std::copy(video.values().begin(), video.values().end(), packed.values().begin());
    if (!previous.empty()) {
        // The offset comes from the size of the previous latent itself, so audio can be carried
        // over between latents of different width and height. The assertion below guards the read
        // past the video part.
        const int64_t offset = previous.shape()[0] * previous.shape()[1] * kPh3LatentChannels;
        GGML_ASSERT(previous.numel() >= offset + 128);
        std::copy_n(previous.values().begin() + offset, kPh3AudioValues, packed.values().begin() + video.numel());
    }
    return packed;
}

Tensor<float> resize_short_side_into_range(const Tensor<float>& image, int64_t largest_short_side) {
    if (image.empty()) {
        return image;
    }
    const int64_t short_side = std::min(image.shape()[0], image.shape()[1]);
    // For 800x600 the target is 1024 and the scale about 1.707, which gives 1376x1024 on the 32
    // grid. A short side already within the range keeps scale 1 and is merely snapped.
    int64_t target           = short_side;
    if (short_side < 1024) {
        target = 1024;
    } else if (short_side > largest_short_side) {
        target = largest_short_side;
    }
    return resize_to_32_grid(image, static_cast<double>(target) / static_cast<double>(short_side));
}

Tensor<float> resize_within_pixel_budget(const Tensor<float>& image, int64_t pixel_budget) {
    if (image.empty()) {
        return image;
    }
    const double pixels = static_cast<double>(image.shape()[0]) * static_cast<double>(image.shape()[1]);
    // The cap at 1 means images are shrunk but not enlarged to meet the budget. The budget is
    // approximate, since snapping follows: 1020x980 is under a million pixels, yet becomes
    // 1024x992, which is slightly over.
    const double scale  = std::min(1.0, std::sqrt(static_cast<double>(pixel_budget) / pixels));
    return resize_to_32_grid(image, scale);
}

// Builds everything in dependency order: masks, starting latent, control, references, concatenated
// channels, and the frame axis last. It also changes its arguments: the plan's schedule is cut for
// image-to-image, and the request's image guidance may be reset. Those changes remain when a later
// step fails and nullopt is returned, so a failed plan must not be reused as if untouched.
std::optional<ImageGenerationLatents> prepare_image_generation_latents(GenerationContext* context_ptr,
                                                                       const vx::ImageConfig* config,
                                                                       GenerationRequest* request_ptr,
                                                                       SamplePlan* plan_ptr,
                                                                       const RefImageParams& ref_params) {
    GenerationContext& context  = *context_ptr;
    GenerationRequest& request  = *request_ptr;
    SamplePlan& plan            = *plan_ptr;
    const int64_t t0            = ggml_time_ms();
    const ModelTraits& traits   = context.version().traits();
    const int channels          = context.get_image_channels();
    const int64_t W = request.width, H = request.height;
    const int64_t f = request.vae_scale_factor;

    const bool has_init = has_pixels(config->init_image);
    if (has_init) {
        cut_img2img_schedule(context, request, plan);
    }

    // Inputs to tensors.
    Tensor<float> init_image, mask, control_image;
    if (has_init) {
        if (!image_to_tensor(config->init_image, request.width, request.height, "init image", init_image)) {
            return std::nullopt;
        }
        init_image = ensure_image_tensor_channels(std::move(init_image), channels);
        if (init_image.empty()) {
            return std::nullopt;
        }
    }
    if (has_pixels(config->mask_image)) {
        if (!image_to_tensor(config->mask_image, request.width, request.height, "mask image", mask)) {
            return std::nullopt;
        }
        // A mask is one plane; of a colour mask the first channel counts.
        if (mask.shape()[2] > 1) {
            mask = vx::ops::slice(mask, 2, 0, 1);
        }
        // Makes the mask strictly 0 or 1, so soft edges turn hard and the later products either
        // keep or blank a pixel.
        mask = vx::ops::round(mask);
    }
    if (has_pixels(config->control_image)) {
        if (!image_to_tensor(config->control_image, request.width, request.height, "control image",
                             control_image)) {
            return std::nullopt;
        }
        control_image = ensure_image_tensor_channels(std::move(control_image), channels);
        if (control_image.empty()) {
            return std::nullopt;
        }
    }
    // Called whether or not a control image was given; a refusal ends the run.
    if (!context.set_control_type(request.control_type)) {
        return std::nullopt;
    }

    // Masks.
    if (traits.is_inpaint && (!has_init || mask.empty())) {
        LOG_WARN("inpainting model requires both an init image and a mask image.");
    }
    if (mask.empty()) {
        // No mask means that the whole picture may change. This also lets an inpaint model go on
        // after the warning above.
        mask = Tensor<float>::full({W, H, 1, 1}, 1.0f);
    }
    // Must come before the division by f just below.
    if (f <= 0) {
        LOG_ERROR("invalid latent scale factor %lld", static_cast<long long>(f));
        return std::nullopt;
    }
    // Max pooling marks a cell when even one of its pixels is masked. An average or nearest sample
    // could lose thin strokes.
    Tensor<float> latent_mask = vx::ops::interpolate(mask, {W / f, H / f, 1, 1}, InterpolateMode::Max, false, false);

    ImageGenerationLatents latents;

    // Starting latent.
    if (has_init) {
        latents.init_latent = context.encode_first_stage(init_image);
        if (latents.init_latent.empty()) {
            LOG_ERROR("failed to encode init image");
            return std::nullopt;
        }
    } else if (traits.layered_output) {
        latents.init_latent =
            context.generate_init_latent(request.width, request.height, request.output_layers + 1, true);
    } else {
        latents.init_latent = context.generate_init_latent(request.width, request.height, 1, false);
    }
    // Spreads a single latent over the motion frames along axis 3. An init image is copied into
    // each frame; otherwise only the shape of the generated latent is carried over. Latents that
    // already have several entries there are left alone.
    if (context.animatediff_frames() >= 2 && latents.init_latent.dim() >= 4 && latents.init_latent.shape()[3] == 1) {
        const Tensor<float> single = std::move(latents.init_latent);
        TensorShape shape          = single.shape();
        shape[3]                   = context.animatediff_frames();
        latents.init_latent        = Tensor<float>(shape);
        if (has_init) {
            for (int64_t frame = 0; frame < shape[3]; ++frame) {
                vx::ops::slice_assign(&latents.init_latent, 3, frame, frame + 1, single);
            }
        }
    }

    // Control image and control latent.
    Tensor<float> control_latent;
    if (!control_image.empty()) {
        if (traits.control_in_diffusion_model) {
            if (context.control_weights_registered()) {
                // The encoded latent takes the place of the pixels in control_image and is
                // returned through that field. control_latent stays empty on this path, so the
                // concatenation does not see it.
                control_image = encode_control_latent(&context, control_image);
                if (control_image.empty()) {
                    return std::nullopt;
                }
            } else {
                LOG_WARN("control image provided but the z-image model has no control net; ignoring");
                control_image = Tensor<float>();
            }
        } else {
            // The pixels stay in control_image as well, so the result can hold them while the
            // latent goes to make_concat_latents.
            control_latent = context.encode_first_stage(control_image);
            if (control_latent.empty()) {
                LOG_ERROR("failed to encode control image");
                return std::nullopt;
            }
        }
    }

    // Reference images and their latents. When only their encoding reads
    // them, each is brought to its encoding size as soon as it is a tensor:
    // no more than one reference at its own size is held at a time.
    // A UNet reads reference latents only as an edit model: for the others
    // nothing would read them, and encoding is the costliest work on them.
    const bool required_references     = traits.ref_image_latents == RefImageLatents::Required;
    const bool reads_reference_latents = traits.is_dit || traits.is_unet_edit || required_references;
    const bool encodes_references      = traits.ref_image_latents != RefImageLatents::Never &&
                                    reads_reference_latents &&
                                    (ref_params.pass_to_dit || ref_params.vlm_use_vae_input ||
                                     traits.is_unet_edit || required_references);
    // The conditioner needs the untouched picture when it reads references but not in their
    // encoding size. Early resizing would destroy that picture, so it is then left to
    // encode_reference_latents.
    const bool conditioner_sees_own_size = ref_params.pass_to_vlm && !ref_params.vlm_use_vae_input;
    const bool size_early = encodes_references && standard_reference_road(traits, ref_params) &&
                            !conditioner_sees_own_size;
    // A null array or a negative count is read as no references.
    const int32_t ref_count = config->ref_images != nullptr ? std::max(config->ref_image_count, 0) : 0;
    for (int32_t i = 0; i < ref_count; ++i) {
        if (context.cancelled_all()) {
            LOG_ERROR("cancelling generation during reference images");
            return std::nullopt;
        }
        Tensor<float> image;
        if (!image_to_tensor(config->ref_images[i], -1, -1, "reference image", image)) {
            return std::nullopt;
        }
        image = ensure_image_tensor_channels(std::move(image), channels);
        if (image.empty()) {
            return std::nullopt;
        }
        if (size_early) {
            // Passes the full count and not the number loaded so far, because the single-reference
            // rule would otherwise apply to the first of several images.
            image = reference_for_vae(ref_image_hooks(context.version().record()), request, ref_params, image,
                                      static_cast<size_t>(i), static_cast<size_t>(ref_count));
        }
        latents.ref_images.push_back(std::move(image));
    }
    // Taken before the placeholder below is added, so it tells whether the user supplied a
    // reference.
    const bool has_ref_input = !latents.ref_images.empty();
    if (!has_ref_input && traits.is_unet_edit) {
        LOG_WARN("This model needs at least one reference image; using an empty reference");
        latents.ref_images.emplace_back(TensorShape{W, H, channels, 1});
        // With no real reference there is nothing for separate image guidance to act on, so its
        // scale is set equal to the text scale and its extra pass is switched off.
        request.sample.guidance.img_cfg = request.sample.guidance.txt_cfg;
        request.use_img_uncond   = false;
    } else if (has_ref_input) {
        LOG_INFO("EDIT mode");
    }
    if (encodes_references) {
        // The placeholder did not go through the early resize, so it must not be reported as
        // sized; hence the test of has_ref_input.
        if (!encode_reference_latents(context, traits, request, ref_params, latents.ref_images,
                                      size_early && has_ref_input, latents.ref_latents)) {
            return std::nullopt;
        }
    }
    // With no images the encoding loop above succeeds without producing anything, so a missing
    // reference shows up only here.
    if (required_references && latents.ref_latents.empty()) {
        LOG_REFUSAL("%s requires a reference image", context.version().name());
        return std::nullopt;
    }

    if (!make_concat_latents(context, traits, request, init_image, mask, latent_mask, control_latent, latents)) {
        return std::nullopt;
    }
    if (has_init || has_ref_input) {
        LOG_INFO("encode_first_stage completed, taking %.2fs", (ggml_time_ms() - t0) * 1.0f / 1000);
    }

    // The image versions of a video network make one-frame videos: 5-D
    // latents (its audio part packed behind the channels where it has one).
    if (traits.image_latents_have_frame_axis()) {
        if (traits.image_latents_pack_audio) {
            // Checked here because the packing asserts the same shape, and a failed GGML_ASSERT
            // aborts the process instead of failing this one request.
            if (!ph3_latent_shape(latents.init_latent)) {
                LOG_ERROR("unexpected %s latent shape %s", context.version().name(),
                          shape_text(latents.init_latent).c_str());
                return std::nullopt;
            }
            latents.init_latent = pack_ph3_image_latent(latents.init_latent, {});
        } else if (latents.init_latent.dim() == 4) {
            latents.init_latent.unsqueeze_(2);
        }
        // The mask gets its frame axis at the same position as the latent, so the two still line
        // up. This has to follow make_concat_latents, which joins the mask to 4-D tensors.
        latent_mask.unsqueeze_(2);
    }
    if (const RefImageBlocksFn blocks = ref_image_hooks(context.version().record()).reference_blocks) {
        blocks(latents.ref_latents.size(), &latents.reference_blocks);
    }
    // Comes after the encoding on purpose: these are the copies for the conditioner, and the
    // latents were made from the larger pixels.
    for (Tensor<float>& image : latents.ref_images) {
        size_reference_for_conditioner(traits, image);
    }

    latents.control_image = std::move(control_image);
    // Inpaint models get the mask grown by one cell on each side, so a single marked cell becomes
    // a 3x3 block; stride 1 and padding 1 keep the size. The concatenated mask was built earlier
    // and stays ungrown. Other models take the mask as it is, and it can be moved since nothing
    // reads it afterwards.
    latents.denoise_mask =
        traits.is_inpaint ? vx::ops::max_pool_2d(latent_mask, {3, 3}, {1, 1}, {1, 1}) : std::move(latent_mask);
    return latents;
}

} // namespace vx::pipeline

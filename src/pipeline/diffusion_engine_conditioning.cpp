// Conditioning of the generation context: prompts (with images named inline)
// through the conditioning cache, IP-Adapter image tokens through their
// cache, the CLIP vision and speech embeddings, and the generation
// extensions' hooks around conditioning.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/hash_sha256.h"
#include "core/log.h"
#include "core/media/audio_resample.h"
#include "core/media/image_conversion.h"
#include "core/media/tensor_views.h"
#include "core/tensor/tensor_ops.h"
#include "core/text/prompt_input.h"
#include "extensions/generation_extension.h"
#include "model/audio/wav2vec2.h"
#include "model/diffusion/ip_adapter.h"
#include "model/te/clip.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

// Three colour channels: grey (and grey with alpha) repeated, a fourth or
// further channel dropped. `image` is [W, H, C, 1] with C >= 1.
vx::Tensor<float> to_rgb(const vx::Tensor<float>& image) {
    const int64_t channels = image.shape()[2];
    if (channels == 3) {
        return image;
    }
    if (channels > 3) {
        return vx::ops::slice(image, 2, 0, 3);
    }
    const vx::Tensor<float> grey = channels == 1 ? image : vx::ops::slice(image, 2, 0, 1);
    // Each concatenation joins along the channel axis, so one grey channel becomes two and then
    // three. For a two-channel image only channel 0 gets this far, and the alpha plane leaves no
    // trace in the result.
    return vx::ops::concat(vx::ops::concat(grey, grey, 2), grey, 2);
}

// An 8-bit image with pixels as a float RGB tensor [W, H, 3, 1] in [0, 1].
vx::Tensor<float> image_to_rgb_tensor(const vx::Image& image) {
    return to_rgb(vx_image_to_tensor(image, -1, -1, true));
}

// Loads one image named inside a prompt through the context's callback.
vx::Tensor<float> load_prompt_image(const VeltrixGGML& context, const std::string& source) {
    const EngineConditioningState& state = EngineInternals::conditioning(context);
    vx_tensor_t* handle                  = nullptr;
    // The callback must be set by now; get_learned_condition tests it before it builds the loader.
    // A zero return and a null handle both count as failure, reported to the caller as an empty
    // tensor.
    const int loaded = state.prompt_image_callback(source.c_str(), state.prompt_image_user_data, &handle);
    if (loaded == 0 || handle == nullptr) {
        LOG_REFUSAL("Failed to resolve prompt image: %s", source.c_str());
        return {};
    }
    try {
        return image_to_rgb_tensor(vx::api::image_view(handle));
    } catch (const std::exception& e) {
        // The handle is the callback's: it may hold anything.
        LOG_ERROR("Failed to resolve prompt image: %s (%s)", source.c_str(), e.what());
        return {};
    }
}

// Steps shared by the cached and the uncached IP-Adapter paths: the CLIP
// vision output of the image, then both projections into the context's
// token tensors. False when either is missing afterwards.
bool project_ip_adapter(VeltrixGGML& context, const vx::Image& image, bool report_stage) {
    // Needs start_ip_adapter to have returned true, which is what establishes that ip_adapter is
    // set; both callers check it first.
    IPAdapter::IPAdapterRunner& adapter = *EngineInternals::runners(context).ip_adapter;
    EngineConditioningState& state      = EngineInternals::conditioning(context);
    const int n_threads                 = EngineInternals::compute(context).n_threads;
    const bool resampler                = adapter.use_resampler;
    // A resampler adapter gets the unpooled vision output with clip_skip 2; any other adapter gets
    // the pooled output with clip_skip -1.
    const vx::Tensor<float> embed = context.get_clip_vision_output(image_to_rgb_tensor(image), !resampler,
                                                                   resampler ? 2 : -1, false);
    if (embed.empty()) {
        return false;
    }
    // Reported only once the vision output exists, so a failed encoder never announces the
    // projection stage. The cached path asks for this report, the uncached one does not.
    if (report_stage) {
        vx_set_stage(&context, VX_STAGE_IPA, 1);
    }
    auto cond = adapter.compute(n_threads, embed);
    if (!cond.has_value() || cond->empty()) {
        LOG_ERROR("IP-Adapter conditional image projection failed");
        return false;
    }
    state.ipa_cond_tokens = std::move(*cond);
    // The unconditional tokens come from the same projection, fed a new tensor of the embedding's
    // shape in place of the embedding itself.
    auto uncond           = adapter.compute(n_threads, vx::Tensor<float>(embed.shape()));
    if (!uncond.has_value() || uncond->empty()) {
        LOG_ERROR("IP-Adapter unconditional image projection failed");
        // The conditional tokens are already stored at this point, so they are cleared again: a
        // failure leaves both tensors empty, never one half of the pair.
        state.ipa_cond_tokens = vx::Tensor<float>();
        return false;
    }
    state.ipa_uncond_tokens = std::move(*uncond);
    return true;
}

// Tokens run along axis 1, so a [768, 4] tensor counts 4; a tensor of rank 0 or 1 counts as a
// single token.
long long token_count(const vx::Tensor<float>& tokens) { return tokens.dim() > 1 ? tokens.shape()[1] : 1; }

// Clears the token tensors and sets the strength; true when the image can be
// projected at all.
bool start_ip_adapter(VeltrixGGML& context, const vx::Image& image, float strength) {
    EngineConditioningState& state = EngineInternals::conditioning(context);
    // Cleared before the checks below, so a missing network or an invalid image leaves no tokens
    // behind from an earlier image.
    state.ipa_cond_tokens          = vx::Tensor<float>();
    state.ipa_uncond_tokens        = vx::Tensor<float>();
    state.ipa_tokens_strength      = strength;
    const EngineRunners& runners   = EngineInternals::runners(context);
    return runners.ip_adapter != nullptr && runners.clip_vision != nullptr && image.data != nullptr &&
           image.width > 0 && image.height > 0 && image.channels > 0;
}

} // namespace

// ---- prompts --------------------------------------------------------------------------------

VXCondition VeltrixGGML::get_learned_condition(const ConditionerParams& params) {
    if (runners_.cond_stage_model == nullptr) {
        LOG_ERROR("no conditioner is loaded");
        return {};
    }
    // Parts supplied by the caller go to the cache as they are: the text is not parsed and the
    // image checks below do not run.
    if (params.prompt_parts != nullptr) {
        return conditioning_.conditioning_cache->get(*runners_.cond_stage_model, compute_.n_threads, params);
    }
    std::vector<vx::PromptPart> parts;
    try {
        // The parser reports bad input by throwing std::invalid_argument; here that becomes a
        // logged error and an empty condition, so callers test the result and need no handler for
        // it.
        parts = vx::parse_prompt_input(params.text);
    } catch (const std::invalid_argument& e) {
        LOG_ERROR("%s", e.what());
        return {};
    }
    // A copy, because params is const and each path below changes one field: text for a prompt
    // without images, prompt_parts for one with them.
    ConditionerParams request = params;
    if (!vx::prompt_has_images(parts)) {
        // The text is rebuilt from the parsed parts, so the cache and the conditioner see what the
        // parser made of the prompt, not its raw spelling.
        request.text = vx::prompt_input_text(parts);
        return conditioning_.conditioning_cache->get(*runners_.cond_stage_model, compute_.n_threads, request);
    }
    // Checked before any image is loaded, so the callback is not run for a conditioner that could
    // not use the result.
    if (!runners_.cond_stage_model->supports_prompt_images()) {
        LOG_REFUSAL("Inline prompt images require a compatible LLM and vision weights");
        return {};
    }
    if (conditioning_.prompt_image_callback == nullptr) {
        LOG_REFUSAL("Inline prompt images require vx_set_prompt_image_callback()");
        return {};
    }
    const vx::PromptImageLoader loader = [this](const std::string& source) { return load_prompt_image(*this, source); };
    if (!vx::resolve_prompt_images(parts, loader)) {
        return {};
    }
    // parts is a local, so this pointer is valid only until the function returns; the get call
    // below has to be done with it by then.
    request.prompt_parts = &parts;
    return conditioning_.conditioning_cache->get(*runners_.cond_stage_model, compute_.n_threads, request);
}

// ---- IP-Adapter tokens ---------------------------------------------------------------------------

std::string IPAdapterCache::hash(const vx::Image& image) {
    // The shape joins the key: the same bytes in another shape are another image.
    uint8_t header[12];
    const uint32_t dims[3] = {image.width, image.height, image.channels};
    for (int d = 0; d < 3; ++d) {
        for (int b = 0; b < 4; ++b) {
            // Lowest byte first whatever the machine's byte order: a width of 512 (0x200) fills
            // header[0..3] with 0, 2, 0, 0.
            header[4 * d + b] = static_cast<uint8_t>(dims[d] >> (8 * b));
        }
    }
    hash_sha256 sha;
    sha.update(header, sizeof(header));
    if (image.data != nullptr) {
        // The cast comes first so that the product is computed in size_t. 40000 x 40000 x 3 is 4.8
        // billion, which would wrap in 32-bit arithmetic and hash only part of the pixels.
        sha.update(image.data, static_cast<size_t>(image.width) * image.height * image.channels);
    }
    return sha.sha256_final();
}

// Keeps entries_ ordered from most to least recently used and searches it linearly by key. A hit
// copies the stored token pair into the context; a miss projects the image and stores the pair. A
// failed projection returns before the store, so the next call with that image tries again.
void IPAdapterCache::calc_ipa_tensors(VeltrixGGML& context, const vx::Image& image, float strength) {
    const auto start = std::chrono::steady_clock::now();
    if (!start_ip_adapter(context, image, strength)) {
        return;
    }
    EngineConditioningState& state = EngineInternals::conditioning(context);
    // start_ip_adapter has already refused null data, so the key here covers the pixels and not
    // just the shape. The strength stays out of it because it does not affect the projected
    // tokens.
    const std::string key          = hash(image);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == key) {
            LOG_DEBUG("IPAdapterCache: hit");
            // Copied before the rotation, since afterwards the iterator refers to a different
            // entry. With [A, B, C] and a hit on C, the rotation gives [C, A, B].
            state.ipa_cond_tokens   = it->second.first;
            state.ipa_uncond_tokens = it->second.second;
            std::rotate(entries_.begin(), it, it + 1);
            return;
        }
    }
    if (!project_ip_adapter(context, image, true)) {
        return;
    }
    // With a capacity of zero or less nothing is stored, though the context still receives its
    // tokens. The test also keeps a negative capacity from turning into a huge size_t below.
    if (capacity_ > 0) {
        auto entry = std::make_pair(key, std::make_pair(state.ipa_cond_tokens, state.ipa_uncond_tokens));
        if (entries_.size() < static_cast<size_t>(capacity_)) {
            entries_.insert(entries_.begin(), std::move(entry));
        } else {
            // When full, the last entry is the least recently used and is overwritten, then
            // brought to the front: with capacity 2, [A, B] becomes [A, C] and then [C, A].
            entries_.back() = std::move(entry);
            std::rotate(entries_.begin(), entries_.end() - 1, entries_.end());
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    LOG_INFO("IP-Adapter: %lld image tokens, strength %.2f, taking %.2fs",
             token_count(state.ipa_cond_tokens), strength, seconds);
}

// Neither reads nor fills the cache. The short circuit matters: projection runs only after
// start_ip_adapter has confirmed that the networks and the image are there.
void VeltrixGGML::compute_ip_adapter_tokens(const vx::Image& image, float strength) {
    if (!start_ip_adapter(*this, image, strength) || !project_ip_adapter(*this, image, false)) {
        return;
    }
    LOG_INFO("IP-Adapter: %lld image tokens, strength %.2f", token_count(conditioning_.ipa_cond_tokens), strength);
}

// ---- CLIP vision and speech embeddings -----------------------------------------------------------------

vx::Tensor<float> VeltrixGGML::get_clip_vision_output(const vx::Tensor<float>& image, bool return_pooled,
                                                      int clip_skip, bool zero_image) {
    if (runners_.clip_vision == nullptr) {
        LOG_ERROR("clip_vision model is not loaded");
        return {};
    }
    const CLIPVisionModelProjection& model = runners_.clip_vision->vision_model;
    // Answered before the input is examined, so image may be empty here. The model must still be
    // loaded, because the result's shape comes from its dimensions.
    if (zero_image) {
        return return_pooled ? vx::Tensor<float>(vx::TensorShape{model.projection_dim})
                             : vx::Tensor<float>(vx::TensorShape{model.hidden_size, 257});
    }
    const vx::TensorShape& shape = image.shape();
    // The rank is tested first, so shape[2] and shape[3] are read only when those axes exist.
    if (image.dim() != 4 || shape[2] != 3 || shape[3] != 1 || shape[0] < 1 || shape[1] < 1) {
        LOG_ERROR("clip_vision input must be one RGB image [W, H, 3, 1], got %s",
                  vx::tensor_shape_to_string(shape).c_str());
        return {};
    }
    const int side                  = static_cast<int>(model.image_size);
    // The encoder takes a fixed square input, so an image of any size and aspect is brought to
    // image_size on both sides.
    const vx::Tensor<float> pixels  = clip_preprocess(image, side, side);
    vx::Tensor<float> output = runners_.clip_vision->compute(compute_.n_threads, pixels, return_pooled, clip_skip);
    if (output.empty()) {
        LOG_ERROR("clip_vision compute failed");
    }
    return output;
}

vx::Tensor<float> VeltrixGGML::get_audio_embedding(const vx::Audio& audio) {
    if (runners_.audio_encoder == nullptr) {
        LOG_ERROR("audio encoder model is not loaded");
        return {};
    }
    // A zero channel count or sample rate is refused here because the downmix and the resampling
    // below both depend on them.
    if (audio.samples == nullptr || audio.sample_count == 0 || audio.channels == 0 || audio.sample_rate == 0) {
        LOG_ERROR("invalid driving audio");
        return {};
    }
    const std::vector<float> mono = vx::audio::downmix_to_mono(audio.samples, audio.sample_count, audio.channels);
    if (mono.empty()) {
        LOG_ERROR("audio mono downmix failed");
        return {};
    }
    // The encoder is fed 16 kHz mono, so the order is downmix first, then one resampling pass: one
    // second recorded at 48000 Hz shrinks from 48000 samples to about 16000.
    const std::vector<float> resampled =
        vx::audio::resample_audio(mono.data(), mono.size(), audio.sample_rate, 16000);
    if (resampled.empty()) {
        LOG_ERROR("audio resample to 16 kHz failed");
        return {};
    }
    return runners_.audio_encoder->compute(compute_.n_threads, resampled);
}

// ---- generation extensions ----------------------------------------------------------------------------------

void VeltrixGGML::reset_generation_extensions() {
    for (const auto& extension : runners_.extensions) {
        extension->reset_runtime_condition();
    }
}

void VeltrixGGML::prepare_generation_extensions(const vx::PhotoMakerConfig& photomaker, const vx::PuLIDConfig& pulid,
                                                ConditionerParams& params, int sample_steps) {
    // Comes first so that no extension carries its condition over from an earlier generation.
    reset_generation_extensions();
    GenerationExtensionConditionContext condition_context;
    // May be null when no conditioner is loaded; the extensions receive the pointer as it is.
    condition_context.conditioner  = runners_.cond_stage_model.get();
    // Passed as a mutable pointer, so an extension can alter the caller's params, and the
    // extensions after it in the list see the change. These pointers are to the caller's arguments
    // and hold only for this call.
    condition_context.params       = &params;
    condition_context.photomaker   = &photomaker;
    condition_context.pulid        = &pulid;
    condition_context.n_threads    = compute_.n_threads;
    condition_context.sample_steps = sample_steps;
    for (const auto& extension : runners_.extensions) {
        extension->prepare_condition(condition_context);
    }
}

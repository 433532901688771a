/*
 * Turns a loaded model's context into the runners that execute it, choosing by the version's
 * registry record, its traits and the caller's options. The core, autoencoder and ControlNet
 * builders first make sure that the back-end pair of a module exists, and only then ask for its
 * runtime back-end. Results are gathered in local records and moved to the output as the last
 * step, so a failure leaves the caller's record as it was. The helpers for the autoencoders throw
 * when a record offers no builder, and build_vae_runners turns that into an error line and false.
 */
#include "pipeline/model_builders.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "conditioning/conditioner.h"
#include "core/execution/backend_manager.h"
#include "core/log.h"
#include "extensions/generation_extension.h"
#include "model/audio/wav2vec2.h"
#include "model/diffusion/control.h"
#include "model/diffusion/ip_adapter.h"
#include "model/diffusion/model.h"
#include "model/te/clip.h"
#include "model/vae/audio_vae.h"
#include "model/vae/tae.h"
#include "pipeline/fake_vae.h"
#include "registry/model_registry.h"
#include "tokenizers/tokenizer_config.h"

namespace vx::model_builders {

namespace {

// The version whose record serves the vae_format value (serves_vae_format);
// VERSION_COUNT when none does. Every version's record is asked: the option
// names another version than the model's.
VXVersion version_serving_vae_format(int format) {
    for (int id = 0; id < VERSION_COUNT; ++id) {
        const VXVersion candidate = static_cast<VXVersion>(id);
        // Ids are tried in ascending order, so the lowest one wins if several records name the
        // same format.
        if (version_traits(candidate).serves_vae_format == format) {
            return candidate;
        }
    }
    return VERSION_COUNT;
}

// The autoencoder version the vae_format option asks for, when the model
// version lets it be replaced. A value no record serves counts as auto.
// The model's own version keeps its record; the option's version is looked
// up here, being another version than the model's.
VersionRecord autoencoder_version(const Context& context) {
    int format             = context.config->vae_format;
    // VERSION_COUNT stands for "no such version" here, both for auto and for a format without a
    // record; the test below tells the two apart by the format itself.
    const VXVersion served = format == VX_VAE_FORMAT_AUTO ? VERSION_COUNT : version_serving_vae_format(format);
    if (format != VX_VAE_FORMAT_AUTO && served == VERSION_COUNT) {
        LOG_WARN("invalid VAE format override, using auto");
        format = VX_VAE_FORMAT_AUTO;
    }
    // A valid format is passed over without a warning when the model's traits do not allow the
    // override.
    if (format == VX_VAE_FORMAT_AUTO || !context.version.traits().vae_format_override()) {
        return context.version;
    }
    return served;
}

// Picks the video or the image variant by the version's traits; the two look for their weights
// under different prefixes, "decoder" and "decoder.layers". The VAE back-end must already exist,
// which build_vae_runners ensures before it calls this.
std::shared_ptr<VAE> build_tiny_autoencoder(const Context& context, bool decode_only) {
    ggml_backend_t backend = context.backends->runtime_backend(VX_BACKEND_MODULE_VAE);
    if (context.version.traits().video_tiny_autoencoder) {
        return std::make_shared<TinyVideoAutoEncoder>(backend, *context.tensors, "decoder", decode_only,
                                                      context.version, context.manager);
    }
    return std::make_shared<TinyImageAutoEncoder>(backend, *context.tensors, "decoder.layers", decode_only,
                                                  context.version, context.manager);
}

// The autoencoder of `vae_version`, built by its record.
std::shared_ptr<VAE> build_family_autoencoder(const Context& context, const VAEOptions& options,
                                              const VersionRecord& vae_version) {
    const ModelDefinition* record = vae_version.record();
    // Both a version without a record and a record without this hook end here. The exception
    // carries the version's name into the error line of build_vae_runners.
    if (record == nullptr || record->build_autoencoder == nullptr) {
        throw std::runtime_error(std::string("no autoencoder for ") + vae_version.name());
    }
    return record->build_autoencoder(context, options, vae_version);
}

// The audio autoencoder of the separate audio file, built by the model's record.
std::shared_ptr<AudioVAERunner> build_audio_autoencoder(const Context& context) {
    const ModelDefinition* record = context.version.record();
    if (record == nullptr || record->build_audio_autoencoder == nullptr) {
        throw std::runtime_error(std::string("no audio autoencoder for ") + context.version.name());
    }
    return record->build_audio_autoencoder(context);
}

} // namespace

bool build_core_runners(const Context& context, CoreRunners& out) {
    try {
        // Constructed inside the try block, so an exception from reading the tokenizer settings
        // also becomes an error line and false.
        const TokenizerConfig tokenizers(context.config->tokenizer, context.tokenizers);
        if (!ensure_backend_pair(*context.backends, VX_BACKEND_MODULE_TE) ||
            !ensure_backend_pair(*context.backends, VX_BACKEND_MODULE_DIFFUSION)) {
            return false;
        }
        const ModelDefinition* record = context.version.record();
        CoreRunners runners;
        // The tests run left to right: the hook is called only when it exists, and its output is
        // inspected only when it reports success. A conditioner and a diffusion model are
        // mandatory; the other slots may stay null and are tested before use below.
        if (record == nullptr || record->build == nullptr || !record->build(context, tokenizers, runners) ||
            runners.conditioner == nullptr || runners.diffusion_model == nullptr) {
            LOG_ERROR("failed to build model runners for %s", context.version.name());
            return false;
        }

        const char* ip_adapter_path = context.config->ip_adapter_path;
        // The path serves only as a switch here, null and empty both meaning no adapter. The
        // weights themselves are looked up under "ip_adapter" in the context's tensors.
        if (ip_adapter_path != nullptr && ip_adapter_path[0] != '\0') {
            // A CLIP vision runner made by the family is reused. Its back-end pair is requested
            // only when one has to be built, so models without an adapter do not ask for it here.
            if (runners.clip_vision == nullptr) {
                if (!ensure_backend_pair(*context.backends, VX_BACKEND_MODULE_CLIP_VISION)) {
                    return false;
                }
                runners.clip_vision = std::make_shared<FrozenCLIPVisionEmbedder>(
                    context.backends->runtime_backend(VX_BACKEND_MODULE_CLIP_VISION), *context.tensors,
                    context.manager, clip_vision_layers(*context.tensors));
            }
            // The adapter shares the diffusion module's back-end, which was ensured at the start
            // of the function.
            runners.ip_adapter = std::make_shared<IPAdapter::IPAdapterRunner>(
                context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "ip_adapter",
                context.manager);
        }

        const float linear = context.config->linear_scale, attn = context.config->attn_scale;
        runners.conditioner->set_scale_overrides(linear, attn);
        // This runs after the adapter and CLIP vision are in place so that they receive the scales
        // too. Slots the model does not use are null and skipped.
        for (GGMLRunner* runner : std::initializer_list<GGMLRunner*>{
                 runners.diffusion_model.get(), runners.high_noise_diffusion_model.get(), runners.clip_vision.get(),
                 static_cast<GGMLRunner*>(runners.ip_adapter.get())}) {
            if (runner != nullptr) {
                runner->set_scale_overrides(linear, attn);
            }
        }
        // The check follows the family builder because that is the call the tokenizer settings
        // were handed to. It still precedes the move, so an exception from it leaves `out`
        // unchanged.
        tokenizers.validate_usage(context.version.name());
        out = std::move(runners);
        return true;
    } catch (const std::exception& e) {
        LOG_ERROR("failed to build model runners: %s", e.what());
        return false;
    }
}

bool build_vae_runners(const Context& context, const VAEOptions& options, VAERunners& out) {
    if (!ensure_backend_pair(*context.backends, VX_BACKEND_MODULE_VAE)) {
        return false;
    }
    try {
        // Resolved ahead of the branches, so an invalid format is reported even when the fake or
        // the tiny autoencoder is chosen and the result goes unused.
        const VersionRecord vae_version = autoencoder_version(context);
        VAERunners runners;
        // Pixel space takes precedence over both tiny-autoencoder options: such a model gets the
        // fake autoencoder and no preview runner.
        if (context.version.traits().pixel_space()) {
            LOG_INFO("using FakeVAE");
            runners.vae = std::make_shared<FakeVAE>(
                context.version, context.backends->runtime_backend(VX_BACKEND_MODULE_VAE), context.manager);
        } else if (options.use_tae && !options.tae_preview_only) {
            LOG_INFO("using TAE for encoding / decoding");
            // Passing false for decode_only, since this runner has to encode as well; the preview
            // runner further down only decodes and passes true.
            runners.vae = build_tiny_autoencoder(context, false);
        } else {
            LOG_INFO("using VAE for encoding / decoding");
            runners.vae = build_family_autoencoder(context, options, vae_version);
            if (options.use_tae && options.tae_preview_only) {
                LOG_INFO("using TAE for preview");
                runners.preview_vae = build_tiny_autoencoder(context, true);
            }
        }
        // The audio autoencoder does not depend on the branch taken above and can accompany any of
        // the three.
        if (options.use_audio_vae) {
            runners.audio_vae = build_audio_autoencoder(context);
        }
        const float linear = context.config->linear_scale, attn = context.config->attn_scale;
        for (GGMLRunner* runner : std::initializer_list<GGMLRunner*>{
                 runners.vae.get(), runners.preview_vae.get(), static_cast<GGMLRunner*>(runners.audio_vae.get())}) {
            if (runner != nullptr) {
                runner->set_scale_overrides(linear, attn);
            }
        }
        out = std::move(runners);
        return true;
    } catch (const std::exception& e) {
        LOG_ERROR("failed to build VAE runners: %s", e.what());
        return false;
    }
}

bool build_control_net_runner(const Context& context, std::shared_ptr<ControlNet>& out) {
    // Success with `out` untouched, so a caller has to expect a null runner after a true result.
    if (context.version.traits().control_in_diffusion_model) {
        return true; // the control branch lives in the diffusion runner
    }
    if (!ensure_backend_pair(*context.backends, VX_BACKEND_MODULE_CONTROLNET)) {
        return false;
    }
    try {
        // Assigned only once construction has succeeded; an exception is logged and returned as
        // false with `out` unchanged.
        out = std::make_shared<ControlNet>(context.backends->runtime_backend(VX_BACKEND_MODULE_CONTROLNET),
                                           *context.tensors, context.version, "", context.manager);
        return true;
    } catch (const std::exception& e) {
        LOG_ERROR("failed to build the ControlNet runner: %s", e.what());
        return false;
    }
}

bool build_extension_runners(const GenerationExtensionInitContext& context,
                             std::vector<std::shared_ptr<GenerationExtension>>& out) {
    std::vector<std::shared_ptr<GenerationExtension>> enabled;
    // Both extensions are created before the first is initialised, and the list keeps this order.
    // One that initialises but is not enabled is released when the loop ends.
    for (const auto& extension : {create_photomaker_extension(), create_pulid_extension()}) {
        if (!extension->init(context)) {
            return false;
        }
        if (extension->is_enabled()) {
            enabled.push_back(extension);
        }
    }
    out = std::move(enabled);
    return true;
}

} // namespace vx::model_builders

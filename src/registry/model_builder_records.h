// The records a family's builder fills and reads: what the engine hands every
// builder (Context), the core and autoencoder runner groups it fills, and the
// autoencoder choices of the engine. The registry's records name them, so they
// sit with the registry; the functions that choose and call the builders are
// the pipeline's (pipeline/model_builders.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/execution/backend_assignment.h"
#include "core/ordered_map.h"
#include "core/records/config_records.h"
#include "core/records/tensor_storage.h"
#include "registry/version_record.h"
#include "registry/vx_version.h"

class AudioVAERunner;
class Conditioner;
class DeviceResidencyManager;
class DiffusionModelRunner;
class FrozenCLIPVisionEmbedder;
class TokenizerCache;
class VAE;
class VXBackendManager;
namespace IPAdapter {
class IPAdapterRunner;
}
namespace Wav2Vec2 {
class Wav2Vec2ModelRunner;
}

namespace vx::model_builders {

// What every builder reads. The pointed-at objects belong to the engine and
// outlive the build; the builders never change them (the back-end manager
// creates back-ends on first use, hence not const).
struct Context {
    // The engine's configuration (its texts never null). Builders read
    // vae_format, ip_adapter_path, tokenizer, linear_scale and attn_scale.
    const vx::ContextConfig* config = nullptr;
    // The model's version with its registry record.
    VersionRecord version;
    // The tensor catalogue of the model files (name -> stored record).
    const OrderedMap<std::string, TensorStorage>* tensors = nullptr;
    VXBackendManager* backends                            = nullptr;
    // Handed to every runner built.
    std::shared_ptr<DeviceResidencyManager> manager;
    // The engine's tokenizers, kept for the model it has loaded; may be null
    // (every conditioner then builds its own).
    std::shared_ptr<TokenizerCache> tokenizers;
};

// The core runner group a family builder fills. Normally the conditioner runs
// on the te runtime back-end and every other runner on the diffusion one.
struct CoreRunners {
    std::shared_ptr<Conditioner> conditioner;
    std::shared_ptr<DiffusionModelRunner> diffusion_model;
    std::shared_ptr<DiffusionModelRunner> high_noise_diffusion_model; // two-expert video models only
    std::shared_ptr<FrozenCLIPVisionEmbedder> clip_vision;
    std::shared_ptr<IPAdapter::IPAdapterRunner> ip_adapter;
    std::shared_ptr<Wav2Vec2::Wav2Vec2ModelRunner> audio_encoder; // speech encoder
};

// The autoencoder runner group.
struct VAERunners {
    std::shared_ptr<VAE> vae;         // always set after a successful build
    std::shared_ptr<VAE> preview_vae; // the tiny autoencoder when it only makes previews
    std::shared_ptr<AudioVAERunner> audio_vae;
};

// Autoencoder choices the engine makes; handed on to the version's
// configure_vae hook, which may also read vae_load_failed.
struct VAEOptions {
    bool use_tae          = false; // the tiny autoencoder replaces the autoencoder
    bool tae_preview_only = false; // the tiny autoencoder only makes previews
    bool use_audio_vae    = false; // build the audio autoencoder
    bool vae_load_failed  = false; // a separate autoencoder file was given and could not be read
};

} // namespace vx::model_builders

// Model builders: the free functions that construct the runners of a loaded
// model version (conditioner, diffusion models, CLIP vision, IP-Adapter,
// speech encoder, autoencoders, ControlNet, generation extensions). They know
// nothing of the engine: the engine hands them a Context and moves the output
// records into its runner slots. Each model family contributes its own core
// builder (and an optional autoencoder hook) through its registry record; the
// functions here choose and call it, then add what every family shares.
//
// Every builder reports failure by returning false after an error line; the
// output records are written only on success.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/execution/backend_assignment.h"
#include "core/records/config_records.h"
#include "model/vx_version.h"
#include "model_io/ordered_map.h"
#include "model_io/tensor_storage.h"

class AudioVAERunner;
class Conditioner;
class ControlNet;
class DeviceResidencyManager;
class DiffusionModelRunner;
class FrozenCLIPVisionEmbedder;
class GenerationExtension;
class VAE;
class VXBackendManager;
struct GenerationExtensionInitContext;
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
    VXVersion version               = VERSION_COUNT;
    // The tensor catalogue of the model files (name -> stored record).
    const OrderedMap<std::string, TensorStorage>* tensors = nullptr;
    VXBackendManager* backends                            = nullptr;
    // Handed to every runner built.
    std::shared_ptr<DeviceResidencyManager> manager;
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

// True when both the module's runtime and parameter back-ends exist; else logs
// "failed to initialize %s backend" / "failed to initialize %s params backend".
bool ensure_backend_pair(VXBackendManager& backends, VXBackendModule module);

// Encoder layers of the CLIP vision tower in the catalogue; 0 (the tower's
// full depth) when it holds none. A file with fewer layers than the full
// tower runs with the layers it has.
int32_t clip_vision_layers(const OrderedMap<std::string, TensorStorage>& tensors);

// The version's family builder, then the IP-Adapter (with CLIP vision when the
// family made none) and the scale overrides. Exceptions become failures.
bool build_core_runners(const Context& context, CoreRunners& out);

// The autoencoder, the preview autoencoder and the audio autoencoder.
// Exceptions become failures.
bool build_vae_runners(const Context& context, const VAEOptions& options, VAERunners& out);

// The ControlNet runner; nothing for Z-Image, whose control branch lives in the
// diffusion runner. Exceptions pass to the caller.
bool build_control_net_runner(const Context& context, std::shared_ptr<ControlNet>& out);

// PhotoMaker, then PuLID: each initialised, kept when enabled. A failed init
// fails the call and leaves `out` as it was. Exceptions pass to the caller.
bool build_extension_runners(const GenerationExtensionInitContext& context,
                             std::vector<std::shared_ptr<GenerationExtension>>& out);

} // namespace vx::model_builders

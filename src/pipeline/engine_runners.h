// The generation context's loaded model: its version, the runner of every
// model component (conditioner, diffusion models, autoencoders, speech
// encoder, ControlNet, IP-Adapter) and the generation extensions, the model
// manager with the tensor catalogue, the tokenizers the conditioners share,
// the configuration in force and the file versions of the last build.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "conditioning/conditioner.h"
#include "core/records/config_records.h"
#include "core/tensor/tensor.h"
#include "model_io/model_manager.h"
#include "registry/version_record.h"
#include "registry/vx_version.h"
#include "tokenizers/tokenizer_cache.h"
#include "veltrix.h"

class AudioVAERunner;
class ControlNet;
class GGMLRunner;
class DiffusionModelRunner;
class FrozenCLIPVisionEmbedder;
class GenerationExtension;
class VAE;
namespace IPAdapter {
class IPAdapterRunner;
}
namespace Wav2Vec2 {
class Wav2Vec2ModelRunner;
}

struct EngineRunners {
    // The runner groups rebuilt together when one of their files changes.
    enum RunnerGroup : int32_t {
        Core       = 0, // conditioner, diffusion models, CLIP vision, IP-Adapter, speech encoder
        Vae        = 1, // autoencoder, tiny autoencoder, audio autoencoder
        Control    = 2, // ControlNet
        Extensions = 3, // PhotoMaker, PuLID
    };

    // The context configuration in force, owning every text it points at (no
    // text member is null) and the embedding list.
    struct ModelConfig : vx::ContextConfig {
        std::list<std::string> owned_texts;
        std::vector<vx_embedding_t> owned_embeddings;
        std::map<std::string, std::string> models; // component key -> file name
        uint64_t control_net_id = 0;               // source id of the ControlNet file; 0: none
        bool has_tae            = false;
        bool has_audio_vae      = false;
        bool photo_maker_loaded = false;
        bool has_motion_module  = false;

        explicit ModelConfig(const vx::ContextConfig& config);
        ModelConfig(const ModelConfig& other);
        ModelConfig& operator=(const ModelConfig&) = delete;

        // Records the file name (the path after its last separator) of a
        // component; an empty path erases the key.
        void record_model(const std::string& key, const std::string& path);
        // Sets the ControlNet's source id and path (0 and "": none loaded).
        void set_control_net(uint64_t id, const std::string& path);

    private:
        const char* own(const char* text);
        void own_all(const vx::ContextConfig& source);
    };

    // File versions of every runner group at the last build.
    struct RunnerState {
        bool captured               = false;
        uint64_t catalogue_revision = 0;
        std::map<RunnerGroup, std::map<uint64_t, uint64_t>> sources;
    };

    // The loaded model's version with its registry record, looked up once
    // when the version is set (by init, a model update, or a test): the
    // engine reads the record and its traits through it (version.record(),
    // version.traits()) and never looks its own version up again.
    VersionRecord version{static_cast<VXVersion>(0)};
    bool vae_load_failed = false;
    std::shared_ptr<Conditioner> cond_stage_model;
    std::shared_ptr<FrozenCLIPVisionEmbedder> clip_vision;
    std::shared_ptr<DiffusionModelRunner> diffusion_model;
    std::shared_ptr<DiffusionModelRunner> high_noise_diffusion_model;
    std::shared_ptr<VAE> first_stage_model;
    std::shared_ptr<VAE> preview_vae;
    std::shared_ptr<AudioVAERunner> audio_vae;
    std::shared_ptr<Wav2Vec2::Wav2Vec2ModelRunner> audio_encoder;
    std::shared_ptr<ControlNet> control_net;
    std::shared_ptr<IPAdapter::IPAdapterRunner> ip_adapter;
    std::vector<std::shared_ptr<GenerationExtension>> extensions;
    // Declared after the runners, so it ends before them: a runner that ends
    // after its manager skips unregistering its weights.
    std::shared_ptr<ModelManager> model_manager;
    // Every conditioner built for the loaded model takes its tokenizer from here.
    std::shared_ptr<TokenizerCache> tokenizer_cache = std::make_shared<TokenizerCache>();
    std::unique_ptr<ModelConfig> model_config;
    RunnerState runner_state;

    // The model components of each runner group (fixed).
    static const std::map<RunnerGroup, std::set<ModelComponent>>& runner_components();
    static std::set<RunnerGroup> all_runner_groups();
    // The runners of the diffusion models, CLIP vision and both autoencoders that exist.
    std::vector<GGMLRunner*> model_runners() const;

    // ---- the loaded model's latent geometry ----
    // Pixels per latent cell along each spatial axis: 1 for a model that
    // decodes without an autoencoder, otherwise by the autoencoder's version
    // (by the loaded version without one).
    int get_vae_scale_factor() const;
    // The registry record's values for the loaded version.
    int get_diffusion_model_down_factor() const;
    int get_image_channels() const;
    int get_latent_channel() const;
    // Tokens of the diffusion network for an image of width x height pixels.
    int64_t get_image_seq_len(int width, int height) const;
    // A zero latent [w, h, C, 1], or [w, h, latent frames, C, 1] for a video.
    vx::Tensor<float> generate_init_latent(int width, int height, int frames = 1, bool video = false) const;
    int video_frames_to_latent_frames(int frames) const;
    int latent_frames_to_video_frames(int latent_frames) const;
    // The nearest frame count the autoencoder can represent.
    int align_video_frames(int frames) const;
    // Whether the tiny autoencoder decodes (or only previews).
    bool uses_tae() const;
    bool tae_preview_only() const;

    // Whether control weights are registered: a ControlNet file's, or those
    // of a control branch inside the diffusion network.
    bool control_weights_registered() const {
        return model_manager != nullptr && model_manager->registered_params_size({ModelComponent::ControlNet}) != 0;
    }
};

// The LTX audio codec as the engine's audio autoencoder: it decodes audio
// latents [16, T, 8, 1] into stereo waveforms and cannot encode. The
// configuration comes from the stored tensor shapes; with bandwidth
// extension an interpolation filter, computed once, is bound at every decode.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/tensor/tensor.h"
#include "model/vae/audio_vae.h"
#include "model/vae/ltxav/ltxav_audio_vae.h"
#include "model/vae/ltxav/ltxav_audio_vae_config.h"

class DeviceResidencyManager;

namespace LTXAV {

class LTXAudioVAERunner : public AudioVAERunner {
public:
    LTXAudioVAEConfig   config;
    LTXAudioVAE         vae;
    std::string         prefix;
    vx::Tensor<float>   resample_filter; // 14·r + 1 taps; empty without bandwidth extension

    // Detects the configuration from `tensors` (names without prefix) and
    // builds the network with its weights under `prefix`. Throws
    // std::runtime_error for a file the network cannot be built from.
    LTXAudioVAERunner(ggml_backend_t backend, const TensorStorageMap& tensors, const std::string& prefix,
                      std::shared_ptr<DeviceResidencyManager> residency_manager);

    std::string get_desc() override { return "ltx_audio_vae"; }
    void        get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    uint64_t    get_params_mem_size() override;
    // latent [latent_frequency_bins, T, latent_channels, 1] -> [N, out_channels, 1, 1]
    vx::Tensor<float> decode(int n_threads, const vx::Tensor<float>& latent) override;
    int32_t           output_sample_rate() const override;

private:
    ggml_cgraph* build_graph(const vx::Tensor<float>& latent);
};

} // namespace LTXAV

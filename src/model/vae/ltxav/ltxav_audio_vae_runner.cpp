/*
 * Connects the LTX audio network to the engine's runner interface. Construction detects the
 * configuration, builds the network from it and, with bandwidth extension, computes the
 * interpolation taps once. Each decode then builds a graph through build_graph, which binds the
 * latent and those taps as inputs, and returns the computed waveform.
 */
#include "model/vae/ltxav/ltxav_audio_vae_runner.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/log.h"

namespace LTXAV {

namespace {

// Turns a reported reason into an exception. As it runs in the constructor's initialiser list, the
// network is not built from a configuration that was reported unusable.
LTXAudioVAEConfig detect(const TensorStorageMap& tensors) {
    std::string             error;
    const LTXAudioVAEConfig config = LTXAudioVAEConfig::detect_from_weights(tensors, "", &error);
    if (!error.empty()) {
        throw std::runtime_error("ltx audio vae: " + error);
    }
    return config;
}

// The steady clock does not jump when the system time is set, so differences are true durations.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Members are initialised in the order of their declaration, so config must stay declared before
// vae, which is built from it.
LTXAudioVAERunner::LTXAudioVAERunner(ggml_backend_t backend, const TensorStorageMap& tensors,
                                     const std::string& prefix,
                                     std::shared_ptr<DeviceResidencyManager> residency_manager)
    : AudioVAERunner(backend, std::move(residency_manager)), config(detect(tensors)), vae(config), prefix(prefix) {
    vae.init(params_ctx, tensors, prefix);
    if (config.has_bwe) {
        // 48000 / 16000 gives r = 3 and 43 taps. The ratio must match the one extend_bandwidth
        // computes, because interpolate_waveform asserts the tap count.
        const int                r    = config.bwe_output_sample_rate / config.bwe_input_sample_rate;
        const std::vector<float> taps = interpolation_filter(r);
        resample_filter               = vx::Tensor<float>({static_cast<int64_t>(taps.size())});
        for (size_t i = 0; i < taps.size(); ++i) {
            resample_filter.values()[i] = taps[i];
        }
    }
}

void LTXAudioVAERunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    vae.get_param_tensors(tensors, prefix);
}

uint64_t LTXAudioVAERunner::get_params_mem_size() {
    return vae.get_params_mem_size();
}

int32_t LTXAudioVAERunner::output_sample_rate() const {
    if (config.has_bwe) {
        return config.bwe_output_sample_rate;
    }
    int32_t product = 1;
    for (int32_t u : config.upsample_rates) {
        product *= u;
    }
    // Multiplying before dividing avoids losing a fraction: 16000·160 / 160 = 16000.
    return config.sample_rate * product / config.mel_hop_length;
}

ggml_cgraph* LTXAudioVAERunner::build_graph(const vx::Tensor<float>& latent) {
    ggml_tensor* z      = make_optional_input(latent);
    if (z == nullptr) {
        LOG_ERROR("%s: empty latent", get_desc().c_str());
        return nullptr;
    }
    // Without bandwidth extension the filter stays null, which LTXAudioVAE::decode accepts in that
    // case alone.
    ggml_tensor* filter = config.has_bwe ? make_optional_input(resample_filter) : nullptr;
    ggml_cgraph* gf     = new_graph_custom(655360);
    GGMLRunnerContext rc = get_context(gf);
    ggml_build_forward_expand(gf, vae.decode(&rc, z, filter));
    return gf;
}

vx::Tensor<float> LTXAudioVAERunner::decode(int n_threads, const vx::Tensor<float>& latent) {
    const int64_t start = now_ms();
    std::optional<vx::Tensor<float>> out =
        compute([&] { return build_graph(latent); }, n_threads, false, false, {});
    vx::Tensor<float> waveform = restore_trailing_singleton_dims(std::move(out), 4);
    LOG_INFO("ltx audio vae decode completed, taking %.2fs", static_cast<float>(now_ms() - start) / 1000.0f);
    return waveform;
}

} // namespace LTXAV

// The speech-encoder runner.
#include "model/audio/wav2vec2.h"

#include <cmath>
#include <optional>

#include "core/log.h"
#include "registry/network_override.h"

namespace Wav2Vec2 {

namespace {

// Both values follow from the kernels and strides in Wav2Vec2FeatureEncoder and must change with
// them. The strides multiply to 5 * 2^6 = 320, and the receptive field is 1 + 9 + 10 + 20 + 40 +
// 80 + 80 + 160 = 400.
constexpr int64_t kReceptiveField = 400;
constexpr int64_t kTotalStride    = 320;

// The prefix with one trailing "." removed: the blocks add their own.
std::string block_prefix(const std::string& prefix) {
    return !prefix.empty() && prefix.back() == '.' ? prefix.substr(0, prefix.size() - 1) : prefix;
}

} // namespace

// 16000 samples give 15600 / 320 = 48 whole steps plus the first frame, 49 in all; 399 samples
// give 0.
int64_t frame_count(int64_t samples) {
    return samples < kReceptiveField ? 0 : (samples - kReceptiveField) / kTotalStride + 1;
}

Wav2Vec2ModelRunner::Wav2Vec2ModelRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensors,
                                         const std::string& prefix,
                                         std::shared_ptr<DeviceResidencyManager> residency_manager)
    : GGMLRunner(backend, std::move(residency_manager)), prefix_(prefix) {
    // Detection appends its marker name directly and so needs the prefix with its dot, while init
    // gets the trimmed one. The override must replace the configuration before the model is built
    // from it.
    config = Wav2Vec2Config::detect_from_weights(tensors, prefix);
    if (const std::optional<Wav2Vec2Config> small = vx::network_override_config<Wav2Vec2Config>("wav2vec2")) {
        config = *small;
    }
    model = std::make_unique<Wav2Vec2Model>(config);
    model->init(params_ctx, tensors, block_prefix(prefix));
    LOG_INFO("%s", get_desc().c_str());
}

// Leaves model null, which is why get_param_tensors and compute test it before use.
Wav2Vec2ModelRunner::Wav2Vec2ModelRunner(ggml_backend_t backend,
                                         std::shared_ptr<DeviceResidencyManager> residency_manager)
    : GGMLRunner(backend, std::move(residency_manager)) {}

Wav2Vec2ModelRunner::~Wav2Vec2ModelRunner() = default;

void Wav2Vec2ModelRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (model != nullptr) {
        model->get_param_tensors(tensors, block_prefix(prefix_));
    }
}

ggml_cgraph* Wav2Vec2ModelRunner::build_graph(const vx::Tensor<float>& waveform) {
    ggml_cgraph* gf      = ggml_new_graph(compute_ctx);
    ggml_tensor* input   = make_optional_input(waveform);
    GGMLRunnerContext rc = get_context(gf);
    ggml_tensor* stack   = nullptr;
    model->forward(&rc, input, &stack);
    GGML_ASSERT(stack != nullptr);
    // Expanding from the stack pulls in everything it depends on. The final output that forward
    // returns is already the stack's last plane, so it needs no expansion of its own.
    ggml_build_forward_expand(gf, stack);
    return gf;
}

vx::Tensor<float> Wav2Vec2ModelRunner::compute(int n_threads, const std::vector<float>& mono_waveform) {
    if (model == nullptr) {
        LOG_ERROR("%s: no network", get_desc().c_str());
        return {};
    }
    const int64_t n = static_cast<int64_t>(mono_waveform.size());
    if (n < kReceptiveField) {
        LOG_ERROR("%s: the waveform has %lld samples, fewer than the %lld of one frame", get_desc().c_str(),
                  (long long)n, (long long)kReceptiveField);
        return {};
    }
    // The sums run in double, so that rounding errors stay small over a long waveform.
    double sum = 0.0;
    for (float x : mono_waveform) {
        sum += x;
    }
    const double mean = sum / static_cast<double>(n);
    double squares    = 0.0;
    for (float x : mono_waveform) {
        squares += (x - mean) * (x - mean);
    }
    const double variance = squares / static_cast<double>(n);
    // The small term keeps the division finite for a constant waveform: its variance is 0, the
    // scale is about 3162, and every sample still becomes 0 because it equals the mean.
    const float scale     = static_cast<float>(1.0 / std::sqrt(variance + 1e-7));
    vx::Tensor<float> normalised({n, 1, 1});
    for (int64_t i = 0; i < n; i++) {
        normalised.values()[i] = static_cast<float>((mono_waveform[i] - mean) * static_cast<double>(scale));
    }
    std::optional<vx::Tensor<float>> out =
        GGMLRunner::compute([&] { return build_graph(normalised); }, n_threads, true, false, {});
    if (!out || out->empty()) {
        LOG_ERROR("%s: the encoder graph failed", get_desc().c_str());
        return {};
    }
    return std::move(*out);
}

} // namespace Wav2Vec2

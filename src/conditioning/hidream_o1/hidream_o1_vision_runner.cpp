/*
 * Runs the vision tower on one reference image at a time. The constructor settles the vision
 * settings and creates the tower's weights under the prefix; compute then checks the image against
 * those settings and hands build_graph to the base runner as a callback. The lookup tables that a
 * graph needs live in the object and are passed to the encoder on every build.
 */
#include "conditioning/hidream_o1/hidream_o1_vision_runner.h"

#include <utility>

#include "core/log.h"
#include "registry/network_override.h"

namespace HiDreamO1 {

namespace {

constexpr size_t kGraphNodes = 32768;

// An override registered under desc replaces the vision settings as a whole; the rest of the
// config keeps its defaults.
HiDreamO1Config vision_config(const std::string& desc) {
    HiDreamO1Config config;
    if (const auto vision = vx::network_override_config<LLM::LLMVisionConfig>(desc)) {
        config.llm_config.vision = *vision;
    }
    return config;
}

} // namespace

// The base is constructed first, so get_desc() already resolves to this class, and it reads no
// member. config_ has to be filled before the body, which shapes the tower from it.
HiDreamO1VisionRunner::HiDreamO1VisionRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                             const std::string& prefix,
                                             std::shared_ptr<DeviceResidencyManager> residency_manager)
    : GGMLRunner(backend, std::move(residency_manager)), config_(vision_config(get_desc())), prefix_(prefix) {
    vision_ = std::make_shared<LLM::VisionModel>(false, config_.llm_config.vision, 1e-6f);
    vision_->init(params_ctx, tensor_storage_map, prefix_);
}

void HiDreamO1VisionRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    vision_->get_param_tensors(tensors, prefix_);
}

ggml_cgraph* HiDreamO1VisionRunner::build_graph(const vx::Tensor<float>& image) {
    ggml_cgraph*      gf    = new_graph_custom(kGraphNodes);
    ggml_tensor*      input = make_optional_input(image); // [w, h, 3, 1]
    GGMLRunnerContext ctx   = get_context(gf);
    // The table arguments are members, not locals, because they must outlive this call: the graph
    // is run after it returns.
    ggml_tensor*      out   = LLM::LLMRunner::encode_image_common(
        this, &ctx, input, config_.llm_config.vision, vision_, window_index_vec_, window_inverse_index_vec_,
        window_mask_vec_, pe_vec_, pos_embed_indices_, pos_embed_weights_); // [out width, (h/32)·(w/32)]
    ggml_build_forward_expand(gf, out);
    return gf;
}

vx::Tensor<float> HiDreamO1VisionRunner::compute(int n_threads, const vx::Tensor<float>& image,
                                                 bool release_after_run) {
    const LLM::LLMVisionConfig& v      = config_.llm_config.vision;
    const int64_t               factor = int64_t{v.patch_size} * v.spatial_merge_size;
    const auto&                 s      = image.shape();
    // The dimension test comes before s[2] and s[3] are read. With a factor of 32, a 512 × 256
    // image passes and yields 16 · 8 = 128 embeddings.
    if (image.empty() || image.dim() != 4 || s[2] != v.in_channels || s[3] != 1 || s[0] % factor != 0 ||
        s[1] % factor != 0) {
        LOG_ERROR("%s: images must be [w, h, %lld, 1] with sides multiples of %lld", get_desc().c_str(),
                  static_cast<long long>(v.in_channels), static_cast<long long>(factor));
        return {};
    }
    // The base class is named because this class's own compute hides the inherited one.
    auto result = GGMLRunner::compute([&]() { return build_graph(image); }, n_threads, release_after_run);
    return result ? std::move(*result) : vx::Tensor<float>();
}

} // namespace HiDreamO1

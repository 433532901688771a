#include "model/diffusion/model.h"

#include <utility>

#include "model/common/rope_circular.h"

DiffusionModelRunner::DiffusionModelRunner(ggml_backend_t backend, const std::string& prefix,
                                           std::shared_ptr<DeviceResidencyManager> residency)
    : GGMLRunner(backend, std::move(residency)), prefix(prefix) {}

DiffusionModelRunner::~DiffusionModelRunner() = default;

void DiffusionModelRunner::check_inputs(const DiffusionParams& diffusion_params) {
    GGML_ASSERT(diffusion_params.x != nullptr);
    GGML_ASSERT(diffusion_params.timesteps != nullptr);
}

const std::vector<vx::Tensor<float>>& DiffusionModelRunner::dit_ref_latents(const DiffusionParams& diffusion_params) {
    if (!diffusion_params.ref_image_params.pass_to_dit) {
        return or_empty<std::vector<vx::Tensor<float>>>(nullptr);
    }
    return or_empty(diffusion_params.ref_latents);
}

std::vector<float> DiffusionModelRunner::finish_rope_pe(Rope::Embedding embedding) {
    return Rope::apply_circular(std::move(embedding), circular_x, circular_y);
}

ggml_tensor* DiffusionModelRunner::pe_input(vx::PECache& cache, const vx::PECacheKey& key,
                                            const std::function<vx::Tensor<float>()>& generate) {
    const vx::Tensor<float>& table = cache.get_or_create(key, generate);
    GGML_ASSERT(!table.empty());
    return make_optional_input(table);
}

vx::Tensor<float> DiffusionModelRunner::run_graph(const std::function<ggml_cgraph*()>& build_graph, int n_threads,
                                                  const vx::Tensor<float>& x) {
    return restore_trailing_singleton_dims(GGMLRunner::compute(build_graph, n_threads, false, false, {}),
                                           static_cast<int>(x.dim()));
}

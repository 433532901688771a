/*
 * Provides the steps that diffusion networks share around one evaluation: checking the inputs,
 * choosing reference latents, feeding positional tables and running the graph. The shape checks
 * return a message, or an empty string when the input fits, so callers can chain them and stop at
 * the first problem. Missing pointers are either fatal through check_inputs or logged through
 * has_step_inputs, depending on which one the family calls. After the checks, pe_input supplies
 * tables while the graph is built, and run_graph restores the rank of the latent.
 */
#include "model/diffusion/model.h"

#include <utility>

#include "core/log.h"
#include "model/common/rope_circular.h"

DiffusionModelRunner::DiffusionModelRunner(ggml_backend_t backend, const std::string& prefix,
                                           std::shared_ptr<DeviceResidencyManager> residency)
    : GGMLRunner(backend, std::move(residency)), prefix(prefix) {}

DiffusionModelRunner::~DiffusionModelRunner() = default;

void DiffusionModelRunner::check_inputs(const DiffusionParams& diffusion_params) {
    GGML_ASSERT(diffusion_params.x != nullptr);
    GGML_ASSERT(diffusion_params.timesteps != nullptr);
}

std::string DiffusionModelRunner::latent_shape_error(const vx::TensorShape& shape, int64_t channels, int64_t multiple,
                                                     const char* noun) {
    // A multiple of zero or less counts as 1, which also keeps the remainders below from dividing
    // by zero.
    const int64_t m = multiple > 1 ? multiple : 1;
    // The comparison with m catches a side of 0, which the remainder test would let through. With
    // m = 2 and 16 channels, [64, 64, 16] passes and [64, 63, 16] is refused.
    if (shape.size() < 3 || shape.size() > 4 || shape[0] < m || shape[1] < m || shape[0] % m != 0 ||
        shape[1] % m != 0 || shape[2] != channels) {
        const std::string sides = m > 1 ? vx_format(" with W and H multiples of %lld", (long long)m) : "";
        return vx_format("expects %s [W, H, %lld, 1]%s, got %s", noun, (long long)channels, sides.c_str(),
                         vx::tensor_shape_to_string(shape).c_str());
    }
    // Tested last, so a batch is reported only when the sides and channels already fit.
    if (shape.size() == 4 && shape[3] != 1) {
        return "x->ne[3] == 1";
    }
    return "";
}

std::string DiffusionModelRunner::single_latent_error(const vx::TensorShape& shape, int64_t channels,
                                                      const char* noun) {
    if (shape.size() < 3 || shape.size() > 4 || shape[0] < 1 || shape[1] < 1 || shape[2] != channels ||
        (shape.size() == 4 && shape[3] != 1)) {
        return vx_format("expects %s [W, H, %lld, 1], got %s", noun, (long long)channels,
                         vx::tensor_shape_to_string(shape).c_str());
    }
    return "";
}

std::string DiffusionModelRunner::step_input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                                   const vx::Tensor<float>& context, int64_t width, const char* noun,
                                                   const char* length) const {
    // The first problem found is the one returned. latent_error is virtual and accepts every shape
    // by default, so a family that does not override it gets only the timestep and context checks
    // here.
    std::string error = latent_error(x.shape());
    if (error.empty()) {
        error = one_timestep_error(timesteps);
    }
    // A missing context is reported under its own message, before its shape is looked at.
    if (error.empty() && context.empty()) {
        error = "!context_tensor.empty()";
    }
    return error.empty() ? sequence_shape_error(context.shape(), width, noun, length) : error;
}

// The non-fatal counterpart of check_inputs: a missing input ends in a log line and false, not in
// an abort.
bool DiffusionModelRunner::has_step_inputs(const DiffusionParams& diffusion_params) {
    if (diffusion_params.x == nullptr) {
        LOG_ERROR("%s: diffusion_params.x != nullptr", get_desc().c_str());
        return false;
    }
    if (diffusion_params.timesteps == nullptr) {
        LOG_ERROR("%s: diffusion_params.timesteps != nullptr", get_desc().c_str());
        return false;
    }
    return true;
}

std::string DiffusionModelRunner::one_timestep_error(const vx::Tensor<float>& timesteps) {
    // Counts elements and ignores rank, so [1] and [1, 1] both pass.
    if (timesteps.numel() != 1) {
        return vx_format("expects one timestep, got %lld", (long long)timesteps.numel());
    }
    return "";
}

std::string DiffusionModelRunner::sequence_shape_error(const vx::TensorShape& shape, int64_t width, const char* noun,
                                                       const char* length) {
    // With a width of 4096, [4096, 77] and [4096, 77, 1] pass, while [4096, 0] and [4096, 77, 2]
    // are refused.
    if (shape.size() < 2 || shape.size() > 3 || shape[0] != width || shape[1] < 1 ||
        (shape.size() == 3 && shape[2] != 1)) {
        return vx_format("expects %s [%lld, %s, 1], got %s", noun, (long long)width, length,
                         vx::tensor_shape_to_string(shape).c_str());
    }
    return "";
}

const std::vector<vx::Tensor<float>>& DiffusionModelRunner::dit_ref_latents(const DiffusionParams& diffusion_params) {
    if (!diffusion_params.ref_image_params.pass_to_dit) {
        // The type is spelled out because it cannot be deduced from nullptr. The result is the
        // shared static empty list, so returning a reference to it is valid; on the other path the
        // reference lives only as long as the caller's list.
        return or_empty<std::vector<vx::Tensor<float>>>(nullptr);
    }
    return or_empty(diffusion_params.ref_latents);
}

std::vector<float> DiffusionModelRunner::finish_rope_pe(Rope::Embedding embedding) {
    // The flags are read when the table is generated, so changing them later does not alter a
    // table that is already cached.
    return Rope::apply_circular(std::move(embedding), circular_x, circular_y);
}

ggml_tensor* DiffusionModelRunner::pe_input(vx::PECache& cache, const vx::PECacheKey& key,
                                            const std::function<vx::Tensor<float>()>& generate) {
    // Bound by reference, not copied: the input must point at the cache's own storage, which
    // outlives this call, because the data is read only when the graph runs.
    const vx::Tensor<float>& table = cache.get_or_create(key, generate);
    GGML_ASSERT(!table.empty());
    return make_optional_input(table);
}

vx::Tensor<float> DiffusionModelRunner::run_graph(const std::function<ggml_cgraph*()>& build_graph, int n_threads,
                                                  const vx::Tensor<float>& x) {
    // The output may come back without its trailing dimensions of 1: for a latent [64, 64, 16, 1],
    // a result [64, 64, 16] regains its fourth dimension.
    return restore_trailing_singleton_dims(GGMLRunner::compute(build_graph, n_threads, false, false, {}),
                                           static_cast<int>(x.dim()));
}

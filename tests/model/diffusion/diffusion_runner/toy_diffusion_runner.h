// A toy diffusion network written the way every family runner is: a block
// tree under "model.diffusion_model", a compute that checks its inputs and
// request-dependent preconditions, and a graph builder that takes its
// positional table from the runner's cache.
//
// For a latent x [W, H, C, N] (or [W, H, C]) and timesteps [N], per token
// (w, h) of batch item n with channel vector v:
//   u   = proj_in(v) + pe[:, h·W + w] + time_in(t[n]) + Σ_refs proj_in(r[w, h, :])
//   out = proj_out(silu(u))
// where pe[2i, p] = sin(p·θ^(-2i/D)), pe[2i+1, p] = cos(p·θ^(-2i/D)), θ = 100.
// Reference latents ([W, H, C] like x) enter only when passed to the network.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/execution/pe_cache.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model/common/ggml_block.h"
#include "model/diffusion/model.h"
#include "support/test_residency_manager.h"

namespace toy {

constexpr int64_t kChannels = 2;
constexpr int64_t kHidden   = 8;
constexpr float kTheta      = 100.0f;

class ToyNet : public GGMLBlock {
public:
    ToyNet() {
        blocks["proj_in"]  = std::make_shared<Linear>(kChannels, kHidden);
        blocks["time_in"]  = std::make_shared<Linear>(1, kHidden);
        blocks["proj_out"] = std::make_shared<Linear>(kHidden, kChannels);
    }

    // x: [W, H, C, N]; t: [N]; pe: [D, W·H]; refs: [W, H, C] each.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, ggml_tensor* pe,
                         const std::vector<ggml_tensor*>& refs) {
        ggml_context* c = ctx->ggml_ctx;
        auto linear     = [&](const char* name) { return std::static_pointer_cast<Linear>(blocks[name]); };
        const int64_t W = x->ne[0], H = x->ne[1], N = x->ne[3];

        ggml_tensor* h = linear("proj_in")->forward(ctx, tokens(c, x));
        h              = ggml_add(c, h, pe);
        ggml_tensor* temb = linear("time_in")->forward(ctx, ggml_reshape_2d(c, t, 1, N));
        h                 = ggml_add(c, h, ggml_reshape_3d(c, temb, kHidden, 1, N));
        for (ggml_tensor* r : refs) {
            h = ggml_add(c, h, linear("proj_in")->forward(ctx, tokens(c, r)));
        }
        ggml_tensor* out = linear("proj_out")->forward(ctx, ggml_silu(c, h)); // [C, W·H, N]
        out              = ggml_reshape_4d(c, out, kChannels, W, H, N);
        return ggml_cont(c, ggml_permute(c, out, 2, 0, 1, 3));
    }

private:
    // [W, H, C, N] -> [C, W·H, N]
    static ggml_tensor* tokens(ggml_context* c, ggml_tensor* x) {
        ggml_tensor* p = ggml_cont(c, ggml_permute(c, x, 1, 2, 0, 3));
        return ggml_reshape_3d(c, p, x->ne[2], x->ne[0] * x->ne[1], x->ne[3]);
    }
};

class ToyDiffusionRunner : public DiffusionModelRunner {
public:
    vx::PECache pe_cache{1};
    std::shared_ptr<ToyNet> net = std::make_shared<ToyNet>();
    std::map<std::string, ggml_tensor*> tensors;
    int generator_calls = 0;
    bool fail_generator = false;

    // Parameters in the types of the catalogue, in one buffer of the back-end,
    // registered as resident with the manager.
    ToyDiffusionRunner(ggml_backend_t backend, const std::shared_ptr<vx_test::TestResidencyManager>& manager,
                       const TensorStorageMap& catalogue)
        : DiffusionModelRunner(backend, "model.diffusion_model", manager) {
        net->init(params_ctx, catalogue, prefix);
        get_param_tensors(tensors, prefix);
        buffer_            = ggml_backend_alloc_ctx_tensors(params_ctx, backend);
        manager->segmented = false;
        for (const auto& [name, tensor] : tensors) {
            manager->register_param(tensor, backend, true);
        }
    }

    ~ToyDiffusionRunner() override {
        runner_end();
        free_params_ctx();
        ggml_backend_buffer_free(buffer_);
    }

    std::string get_desc() override { return "toy"; }

    void get_param_tensors(std::map<std::string, ggml_tensor*>& out, const std::string prefix) override {
        net->get_param_tensors(out, prefix);
    }

    vx::Tensor<float> compute(int n_threads, const DiffusionParams& params) override {
        check_inputs(params);
        const vx::Tensor<float>& x         = *params.x;
        const vx::Tensor<float>& timesteps = *params.timesteps;
        const auto& refs                   = dit_ref_latents(params);

        if ((x.dim() != 3 && x.dim() != 4) || x.shape()[2] != kChannels) {
            LOG_ERROR("toy expects a [W, H, %lld, N] latent, got %s", (long long)kChannels,
                      vx::tensor_shape_to_string(x.shape()).c_str());
            return {};
        }
        const int64_t batch = x.dim() == 4 ? x.shape()[3] : 1;
        if (timesteps.numel() != batch) {
            LOG_ERROR("toy expects %lld timesteps, got %lld", (long long)batch, (long long)timesteps.numel());
            return {};
        }
        for (size_t i = 0; i < refs.size(); ++i) {
            const vx::TensorShape& s = refs[i].shape();
            if (s.size() < 3 || s[0] != x.shape()[0] || s[1] != x.shape()[1] || s[2] != kChannels ||
                refs[i].numel() != x.shape()[0] * x.shape()[1] * kChannels) {
                LOG_ERROR("toy reference latent %zu has shape %s", i, vx::tensor_shape_to_string(s).c_str());
                return {};
            }
        }
        return run_graph([&] { return build_graph(x, timesteps, refs); }, n_threads, x);
    }

    // The host table the generator makes.
    static vx::Tensor<float> pe_table(int64_t positions) {
        vx::Tensor<float> table({kHidden, positions});
        for (int64_t p = 0; p < positions; ++p) {
            for (int64_t i = 0; i < kHidden / 2; ++i) {
                const float angle = static_cast<float>(p) * std::pow(kTheta, -2.0f * i / kHidden);
                table.values()[p * kHidden + 2 * i]     = std::sin(angle);
                table.values()[p * kHidden + 2 * i + 1] = std::cos(angle);
            }
        }
        return table;
    }

    using GGMLRunner::session_;

private:
    ggml_cgraph* build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                             const std::vector<vx::Tensor<float>>& refs) {
        ggml_cgraph* gf   = new_graph_custom(256);
        ggml_tensor* x_in = make_optional_input(x);
        ggml_tensor* t_in = make_optional_input(timesteps);
        std::vector<ggml_tensor*> ref_ins;
        for (const auto& r : refs) {
            ggml_tensor* in = make_optional_input(r);
            ref_ins.push_back(ggml_reshape_3d(compute_ctx, in, r.shape()[0], r.shape()[1], kChannels));
        }

        vx::PECacheKey key("toy.pe");
        key.add_shape(x_in).add(kHidden).add(kTheta).add(circular_x).add(circular_y);
        const int64_t positions = x_in->ne[0] * x_in->ne[1];
        ggml_tensor* pe         = pe_input(pe_cache, key, [&] {
            ++generator_calls;
            if (fail_generator) {
                throw std::runtime_error("toy table generator failed");
            }
            return pe_table(positions);
        });

        GGMLRunnerContext ctx = get_context(gf);
        ggml_build_forward_expand(gf, net->forward(&ctx, x_in, t_in, pe, ref_ins));
        return gf;
    }

    ggml_backend_buffer_t buffer_ = nullptr;
};

} // namespace toy

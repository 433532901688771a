// The Ming-Image diffusion runner.

#include "model/diffusion/ming_image/ming_image.h"

#include <utility>
#include <vector>

#include "core/log.h"
#include "model/diffusion/z_image/z_image.h"

namespace MingImage {

namespace {

// The detected sizes, once checked.
MingImageConfig checked(MingImageConfig c) {
    // Called from the constructor's initialiser list, so the sizes are examined before model is
    // built from them.
    ZImage::check_buildable(c, "Ming-Image");
    return c;
}

} // namespace

MingImageRunner::MingImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix, std::shared_ptr<DeviceResidencyManager> residency)
    : DiffusionModelRunner(backend, prefix, std::move(residency)),
      config(checked(MingImageConfig::detect_from_weights(tensor_storage_map, prefix))),
      model(config) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

void MingImageRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) {
    model.get_param_tensors(tensors, prefix);
}

// Returns one row per real token, lc caption rows followed by the image rows. Positions are
// computed with padding in place and only then cut, so the image keeps the offset that the padded
// caption length gives it.
vx::Tensor<float> MingImageRunner::rope_table(const vx::TensorShape& x_shape, int64_t lc) {
    // Caption ids (i + 1, 0, 0) padded to Lp, the grid at (Lp + 1, row,
    // column), image padding; the padding rows are dropped afterwards.
    Rope::Embedding embedding = ZImage::joint_rope_ids(config, x_shape, lc);
    // Rounds lc up to a multiple of the alignment. If that were 32, 50 tokens would give (50 + 31)
    // / 32 · 32 = 64, and 64 would stay 64.
    const int64_t   lp        = (lc + ZImage::kTokenAlign - 1) / ZImage::kTokenAlign * ZImage::kTokenAlign;
    // Has to be read before the embedding is moved into finish_rope_pe() below.
    const int64_t   li        = static_cast<int64_t>(embedding.positions.regions[0].count);
    const std::vector<int> axes_dim(config.axes_dims.begin(), config.axes_dims.end());
    embedding.values = Rope::embed_nd(embedding.ids, embedding.batch_size, static_cast<float>(config.rope_theta),
                                      axes_dim, embedding.layout, &embedding.frequencies);
    const std::vector<float> all = finish_rope_pe(std::move(embedding));
    const size_t             row = static_cast<size_t>(2 * 2 * (config.axes_dim_sum / 2));
    std::vector<float>       kept(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(row * lc));
    // Skips the caption padding, rows lc to lp - 1, and stops before any image padding. With lc =
    // 50, lp = 64 and li = 1024, rows 0 to 49 and 64 to 1087 remain, 1074 in all.
    kept.insert(kept.end(), all.begin() + static_cast<std::ptrdiff_t>(row * lp),
                all.begin() + static_cast<std::ptrdiff_t>(row * (lp + li)));
    return vx::Tensor<float>({2, 2, config.axes_dim_sum / 2, lc + li}, std::move(kept));
}

vx::Tensor<float> MingImageRunner::compute(int n_threads, const DiffusionParams& params) {
    const MingImageExtra& extra = required_extra<MingImageExtra>(params);
    // References are refused outright rather than ignored, so a caller does not get an image that
    // silently disregards them.
    if (params.ref_latents != nullptr && !params.ref_latents->empty()) {
        LOG_ERROR("Ming-Image reference-image conditioning is not supported");
        return {};
    }
    // Null and empty are both rejected before the pointers are dereferenced below.
    if (params.context == nullptr || params.context->empty() || extra.query == nullptr || extra.query->empty()) {
        LOG_ERROR("Ming-Image requires both query and direct text conditions");
        return {};
    }
    GGML_ASSERT(params.x != nullptr && params.timesteps != nullptr);
    const vx::Tensor<float>& x      = *params.x;
    // The names cross here: the context is the query condition, cap_feat_dim wide, while the
    // record's query member is the direct one, hidden_size wide.
    const vx::Tensor<float>& query  = *params.context;
    const vx::Tensor<float>& direct = *extra.query; // the record's one member: the direct condition
    // Accepts [width, L] and [width, L, 1] with at least one token; the third dimension is read
    // only when there is one.
    auto tokens_of_width = [](const vx::Tensor<float>& t, int64_t width) {
        return t.dim() >= 2 && t.dim() <= 3 && t.shape()[0] == width && t.shape()[1] >= 1 &&
               (t.dim() == 2 || t.shape()[2] == 1);
    };
    if (!tokens_of_width(query, config.cap_feat_dim) || !tokens_of_width(direct, config.hidden_size)) {
        LOG_ERROR("Ming-Image: text conditions %s and %s, expected [%lld, Lq] and [%lld, Ld]",
                  vx::tensor_shape_to_string(query.shape()).c_str(),
                  vx::tensor_shape_to_string(direct.shape()).c_str(), (long long)config.cap_feat_dim,
                  (long long)config.hidden_size);
        return {};
    }
    // The rank tests lead so that shape()[2] and shape()[3] are read only if present. Exactly one
    // timestep is allowed, matching the single latent.
    if (x.dim() < 3 || x.dim() > 4 || x.shape()[2] != config.in_channels || (x.dim() == 4 && x.shape()[3] != 1) ||
        params.timesteps->numel() != 1) {
        LOG_ERROR("Ming-Image: latent %s with %lld timesteps, expected [W, H, %lld, 1] and one",
                  vx::tensor_shape_to_string(x.shape()).c_str(), (long long)params.timesteps->numel(),
                  (long long)config.in_channels);
        return {};
    }

    auto build = [&]() -> ggml_cgraph* {
        ggml_cgraph* gf       = new_graph_custom(24576);
        ggml_tensor* x_in     = make_optional_input(x);
        ggml_tensor* t_in     = make_optional_input(*params.timesteps);
        ggml_tensor* query_in = make_optional_input(query);
        ggml_tensor* direct_in = make_optional_input(direct);
        GGML_ASSERT(x_in->ne[3] == 1);
        // Both conditions count as one caption run, so 30 query and 20 direct tokens use the same
        // table as 10 and 40. That is why the key holds only their sum.
        const int64_t lc = query_in->ne[1] + direct_in->ne[1];

        vx::PECacheKey key("ming_image.pe");
        key.add_shape(x_in).add(lc).add(config.patch_size).add(config.rope_theta).add(config.axes_dims);
        key.add(config.axes_dim_sum).add(circular_x).add(circular_y);
        // Taken from the ggml tensor, where absent dimensions are 1, so a [W, H, C] latent also
        // yields four entries.
        const vx::TensorShape x_shape = {x_in->ne[0], x_in->ne[1], x_in->ne[2], x_in->ne[3]};
        ggml_tensor* pe = pe_input(pe_cache, key, [&] { return rope_table(x_shape, lc); });

        GGMLRunnerContext ctx = get_context(gf);
        ggml_build_forward_expand(gf, model.forward(&ctx, x_in, t_in, query_in, direct_in, pe));
        return gf;
    };
    // The builder captures by reference, so the locals and params it uses must stay alive until
    // run_graph() returns.
    return run_graph(build, n_threads, x);
}

} // namespace MingImage

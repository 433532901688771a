// The Anima diffusion runner.

#include "model/diffusion/anima/anima.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/log.h"
#include "model/diffusion/anima/anima_adapter.h"
#include "registry/network_override.h"

namespace Anima {

namespace {

// The detected configuration, or the test-only replacement widths with the
// detected block count.
AnimaConfig runner_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    const AnimaConfig detected = AnimaConfig::detect_from_weights(tensor_storage_map, prefix);
    AnimaConfig       config   = vx::network_override_config<AnimaConfig>("anima").value_or(detected);
    // The block count is taken from the checkpoint even when an override supplies the widths, so
    // the network gets as many blocks as the weights provide. Without an override this assignment
    // changes nothing.
    config.num_layers          = detected.num_layers;
    return config;
}

} // namespace

// The order of the members matters: net is built from config, so config has to be declared and
// filled first. Detection, weight loading and get_param_tensors all append the same ".net" suffix
// to the prefix and must stay in step, or the tensor names no longer agree.
AnimaRunner::AnimaRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                         const std::string& prefix, std::shared_ptr<DeviceResidencyManager> residency)
    : DiffusionModelRunner(backend, prefix, std::move(residency)),
      config(runner_config(tensor_storage_map, prefix + ".net")),
      net(config) {
    net.init(params_ctx, tensor_storage_map, prefix + ".net");
}

void AnimaRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) {
    net.get_param_tensors(tensors, prefix + ".net");
}

vx::Tensor<float> AnimaRunner::compute(int n_threads, const DiffusionParams& params) {
    // The check comes before x and timesteps are dereferenced below.
    check_inputs(params);
    const AnimaExtra& extra = required_extra<AnimaExtra>(params);
    return compute(n_threads, *params.x, *params.timesteps, or_empty(params.context),
                   or_empty(extra.target_input_ids), or_empty(extra.target_weights), dit_ref_latents(params));
}

vx::Tensor<float> AnimaRunner::compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                       const vx::Tensor<float>& context, const vx::Tensor<int>& ids,
                                       const vx::Tensor<float>& weights,
                                       const std::vector<vx::Tensor<float>>& ref_latents) {
    // These checks apply only when ids are given; without them the context goes to the network
    // with no adapter tables. Empty weights are accepted, but a non-empty list needs exactly one
    // weight per id.
    if (!ids.empty()) {
        if (context.empty()) {
            LOG_ERROR("anima: T5 token ids need the language model's context");
            return {};
        }
        if (!adapter_ids_in_range(ids.values())) {
            return {};
        }
        if (!weights.empty() && weights.numel() != ids.numel()) {
            LOG_ERROR("anima: %lld token weights for %lld T5 token ids", (long long)weights.numel(),
                      (long long)ids.numel());
            return {};
        }
    }
    // The lambda holds references to the arguments, so it must not be kept beyond this call.
    return run_graph([&] { return build_graph(x, timesteps, context, ids, weights, ref_latents); }, n_threads, x);
}

float AnimaRunner::axis_base(int32_t theta, int32_t d, float ratio) {
    // The exponent d / (d - 2) cancels the largest exponent (d - 2) / d used for the frequencies
    // of an even d. The slowest frequency is thus divided by exactly the ratio, while the fastest
    // stays 1. With theta 10000, d 4 and ratio 4 the factor is 4^2 = 16 and the base 160000. The d
    // < 3 test also avoids dividing by zero at d = 2.
    const float factor = (ratio == 1.0f || d < 3) ? 1.0f : std::pow(ratio, (float)d / (float)(d - 2));
    return factor * (float)theta;
}

Rope::Embedding AnimaRunner::gen_anima_image_pe_vec(int32_t bs, int32_t h, int32_t w, int32_t p, int32_t theta,
                                                    const std::vector<int32_t>& axes_dim, float rh, float rw,
                                                    float rt, const std::vector<ggml_tensor*>& ref_latents) {
    Rope::Embedding embedding;
    embedding.batch_size = bs;
    embedding.layout     = Rope::EmbedNDLayout::RotationMatrix;
    const int axes       = static_cast<int>(axes_dim.size());

    std::vector<std::vector<float>> ids =
        Rope::gen_flux_img_ids(h, w, p, bs, axes, 0, 0, 0, &embedding.positions);
    // Extent taken up by the references so far; the image itself is not counted. All references
    // share index 1 on axis 0, so only their offsets keep them apart.
    int64_t rows_used = 0, cols_used = 0;
    for (ggml_tensor* ref : ref_latents) {
        const int64_t Wr = ref->ne[0], Hr = ref->ne[1];
        int64_t row_off = 0, col_off = 0;
        // Picks the side that keeps the combined area closer to square. For three 64 x 64
        // references, the first lands at (0, 0), the second at row 64 because 128 > 128 is false,
        // and the third at column 64 because 64 + 128 > 64 + 64.
        if (Hr + rows_used > Wr + cols_used) {
            col_off = cols_used; // to the right
        } else {
            row_off = rows_used; // below
        }
        ids = Rope::concat_ids(ids,
                               Rope::gen_flux_img_ids(static_cast<int>(Hr), static_cast<int>(Wr), p, bs, axes, 1,
                                                      static_cast<int>(row_off), static_cast<int>(col_off),
                                                      &embedding.positions),
                               bs);
        cols_used = std::max(cols_used, Wr + col_off);
        rows_used = std::max(rows_used, Hr + row_off);
    }

    const size_t tokens    = ids.size();
    const size_t per_item  = bs > 0 ? tokens / static_cast<size_t>(bs) : 0;
    size_t       row_width = 0;
    for (int32_t d : axes_dim) {
        // Each frequency takes four floats, so d = 16 adds 32. Axes below 2 add nothing here and
        // are skipped in the loop below; both places must agree or the offsets drift.
        row_width += d >= 2 ? 4 * static_cast<size_t>(d / 2) : 0;
    }
    embedding.values.assign(tokens * row_width, 0.0f);
    size_t offset = 0;
    for (int a = 0; a < axes; a++) {
        const int32_t d = axes_dim[a];
        if (d < 2) {
            continue;
        }
        const float ratio = a == 0 ? rt : (a == 1 ? rh : rw);
        const float base  = axis_base(theta, d, ratio);
        const int32_t half = d / 2;
        // Spreads the exponents evenly from 0 to (d - 2) / d: d = 8 gives a step of 0.25 and
        // exponents 0, 0.25, 0.5, 0.75. For d of 2 or 3 there is a single frequency, and half - 1
        // would be a zero divisor.
        const float step   = d >= 4 ? (float)(d - 2) / (float)d / (float)(half - 1) : 0.0f;
        std::vector<float> inv(static_cast<size_t>(half));
        for (int32_t j = 0; j < half; j++) {
            inv[j] = 1.0f / std::pow(base, std::fma((float)j, step, 0.0f));
            embedding.frequencies.push_back({static_cast<size_t>(a), inv[j]});
        }
        // Angles are computed for the first batch item only; the modulo below repeats them for the
        // other items.
        std::vector<float> positions(per_item);
        for (size_t t = 0; t < per_item; t++) {
            positions[t] = ids[t][a];
        }
        const std::vector<std::vector<float>> angles = Rope::rope(positions, inv);
        for (size_t t = 0; t < tokens; t++) {
            const std::vector<float>& row = angles[t % std::max<size_t>(per_item, 1)];
            // Token t owns row t of the table, and offset marks where this axis begins within the
            // row.
            std::copy(row.begin(), row.end(), embedding.values.begin() + t * row_width + offset);
        }
        offset += 4 * static_cast<size_t>(half);
    }
    embedding.ids = std::move(ids);
    return embedding;
}

ggml_cgraph* AnimaRunner::build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                      const vx::Tensor<float>& context, const vx::Tensor<int>& ids,
                                      const vx::Tensor<float>& weights,
                                      const std::vector<vx::Tensor<float>>& ref_latents) {
    ggml_tensor* x_in         = make_optional_input(x);
    ggml_tensor* timesteps_in = make_optional_input(timesteps);
    ggml_tensor* context_in   = make_optional_input(context);
    ggml_tensor* weights_in   = make_optional_input(weights);
    ggml_tensor* ids_in       = make_optional_input(ids);
    std::vector<ggml_tensor*> refs_in;
    for (const vx::Tensor<float>& ref : ref_latents) {
        refs_in.push_back(make_optional_input(ref));
    }
    // The positional table below is generated for a batch of one.
    GGML_ASSERT(x_in->ne[3] == 1);
    ggml_cgraph* gf = new_graph_custom(65536);

    const int32_t p  = config.patch_size;
    // Rounds height and width up to whole patches, so the table also covers a partly filled last
    // patch: with p = 2, 65 becomes 66 and 64 stays 64.
    const int64_t Hp = (x_in->ne[1] + p - 1) / p * p;
    const int64_t Wp = (x_in->ne[0] + p - 1) / p * p;
    const int64_t R  = config.head_dim / 2;
    vx::PECacheKey key("anima.image_pe");
    // The key has to name every varying input of the table, otherwise a cached table for another
    // size could be reused. References enter by shape because the generator reads only their width
    // and height. The batch size and the ratios 4, 4 and 1 are literals and therefore absent; if
    // they become variable, they must be added.
    key.add(Hp).add(Wp).add(p).add(config.theta).add(config.axes_dim).add(config.head_dim);
    key.add_shapes(refs_in).add(circular_x).add(circular_y);
    ggml_tensor* image_pe = pe_input(pe_cache, key, [&] {
        Rope::Embedding e = gen_anima_image_pe_vec(1, static_cast<int32_t>(Hp), static_cast<int32_t>(Wp), p,
                                                   config.theta, config.axes_dim, 4.0f, 4.0f, 1.0f, refs_in);
        std::vector<float> values = finish_rope_pe(std::move(e));
        // The row count follows from the data, which requires the halved axis widths to add up to
        // R, half the head width.
        const int64_t      rows   = static_cast<int64_t>(values.size()) / (R * 4);
        return vx::Tensor<float>({2, 2, R, rows}, std::move(values));
    });

    ggml_tensor *q_pe = nullptr, *k_pe = nullptr;
    if (ids_in != nullptr) {
        GGML_ASSERT(context_in != nullptr); // compute refuses ids without a context
        const int64_t T = ids_in->ne[0], S = context_in->ne[1];
        const int32_t d = config.adapter_head_dim();
        // The length alone is the key, since the head width comes from the runner's config and the
        // base is a literal. Queries are sized by the T5 ids, keys by the context's tokens.
        auto table      = [&](const char* name, int64_t n) {
            vx::PECacheKey k(name);
            k.add(n);
            return pe_input(pe_cache, k, [n, d] {
                return vx::Tensor<float>({2, 2, d / 2, n}, gen_1d_rope_pe_vec(n, d, 10000.0f));
            });
        };
        q_pe = table("anima.adapter_q_pe", T);
        k_pe = table("anima.adapter_k_pe", S);
    }

    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* out = net.forward(&ctx, x_in, timesteps_in, context_in, image_pe, ids_in, weights_in, q_pe, k_pe,
                                   refs_in);
    // Adds the output and everything it depends on to the graph.
    ggml_build_forward_expand(gf, out);
    return gf;
}

} // namespace Anima

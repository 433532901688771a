// The Mage Flow diffusion runner and its timestep projection.

#include "model/diffusion/mage_flow/mage_flow.h"

#include <cmath>
#include <utility>

#include "core/log.h"
#include "core/util.h"
#include "ggml.h"
#include "registry/network_override.h"

namespace MageFlow {

namespace {

// v rounded to bf16 and widened back.
float bf16(float v) {
    // bf16 keeps 8 significant bits, so just below 1 the step is 1/256 and 0.999 comes back as
    // 1.0.
    return ggml_bf16_to_fp32(ggml_fp32_to_bf16(v));
}

QwenImage::QwenImageConfig runner_config() {
    // Fixed sizes; tests replace them through the network override.
    return vx::network_override_config<QwenImage::QwenImageConfig>("mage_flow").value_or(mage_flow_config());
}

// in_channels counts the values of a whole patch, so the latent's own channels are that divided by
// the patch area: 128 / (1 · 1) = 128 here, while a patch size of 2 with 64 input channels would
// give 16.
int64_t latent_channels(const QwenImage::QwenImageConfig& c) {
    return c.in_channels / (static_cast<int64_t>(c.patch_size) * c.patch_size);
}

} // namespace

QwenImage::QwenImageConfig mage_flow_config() {
    QwenImage::QwenImageConfig c;
    c.patch_size            = 1;
    c.in_channels           = 128;
    c.out_channels          = 128;
    c.num_layers            = 12;
    c.attention_head_dim    = 128;
    c.num_attention_heads   = 24;
    c.joint_attention_dim   = 2560;
    c.theta                 = 10000;
    // The three axis widths add up to axes_dim_sum (16 + 56 + 56 = 128) and to the head width.
    // rope_table() shapes its result from axes_dim_sum alone, so changing one without the other
    // gives a wrong token count.
    c.axes_dim              = {16, 56, 56};
    c.axes_dim_sum          = 128;
    c.zero_cond_t           = false;
    c.use_additional_t_cond = false;
    return c;
}

// ---- timestep projection -----------------------------------------------------------------

MageFlowTimestepProjEmbeddings::MageFlowTimestepProjEmbeddings(int64_t embedding_dim)
    : QwenImage::QwenTimestepProjEmbeddings(embedding_dim, false) {
    // Everything here stays in float, and i · log_period is formed before the division. Another
    // order or double precision could push a value over a bf16 rounding boundary. For i = 64 the
    // exponential is about 0.01, and bf16 turns it into 0.01000977.
    const float log_period = -std::log(10000.0f); // -9.21034 in single precision
    const int   half       = kTimestepDim / 2;
    for (int i = 0; i < half; i++) {
        freq_[static_cast<size_t>(i)] = bf16(std::exp(static_cast<float>(i) * log_period / static_cast<float>(half)));
    }
}

// Has to run before forward() for the same timesteps, since forward() takes its values from the
// buffer filled here. Each call overwrites the previous projection.
void MageFlowTimestepProjEmbeddings::prepare(const std::vector<float>& timesteps) {
    const size_t half = kTimestepDim / 2;
    // Timestep k owns entries 256k to 256k + 255; an empty input leaves an empty buffer.
    timesteps_proj_.resize(kTimestepDim * timesteps.size());
    for (size_t k = 0; k < timesteps.size(); k++) {
        // Rounding happens on the scaled value, so close timesteps can merge: 999 gives 0.999,
        // which rounds to 1.0, the same as 1000, while 998 becomes 0.99609375.
        const float b   = bf16(timesteps[k] / 1000.0f);
        float*      out = timesteps_proj_.data() + kTimestepDim * k;
        for (size_t i = 0; i < half; i++) {
            // The factor 1000 cannot be cancelled against the division above, because b was
            // rounded in between: for t = 998 and i = 0 the angle is 996.09375, not 998.
            const float a = (b * freq_[i]) * 1000.0f;
            out[i]        = bf16(std::cos(a));
            out[half + i] = bf16(std::sin(a));
        }
    }
}

ggml_tensor* MageFlowTimestepProjEmbeddings::forward(GGMLRunnerContext* ctx, ggml_tensor* timesteps,
                                                     ggml_tensor* addition_t_cond) {
    GGML_ASSERT(addition_t_cond == nullptr);
    // Catches a missing prepare() or one made for another number of timesteps. Equal counts with
    // different values go unnoticed.
    GGML_ASSERT(timesteps_proj_.size() == static_cast<size_t>(kTimestepDim * ggml_nelements(timesteps)));
    // Only the element count of the timesteps tensor is used here; the numbers themselves come
    // from the host buffer.
    ggml_tensor* proj = ggml_new_tensor_2d(ctx->ggml_ctx, GGML_TYPE_F32, kTimestepDim, ggml_nelements(timesteps));
    ctx->set_backend_tensor_data(proj, timesteps_proj_.data()); // [256, N]
    // The cast is unchecked, so the block stored under this name must really be a
    // TimestepEmbedding; at() throws if the name is absent.
    auto embedder = std::static_pointer_cast<QwenImage::TimestepEmbedding>(blocks.at("timestep_embedder"));
    return embedder->forward(ctx, proj); // [D, N]
}

// ---- runner ------------------------------------------------------------------------------

MageFlowRunner::MageFlowRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                               const std::string& prefix, std::shared_ptr<DeviceResidencyManager> residency)
    : DiffusionModelRunner(backend, prefix, std::move(residency)),
      config(runner_config()),
      time_embed(std::make_shared<MageFlowTimestepProjEmbeddings>(config.hidden_size())),
      model(config, time_embed) {
    // Members are initialised in the order the header declares them, and model is built from
    // config and time_embed, so those two must stay declared ahead of it.
    model.init(params_ctx, tensor_storage_map, prefix);
}

MageFlowRunner::~MageFlowRunner() = default;

void MageFlowRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) {
    model.get_param_tensors(tensors, prefix);
}

// An empty string means the shape is accepted. With 128 channels, [64, 64, 128] and [64, 64, 128,
// 1] pass, [64, 64, 16] gets the first message and [64, 64, 128, 2] the second.
std::string MageFlowRunner::latent_error(const vx::TensorShape& shape) const {
    const int64_t C = latent_channels(config);
    // The rank is tested first so that the later operands index only dimensions that exist.
    if (shape.size() < 3 || shape.size() > 4 || shape[0] < 1 || shape[1] < 1 || shape[2] != C) {
        return vx_format("expects a latent [W, H, %lld, 1], got %s", (long long)C,
                         vx::tensor_shape_to_string(shape).c_str());
    }
    if (shape.size() == 4 && shape[3] != 1) {
        return vx_format("expects one latent, got a batch of %lld", (long long)shape[3]);
    }
    return "";
}

std::string MageFlowRunner::input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                        const vx::Tensor<float>& context,
                                        const std::vector<vx::Tensor<float>>& ref_latents) const {
    // The first problem found is the one reported; references are looked at only once the latent,
    // timesteps and text condition have passed.
    std::string error = step_input_error(x, timesteps, context, config.joint_attention_dim, "a text condition");
    if (!error.empty()) {
        return error;
    }
    const int64_t C = latent_channels(config);
    for (const vx::Tensor<float>& ref : ref_latents) {
        error = single_latent_error(ref.shape(), C, "reference latents");
        if (!error.empty()) {
            return error;
        }
    }
    return "";
}

vx::Tensor<float> MageFlowRunner::compute(int n_threads, const DiffusionParams& params) {
    // Comes first because x and timesteps are dereferenced right after it; the context goes
    // through or_empty() instead.
    check_inputs(params);
    return compute(n_threads, *params.x, *params.timesteps, or_empty(params.context), dit_ref_latents(params));
}

vx::Tensor<float> MageFlowRunner::compute(int n_threads, const vx::Tensor<float>& x,
                                          const vx::Tensor<float>& timesteps, const vx::Tensor<float>& context,
                                          const std::vector<vx::Tensor<float>>& ref_latents) {
    // Bad input ends here with a log line and an empty tensor, before build_graph(), whose
    // assertions would abort the process.
    const std::string error = input_error(x, timesteps, context, ref_latents);
    if (!error.empty()) {
        LOG_ERROR("mage_flow: %s", error.c_str());
        return {};
    }
    return run_graph([&] { return build_graph(x, timesteps, context, ref_latents); }, n_threads, x);
}

vx::Tensor<float> MageFlowRunner::rope_table(int64_t W, int64_t H, int32_t batch, int64_t context_len,
                                             const std::vector<std::pair<int64_t, int64_t>>& ref_sizes) {
    std::vector<std::pair<int, int>> ref_grids; // (h, w)
    for (const auto& [Wr, Hr] : ref_sizes) {
        // Sizes arrive as (width, height), but the generator wants (height, width), as it also
        // takes H before W below.
        ref_grids.emplace_back(static_cast<int>(Hr), static_cast<int>(Wr));
    }
    const std::vector<int> axes_dim(config.axes_dim.begin(), config.axes_dim.end());
    Rope::Embedding embedding = Rope::gen_mage_flow_pe(static_cast<int>(H), static_cast<int>(W), ref_grids, batch,
                                                       static_cast<int>(context_len),
                                                       static_cast<float>(config.theta), axes_dim);
    std::vector<float> values = finish_rope_pe(std::move(embedding));
    const int64_t half        = config.axes_dim_sum / 2;
    // Each token takes 2 · 2 · half floats, 256 with the default sizes. Ten text tokens and a 64 x
    // 64 latent make 4106 tokens, or 1051136 floats.
    const int64_t tokens      = static_cast<int64_t>(values.size()) / (4 * half);
    return vx::Tensor<float>({2, 2, half, tokens}, std::move(values));
}

ggml_cgraph* MageFlowRunner::build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                         const vx::Tensor<float>& context,
                                         const std::vector<vx::Tensor<float>>& ref_latents) {
    ggml_cgraph* gf           = new_graph_custom(20480);
    ggml_tensor* x_in         = make_optional_input(x);
    ggml_tensor* timesteps_in = make_optional_input(timesteps);
    // These assertions cover callers that reach this public method without going through
    // compute().
    GGML_ASSERT(x_in->ne[3] == 1);
    GGML_ASSERT(!context.empty());
    ggml_tensor* context_in = make_optional_input(context);
    std::vector<ggml_tensor*> refs_in;
    std::vector<std::pair<int64_t, int64_t>> ref_sizes;
    for (const vx::Tensor<float>& ref : ref_latents) {
        refs_in.push_back(make_optional_input(ref));
        // refs_in and ref_sizes are filled in step, so entry i of both describes the same
        // reference; the network gets the former, the rotary table the latter.
        ref_sizes.emplace_back(ref.shape()[0], ref.shape()[1]);
    }
    const int32_t batch = static_cast<int32_t>(x_in->ne[3]);

    // The key must name everything the table depends on: grid and text lengths, rotary settings,
    // batch and reference shapes. If rope_table() starts to depend on something new, add it here,
    // or a table built for other values could be reused.
    vx::PECacheKey key("mage_flow.pe");
    key.add_shape(x_in).add_shape(context_in);
    key.add(config.theta).add(config.axes_dim).add(config.axes_dim_sum);
    key.add(circular_x).add(circular_y).add(batch);
    key.add_shapes(refs_in);
    const int64_t W = x_in->ne[0], H = x_in->ne[1], context_len = context_in->ne[1];
    ggml_tensor* pe = pe_input(pe_cache, key, [&] { return rope_table(W, H, batch, context_len, ref_sizes); });

    // time_embed is the object the model was constructed with, so this must precede
    // model.forward(), which needs the projection for exactly these timesteps.
    time_embed->prepare(timesteps.values());

    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* out      = model.forward(&ctx, x_in, timesteps_in, nullptr, context_in, pe, refs_in, nullptr);
    ggml_build_forward_expand(gf, out);
    return gf;
}

} // namespace MageFlow

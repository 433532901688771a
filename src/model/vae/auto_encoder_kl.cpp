// The KL autoencoder runner: graph passes, Gaussian sampling of the encoder
// output and the mapping between diffusion and autoencoder latents.

#include "model/vae/auto_encoder_kl.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "core/tensor/tensor_ops.h"
#include "registry/model_registry.h"

namespace {

// Per-channel statistics of the 128-channel format, in the patched channel
// order (channel c·4 + py·2 + px).
constexpr float kPatchedLatentMean[128] = {
    -0.0676f, -0.0715f, -0.0753f, -0.0745f, 0.0223f,  0.0180f,  0.0142f,  0.0184f,  -0.0001f, -0.0063f, -0.0002f,
    -0.0031f, -0.0272f, -0.0281f, -0.0276f, -0.0290f, -0.0769f, -0.0672f, -0.0902f, -0.0892f, 0.0168f,  0.0152f,
    0.0079f,  0.0086f,  0.0083f,  0.0015f,  0.0003f,  -0.0043f, -0.0439f, -0.0419f, -0.0438f, -0.0431f, -0.0102f,
    -0.0132f, -0.0066f, -0.0048f, -0.0311f, -0.0306f, -0.0279f, -0.0180f, 0.0030f,  0.0015f,  0.0126f,  0.0145f,
    0.0347f,  0.0338f,  0.0337f,  0.0283f,  0.0020f,  0.0047f,  0.0047f,  0.0050f,  0.0123f,  0.0081f,  0.0081f,
    0.0146f,  0.0681f,  0.0679f,  0.0767f,  0.0732f,  -0.0462f, -0.0474f, -0.0392f, -0.0511f, -0.0528f, -0.0477f,
    -0.0470f, -0.0517f, -0.0317f, -0.0316f, -0.0345f, -0.0283f, 0.0510f,  0.0445f,  0.0578f,  0.0458f,  -0.0412f,
    -0.0458f, -0.0487f, -0.0467f, -0.0088f, -0.0106f, -0.0088f, -0.0046f, -0.0376f, -0.0432f, -0.0436f, -0.0499f,
    0.0118f,  0.0166f,  0.0203f,  0.0279f,  0.0113f,  0.0129f,  0.0016f,  0.0072f,  -0.0118f, -0.0018f, -0.0141f,
    -0.0054f, -0.0091f, -0.0138f, -0.0145f, -0.0187f, 0.0323f,  0.0305f,  0.0259f,  0.0300f,  0.0540f,  0.0614f,
    0.0495f,  0.0590f,  -0.0511f, -0.0603f, -0.0478f, -0.0524f, -0.0227f, -0.0274f, -0.0154f, -0.0255f, -0.0572f,
    -0.0565f, -0.0518f, -0.0496f, 0.0116f,  0.0054f,  0.0163f,  0.0104f,
};

// Same channel order as the means. Both patched mappings index it by channel, and
// vae_to_diffusion_latents divides by the entries, so none may be zero.
constexpr float kPatchedLatentStd[128] = {
    1.8029f, 1.7786f, 1.7868f, 1.7837f, 1.7717f, 1.7590f, 1.7610f, 1.7479f, 1.7336f, 1.7373f, 1.7340f, 1.7343f,
    1.8626f, 1.8527f, 1.8629f, 1.8589f, 1.7593f, 1.7526f, 1.7556f, 1.7583f, 1.7363f, 1.7400f, 1.7355f, 1.7394f,
    1.7342f, 1.7246f, 1.7392f, 1.7304f, 1.7551f, 1.7513f, 1.7559f, 1.7488f, 1.8449f, 1.8454f, 1.8550f, 1.8535f,
    1.8240f, 1.7813f, 1.7854f, 1.7945f, 1.8047f, 1.7876f, 1.7695f, 1.7676f, 1.7782f, 1.7667f, 1.7925f, 1.7848f,
    1.7579f, 1.7407f, 1.7483f, 1.7368f, 1.7961f, 1.7998f, 1.7920f, 1.7925f, 1.7780f, 1.7747f, 1.7727f, 1.7749f,
    1.7526f, 1.7447f, 1.7657f, 1.7495f, 1.7775f, 1.7720f, 1.7813f, 1.7813f, 1.8162f, 1.8013f, 1.8023f, 1.8033f,
    1.7527f, 1.7331f, 1.7563f, 1.7482f, 1.7610f, 1.7507f, 1.7681f, 1.7613f, 1.7665f, 1.7545f, 1.7828f, 1.7726f,
    1.7896f, 1.7999f, 1.7864f, 1.7760f, 1.7613f, 1.7625f, 1.7560f, 1.7577f, 1.7783f, 1.7671f, 1.7810f, 1.7799f,
    1.7201f, 1.7068f, 1.7265f, 1.7091f, 1.7793f, 1.7578f, 1.7502f, 1.7455f, 1.7587f, 1.7500f, 1.7525f, 1.7362f,
    1.7616f, 1.7572f, 1.7444f, 1.7430f, 1.7509f, 1.7610f, 1.7634f, 1.7612f, 1.7254f, 1.7135f, 1.7321f, 1.7226f,
    1.7664f, 1.7624f, 1.7718f, 1.7664f, 1.7457f, 1.7441f, 1.7569f, 1.7530f,
};

constexpr int64_t kGrain = 65536;

// The first stored tensor under the prefix ending in "attn_1.proj_out.weight" decides.
bool detect_linear_projection(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    static const std::string suffix = "attn_1.proj_out.weight";
    for (const auto& [name, storage] : tensor_storage_map) {
        // The length test comes first because name.size() - suffix.size() is unsigned and would
        // wrap on a shorter name. An empty prefix matches every name, so then the suffix alone
        // decides.
        if (name.size() >= suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            // Two dimensions mean a linear weight; otherwise 1x1 convolutions are assumed. The
            // answer goes to the encoder and the decoder alike, and an AttnBlock whose own tensor
            // disagrees swaps its projections in init_params.
            return storage.n_dims == 2;
        }
    }
    return false;
}

// out[i] = fn(in[i], channel of i) over a [.., C at channel_dim, ..] tensor
// (channel 0 throughout when the tensor has no such axis).
template <typename Fn>
vx::Tensor<float> map_channels(const vx::Tensor<float>& in, size_t channel_dim, Fn fn) {
    vx::Tensor<float> out(in.shape());
    const size_t rank = in.shape().size();
    int64_t inner     = 1;
    // inner becomes the number of elements between neighbouring channels, since axis 0 varies
    // fastest. For [4, 2, 128, 1] and channel_dim 2 it is 4·2 = 8, so element 19 lies in channel
    // 19 / 8 % 128 = 2. The bound on rank keeps a short shape from being read past its end.
    for (size_t d = 0; d < std::min(channel_dim, rank); d++) {
        inner *= in.shape()[d];
    }
    const int64_t channels = channel_dim < rank ? in.shape()[channel_dim] : 1;
    const float* src       = in.values().data();
    float* dst             = out.values().data();
    // Each index writes just its own output element, so chunks can run in any order. They share
    // fn, which therefore must not change state.
    vx::parallel_for(0, in.numel(), kGrain, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; i++) {
            dst[i] = fn(src[i], (i / inner) % channels);
        }
    });
    return out;
}

} // namespace

AutoEncoderKL::AutoEncoderKL(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                             const std::string& prefix, bool decode_only, bool use_video_decoder, VXVersion version,
                             std::shared_ptr<DeviceResidencyManager> residency_manager)
    : VAE(version, backend, prefix, std::move(residency_manager)),
      decode_only(decode_only),
      model(version, decode_only, detect_linear_projection(tensor_storage_map, prefix), use_video_decoder,
            tensor_storage_map, prefix) {
    const ModelTraits& traits = version_traits(version);
    encodes_mean              = traits.raw_encoder_latents;
    // A version without a record keeps scale 1, shift 0 and no leading channels, which makes the
    // unpatched mapping an identity. With a record, the leading count is the surplus of its latent
    // width over the decoder's: 32 against 16 would give 16, and a narrower record is clamped to
    // 0.
    if (const ModelDefinition* record = find_model_definition(version)) {
        scale_factor = record->autoencoder_scale_factor;
        shift_factor = record->autoencoder_shift_factor;
        // Diffusion latents wider than the autoencoder's carry the network's
        // own channels in front.
        leading_latent_channels = std::max<int64_t>(0, record->latent_channels - decoder_latent_channels());
    }
    model.init(params_ctx, tensor_storage_map, prefix);
}

void AutoEncoderKL::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    model.get_param_tensors(tensors, prefix_);
}

void AutoEncoderKL::set_conv2d_scale(float scale) {
    std::vector<GGMLBlock*> all;
    model.get_all_blocks(all);
    for (GGMLBlock* block : all) {
        // The static_cast relies on this description string, so only blocks reporting exactly
        // "Conv2d" get the scale.
        if (block->get_desc() == "Conv2d") {
            static_cast<Conv2d*>(block)->scale = scale;
        }
    }
}

int AutoEncoderKL::get_encoder_output_channels(int) {
    // The patched encode graph has already dropped the log-variance and folded 2x2 positions into
    // channels: 32 · 4 = 128. Otherwise this is the raw output's count, 8 for z_channels = 4 with
    // double_z and 32 for 16. The argument is ignored.
    if (model.patched_latents()) {
        return model.z_channels * 4;
    }
    return model.double_z ? model.z_channels * 2 : model.z_channels;
}

int64_t AutoEncoderKL::decoder_latent_channels() const {
    return model.patched_latents() ? 4 * model.z_channels : model.z_channels;
}

bool AutoEncoderKL::check_input(const vx::Tensor<float>& x, bool decode) const {
    if (x.dim() < 3 || x.dim() > 5) {
        LOG_ERROR("vae: expected a [W, H, C, N] tensor, got %s", vx::tensor_shape_to_string(x.shape()).c_str());
        return false;
    }
    const int64_t channels = x.shape()[2];
    if (decode) {
        const int64_t want = decoder_latent_channels();
        if (channels != want) {
            LOG_ERROR("vae: the decoder takes %lld latent channels, got %s", (long long)want,
                      vx::tensor_shape_to_string(x.shape()).c_str());
            return false;
        }
        return true;
    }
    if (channels != model.in_channels) {
        LOG_ERROR("vae: the encoder takes %d image channels, got %s", model.in_channels,
                  vx::tensor_shape_to_string(x.shape()).c_str());
        return false;
    }
    // Every down-sampler needs two elements per side; the patched format then halves once more.
    const int64_t min_side = (int64_t(1) << (model.ch_mult.size() - 1)) * (model.patched_latents() ? 2 : 1);
    // With four levels min_side is 1 << 3 = 8, or 16 for the patched format. A side of 7 would
    // shrink to 3, 1 and then 0.
    if (x.shape()[0] < min_side || x.shape()[1] < min_side) {
        LOG_ERROR("vae: the encoder needs images of at least %lldx%lld pixels, got %s", (long long)min_side,
                  (long long)min_side, vx::tensor_shape_to_string(x.shape()).c_str());
        return false;
    }
    return true;
}

// Runs one encoder or decoder graph and returns its raw output; an encoder result still has to
// pass through vae_output_to_latents. When check_input rejects x, the result is an empty tensor.
vx::Tensor<float> AutoEncoderKL::_compute(int n_threads, const vx::Tensor<float>& x, bool decode) {
    const bool decode_graph = decode;
    // A decode-only model has no "encoder" block for encode to look up.
    GGML_ASSERT(!decode_only || decode_graph);
    if (!check_input(x, decode)) {
        return {};
    }
    auto result = compute([&] { return build_graph(x, decode); }, n_threads, false, false);
    // Passing x.dim() gives the result the input's rank again where trailing extents of 1 were
    // lost.
    return GGMLRunner::restore_trailing_singleton_dims(std::move(result), (int)x.dim());
}

ggml_cgraph* AutoEncoderKL::build_graph(const vx::Tensor<float>& x, bool decode) {
    ggml_cgraph* gf    = new_graph_custom(GGML_DEFAULT_GRAPH_SIZE);
    ggml_tensor* input = make_optional_input(x); // rank 5 folds its last two extents
    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* out      = decode ? model.decode(&ctx, input) : model.encode(&ctx, input);
    ggml_build_forward_expand(gf, out);
    return gf;
}

vx::Tensor<float> AutoEncoderKL::gaussian_latent_sample(const vx::Tensor<float>& raw,
                                                        const std::shared_ptr<RNG>& generator) {
    // Axis 2 holds the mean channels first and the log-variance channels second: [64, 64, 8, 1]
    // splits into two [64, 64, 4, 1] tensors.
    std::vector<vx::Tensor<float>> halves = vx::ops::chunk<float>(raw, 2, 2);
    const vx::Tensor<float>& mean         = halves[0];
    const vx::Tensor<float>& logvar       = halves[1];
    vx::Tensor<float> noise               = vx::Tensor<float>::randn_like(mean, generator);
    vx::Tensor<float> out(mean.shape());
    const float* m = mean.values().data();
    const float* l = logvar.values().data();
    const float* e = noise.values().data();
    float* o       = out.values().data();
    vx::parallel_for(0, out.numel(), kGrain, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; i++) {
            // Half the log-variance is the log of the standard deviation. The clamp bounds it, so
            // exp cannot overflow a float: 0 gives 1, values above 20 give exp(10), about 22026,
            // and values below -30 give exp(-15), about 3e-7.
            const float std_dev = std::exp(0.5f * std::min(std::max(l[i], -30.0f), 20.0f));
            o[i]                = m[i] + std_dev * e[i];
        }
    });
    return out;
}

vx::Tensor<float> AutoEncoderKL::vae_output_to_latents(const vx::Tensor<float>& raw,
                                                       const std::shared_ptr<RNG>& generator) {
    // encode has already split off the mean for this format; chunking again would cut real
    // channels in half.
    if (model.patched_latents()) {
        return raw;
    }
    // The log-variance half is discarded and the generator stays unused, so no noise enters the
    // result.
    if (encodes_mean) {
        return vx::ops::chunk<float>(raw, 2, 2)[0];
    }
    return gaussian_latent_sample(raw, generator);
}

std::pair<vx::Tensor<float>, vx::Tensor<float>> AutoEncoderKL::get_latents_mean_std(const vx::Tensor<float>& latents,
                                                                                    int channel_dim) {
    // channel_dim is checked before it indexes the shape. Both mappings call this only after
    // testing patched_latents, so they do not reach the abort.
    GGML_ASSERT(channel_dim >= 0 && static_cast<size_t>(channel_dim) < static_cast<size_t>(latents.dim()));
    if (!model.patched_latents()) {
        GGML_ABORT("unknown version %d", (int)version_);
    }
    GGML_ASSERT(latents.shape()[channel_dim] == 128);
    vx::TensorShape shape(latents.shape().size(), 1);
    shape[channel_dim] = 128;
    return {vx::Tensor<float>(shape, std::vector<float>(kPatchedLatentMean, kPatchedLatentMean + 128)),
            vx::Tensor<float>(shape, std::vector<float>(kPatchedLatentStd, kPatchedLatentStd + 128))};
}

// Latents whose channels the patched mapping cannot take: logged, true.
static bool wrong_patched_channels(const vx::Tensor<float>& latents, const char* what) {
    if (latents.dim() >= 3 && latents.shape()[2] == 128) {
        return false;
    }
    LOG_ERROR("%s: the patched latents need 128 channels, got %lld", what,
              latents.dim() >= 3 ? static_cast<long long>(latents.shape()[2]) : 0LL);
    return true;
}

// Undoes vae_to_diffusion_latents and, where the diffusion latents are wider, first cuts out the
// channels the decoder takes. A channel count it rejects is logged and gives an empty tensor.
vx::Tensor<float> AutoEncoderKL::diffusion_to_vae_latents(const vx::Tensor<float>& latents) {
    vx::Tensor<float> x = latents;
    if (leading_latent_channels > 0) {
        // The autoencoder's channels follow the diffusion network's own.
        const int64_t end = leading_latent_channels + decoder_latent_channels();
        // Only too few channels are refused; channels from end onwards are left out by the slice.
        // With 16 leading and 16 decoder channels the slice covers 16 to 31.
        if (latents.dim() < 3 || latents.shape()[2] < end) {
            LOG_ERROR("diffusion latents: the image latents need at least %lld channels, got %lld", (long long)end,
                      latents.dim() >= 3 ? static_cast<long long>(latents.shape()[2]) : 0LL);
            return {};
        }
        x = vx::ops::slice<float>(latents, 2, leading_latent_channels, end);
    }
    if (model.patched_latents()) {
        if (wrong_patched_channels(x, "diffusion latents")) {
            return {};
        }
        // mean and std_dev own the memory behind m and s, so they have to stay alive until
        // map_channels returns. The lambda copies just the pointers.
        auto [mean, std_dev] = get_latents_mean_std(x, 2);
        const float* m       = mean.values().data();
        const float* s       = std_dev.values().data();
        const float scale    = scale_factor;
        // With scale 1, channel 0 takes v = 1 to 1 · 1.8029 - 0.0676 = 1.7353. shift_factor plays
        // no part in this format.
        return map_channels(x, 2, [=](float v, int64_t c) { return v * s[c] / scale + m[c]; });
    }
    const float scale = scale_factor, shift = shift_factor;
    // The scale is undone before the shift is added, the reverse order of
    // vae_to_diffusion_latents. With scale 0.5 and shift 0.1, 1.0 becomes 2.1.
    return map_channels(x, 2, [=](float v, int64_t) { return v / scale + shift; });
}

// The result keeps the channel count of its input: the leading channels that
// diffusion_to_vae_latents cuts off are not put back here.
vx::Tensor<float> AutoEncoderKL::vae_to_diffusion_latents(const vx::Tensor<float>& latents) {
    if (model.patched_latents()) {
        if (wrong_patched_channels(latents, "autoencoder latents")) {
            return {};
        }
        auto [mean, std_dev] = get_latents_mean_std(latents, 2);
        const float* m       = mean.values().data();
        const float* s       = std_dev.values().data();
        const float scale    = scale_factor;
        // Inverse of the patched mapping above, apart from rounding: channel 0 with scale 1 takes
        // 1.7353 back to (1.7353 + 0.0676) / 1.8029 = 1.
        return map_channels(latents, 2, [=](float v, int64_t c) { return (v - m[c]) * scale / s[c]; });
    }
    const float scale = scale_factor, shift = shift_factor;
    // The shift goes first, then the scale: 2.1 with shift 0.1 and scale 0.5 gives 1.0.
    return map_channels(latents, 2, [=](float v, int64_t) { return (v - shift) * scale; });
}

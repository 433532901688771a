// The SenseNova U1.5 diffusion runner and its prompt cache.

#include "model/diffusion/sensenova_u1/sensenova_u1.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/log.h"

namespace SenseNovaU1 {

namespace {

// Evaluates the velocity of one image in two graphs. compute checks the image shape, the timestep
// and the ids, then ensure_prefix_cache sees to it that the prompt's keys and values are stored,
// running build_prefix_graph only when they are not. build_graph has to come after that, since its
// attention layers look the stored tensors up under the same key. prefix_keys follows the session
// cache: a hash is recorded once its graph has succeeded and forgotten when the cache is freed.
// Position tables, mask and noise scale live in members because the graphs read them after the
// builders have returned.
constexpr uint64_t kHashSeed  = 0x14650fb0739d0383ULL;
constexpr uint64_t kHashPrime = 0x100000001b3ULL;
constexpr size_t   kGraphSize = 327680;

vx::Tensor<int> int_table(int64_t n) { return vx::Tensor<int>({n}, std::vector<int>(static_cast<size_t>(n), 0)); }

ggml_tensor* named(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    return t;
}

} // namespace

uint64_t prefix_hash(const int32_t* ids, size_t count) {
    uint64_t h = kHashSeed;
    for (size_t i = 0; i < count; i++) {
        // The cast makes the shifts work on the id's bit pattern whatever its sign; id 258 (0x102)
        // feeds the bytes 2, 1, 0, 0. The products wrap modulo 2^64, which unsigned arithmetic
        // defines.
        const uint32_t id = static_cast<uint32_t>(ids[i]);
        for (int byte = 0; byte < 4; byte++) {
            h = (h ^ ((id >> (8 * byte)) & 0xffu)) * kHashPrime;
        }
    }
    return (h ^ static_cast<uint64_t>(count)) * kHashPrime;
}

std::string prefix_cache_key(uint64_t hash) {
    return "snu15." + std::to_string(hash);
}

float noise_scale(const SenseNovaU1Config& config, int64_t tokens) {
    // With a base of 64 and a maximum of 8, 1024 tokens give sqrt(16) = 4 and so 0.5, while 4096
    // tokens or more reach the cap and give 1.
    const float s = std::sqrt(static_cast<float>(tokens) / config.noise_scale_base_tokens);
    return std::min(s, config.noise_scale_max) / config.noise_scale_max;
}

// model is built from config, which the class declares first and therefore initialises first;
// swapping the two members would hand the model an unset configuration.
SenseNovaU1Runner::SenseNovaU1Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                     const std::string& prefix, std::shared_ptr<DeviceResidencyManager> residency)
    : DiffusionModelRunner(backend, prefix, std::move(residency)),
      config(SenseNovaU1Config::detect_from_weights(tensor_storage_map, prefix)),
      model(config) {
    prefix_keys.max_load_factor(1.0f);
    model.init(params_ctx, tensor_storage_map, prefix);
}

SenseNovaU1Runner::~SenseNovaU1Runner() = default;

void SenseNovaU1Runner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) {
    model.get_param_tensors(tensors, prefix);
}

std::string SenseNovaU1Runner::latent_error(const vx::TensorShape& shape) const {
    const std::string error = latent_shape_error(shape, config.in_channels, 1, "an image");
    if (!error.empty()) {
        return error;
    }
    // The sides are read only once the shape check has passed. With a stride of 32, 512 x 768 is
    // accepted and 500 x 768 refused, as 500 leaves a remainder of 20.
    const int64_t stride = config.image_token_stride();
    if (shape[0] % stride != 0 || shape[1] % stride != 0) {
        return vx_format("image sides must be multiples of %lld pixels, got %lld x %lld", (long long)stride,
                         (long long)shape[0], (long long)shape[1]);
    }
    return "";
}

vx::Tensor<float> SenseNovaU1Runner::compute(int n_threads, const DiffusionParams& params) {
    check_inputs(params);
    const SenseNovaU1Extra& extra = required_extra<SenseNovaU1Extra>(params);
    if (extra.input_ids == nullptr || extra.input_ids->numel() == 0) {
        LOG_ERROR("SenseNova U1.5 requires the prompt's token ids");
        return {};
    }
    return compute(n_threads, *params.x, *params.timesteps, *extra.input_ids);
}

vx::Tensor<float> SenseNovaU1Runner::compute(int n_threads, const vx::Tensor<float>& x,
                                             const vx::Tensor<float>& timesteps, const vx::Tensor<int>& ids) {
    std::string error = latent_error(x.shape());
    if (error.empty()) {
        error = one_timestep_error(timesteps);
    }
    if (error.empty()) {
        for (int id : ids.values()) {
            if (id < 0 || id >= config.vocab_size) {
                error = vx_format("token id %d is outside the vocabulary of %lld", id, (long long)config.vocab_size);
                break;
            }
        }
    }
    if (!error.empty()) {
        LOG_ERROR("SenseNova U1.5: %s", error.c_str());
        return {};
    }
    std::string key;
    if (!ensure_prefix_cache(n_threads, ids, key)) {
        return {};
    }
    return run_graph([&] { return build_graph(x, timesteps, key, ids.numel()); }, n_threads, x);
}

bool SenseNovaU1Runner::ensure_prefix_cache(int n_threads, const vx::Tensor<int>& ids, std::string& key) {
    const uint64_t h = prefix_hash(ids.values().data(), ids.values().size());
    key              = prefix_cache_key(h);
    // Both conditions are needed: the set says which prompts ran, while the lookup notices a
    // session cache that no longer holds their tensors. Layer 0 stands for the other layers,
    // because one prompt graph stores them together.
    if (prefix_keys.count(h) != 0 && session_->runner_cache_.get(key + ".0.k") != nullptr) {
        return true;
    }
    // The cache is freed as a whole, so the set has to be cleared with it. With prompts A and B
    // held, C drops both, and a following A runs its prompt graph again.
    if (prefix_keys.size() >= 2) {
        free_cache_ctx_and_buffer();
        prefix_keys.clear();
    }
    prefix_passes++;
    const std::string name = key;
    if (!GGMLRunner::compute([&] { return build_prefix_graph(ids, name); }, n_threads, false, true)) {
        LOG_ERROR("SenseNova U1.5 prefix cache computation failed");
        return false;
    }
    prefix_keys.insert(h);
    return true;
}

ggml_cgraph* SenseNovaU1Runner::build_prefix_graph(const vx::Tensor<int>& ids, const std::string& key) {
    ggml_cgraph* gf     = new_graph_custom(kGraphSize);
    ggml_tensor* ids_in = make_optional_input(ids); // [n]
    const int64_t n     = ids.numel();

    prefix_t_ = int_table(n);
    prefix_h_ = int_table(n);
    prefix_w_ = int_table(n);
    // Prompt tokens count up along t only; h and w stay 0, which makes the spatial rotations of
    // the prompt's queries and keys the identity.
    for (int64_t i = 0; i < n; i++) {
        prefix_t_.values()[static_cast<size_t>(i)] = static_cast<int>(i);
    }
    // Causal: query i (outer) sees keys j <= i.
    std::vector<float> mask(static_cast<size_t>(n * n), 0.0f);
    // The key index runs fastest, so row i starts at i * n. For n = 3, row 0 is 0, -inf, -inf, row
    // 1 is 0, 0, -inf and row 2 is all zeros; each query sees at least itself, so no softmax row
    // is masked entirely.
    for (int64_t i = 0; i < n; i++) {
        for (int64_t j = i + 1; j < n; j++) {
            mask[static_cast<size_t>(i * n + j)] = -std::numeric_limits<float>::infinity();
        }
    }
    prefix_mask_ = vx::Tensor<float>({n, n}, std::move(mask));

    ggml_tensor* t       = named(make_optional_input(prefix_t_), "snu15.prefix.position_t");
    ggml_tensor* hpos    = named(make_optional_input(prefix_h_), "snu15.prefix.position_h");
    ggml_tensor* wpos    = named(make_optional_input(prefix_w_), "snu15.prefix.position_w");
    ggml_tensor* mask_in = named(make_optional_input(prefix_mask_), "snu15.prefix.attention_mask"); // [n, n]

    GGMLRunnerContext ctx = get_context(gf); // staged keys and values join this graph
    auto         text     = model.text_model();
    ggml_tensor* x        = text->embed(&ctx, ids_in);                                                   // [H, n]
    ggml_tensor* out      = text->forward(&ctx, x, t, hpos, wpos, mask_in, Branch::Understanding, key); // [H, n, 1]
    ggml_build_forward_expand(gf, out);
    return gf;
}

ggml_cgraph* SenseNovaU1Runner::build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                            const std::string& key, int64_t prompt_tokens) {
    ggml_cgraph* gf   = new_graph_custom(kGraphSize);
    ggml_tensor* x_in = make_optional_input(x); // [W, H_img, 3, 1]
    ggml_tensor* t_in = make_optional_input(timesteps);
    GGML_ASSERT(x_in->ne[3] == 1);
    GGML_ASSERT(x_in->ne[0] % config.image_token_stride() == 0);
    GGML_ASSERT(x_in->ne[1] % config.image_token_stride() == 0);

    const int64_t wp = x_in->ne[0] / config.patch_size, hp = x_in->ne[1] / config.patch_size;
    vision_x_        = int_table(wp * hp);
    vision_y_        = int_table(wp * hp);
    // Patches are numbered row by row: with wp = 4, patch 6 lies at column 2, row 1.
    // VisionEmbeddings flattens its patch grid in the same order, so the two must change together.
    for (int64_t i = 0; i < wp * hp; i++) {
        vision_x_.values()[static_cast<size_t>(i)] = static_cast<int>(i % wp);
        vision_y_.values()[static_cast<size_t>(i)] = static_cast<int>(i / wp);
    }
    ggml_tensor* vx_in = named(make_optional_input(vision_x_), "snu15.vision.position_x");
    ggml_tensor* vy_in = named(make_optional_input(vision_y_), "snu15.vision.position_y");

    GGMLRunnerContext ctx = get_context();
    const int64_t hidden  = config.hidden_size;
    ggml_tensor* tokens   = model.vision_embeddings()->forward(&ctx, x_in, vx_in, vy_in); // [H, T, 1]
    const int64_t n_tok   = tokens->ne[1];
    ggml_tensor* temb     = model.timestep_embedder()->forward(&ctx, t_in); // [H, 1]
    tokens                = ggml_add(ctx.ggml_ctx, tokens, ggml_reshape_3d(ctx.ggml_ctx, temb, hidden, 1, 1));
    if (config.has_noise_scale_embedder) {
        noise_scale_      = vx::Tensor<float>({1}, std::vector<float>{noise_scale(config, n_tok)});
        ggml_tensor* s    = named(make_optional_input(noise_scale_), "snu15.noise_scale");
        ggml_tensor* semb = model.noise_scale_embedder()->forward(&ctx, s); // [H, 1]
        tokens            = ggml_add(ctx.ggml_ctx, tokens, ggml_reshape_3d(ctx.ggml_ctx, semb, hidden, 1, 1));
    }

    const int64_t wt = wp / config.merge_size, ht = hp / config.merge_size;
    image_t_         = int_table(n_tok);
    image_h_         = int_table(n_tok);
    image_w_         = int_table(n_tok);
    // Positions now count merged tokens, not patches. They share the t that follows the prompt: 12
    // prompt tokens take 0 to 11 and the image takes 12. Only h and w tell image tokens apart;
    // with wt = 4, token 6 is at row 1, column 2.
    for (int64_t i = 0; i < n_tok; i++) {
        image_t_.values()[static_cast<size_t>(i)] = static_cast<int>(prompt_tokens);
        image_h_.values()[static_cast<size_t>(i)] = static_cast<int>(i / wt);
        image_w_.values()[static_cast<size_t>(i)] = static_cast<int>(i % wt);
    }
    ggml_tensor* it = named(make_optional_input(image_t_), "snu15.image.position_t");
    ggml_tensor* ih = named(make_optional_input(image_h_), "snu15.image.position_h");
    ggml_tensor* iw = named(make_optional_input(image_w_), "snu15.image.position_w");

    // No mask is passed, so image tokens attend to the whole prompt and the whole image. key must
    // name a prompt that is already cached, or the assertion in Attention::forward fails.
    ggml_tensor* h = model.text_model()->forward(&ctx, tokens, it, ih, iw, nullptr, Branch::Generation, key); // [H, T, 1]
    h              = ggml_reshape_4d(ctx.ggml_ctx, h, hidden, wt, ht, 1);                  // [H, W_t, H_t, 1]
    h              = ggml_cont(ctx.ggml_ctx, ggml_permute(ctx.ggml_ctx, h, 2, 0, 1, 3)); // [W_t, H_t, H, 1]
    ggml_tensor* x0 = model.pixel_decoder()->forward(&ctx, h);                             // [W, H_img, 3, 1]

    // The velocity toward the clean image; t is read now, so the factor is a
    // constant of this graph.
    const float t0   = timesteps.values()[0];
    // The floor keeps the factor bounded as t nears 1. With a floor of 0.05, t = 0.75 gives 1 /
    // 0.25 = 4, while t = 1 gives 1 / 0.05 = 20.
    const float inv  = 1.0f / std::max(1.0f - t0, config.min_noise_level);
    ggml_tensor* out = ggml_scale(ctx.ggml_ctx, ggml_sub(ctx.ggml_ctx, x0, x_in), inv); // [W, H_img, 3, 1]
    ggml_build_forward_expand(gf, out);
    return gf;
}

} // namespace SenseNovaU1

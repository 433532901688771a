// The Ideogram 4 diffusion runner.

#include "model/diffusion/ideogram4/ideogram4.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/log.h"
#include "core/util.h"
#include "registry/network_override.h"

namespace Ideogram4 {

namespace {

// Turns one denoising step into a ggml graph run over one of two same-shaped transformers. The
// constructor settles and checks a configuration, then builds the main network and, if the
// catalogue has weights for it, the text-free one. A step goes from compute through input checks
// to build_graph, which assembles latent, timestep, optional text, rotary table and indicator ids
// into one sequence. Text comes before image in all of these, so the token counts and order used
// by rope_ids, the indicator ids and the network must agree. The indicator ids live in a runner
// member that each build overwrites, so a built graph must run before the next build.
Ideogram4Config runner_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    // The widths are fixed; tests replace them through the network override.
    const Ideogram4Config base = vx::network_override_config<Ideogram4Config>("ideogram4").value_or(Ideogram4Config{});
    // Detection replaces only the layer count, and a catalogue without layer names keeps the count
    // from base.
    Ideogram4Config c          = Ideogram4Config::detect_from_weights(tensor_storage_map, prefix, base);
    if (c.num_layers < 1 || c.num_layers > kMaxIdeogram4Layers) {
        throw std::runtime_error(vx_format("Ideogram 4: unsupported model: %lld layers", (long long)c.num_layers));
    }
    // The head count is tested first because the later terms divide by it. With the defaults 4608
    // / 18 gives an even head_dim of 256, 32 · 2 · 2 gives 128 channels, and 53248 / 13 leaves
    // 4096 values per language-model layer. Widening ae_channels keeps the product in 64 bits.
    // Throwing here reports a bad configuration before the network's own assertions could abort.
    if (c.num_heads < 1 || c.emb_dim % c.num_heads != 0 || c.head_dim() % 2 != 0 || c.mrope_section.size() < 3 ||
        c.in_channels != static_cast<int64_t>(c.ae_channels) * c.patch_size * c.patch_size ||
        c.llm_cond_dim % LLM_HIDDEN_STATE_LAYERS != 0) {
        throw std::runtime_error("Ideogram 4: unsupported configuration");
    }
    return c;
}

} // namespace

// Ids must follow the order in which the network concatenates its tokens. For W = 3, H = 2 and
// n_text = 4 there are 10 entries, the image region starts at 4 and covers 6, and the last token
// gets (65536, 65537, 65538).
Rope::Embedding rope_ids(int64_t W, int64_t H, int64_t n_text) {
    Rope::Embedding embedding;
    embedding.batch_size            = 1;
    embedding.positions.token_count = static_cast<size_t>(n_text + W * H);
    Rope::SpatialRegion region;
    region.begin  = static_cast<size_t>(n_text);
    region.count  = static_cast<size_t>(W * H);
    region.height = static_cast<float>(H);
    region.width  = static_cast<float>(W);
    embedding.positions.regions.push_back(region);
    embedding.ids.reserve(static_cast<size_t>(n_text + W * H));
    for (int64_t j = 0; j < n_text; j++) {
        const float v = static_cast<float>(j);
        embedding.ids.push_back({v, v, v});
    }
    // Rows are the outer loop, so the latent cell (r, c) is image token r · W + c, the same
    // flattening latent_to_tokens produces. The first axis stays constant over the whole image.
    for (int64_t r = 0; r < H; r++) {
        for (int64_t c = 0; c < W; c++) {
            embedding.ids.push_back({kImagePositionOffset, kImagePositionOffset + static_cast<float>(r),
                                     kImagePositionOffset + static_cast<float>(c)});
        }
    }
    return embedding;
}

// The members are initialised in declaration order, so config must stay declared before
// transformer, which is built from it.
Ideogram4Runner::Ideogram4Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix, std::shared_ptr<DeviceResidencyManager> residency)
    : DiffusionModelRunner(backend, prefix, std::move(residency)),
      config(runner_config(tensor_storage_map, prefix)),
      transformer(config) {
    transformer.init(params_ctx, tensor_storage_map, prefix);
    uncond_prefix = prefix + ".uncond";
    // One matching name is enough to decide that the second network exists.
    for (const auto& [name, storage] : tensor_storage_map) {
        if (name.compare(0, uncond_prefix.size(), uncond_prefix) == 0) {
            has_uncond = true;
            break;
        }
    }
    if (has_uncond) {
        LOG_VERBOSE("using uncond model");
        // The second network shares the main one's configuration, so its layer count is not
        // detected separately and must be the same.
        uncond_transformer = std::make_unique<Ideogram4Transformer>(config);
        uncond_transformer->init(params_ctx, tensor_storage_map, uncond_prefix);
    }
}

Ideogram4Runner::~Ideogram4Runner() = default;

// The caller's prefix applies to the main network only; the second keeps the name fixed at
// construction.
void Ideogram4Runner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) {
    transformer.get_param_tensors(tensors, prefix);
    if (has_uncond) {
        uncond_transformer->get_param_tensors(tensors, uncond_prefix);
    }
}

std::string Ideogram4Runner::latent_error(const vx::TensorShape& shape) const {
    return latent_shape_error(shape, config.in_channels);
}

// Returns the first problem found, or an empty string when the inputs are acceptable.
std::string Ideogram4Runner::input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                         const vx::Tensor<float>& context) const {
    std::string error = latent_error(x.shape());
    if (!error.empty()) {
        return error;
    }
    error = one_timestep_error(timesteps);
    if (!error.empty()) {
        return error;
    }
    // Empty text is valid: the sequence then holds image tokens only.
    if (context.numel() == 0) {
        return "";
    }
    const vx::TensorShape& shape = context.shape();
    // Tested before the full shape check so that a width that cannot be split into 13 layers gets
    // its own message. A width of 4096 leaves remainder 1 and stops here, while 26 divides evenly
    // and is refused by the next check.
    if (shape.size() >= 1 && shape[0] % LLM_HIDDEN_STATE_LAYERS != 0) {
        return "x->ne[0] % LLM_HIDDEN_STATE_LAYERS == 0";
    }
    if (shape.size() < 2 || shape.size() > 3 || shape[0] != config.llm_cond_dim ||
        (shape.size() == 3 && shape[2] != 1)) {
        return vx_format("expects text features [%lld, n_text(, 1)], got %s", (long long)config.llm_cond_dim,
                         vx::tensor_shape_to_string(shape).c_str());
    }
    return "";
}

vx::Tensor<float> Ideogram4Runner::compute(int n_threads, const DiffusionParams& params) {
    if (!has_step_inputs(params)) {
        return {};
    }
    // Only a null context selects the second network; a context that is present but empty stays
    // with the main one. The vector condition serves purely as a selector and is not passed on.
    const bool use_uncond_model =
        has_uncond && params.context == nullptr && params.y != nullptr && params.y->numel() > 0;
    return compute(n_threads, *params.x, *params.timesteps, or_empty(params.context), use_uncond_model);
}

vx::Tensor<float> Ideogram4Runner::compute(int n_threads, const vx::Tensor<float>& x,
                                           const vx::Tensor<float>& timesteps, const vx::Tensor<float>& context,
                                           bool use_uncond_model) {
    // Bad inputs must be caught before the graph is built, because build_graph and the network
    // check shapes with assertions.
    const std::string error = input_error(x, timesteps, context);
    if (!error.empty()) {
        LOG_ERROR("ideogram4: %s", error.c_str());
        return {};
    }
    if (use_uncond_model && !has_uncond) {
        LOG_ERROR("ideogram4: the model has no unconditional transformer");
        return {};
    }
    return run_graph([&] { return build_graph(x, timesteps, context, use_uncond_model); }, n_threads, x);
}

// Holds a 2 x 2 block per frequency and token. With head_dim 256, a 64 x 64 latent and 100 text
// tokens the shape is [2, 2, 128, 4196]. The frequencies have to be set before the values are
// computed from them.
vx::Tensor<float> Ideogram4Runner::rope_table(int64_t W, int64_t H, int64_t n_text) {
    Rope::Embedding embedding = rope_ids(W, H, n_text);
    const int64_t head_dim    = config.head_dim();
    embedding.frequencies =
        Rope::mrope_frequencies(head_dim, static_cast<float>(config.rope_theta), config.mrope_section);
    embedding.values       = Rope::embed_frequencies(embedding.ids, embedding.frequencies);
    const int64_t seq_len  = n_text + W * H;
    return vx::Tensor<float>({2, 2, head_dim / 2, seq_len}, finish_rope_pe(std::move(embedding)));
}

ggml_cgraph* Ideogram4Runner::build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                          const vx::Tensor<float>& context, bool use_uncond_model) {
    ggml_cgraph* gf           = new_graph_custom(65536);
    ggml_tensor* x_in         = make_optional_input(x);
    ggml_tensor* timesteps_in = make_optional_input(timesteps);
    GGML_ASSERT(x_in->ne[3] == 1);
    ggml_tensor* context_in = make_optional_input(context); // null without text
    const int64_t n_text    = context_in != nullptr ? context_in->ne[1] : 0;
    const int64_t W = x_in->ne[0], H = x_in->ne[1];
    const int64_t head_dim  = config.head_dim();
    const int64_t seq_len   = n_text + W * H;

    GGMLRunnerContext ctx = get_context(gf);

    // The key has to cover whatever the table depends on. Without n_text, for example, a prompt of
    // another length could pick up a table whose image rows start at the wrong token.
    vx::PECacheKey key("ideogram4.pe");
    key.add(H).add(W).add(x_in->ne[3]).add(n_text).add(head_dim).add(seq_len).add(config.rope_theta);
    key.add(config.mrope_section).add(circular_x ? 1 : 0).add(circular_y ? 1 : 0);
    ggml_tensor* pe = pe_input(pe_cache, key, [&] { return rope_table(W, H, n_text); });

    // Starts with every token marked as image, then clears the leading text part: 3 text tokens
    // and a 2 x 2 latent give 0 0 0 1 1 1 1. A local vector would be gone by the time the graph
    // reads it.
    image_indicator_ids.assign(static_cast<size_t>(seq_len), 1);
    std::fill(image_indicator_ids.begin(), image_indicator_ids.begin() + n_text, 0);
    ggml_tensor* indicator = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_I32, seq_len, x_in->ne[3]);
    set_backend_tensor_data(indicator, image_indicator_ids.data());

    // Asking for the second network requires that it was built; compute checks this before
    // calling.
    Ideogram4Transformer& network = use_uncond_model ? *uncond_transformer : transformer;
    ggml_tensor* out              = network.forward(&ctx, x_in, timesteps_in, context_in, pe, indicator);
    ggml_build_forward_expand(gf, out);
    return gf;
}

} // namespace Ideogram4

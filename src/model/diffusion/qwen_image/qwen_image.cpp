// The Qwen-Image diffusion runner.

#include "model/diffusion/qwen_image/qwen_image.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/log.h"
#include "core/text/arg_parse.h"
#include "core/util.h"
#include "registry/network_override.h"

namespace QwenImage {

namespace {

// Patch-grid rows (or columns) of a latent side.
int64_t grid_len(int64_t side, int64_t p) {
    // Rounds to the nearest patch instead of truncating: with p = 2 a side of 64 gives 32, and a
    // side of 5 gives (5 + 1) / 2 = 3. Position ids and modulation index both count tokens through
    // this function, which keeps their lengths in step.
    return (side + p / 2) / p;
}

// Applies the user's arguments on top of the detected configuration. The switch works in one
// direction: a true value turns zero_cond_t on, while a valid false value leaves whatever
// detection found. An unparsable value is logged and skipped, so a bad argument does not stop the
// load.
QwenImageConfig configured(QwenImageConfig c, const char* model_args) {
    for (const auto& [key, value] : parse_key_value_args(model_args, "model arg")) {
        if (key != "qwen_image_zero_cond_t") {
            continue; // another runner's
        }
        bool on = false;
        if (!parse_strict_bool(value, on)) {
            LOG_WARN("ignoring invalid Qwen Image model arg '%s=%s'", key.c_str(), value.c_str());
        } else if (on) {
            c.zero_cond_t = true;
        }
    }
    return c;
}

// Rejects a layer count above kMaxQwenImageBlocks by throwing; a count equal to the limit passes.
QwenImageConfig checked(QwenImageConfig c) {
    if (c.num_layers > kMaxQwenImageBlocks) {
        throw std::runtime_error(vx_format("Qwen Image: unsupported model: %d layers", c.num_layers));
    }
    return c;
}

QwenImageConfig runner_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                              VXVersion version, const char* model_args) {
    // The widths are fixed; tests replace them through the network override.
    const QwenImageConfig base = vx::network_override_config<QwenImageConfig>("qwen_image").value_or(QwenImageConfig{});
    // Order matters here: detection starts from the base widths, the model arguments then adjust
    // its result, and the version has the last word on use_additional_t_cond, replacing any
    // earlier value. The check comes last so that it sees the final configuration.
    QwenImageConfig c = configured(QwenImageConfig::detect_from_weights(tensor_storage_map, prefix, base), model_args);
    c.use_additional_t_cond = version == VERSION_QWEN_IMAGE_LAYERED;
    return checked(std::move(c));
}

// Pairs are (width, height), in the order of the tensor's first two axes. The loops that unpack
// them as [Wr, Hr] depend on this order.
std::vector<std::pair<int64_t, int64_t>> sizes_of(const std::vector<vx::Tensor<float>>& refs) {
    std::vector<std::pair<int64_t, int64_t>> sizes;
    for (const vx::Tensor<float>& ref : refs) {
        sizes.emplace_back(ref.shape()[0], ref.shape()[1]);
    }
    return sizes;
}

} // namespace

// ---- position ids ------------------------------------------------------------------------

Rope::Embedding qwen_image_rope_ids(const QwenImageConfig& config, int64_t W, int64_t H, int64_t frames,
                                    int32_t batch, int64_t context_len,
                                    const std::vector<std::pair<int64_t, int64_t>>& ref_sizes,
                                    Rope::RefIndexMode mode) {
    // Builds one item's ids in the order text, latent frames, references, then repeats them for
    // each batch item. Every id holds the frame index, row and column, in patch units.
    const int64_t p     = config.patch_size;
    const int64_t h_len = grid_len(H, p), w_len = grid_len(W, p);
    const size_t  axes  = config.axes_dim.size();
    std::vector<std::vector<float>> item; // one batch item's ids
    // The first three entries are written unconditionally, so axes_dim needs at least three axes;
    // further axes stay at 0.
    auto push = [&](float a, float b, float c) {
        std::vector<float> id(axes, 0.0f);
        id[0] = a;
        id[1] = b;
        id[2] = c;
        item.push_back(std::move(id));
    };
    Rope::Embedding embedding;
    embedding.batch_size = batch;

    // Text tokens use the same value on all three axes, starting at half the longer grid side. For
    // a 64 x 48 latent with p = 2 the grid is 32 x 24, columns run from -16 to 15, and text starts
    // at 16, just past them.
    const int64_t s0 = std::max(h_len, w_len) / 2;
    for (int64_t i = 0; i < context_len; i++) {
        const float t = static_cast<float>(s0 + i);
        push(t, t, t);
    }
    // Must be called right after the tokens of a region are pushed, because the start is found by
    // counting back from the end of the list. Text tokens get no region.
    auto region = [&](int64_t count, int64_t h, int64_t w) {
        Rope::SpatialRegion r;
        r.begin  = item.size() - static_cast<size_t>(count);
        r.count  = static_cast<size_t>(count);
        r.height = static_cast<float>(h);
        r.width  = static_cast<float>(w);
        embedding.positions.regions.push_back(r);
    };
    for (int64_t f = 0; f < frames; f++) {
        for (int64_t r = 0; r < h_len; r++) {
            for (int64_t q = 0; q < w_len; q++) {
                push(static_cast<float>(f), static_cast<float>(r - h_len / 2), static_cast<float>(q - w_len / 2));
            }
        }
    }
    // All frames share one region: the count spans every frame, while height and width describe a
    // single one.
    region(frames * h_len * w_len, h_len, w_len);

    // DECREASE steps before use and gives references -1, -2, and so on, which cannot meet the
    // latent's frame indices 0 and up. INCREASE steps after use and gives 1, 2, and so on. FIXED
    // keeps 1 for all of them, so there the row and column offsets have to tell references apart.
    int64_t z     = mode == Rope::RefIndexMode::DECREASE ? 0 : 1;
    int64_t max_h = 0, max_w = 0;
    for (const auto& [Wr, Hr] : ref_sizes) {
        const int64_t hr = grid_len(Hr, p), wr = grid_len(Wr, p);
        int64_t row_offset = 0, col_offset = 0;
        bool    centred    = true;
        if (mode == Rope::RefIndexMode::DECREASE) {
            z -= 1;
        } else if (mode == Rope::RefIndexMode::FIXED) {
            centred = false;
            // Picks the side on which the combined extent stays smaller; a tie goes below. Two 64
            // x 64 references with p = 2 show it: the first takes rows 0 to 31 and sets both
            // extents to 64, then 128 < 128 fails and the second takes rows 64 to 95.
            if (Wr + max_w < Hr + max_h) {
                col_offset = max_w; // to the right
            } else {
                row_offset = max_h; // below
            }
        }
        // Centred references use the same origin as the latent, so they overlap it in row and
        // column and differ from it by frame index.
        const int64_t row_start = centred ? row_offset - hr / 2 : row_offset;
        const int64_t col_start = centred ? col_offset - wr / 2 : col_offset;
        for (int64_t r = 0; r < hr; r++) {
            for (int64_t q = 0; q < wr; q++) {
                push(static_cast<float>(z), static_cast<float>(row_start + r), static_cast<float>(col_start + q));
            }
        }
        region(hr * wr, hr, wr);
        if (mode == Rope::RefIndexMode::INCREASE) {
            z += 1;
        }
        max_h = std::max(max_h, Hr + row_offset);
        max_w = std::max(max_w, Wr + col_offset);
    }

    // Counts the tokens of one batch item, whereas ids holds batch times as many.
    embedding.positions.token_count = item.size();
    // The clamp keeps a negative batch from turning into a huge unsigned size; the loop below then
    // adds nothing.
    embedding.ids.reserve(item.size() * static_cast<size_t>(std::max(batch, 0)));
    for (int32_t b = 0; b < batch; b++) {
        embedding.ids.insert(embedding.ids.end(), item.begin(), item.end());
    }
    return embedding;
}

// One entry per image token, 0 for the latent and 1 for references, in the order the position ids
// use but without the text. A 64 x 64 latent with one 32 x 32 reference and p = 2 gives 1024 zeros
// followed by 256 ones.
std::vector<float> qwen_image_modulate_index(const QwenImageConfig& config, int64_t W, int64_t H,
                                             const std::vector<std::pair<int64_t, int64_t>>& ref_sizes) {
    const int64_t p = config.patch_size;
    std::vector<float> index(static_cast<size_t>(grid_len(H, p) * grid_len(W, p)), 0.0f);
    for (const auto& [Wr, Hr] : ref_sizes) {
        index.insert(index.end(), static_cast<size_t>(grid_len(Hr, p) * grid_len(Wr, p)), 1.0f);
    }
    return index;
}

// ---- runner ------------------------------------------------------------------------------

QwenImageRunner::QwenImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix, VXVersion version,
                                 std::shared_ptr<DeviceResidencyManager> residency, const char* model_args)
    : DiffusionModelRunner(backend, prefix, std::move(residency)),
      config(runner_config(tensor_storage_map, prefix, version, model_args)),
      version(version),
      model(config) {
    // The configuration has already passed its check at this point, so an unsupported depth throws
    // before any weight tensor is created here.
    model.init(params_ctx, tensor_storage_map, prefix);
}

QwenImageRunner::~QwenImageRunner() = default;

void QwenImageRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) {
    model.get_param_tensors(tensors, prefix);
}

// Returns an empty string when the shape is accepted. The expected channel count is that of the
// unpatched latent: in_channels divided by the patch area, for example 64 / 4 = 16 with p = 2.
// Five axes are accepted for the layered version alone, which moves the channel axis from 2 to 3.
std::string QwenImageRunner::latent_error(const vx::TensorShape& shape) const {
    const int64_t p       = config.patch_size;
    const int64_t C       = config.in_channels / (p * p);
    const bool    layered = version == VERSION_QWEN_IMAGE_LAYERED;
    const bool    frames  = shape.size() == 5 && layered;
    const bool    image   = shape.size() == 3 || shape.size() == 4;
    const size_t  c_axis  = frames ? 3 : 2;
    // The rank test has to stay first: its short circuit keeps the axis lookups after it from
    // reading past the end of a shorter shape.
    if (!(image || frames) || shape[0] < 1 || shape[1] < 1 || shape[c_axis] != C ||
        (frames && shape[2] < 1)) {
        const std::string got = vx::tensor_shape_to_string(shape);
        return layered ? vx_format("expects a latent [W, H, %lld, 1] or [W, H, F, %lld, 1], got %s", (long long)C,
                                   (long long)C, got.c_str())
                       : vx_format("expects a latent [W, H, %lld, 1], got %s", (long long)C, got.c_str());
    }
    // True when a batch axis follows the channels, which means rank 4 for an image and rank 5 with
    // frames. A rank 3 latent has no such axis and counts as one latent.
    if (shape.size() == c_axis + 2 && shape[c_axis + 1] != 1) {
        return vx_format("expects one latent, got a batch of %lld", (long long)shape[c_axis + 1]);
    }
    return "";
}

std::string QwenImageRunner::input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                         const vx::Tensor<float>& context,
                                         const std::vector<vx::Tensor<float>>& ref_latents) const {
    // Checks stop at the first failure, so the caller gets one message even if several inputs are
    // wrong.
    std::string error = step_input_error(x, timesteps, context, config.joint_attention_dim, "a text condition");
    if (!error.empty()) {
        return error;
    }
    const int64_t C = config.in_channels / (static_cast<int64_t>(config.patch_size) * config.patch_size);
    for (const vx::Tensor<float>& ref : ref_latents) {
        error = single_latent_error(ref.shape(), C, "reference latents");
        if (!error.empty()) {
            return error;
        }
    }
    // The modulation index covers one frame of the latent.
    if (config.zero_cond_t && x.dim() == 5 && x.shape()[2] != 1) {
        return vx_format("the timestep-0 modulation takes one frame, got %lld", (long long)x.shape()[2]);
    }
    return "";
}

vx::Tensor<float> QwenImageRunner::compute(int n_threads, const DiffusionParams& params) {
    // Runs first because x and timesteps are dereferenced in the call below.
    check_inputs(params);
    return compute(n_threads, *params.x, *params.timesteps, or_empty(params.context), dit_ref_latents(params),
                   params.ref_image_params.ref_index_mode);
}

vx::Tensor<float> QwenImageRunner::compute(int n_threads, const vx::Tensor<float>& x,
                                           const vx::Tensor<float>& timesteps, const vx::Tensor<float>& context,
                                           const std::vector<vx::Tensor<float>>& ref_latents,
                                           Rope::RefIndexMode ref_index_mode) {
    // Validation precedes graph building, where an empty context would hit an assertion and end
    // the process. Here bad input costs a log line and an empty result.
    const std::string error = input_error(x, timesteps, context, ref_latents);
    if (!error.empty()) {
        LOG_ERROR("qwen_image: %s", error.c_str());
        return {};
    }
    return run_graph([&] { return build_graph(x, timesteps, context, ref_latents, ref_index_mode); }, n_threads, x);
}

vx::Tensor<float> QwenImageRunner::rope_table(int64_t W, int64_t H, int64_t frames, int32_t batch,
                                              int64_t context_len,
                                              const std::vector<std::pair<int64_t, int64_t>>& ref_sizes,
                                              Rope::RefIndexMode mode) {
    Rope::Embedding embedding = qwen_image_rope_ids(config, W, H, frames, batch, context_len, ref_sizes, mode);
    // Read before the embedding is moved away below. It counts the ids of all batch items, so the
    // table's last axis is batch times the tokens per item.
    const int64_t   tokens    = static_cast<int64_t>(embedding.ids.size());
    const std::vector<int> axes_dim(config.axes_dim.begin(), config.axes_dim.end());
    embedding.values = Rope::embed_nd(embedding.ids, embedding.batch_size, static_cast<float>(config.theta),
                                      axes_dim, Rope::EmbedNDLayout::RotationMatrix, &embedding.frequencies);
    // Each token gets one 2 x 2 rotation per pair of channels, so an axes_dim_sum of 128 would
    // give 64 of them. The values come from axes_dim and the shape from axes_dim_sum, so the two
    // must agree.
    return vx::Tensor<float>({2, 2, config.axes_dim_sum / 2, tokens}, finish_rope_pe(std::move(embedding)));
}

ggml_cgraph* QwenImageRunner::build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                          const vx::Tensor<float>& context,
                                          const std::vector<vx::Tensor<float>>& ref_latents,
                                          Rope::RefIndexMode ref_index_mode) {
    ggml_cgraph* gf           = new_graph_custom(20480);
    ggml_tensor* x_in         = make_optional_input(x);
    ggml_tensor* timesteps_in = make_optional_input(timesteps);
    // On a four-axis latent the last axis is the batch, which must be 1; with five axes the batch
    // sits on axis 4 and frames on axis 2.
    GGML_ASSERT(x_in->ne[3] == 1 || x.dim() == 5);
    GGML_ASSERT(!context.empty());
    ggml_tensor* context_in = make_optional_input(context);
    std::vector<ggml_tensor*> refs_in;
    for (const vx::Tensor<float>& ref : ref_latents) {
        refs_in.push_back(make_optional_input(ref));
    }
    const int64_t frames = x.dim() == 5 ? x.shape()[2] : 1;
    const int32_t batch  = static_cast<int32_t>(x.dim() == 5 ? x.shape()[4] : x_in->ne[3]);

    ggml_tensor* addition_t_cond = nullptr;
    // Held in a member so that the values outlive this function, and cleared on each build so that
    // nothing remains from an earlier one.
    addition_t_cond_             = {};
    if (version == VERSION_QWEN_IMAGE_LAYERED) {
        addition_t_cond_ = vx::Tensor<int>({batch}, std::vector<int>(static_cast<size_t>(batch), 0));
        addition_t_cond  = make_optional_input(addition_t_cond_);
        // Replaces the caller's mode for the layered version. This has to happen before the cache
        // key and the table are made, since both use the mode.
        ref_index_mode   = Rope::RefIndexMode::DECREASE;
    }

    const std::vector<std::pair<int64_t, int64_t>> ref_sizes = sizes_of(ref_latents);
    // The key has to cover everything the table depends on: sizes, frames, batch, rope settings
    // and reference mode. A new input to rope_table must be added here as well, or two different
    // layouts would share one key.
    vx::PECacheKey key("qwen_image.pe");
    key.add_shape(x_in).add_shape(context_in);
    key.add(config.theta).add(config.axes_dim).add(config.axes_dim_sum);
    key.add(circular_x).add(circular_y).add(frames).add(batch).add(config.patch_size);
    key.add_shapes(refs_in).add(static_cast<int32_t>(ref_index_mode));
    const int64_t W = x_in->ne[0], H = x_in->ne[1], context_len = context_in->ne[1];
    ggml_tensor* pe = pe_input(pe_cache, key, [&] {
        return rope_table(W, H, frames, batch, context_len, ref_sizes, ref_index_mode);
    });

    ggml_tensor* modulate_index = nullptr;
    modulate_index_             = {};
    // Without zero_cond_t the index stays null and the model receives no per-token selection.
    if (config.zero_cond_t) {
        std::vector<float> index = qwen_image_modulate_index(config, W, H, ref_sizes);
        // Taken before the vector is moved into the tensor, which would leave its size unreliable.
        const int64_t      count = static_cast<int64_t>(index.size());
        modulate_index_          = vx::Tensor<float>({count, 1}, std::move(index));
        modulate_index           = make_optional_input(modulate_index_);
    }

    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* out =
        model.forward(&ctx, x_in, timesteps_in, addition_t_cond, context_in, pe, refs_in, modulate_index);
    ggml_build_forward_expand(gf, out);
    return gf;
}

} // namespace QwenImage

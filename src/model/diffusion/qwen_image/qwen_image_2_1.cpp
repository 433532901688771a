// The Qwen-Image 2.1 diffusion runner.

#include "model/diffusion/qwen_image/qwen_image_2_1.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/api_error.h"
#include "core/log.h"
#include "core/text/arg_parse.h"
#include "core/util.h"
#include "ggml-backend.h"

namespace QwenImage {

namespace {

// Runs a denoising step in two stages. compute checks the inputs, lays out the tokens, decides
// whether the prefix is stored, read or left uncached, and hands that choice to evaluate, which
// builds masks, rotary table and graph. Two failures lead to another evaluation: flash attention
// refusing an F16 cache, then lack of memory. The run_ flags and slot_content_ carry decisions
// from step to step and are reset once the session is found stopped, so the layout and cache state
// must be settled before evaluate is called.
constexpr const char* kRequiresInputs = "Qwen Image 2.1 requires an image latent and text conditioning with batch size 1";

// A 64-bit FNV-1a over words of the data.
struct ContentHash {
    uint64_t h = 1469598103934665603ull;
    void word(uint64_t v) {
        h ^= v;
        h *= 1099511628211ull;
    }
    template <typename T>
    void tensor(const vx::Tensor<T>& t) {
        // Rank and extents go in ahead of the data, so a [2, 3] and a [3, 2] tensor with equal
        // values hash differently.
        word(static_cast<uint64_t>(t.dim()));
        for (int64_t e : t.shape()) {
            word(static_cast<uint64_t>(e));
        }
        const auto& values = t.values();
        const size_t bytes = values.size() * sizeof(T);
        const auto* p      = reinterpret_cast<const unsigned char*>(values.data());
        size_t i           = 0;
        // memcpy reads whole words without an alignment demand on the element type. Five floats
        // are 20 bytes: two words here, then four single bytes in the loop below.
        for (; i + 8 <= bytes; i += 8) {
            uint64_t v;
            std::memcpy(&v, p + i, 8);
            word(v);
        }
        for (; i < bytes; i++) {
            word(p[i]);
        }
    }
};

// (height, width) of a latent [W, H, C(, 1)].
std::pair<int64_t, int64_t> size_of(const vx::Tensor<float>& t) {
    return {t.shape()[1], t.shape()[0]};
}

bool is_latent(const vx::Tensor<float>& t, int64_t channels) {
    // The rank test comes first because the later tests index s[0] to s[3].
    const vx::TensorShape& s = t.shape();
    return (s.size() == 3 || s.size() == 4) && s[0] >= 1 && s[1] >= 1 && s[2] == channels &&
           (s.size() == 3 || s[3] == 1);
}

// The detected sizes, refused when no network can be built from them.
QwenImage21Config checked(QwenImage21Config c) {
    int64_t rotated = 0;
    for (int d : c.axes_dim) {
        rotated += d;
    }
    // The test for a positive head width has to stay ahead of the two remainders, which would
    // otherwise divide by zero. The default sizes pass: 4096 / 128 gives 32 heads, and the axes 16
    // + 56 + 56 fill all 128 channels.
    if (c.head_dim <= 0 || c.head_dim % 2 != 0 || c.hidden_size % c.head_dim != 0 || rotated > c.head_dim ||
        c.in_channels <= 0 || c.out_channels <= 0 || c.context_dim <= 0 || c.mlp_hidden_size <= 0 ||
        c.layers > kMaxQwenImage21Blocks) {
        throw std::runtime_error(vx_format("Qwen Image 2.1: unsupported model: hidden size %lld, head width %lld, "
                                           "%d layers",
                                           (long long)c.hidden_size, (long long)c.head_dim, c.layers));
    }
    return c;
}

} // namespace

const vx::Tensor<int>& tensor_or_empty(const vx::Tensor<int>* tensor) {
    // Static, so the returned reference stays valid after the call.
    static const vx::Tensor<int> empty;
    return tensor != nullptr ? *tensor : empty;
}

// ---- construction ------------------------------------------------------------------------

QwenImage21Runner::QwenImage21Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                     const std::string& prefix, std::shared_ptr<DeviceResidencyManager> residency,
                                     const char* model_args)
    : DiffusionModelRunner(backend, prefix, std::move(residency)),
      config(checked(QwenImage21Config::detect_from_weights(tensor_storage_map, prefix))),
      model(config) {
    // The sizes were checked in the initializer list, before the model was constructed from them;
    // config must therefore stay declared ahead of model.
    model.init(params_ctx, tensor_storage_map, prefix);
    for (const auto& [key, value] : parse_key_value_args(model_args, "model arg")) {
        if (key == "qwen_image_2_1_prefix_cache") {
            bool on = true;
            if (!parse_strict_bool(value, on)) {
                LOG_WARN("ignoring invalid Qwen Image 2.1 model arg '%s=%s'", key.c_str(), value.c_str());
            } else {
                prefix_cache_enabled = on;
            }
        } else if (key == "qwen_image_2_1_prefix_cache_type") {
            if (value == "auto") {
                // Leaves cache_type as it was; that field is read only while cache_type_auto is
                // false.
                cache_type_auto = true;
                continue;
            }
            // The library's weight-type names; a name without a tensor type
            // of this build is unknown.
            ggml_type type = vx_type_to_ggml_type(vx_type_from_name(value.c_str()));
            // The unsigned cast turns a negative type into a large one, so one comparison covers
            // both ends. It must precede ggml_blck_size, which looks the type up in a table.
            if (static_cast<unsigned>(type) >= static_cast<unsigned>(GGML_TYPE_COUNT) ||
                ggml_blck_size(type) <= 0) {
                LOG_WARN("ignoring unknown Qwen Image 2.1 cache type '%s'", value.c_str());
            } else if (!supports_prefix_cache_type(type)) {
                LOG_WARN("ignoring Qwen Image 2.1 cache type '%s': runtime conversion to and from F32 is unavailable",
                         value.c_str());
            } else if (config.hidden_size % ggml_blck_size(type) != 0) {
                LOG_WARN("ignoring Qwen Image 2.1 cache type '%s': block size %lld does not divide hidden size %lld",
                         value.c_str(), (long long)ggml_blck_size(type), (long long)config.hidden_size);
            } else {
                // An explicit type also switches off the F32 fallback in compute, since evaluate
                // watches for a flash attention refusal only in automatic mode.
                cache_type_auto = false;
                cache_type      = type;
            }
        }
    }
}

QwenImage21Runner::~QwenImage21Runner() {
    masks_.clear();
}

void QwenImage21Runner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) {
    model.get_param_tensors(tensors, prefix);
}

bool QwenImage21Runner::supports_prefix_cache_type(ggml_type type) {
    if (type == GGML_TYPE_F32) {
        return true;
    }
    // Storing needs the conversion from float and reading the one back, so a type with just one of
    // them is refused.
    const ggml_type_traits* traits = ggml_get_type_traits(type);
    if (traits == nullptr || traits->to_float == nullptr || traits->from_float_ref == nullptr) {
        return false;
    }
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (cpu == nullptr) {
        return false;
    }
    // The context is opened without data allocation: the backend is asked about the operations
    // from tensor metadata alone, and nothing is computed. One block is the shortest row a block
    // type allows.
    ggml_context* ctx = ggml_init({ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true});
    ggml_tensor* src  = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, ggml_blck_size(type));
    ggml_tensor* to   = ggml_cast(ctx, src, type);
    ggml_tensor* back = ggml_cast(ctx, to, GGML_TYPE_F32);
    // Asked before ggml_free, because both tensors live in the context.
    const bool ok     = ggml_backend_dev_supports_op(cpu, to) && ggml_backend_dev_supports_op(cpu, back);
    ggml_free(ctx);
    return ok;
}

std::string QwenImage21Runner::latent_error(const vx::TensorShape& shape) const {
    // The same rule as is_latent, which compute applies to the tensors themselves; change the two
    // together.
    const bool ok = (shape.size() == 3 || shape.size() == 4) && shape[0] >= 1 && shape[1] >= 1 &&
                    shape[2] == config.in_channels && (shape.size() == 3 || shape[3] == 1);
    return ok ? "" : kRequiresInputs;
}

// ---- the prefix cache --------------------------------------------------------------------

std::string QwenImage21Runner::prefix_cache_key(uint64_t slot) const {
    // Wrapping changes the rotary table and so the stored keys, hence a separate entry per
    // setting. Slot 3 with only circular_x set ends in ".3.circular.10".
    return "qwen_image_2_1.prefix." + std::to_string(slot) + ".circular." + (circular_x ? "1" : "0") +
           (circular_y ? "1" : "0");
}

bool QwenImage21Runner::has_prefix_cache(const QwenImage21PrefixCache& state) const {
    for (int32_t i = 0; i < config.layers; i++) {
        // One absent or mismatched tensor rejects the whole prefix, because a read needs every
        // block. The type is compared too, so entries kept as F16 are not found by a state asking
        // for F32.
        const std::string base = state.key + "." + std::to_string(i);
        for (const char* part : {".k", ".v"}) {
            const ggml_tensor* t = session_->runner_cache_.get(base + part);
            if (t == nullptr || t->type != state.type || t->ne[0] != config.hidden_size || t->ne[1] != state.tokens ||
                t->ne[2] != 1 || t->ne[3] != 1) {
                return false;
            }
        }
    }
    return true;
}

void QwenImage21Runner::drop_prefix_cache() {
    free_cache_ctx_and_buffer();
    // With nothing stored any more, a later memory failure in an uncached step must not be put
    // down to the cache.
    run_stored_ = false;
}

// ---- evaluation --------------------------------------------------------------------------

vx::Tensor<float> QwenImage21Runner::evaluate(const QwenImage21PrefixCache& state, int n_threads,
                                              const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                              const vx::Tensor<float>& context,
                                              const std::vector<vx::Tensor<float>>& ref_latents) {
    // Set again on every call; a false left from the F16 attempt would make the F32 retry give up
    // before running.
    flash_ok_                    = true;
    QwenImage21PrefixCache cache = state;
    if (cache_type_auto && state.type == GGML_TYPE_F16) {
        // The model gets a way to report a refusal only for an automatically chosen F16 cache.
        cache.flash_ok = &flash_ok_;
    }
    last_state_       = cache;
    const bool reuse  = cache.mode == 2;
    const QwenImage21Layout& layout = layout_;

    masks_.clear();
    if (!reuse) {
        for (const QwenImage21Segment& s : layout.segments) {
            if (s.slot >= 0) {
                // An empty entry keeps masks_ in step with the segment indices.
                masks_.emplace_back();
                continue;
            }
            // A text segment sees all tokens before it and, causally, its own. For begin 2 and end
            // 5 there are 5 keys and 3 rows: row 0 blocks keys 3 and 4, row 1 blocks key 4, row 2
            // blocks none.
            const int64_t keys = s.end, rows = s.end - s.begin;
            std::vector<float> values(static_cast<size_t>(keys * rows), 0.0f);
            for (int64_t r = 0; r < rows; r++) {
                for (int64_t k = s.begin + r + 1; k < keys; k++) {
                    values[static_cast<size_t>(r * keys + k)] = -INFINITY;
                }
            }
            masks_.emplace_back(vx::TensorShape{keys, rows}, std::move(values));
        }
    }

    auto build = [&]() -> ggml_cgraph* {
        ggml_cgraph* gf = new_graph_custom(40960);

        const int64_t skip = reuse ? layout.prefix_tokens : 0;
        vx::PECacheKey key("qwen_image_2_1.pe");
        // The table is looked up by this key, so everything the lambda below depends on has to be
        // added, including reuse and the prefix length, which decide how many positions are
        // skipped. A new input to the lambda needs a matching entry here.
        key.add(layout.positions).add(reuse).add(layout.prefix_tokens).add(config.axes_dim).add(config.head_dim);
        key.add(circular_x).add(circular_y);
        for (const Rope::SpatialRegion& r : layout.regions) {
            key.add(r.begin).add(r.count).add(r.height).add(r.width).add(r.y_axis).add(r.x_axis);
        }
        ggml_tensor* pe = pe_input(pe_cache, key, [&] {
            Rope::Embedding embedding;
            embedding.batch_size = 1;
            embedding.ids.assign(layout.positions.begin() + skip, layout.positions.end());
            for (Rope::SpatialRegion r : layout.regions) {
                // When the prefix is read from the cache, its regions are left out and the others
                // shift to the shortened id list: with 300 prefix tokens, a region beginning at
                // 300 begins at 0. The loop variable is a copy, so layout_ keeps its offsets.
                if (static_cast<int64_t>(r.begin) >= skip) {
                    r.begin -= static_cast<size_t>(skip);
                    embedding.positions.regions.push_back(r);
                }
            }
            embedding.positions.token_count = embedding.ids.size();
            const int64_t count             = static_cast<int64_t>(embedding.ids.size());
            embedding.values = Rope::embed_nd(embedding.ids, 1, 10000.0f, config.axes_dim,
                                              Rope::EmbedNDLayout::RotationMatrix, &embedding.frequencies);
            // One 2 x 2 rotation per channel pair, so a head width of 128 gives 64 per token.
            return vx::Tensor<float>({2, 2, config.head_dim / 2, count}, finish_rope_pe(std::move(embedding)));
        });

        std::vector<ggml_tensor*> masks;
        for (const vx::Tensor<float>& m : masks_) {
            masks.push_back(make_optional_input(m));
        }
        std::vector<ggml_tensor*> refs;
        // Reference and text tokens belong to the cached prefix, so a reading step passes neither.
        if (!reuse) {
            for (const vx::Tensor<float>& r : ref_latents) {
                refs.push_back(make_optional_input(r));
            }
        }
        GGMLRunnerContext ctx    = get_context(gf);
        ggml_tensor* x_in        = make_optional_input(x);
        ggml_tensor* t_in        = make_optional_input(timesteps);
        ggml_tensor* context_in  = reuse ? nullptr : make_optional_input(context);
        ggml_tensor* out = model.forward(&ctx, x_in, t_in, context_in, refs, pe, layout, masks, cache);
        // forward can clear the flag through cache.flash_ok. Returning no graph ends the attempt,
        // and compute tells this case from other failures by the flag.
        if (!flash_ok_) {
            return nullptr;
        }
        ggml_build_forward_expand(gf, out);
        return gf;
    };
    return restore_trailing_singleton_dims(GGMLRunner::compute(build, n_threads, false, false, {}),
                                           static_cast<int>(x.dim()));
}

vx::Tensor<float> QwenImage21Runner::compute(int n_threads, const DiffusionParams& params) {
    check_inputs(params);
    const vx::Tensor<float>& x         = *params.x;
    const vx::Tensor<float>& timesteps = *params.timesteps;
    const vx::Tensor<float>& context   = or_empty(params.context);
    const vx::TensorShape& cs          = context.shape();
    bool context_ok = !context.empty() && cs.size() >= 2 && cs[0] == config.context_dim;
    // Dimensions past the token count must be 1: [4096, 77, 1] passes, [4096, 77, 2] does not.
    for (size_t d = 2; context_ok && d < cs.size(); d++) {
        context_ok = cs[d] == 1;
    }
    if (!is_latent(x, config.in_channels) || !context_ok || timesteps.numel() != 1) {
        LOG_ERROR("%s", kRequiresInputs);
        return {};
    }
    const std::vector<vx::Tensor<float>>& refs = dit_ref_latents(params);
    std::vector<std::pair<int64_t, int64_t>> sizes;
    for (const vx::Tensor<float>& r : refs) {
        if (!is_latent(r, config.in_channels)) {
            LOG_ERROR("Qwen Image 2.1: invalid reference latent shape");
            return {};
        }
        sizes.push_back(size_of(r));
    }
    // The latent being denoised goes last, behind the references, so that its tokens can run alone
    // after a cached prefix.
    sizes.push_back(size_of(x));

    const QwenImage21Extra* extra   = params.get_extra<QwenImage21Extra>();
    const vx::Tensor<int>& slot_ids = tensor_or_empty(extra != nullptr ? extra->input_ids : nullptr);
    try {
        layout_ = QwenImage21Layout::build(cs[1], slot_ids.values(), sizes);
    } catch (const std::exception& e) {
        LOG_ERROR("%s", e.what());
        return {};
    }

    // A stopped session means a new sampling run (or a stand-alone evaluation).
    if (!session_->started_) {
        // Without this reset, a run that had given up caching or F16 would impose that on the next
        // one.
        run_cache_disabled_ = false;
        run_force_f32_      = false;
        run_stored_         = false;
        slot_content_.clear();
    }

    QwenImage21PrefixCache state;
    const uint64_t slot = extra != nullptr ? extra->prefix_cache_id : 0;
    if (prefix_cache_enabled && extra != nullptr && !run_cache_disabled_ && slot != 0 && layout_.prefix_tokens > 0) {
        // A slot whose prefix changed belongs to a run that was never ended:
        // nothing cached for it may be met again.
        ContentHash hash;
        // Only prefix inputs are hashed. The latent and timestep change from step to step and
        // would make every step look like a new prefix.
        hash.tensor(context);
        hash.tensor(slot_ids);
        for (const vx::Tensor<float>& r : refs) {
            hash.tensor(r);
        }
        auto seen = slot_content_.find(slot);
        if (seen != slot_content_.end() && seen->second != hash.h) {
            drop_prefix_cache();
            run_cache_disabled_ = false;
            run_force_f32_      = false;
            // The other slots' hashes go as well, since the drop above is not limited to this
            // slot.
            slot_content_.clear();
        }
        slot_content_[slot] = hash.h;

        state.key    = prefix_cache_key(slot);
        state.tokens = layout_.prefix_tokens;
        if (cache_type_auto) {
            // A scale of zero or below counts as unset. A scale of 1.5, for instance, selects F32.
            const bool f16 = !run_force_f32_ && flash_attn_enabled && !sage_attn_enabled &&
                             (attn_scale <= 0.0f || attn_scale == 1.0f);
            state.type = f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
        } else {
            state.type = cache_type;
        }
        // Key, token count and type must be set first, as the lookup compares them. A condition's
        // first step gets 1 and stores; later ones get 2.
        state.mode = has_prefix_cache(state) ? 2 : 1;
    }

    vx::Tensor<float> out = evaluate(state, n_threads, x, timesteps, context, refs);
    if (out.empty() && !flash_ok_) {
        drop_prefix_cache();
        // Keeps later steps of the run from trying F16 again. The mode returns to 1 even if this
        // step was reading, because the cache has just been emptied.
        run_force_f32_ = true;
        state.type     = GGML_TYPE_F32;
        state.mode     = 1;
        LOG_DEBUG("Qwen Image 2.1: Flash Attention unavailable; using F32 prefix caching for this sampling run");
        out = evaluate(state, n_threads, x, timesteps, context, refs);
    }
    if (!out.empty() && state.mode == 1) {
        // Checked after the run, as the tensors must really be there before later steps rely on
        // them. If some are missing, this step's output is still returned, and disabling the cache
        // spares the following steps another futile store.
        if (has_prefix_cache(state)) {
            run_stored_ = true;
            LOG_DEBUG("Qwen Image 2.1: cached prefix %llu (%lld tokens, %s)", (unsigned long long)slot,
                      (long long)state.tokens, ggml_type_name(state.type));
        } else {
            drop_prefix_cache();
            run_cache_disabled_ = true;
            LOG_WARN("Qwen Image 2.1: incomplete prefix cache; disabling it for this sampling run");
        }
        return out;
    }
    // Status -2 is handled as lack of memory. run_stored_ covers a step that uses no cache itself
    // but fails while prefixes stored by earlier steps occupy memory. The retry computes the full
    // sequence, and its result is final.
    if (out.empty() && last_compute_status() == -2 && (state.mode != 0 || run_stored_)) {
        drop_prefix_cache();
        run_cache_disabled_ = true;
        LOG_WARN("Qwen Image 2.1: insufficient memory for prefix caching; retrying without it for this sampling run");
        return evaluate(QwenImage21PrefixCache{}, n_threads, x, timesteps, context, refs);
    }
    return out;
}

} // namespace QwenImage

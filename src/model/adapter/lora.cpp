/*
 * Applies adapter files to model weights, as low-rank factors, plain differences, LoHa or LoKr
 * products. A LoraModel holds one file: init_params creates and registers its tensors, after which
 * either apply adds the differences to the weights in a graph of its own, or a MultiLoraAdapter
 * adds them while the model's graph is being built. Both ways find tensors by name in lora_tensors
 * and note the applied and the incompatible ones in shared sets, which stat counts.
 * merge_lora_into_params runs the first way from loading to release for one file.
 */
#include "model/adapter/lora.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "core/graph/ggml_extend_backend.h"
#include "core/graph/ggml_tensor_utils.h"
#include "core/log.h"
#include "core/util.h"
#include "model/adapter/lora_ops.h"
#include "name_conversion/name_conversion.h"
#include "registry/model_registry.h"

namespace {

// ggml_reshape asserts contiguous data, so tensors pass through here before a reshape; the copy is
// made just for those that need it.
ggml_tensor* dense(ggml_context* c, ggml_tensor* t) {
    return ggml_is_contiguous(t) ? t : ggml_cont(c, t);
}

// Null passes through, so an absent middle factor can be handed on without a check. An F32 tensor
// comes back as itself, not as a copy, so callers must not scale the result in place.
ggml_tensor* to_f32(ggml_context* c, ggml_tensor* t) {
    return t == nullptr || t->type == GGML_TYPE_F32 ? t : ggml_cast(c, t, GGML_TYPE_F32);
}

ggml_tensor* to_f16(ggml_context* c, ggml_tensor* t) {
    return t == nullptr || t->type == GGML_TYPE_F16 ? t : ggml_cast(c, t, GGML_TYPE_F16);
}

// The size of the outermost dimension.
int64_t outer_extent(const ggml_tensor* t) {
    // ggml_n_dims ignores trailing extents of 1: a down factor [768, 16, 1, 1] counts as
    // two-dimensional and gives 16.
    return t->ne[ggml_n_dims(t) - 1];
}

// The rank a factor has on its down (input) side and its up (output) side
// in ggml_ext_merge_lora.
int64_t down_rank(const ggml_tensor* down) {
    // A matrix [768, 16] has rank 16 in ne[1]; a convolution kernel [3, 3, 320, 16] has it in
    // ne[3].
    return ggml_n_dims(down) <= 2 ? down->ne[1] : down->ne[3];
}
int64_t up_rank(const ggml_tensor* up) {
    const int dims = ggml_n_dims(up);
    // Everything but the outputs is rank: [16, 320] gives 5120 / 320 = 16. A one-dimensional
    // factor has a single output, so all its elements count as rank.
    return ggml_nelements(up) / (dims == 1 ? 1 : up->ne[dims - 1]);
}

// Whether down, up and mid chain into one difference.
bool merge_fits(const ggml_tensor* down, const ggml_tensor* up, const ggml_tensor* mid) {
    if (mid == nullptr) {
        return down_rank(down) == up_rank(up);
    }
    // The middle factor joins the two ranks: ne[2] takes what down gives out and ne[3] supplies
    // what up takes in. They may differ from each other.
    return ggml_n_dims(down) <= 4 && mid->ne[2] == down_rank(down) && mid->ne[3] == up_rank(up) &&
           ggml_nelements(down) / down_rank(down) > 0;
}

// The element types must match as well as the extents. An axis of -1 excludes nothing, so all four
// extents are compared.
bool same_except(const ggml_tensor* a, const ggml_tensor* b, int axis) {
    for (int i = 0; i < 4; i++) {
        if (i != axis && a->ne[i] != b->ne[i]) {
            return false;
        }
    }
    return a->type == b->type;
}

// Joins `piece` after `joined` along `axis`; null when the other extents differ.
bool join(ggml_context* c, ggml_tensor*& joined, ggml_tensor* piece, int axis) {
    // The first piece is taken as it is. Later ones are checked first because ggml_concat asserts
    // on a mismatch, which would end the program instead of skipping one adapter tensor. On false
    // `joined` keeps its old value.
    if (joined == nullptr) {
        joined = piece;
        return true;
    }
    if (!same_except(joined, piece, axis)) {
        return false;
    }
    joined = ggml_concat(c, joined, piece, axis);
    return true;
}

// Output extent of a convolution; 0 or less when the kernel does not fit.
int64_t conv_extent(int64_t in, int64_t k, int s, int p, int d) {
    // With input 64, kernel 3, padding 1 and dilation 1, stride 1 gives 63 / 1 + 1 = 64 and stride
    // 2 gives 63 / 2 + 1 = 32. A stride of 0 or less would divide badly and returns 0.
    return s <= 0 ? 0 : (in + 2 * p - d * (k - 1) - 1) / s + 1;
}

// Whether x [W, H, C, N] through the kernels in turn (the first with the
// layer's stride, padding and dilation, the others 1x1-style with stride 1,
// no padding) gives a non-empty output.
bool conv_chain_fits(const ggml_tensor* x, const std::vector<const ggml_tensor*>& kernels,
                     const WeightAdapter::ForwardParams::conv2d_params_t& p) {
    // The extents are carried from kernel to kernel, so each one is tested against the output of
    // the one before. Channels are not looked at here; callers compare those themselves.
    int64_t w = x->ne[0], h = x->ne[1];
    for (size_t i = 0; i < kernels.size(); i++) {
        const bool first = i == 0;
        w = conv_extent(w, kernels[i]->ne[0], first ? p.s0 : 1, first ? p.p0 : 0, first ? p.d0 : 1);
        h = conv_extent(h, kernels[i]->ne[1], first ? p.s1 : 1, first ? p.p1 : 0, first ? p.d1 : 1);
        if (w <= 0 || h <= 0) {
            return false;
        }
    }
    return true;
}

// Names the parts of an adapter made for separate tensors that the model stores as one: x, x.1,
// x.2 and so on. The getters below count k up from 0 and stop at the first piece they don't find,
// so the numbers must have no gap.
std::string piece_name(const std::string& name, int k) {
    return k == 0 ? name : name + "." + std::to_string(k);
}

} // namespace

// ---- LoraModel -------------------------------------------------------------------------

LoraModel::LoraModel(const std::string& lora_id, ggml_backend_t backend, ggml_backend_t params_backend,
                     std::shared_ptr<ModelManager> manager, uint64_t source_id, VXVersion version,
                     ModelManager::ResidencyMode mode, bool params_follow_compute)
    : GGMLRunner(backend, manager),
      lora_id(lora_id),
      params_backend(params_backend),
      source_id(source_id),
      version(version),
      mode(mode),
      params_follow_compute(params_follow_compute) {
    // Nothing is loaded here. A missing manager, source id 0 or file revision 0 sets
    // source_missing, on which init_params then returns false.
    if (manager == nullptr || source_id == 0) {
        source_missing = true;
        return;
    }
    const ModelLoader& loader = manager->source_loader(source_id);
    source_missing            = loader.file_revision(source_id) == 0;
    file_path                 = loader.file_path(source_id);
}

// The runner's use has to end before its parameters are unregistered, since unregister_params
// asserts that the manager agrees.
LoraModel::~LoraModel() {
    runner_end();
    unregister_params();
}

// Null once the manager is gone, as the runner holds it weakly. The temporary lock ends with this
// call, so the raw pointer does not keep the manager alive.
ModelManager* LoraModel::manager() const {
    return dynamic_cast<ModelManager*>(residency_manager_.lock().get());
}

// With the manager gone there is nothing left to tell, but the list is cleared all the same, which
// lets init_params run again.
void LoraModel::unregister_params() {
    ModelManager* m = manager();
    if (m != nullptr && !registered_params.empty()) {
        const bool ok = m->unregister_param_tensors(registered_params);
        GGML_ASSERT(ok && "LoRA parameters are unregistered after the runner's use ended");
    }
    registered_params.clear();
}

// Empty tensors of a file count as absent.
ggml_tensor* LoraModel::find(const std::string& name) const {
    auto it = lora_tensors.find(name);
    return it == lora_tensors.end() || ggml_nelements(it->second) == 0 ? nullptr : it->second;
}

// Gives the number while the graph is still being built, because ggml_scale takes a plain float
// and not a tensor. Scalars read by init_params are found in scalar_values; for another tensor the
// first element is read from its buffer, and without readable data the result is 1.
float LoraModel::scalar_value(ggml_tensor* t) const {
    auto it = scalar_values.find(t);
    if (it != scalar_values.end()) {
        return it->second;
    }
    float v = 1.0f;
    if (t->buffer != nullptr && t->data != nullptr) {
        std::vector<uint8_t> bytes(ggml_type_size(t->type));
        ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
        if (t->type == GGML_TYPE_F32) {
            // F32 is copied directly. Other types go through their to_float, but just those with a
            // block size of 1, where one element can be converted alone.
            std::memcpy(&v, bytes.data(), sizeof(float));
        } else if (ggml_get_type_traits(t->type)->to_float != nullptr && ggml_blck_size(t->type) == 1) {
            ggml_get_type_traits(t->type)->to_float(bytes.data(), &v, 1);
        }
    }
    return v;
}

// Loads once: while parameters are registered it returns false, and release_loaded_tensors has to
// come before a second call. The filter sees names already converted for this version. On a false
// return the maps may be partly filled, so the object should be released or dropped.
bool LoraModel::init_params(int n_threads, const std::function<bool(const std::string&)>& filter) {
    ModelManager* m = manager();
    if (m == nullptr || source_missing || !registered_params.empty()) {
        return false;
    }
    ModelLoader& loader = m->source_loader(source_id);
    loader.set_n_threads(n_threads);

    metadata_alpha  = -1.0f;
    const auto meta = loader.file_metadata(source_id);
    auto alpha_it   = meta.find("alpha");
    // -1 stands for no metadata alpha. A file with baked_scale has its alpha ignored, whatever the
    // text says.
    if (alpha_it != meta.end() && meta.count("baked_scale") == 0) {
        const char* text = alpha_it->second.c_str();
        char* end        = nullptr;
        errno            = 0;
        const float v    = std::strtof(text, &end);
        // The whole text must be one finite number of at least 0. So "16" is taken, while "16x",
        // an empty text, "-1" and "nan" fail the load rather than quietly scale the adapter
        // wrongly.
        if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v) || v < 0.0f) {
            LOG_ERROR("invalid LoRA alpha metadata '%s' in '%s'", text, file_path.c_str());
            return false;
        }
        metadata_alpha = v;
        LOG_VERBOSE("LoRA '%s' uses metadata alpha %.6g when tensor alpha/scale is absent", file_path.c_str(),
                    (double)v);
    }

    // The rule tests the name converted without a particular version, but the set stores the name
    // converted for this one, because that is the form swapped_up looks up.
    if (const TensorNameTestFn halves_swapped = tensor_name_rules(version).lora_up_halves_swapped) {
        for (const auto& item : loader.file_tensors(source_id)) {
            if (halves_swapped(convert_tensor_name(item.first, VERSION_COUNT))) {
                swapped_ff_up_tensors.insert(convert_tensor_name(item.first, version));
            }
        }
    }

    std::map<std::string, ggml_tensor*> params;
    std::map<std::string, ggml_tensor*> scalars;
    for (const auto& [name, record] : loader.file_tensors(source_id, version)) {
        if (filter && !filter(name)) {
            continue;
        }
        // A record without dimensions leaves n at 1 and so counts as a single value.
        int64_t n = 1;
        for (int i = 0; i < record.n_dims; i++) {
            n *= record.ne[i];
        }
        // The getters convert factors to floats, so a type without a conversion is refused now,
        // before a graph is built with it.
        if (record.type != GGML_TYPE_F32 && ggml_get_type_traits(record.type)->to_float == nullptr) {
            LOG_ERROR("LoRA tensor '%s' of '%s' has type %s, which adapters cannot use", name.c_str(),
                      file_path.c_str(), ggml_type_name(record.type));
            return false;
        }
        ggml_tensor* t = nullptr;
        // Single alpha and scale values live in host memory instead of being registered with the
        // manager, as their numbers are needed when the graph is built, before any weight has to
        // be resident.
        if (n == 1 && (ends_with(name, ".alpha") || ends_with(name, ".scale"))) {
            t                = ggml_new_tensor_1d(params_ctx, GGML_TYPE_F32, 1);
            scalar_values[t] = 0.0f;
            // The tensor's data is the map entry itself, so reading the file into the tensor fills
            // scalar_values. The two must be dropped together, as release_loaded_tensors does.
            t->data          = &scalar_values[t];
            scalars[name]    = t;
        } else {
            // ggml needs at least one dimension, even for a record that has none.
            t            = ggml_new_tensor(params_ctx, record.type, std::max(record.n_dims, 1), record.ne);
            params[name] = t;
        }
        ggml_set_name(t, name.c_str());
        lora_tensors[name] = t;
    }

    if (!scalars.empty()) {
        std::set<std::string> names;
        for (const auto& [name, t] : scalars) {
            names.insert(name);
        }
        // Leaves the destination null for a record that is not one of the scalars; `names` already
        // limits the read to them.
        auto on_tensor = [&](const TensorStorage& record, ggml_tensor** dst) {
            auto it = scalars.find(record.name);
            *dst    = it == scalars.end() ? nullptr : it->second;
            return true;
        };
        if (!loader.load_file_tensors(source_id, version, on_tensor, &names)) {
            return false;
        }
    }

    // The remaining tensors are handed to the manager, which has the source id and version to find
    // them in the file. The scalars are left out, having been read above.
    if (!m->register_param_tensors(ModelComponent::Lora, params, mode, runtime_backend, params_backend, nullptr, false,
                                   params_follow_compute, nullptr, source_id, version)) {
        return false;
    }
    // Filled after registration has succeeded, so that unregister_params does not ask the manager
    // to drop tensors it never took.
    for (const auto& [name, t] : params) {
        registered_params.push_back(t);
    }
    return m->validate_registered_tensors();
}

// Renames adapter tensors made for separate layers to the pieces of the fused tensor this model
// has. It needs the model's tensor names, so it runs from build_lora_graph and not at load, and
// must come before the lookups. The flag limits it to once per load.
void LoraModel::preprocess_lora_tensors(const std::set<std::string>& names) {
    if (preprocessed) {
        return;
    }
    preprocessed = true;
    auto rename  = [&](const std::string& from, const std::string& to) {
        // Changes the key by moving the map node, so the tensor pointer is kept. `from` must
        // exist, as an empty node has no key; both callers take it from the map itself.
        auto node = lora_tensors.extract(from);
        node.key() = to;
        lora_tensors.insert(std::move(node));
    };

    // The first layer's in_proj weight is the sign that the second text encoder stores query, key
    // and value as one tensor. Without it the separate names already fit and are left alone.
    if (names.count("cond_stage_model.1.transformer.text_model.encoder.layers.0.self_attn.in_proj.weight") != 0) {
        static const std::pair<const char*, const char*> kFused[] = {
            {"self_attn.q_proj.weight", "self_attn.in_proj.weight"},
            {"self_attn.q_proj.bias", "self_attn.in_proj.bias"},
            {"self_attn.k_proj.weight", "self_attn.in_proj.weight.1"},
            {"self_attn.k_proj.bias", "self_attn.in_proj.bias.1"},
            {"self_attn.v_proj.weight", "self_attn.in_proj.weight.2"},
            {"self_attn.v_proj.bias", "self_attn.in_proj.bias.2"},
        };
        // Collected first and applied after the loop, since renaming at once would change the map
        // while it is being walked.
        std::vector<std::pair<std::string, std::string>> renames;
        for (const auto& [name, t] : lora_tensors) {
            if (name.find("cond_stage_model.1.transformer.text_model.encoder.layers") == std::string::npos) {
                continue;
            }
            for (const auto& [found, replaced] : kFused) {
                const size_t pos = name.find(found);
                if (pos != std::string::npos) {
                    // Just the matched part is replaced, so a name ending in
                    // self_attn.k_proj.weight.lora_up ends in self_attn.in_proj.weight.1.lora_up,
                    // the form piece_name gives for k = 1.
                    renames.emplace_back(name, std::string(name).replace(pos, std::strlen(found), replaced));
                    break;
                }
            }
        }
        for (const auto& [from, to] : renames) {
            rename(from, to);
        }
    }

    const std::string head = "lora.model.diffusion_model.transformer_blocks.";
    std::vector<std::pair<std::string, std::string>> renames;
    for (const auto& [name, t] : lora_tensors) {
        if (name.compare(0, head.size(), head) != 0) {
            continue;
        }
        // The gate layer is piece 0 of gate_up and the projection is piece 1, so the gate's
        // outputs come first when the pieces are joined.
        std::string marker = ".img_mlp.gate_layer.weight.";
        size_t pos         = name.find(marker);
        bool gate          = true;
        if (pos == std::string::npos) {
            marker = ".img_mlp.proj.weight.";
            pos    = name.find(marker);
            gate   = false;
        }
        if (pos == std::string::npos) {
            continue;
        }
        // Skips the five characters of "lora.", leaving the block's name as the model spells it,
        // for the test on the next line. Blocks without a fused gate_up keep their names.
        const std::string base = name.substr(5, pos - 5);
        if (names.count(base + ".img_mlp.gate_up.weight") == 0) {
            continue;
        }
        const std::string rest = name.substr(pos + marker.size());
        // For block 3, img_mlp.proj.weight.lora_down becomes img_mlp.gate_up.weight.1.lora_down;
        // the gate layer's tensor gets the same name without the 1.
        renames.emplace_back(name, "lora." + base + ".img_mlp.gate_up.weight" + (gate ? "." : ".1.") + rest);
    }
    for (const auto& [from, to] : renames) {
        rename(from, to);
    }
}

// Keeps the reports to tensors the file really has, so optional factors that are absent do not
// enter the applied or incompatible sets.
std::vector<std::string> LoraModel::present(const std::vector<std::string>& names) const {
    std::vector<std::string> out;
    for (const std::string& n : names) {
        if (find(n) != nullptr) {
            out.push_back(n);
        }
    }
    return out;
}

// The first source found wins: a scale tensor as it stands, then an alpha tensor over the rank,
// then the metadata alpha over the rank, then 1. Alpha 8 at rank 16 gives 0.5. `used` gets the
// name of the scalar tensor, so that the caller can count it as applied, and is empty for the last
// two.
float LoraModel::lora_factor(const std::string& piece, int64_t rank, std::string* used) const {
    const std::string scale_name = "lora." + piece + ".scale";
    const std::string alpha_name = "lora." + piece + ".alpha";
    if (ggml_tensor* s = find(scale_name)) {
        *used = scale_name;
        return scalar_value(s);
    }
    if (ggml_tensor* a = find(alpha_name)) {
        *used = alpha_name;
        return scalar_value(a) / (float)rank;
    }
    used->clear();
    if (metadata_alpha >= 0.0f) {
        return metadata_alpha / (float)rank;
    }
    return 1.0f;
}

ggml_tensor* LoraModel::swapped_up(GGMLRunnerContext* ctx, const std::string& up_name, ggml_tensor* up) const {
    // A factor with an odd number of rows has no equal halves, and one with more than two
    // dimensions is a kernel; both are returned unchanged.
    if (swapped_ff_up_tensors.count(up_name) == 0 || ggml_n_dims(up) > 2 || up->ne[1] % 2 != 0) {
        return up;
    }
    ggml_context* c  = ctx->ggml_ctx;
    const int64_t h  = up->ne[1] / 2;
    ggml_tensor* lo  = ggml_view_2d(c, up, up->ne[0], h, up->nb[1], 0);
    ggml_tensor* hi  = ggml_view_2d(c, up, up->ne[0], h, up->nb[1], h * up->nb[1]);
    // Puts the upper half first: output rows 0 to 5 come out as 3, 4, 5, 0, 1, 2. The shape stays
    // the same, so rank checks hold before and after.
    return ggml_concat(c, ggml_cont(c, hi), ggml_cont(c, lo), 1);
}

// Graphs can be built many times over the same adapter, so the warning is tied to the first
// insertion of the model tensor's name. The adapter's names are recorded on each call.
void LoraModel::report_incompatible(const std::string& name, const std::vector<std::string>& lora_names,
                                    const std::string& message) {
    for (const std::string& n : lora_names) {
        incompatible_lora_tensors.insert(n);
    }
    if (incompatible_model_tensors.insert(name).second) {
        LOG_WARN("%s", message.c_str());
    }
}

// Multiplies each up and down pair, with the middle factor if there is one, into a full weight
// difference, and joins the pieces along the outputs. One piece that does not fit gives up the
// whole tensor, as a partial join would put later pieces at the wrong rows. Null also when there
// is no piece 0.
ggml_tensor* LoraModel::get_lora_weight_diff(const std::string& name, GGMLRunnerContext* ctx) {
    ggml_context* c     = ctx->ggml_ctx;
    ggml_tensor* joined = nullptr;
    std::vector<std::string> used;
    for (int k = 0;; k++) {
        const std::string P       = piece_name(name, k);
        const std::string up_name = "lora." + P + ".lora_up";
        const std::string dn_name = "lora." + P + ".lora_down";
        const std::string md_name = "lora." + P + ".lora_mid";
        ggml_tensor* up           = find(up_name);
        ggml_tensor* down         = find(dn_name);
        ggml_tensor* mid          = find(md_name);
        if (up == nullptr || down == nullptr) {
            break;
        }
        std::vector<std::string> piece_names = {up_name, dn_name};
        if (mid != nullptr) {
            piece_names.push_back(md_name);
        }
        if (!merge_fits(down, up, mid)) {
            char msg[512];
            snprintf(msg, sizeof(msg),
                     "skip incompatible LoRA tensor |%s|: ranks differ, down shape = [%lld, %lld], up shape = "
                     "[%lld, %lld]",
                     name.c_str(), (long long)down->ne[0], (long long)down->ne[1], (long long)up->ne[0],
                     (long long)up->ne[1]);
            report_incompatible(name, piece_names, msg);
            return nullptr;
        }
        std::string scalar;
        const float f = lora_factor(P, outer_extent(down), &scalar);
        if (!scalar.empty()) {
            piece_names.push_back(scalar);
        }
        ggml_tensor* d = ggml_ext_merge_lora(ctx, to_f32(c, down), swapped_up(ctx, up_name, to_f32(c, up)),
                                             to_f32(c, mid));
        // In place is fine here because the merge has just produced d; no adapter tensor shares
        // its data.
        d              = ggml_scale_inplace(c, d, f * multiplier);
        const int axis = ggml_n_dims(d) - 1;
        // The outermost axis holds the outputs: pieces [3072, 3072] and [3072, 12288] become
        // [3072, 15360].
        if (!join(c, joined, d, joined == nullptr ? axis : ggml_n_dims(joined) - 1)) {
            report_incompatible(name, piece_names, "skip incompatible LoRA tensor |" + name + "|: pieces differ");
            return nullptr;
        }
        used.insert(used.end(), piece_names.begin(), piece_names.end());
    }
    // Reached when all the pieces have fitted, so names from a tensor that was given up do not
    // count as applied.
    applied_lora_tensors.insert(used.begin(), used.end());
    return joined;
}

// Takes ready-made differences, which need neither rank nor alpha; just the multiplier scales
// them.
ggml_tensor* LoraModel::get_raw_weight_diff(const std::string& name, GGMLRunnerContext* ctx) {
    ggml_context* c     = ctx->ggml_ctx;
    ggml_tensor* joined = nullptr;
    for (int k = 0;; k++) {
        const std::string diff_name = "lora." + piece_name(name, k) + ".diff";
        ggml_tensor* diff           = find(diff_name);
        if (diff == nullptr) {
            break;
        }
        // Not in place: to_f32 returns an F32 tensor itself, and scaling that would change the
        // loaded adapter and compound on the next graph.
        ggml_tensor* d = ggml_scale(c, to_f32(c, diff), multiplier);
        if (!join(c, joined, d, ggml_n_dims(joined == nullptr ? d : joined) - 1)) {
            report_incompatible(name, {diff_name}, "skip incompatible LoRA tensor |" + name + "|: pieces differ");
            return nullptr;
        }
        applied_lora_tensors.insert(diff_name);
    }
    return joined;
}

// LoHa: two low-rank products of the same shape, multiplied element by element. The _a tensors
// play the up side and the _b tensors the down side of the merge, with hada_t1 and hada_t2 as
// optional middle factors. A piece lacking one of the four main tensors ends the walk.
ggml_tensor* LoraModel::get_loha_weight_diff(const std::string& name, GGMLRunnerContext* ctx) {
    ggml_context* c     = ctx->ggml_ctx;
    ggml_tensor* joined = nullptr;
    for (int k = 0;; k++) {
        const std::string base = "lora." + piece_name(name, k);
        const std::vector<std::string> names = {base + ".hada_w1_a", base + ".hada_w1_b", base + ".hada_w2_a",
                                                base + ".hada_w2_b", base + ".hada_t1",   base + ".hada_t2",
                                                base + ".alpha"};
        ggml_tensor* w1a = find(names[0]);
        ggml_tensor* w1b = find(names[1]);
        ggml_tensor* w2a = find(names[2]);
        ggml_tensor* w2b = find(names[3]);
        ggml_tensor* t1  = find(names[4]);
        ggml_tensor* t2  = find(names[5]);
        ggml_tensor* al  = find(names[6]);
        if (w1a == nullptr || w1b == nullptr || w2a == nullptr || w2b == nullptr) {
            break;
        }
        std::vector<std::string> piece_names = present(names);
        auto prepare_up = [&](ggml_tensor* a, ggml_tensor* t) {
            a = to_f32(c, a);
            // With a middle factor the _a tensor is stored the other way round, so it is
            // transposed to the [rank, outputs] form that merge_fits and the merge expect.
            return t == nullptr ? a : ggml_cont(c, ggml_transpose(c, a));
        };
        // Just a matrix can be transposed that way, so a higher-dimensional _a with a middle
        // factor is refused before prepare_up touches it.
        const bool tucker_ok = (t1 == nullptr || ggml_n_dims(w1a) <= 2) && (t2 == nullptr || ggml_n_dims(w2a) <= 2);
        ggml_tensor* u1 = tucker_ok ? prepare_up(w1a, t1) : nullptr;
        ggml_tensor* u2 = tucker_ok ? prepare_up(w2a, t2) : nullptr;
        if (!tucker_ok || !merge_fits(w1b, u1, t1) || !merge_fits(w2b, u2, t2)) {
            report_incompatible(name, piece_names, "skip incompatible LoRA tensor |" + name + "|: ranks differ");
            return nullptr;
        }
        ggml_tensor* m1 = ggml_ext_merge_lora(ctx, to_f32(c, w1b), u1, to_f32(c, t1));
        ggml_tensor* m2 = ggml_ext_merge_lora(ctx, to_f32(c, w2b), u2, to_f32(c, t2));
        // An element-wise product needs both sides equal in all extents; ggml_mul would otherwise
        // repeat the smaller side or assert.
        if (!same_except(m1, m2, -1)) {
            report_incompatible(name, piece_names, "skip incompatible LoRA tensor |" + name + "|: factors differ");
            return nullptr;
        }
        // The rank comes from the first pair alone. Without an alpha tensor the factor is 1; the
        // file's metadata alpha plays no part here.
        const float f  = al != nullptr ? scalar_value(al) / (float)outer_extent(w1b) : 1.0f;
        ggml_tensor* d = ggml_scale_inplace(c, ggml_mul(c, m1, m2), f * multiplier);
        if (!join(c, joined, d, ggml_n_dims(joined == nullptr ? d : joined) - 1)) {
            report_incompatible(name, piece_names, "skip incompatible LoRA tensor |" + name + "|: pieces differ");
            return nullptr;
        }
        applied_lora_tensors.insert(piece_names.begin(), piece_names.end());
    }
    return joined;
}

// LoKr: the Kronecker product of two factors, each given either whole or as an _a and _b pair to
// be multiplied first. The walk ends at the first piece in which one factor has neither form.
ggml_tensor* LoraModel::get_lokr_weight_diff(const std::string& name, GGMLRunnerContext* ctx) {
    ggml_context* c     = ctx->ggml_ctx;
    ggml_tensor* joined = nullptr;
    for (int k = 0;; k++) {
        const std::string base = "lora." + piece_name(name, k);
        const std::vector<std::string> names = {base + ".lokr_w1",   base + ".lokr_w1_a", base + ".lokr_w1_b",
                                                base + ".lokr_w2",   base + ".lokr_w2_a", base + ".lokr_w2_b",
                                                base + ".alpha"};
        ggml_tensor* w1  = find(names[0]);
        ggml_tensor* w1a = find(names[1]);
        ggml_tensor* w1b = find(names[2]);
        ggml_tensor* w2  = find(names[3]);
        ggml_tensor* w2a = find(names[4]);
        ggml_tensor* w2b = find(names[5]);
        ggml_tensor* al  = find(names[6]);
        if ((w1 == nullptr && (w1a == nullptr || w1b == nullptr)) ||
            (w2 == nullptr && (w2a == nullptr || w2b == nullptr))) {
            break;
        }
        std::vector<std::string> piece_names = present(names);
        if ((w1 == nullptr && !merge_fits(w1b, w1a, nullptr)) || (w2 == nullptr && !merge_fits(w2b, w2a, nullptr))) {
            report_incompatible(name, piece_names, "skip incompatible LoRA tensor |" + name + "|: ranks differ");
            return nullptr;
        }
        // Both factors as matrices [inputs (x kernel), outputs]: their Kronecker
        // product has the model weight's element order.
        auto matrix = [&](ggml_tensor* full, ggml_tensor* a, ggml_tensor* b) {
            if (full == nullptr) {
                return ggml_ext_merge_lora(ctx, to_f32(c, b), to_f32(c, a), nullptr);
            }
            const int64_t outer = outer_extent(full);
            // A whole kernel [3, 3, 64, 128] becomes [576, 128]. get_weight_diff gives the product
            // its kernel shape back at the end.
            return ggml_reshape_2d(c, dense(c, to_f32(c, full)), ggml_nelements(full) / outer, outer);
        };
        ggml_tensor* W1 = matrix(w1, w1a, w1b);
        ggml_tensor* W2 = matrix(w2, w2a, w2b);
        // The rank of the factored side, with the second factor deciding when both are factored.
        // It stays 1 when both are given whole.
        int64_t r       = 1;
        if (w1 == nullptr) {
            r = outer_extent(w1b);
        }
        if (w2 == nullptr) {
            r = outer_extent(w2b);
        }
        // With alpha 4 and a second factor of rank 16 the scale is 0.25. Two whole factors have no
        // rank to divide by, so their alpha is ignored.
        const float s = r == 1 ? 1.0f : (al != nullptr ? scalar_value(al) / (float)r : 1.0f);
        // An alpha that had no effect is taken off the list, so it is not counted as applied.
        if (r == 1 || al == nullptr) {
            piece_names.erase(std::remove(piece_names.begin(), piece_names.end(), names[6]), piece_names.end());
        }
        ggml_tensor* d = ggml_scale_inplace(c, ggml_ext_kronecker(ctx, W1, W2), s * multiplier);
        if (!join(c, joined, d, 1)) {
            report_incompatible(name, piece_names, "skip incompatible LoRA tensor |" + name + "|: pieces differ");
            return nullptr;
        }
        applied_lora_tensors.insert(piece_names.begin(), piece_names.end());
    }
    return joined;
}

// Asks the four kinds in turn, the first that gives a difference wins, and shapes it like the
// model tensor. With with_lora false the low-rank and LoKr kinds are left out, because
// get_out_diff adds those to the layer's output; asking for both would apply them twice.
ggml_tensor* LoraModel::get_weight_diff(const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* model_tensor,
                                        bool with_lora) {
    ggml_context* c   = ctx->ggml_ctx;
    ggml_tensor* diff = with_lora ? get_lora_weight_diff(name, ctx) : nullptr;
    if (diff == nullptr) {
        diff = get_raw_weight_diff(name, ctx);
    }
    if (diff == nullptr) {
        diff = get_loha_weight_diff(name, ctx);
    }
    if (diff == nullptr && with_lora) {
        diff = get_lokr_weight_diff(name, ctx);
    }
    if (diff == nullptr) {
        return nullptr;
    }
    // An adapter made for fewer outputs leaves the extra ones unchanged: [768, 1000] against a
    // model weight [768, 1024] gets 24 rows of zeros at the end. The input widths must be equal.
    if (ggml_nelements(diff) < ggml_nelements(model_tensor) && ggml_n_dims(diff) == 2 &&
        ggml_n_dims(model_tensor) == 2 && diff->ne[0] == model_tensor->ne[0]) {
        LOG_WARN("pad for %s", name.c_str());
        diff = ggml_pad(c, dense(c, diff), 0, (int)(model_tensor->ne[1] - diff->ne[1]), 0, 0);
    }
    // Just the element count is compared, which is what lets the flat matrix of a LoKr kernel take
    // the kernel's shape.
    if (ggml_nelements(diff) == ggml_nelements(model_tensor)) {
        return ggml_reshape(c, dense(c, diff), model_tensor);
    }
    const std::string head = "lora." + name + ".";
    // The getters have already noted these names as applied. Adding them to the incompatible set
    // is enough, since stat looks there first; the prefix also covers the numbered pieces.
    for (const std::string& n : applied_lora_tensors) {
        if (n.compare(0, head.size(), head) == 0) {
            incompatible_lora_tensors.insert(n);
        }
    }
    if (incompatible_model_tensors.insert(name).second) {
        LOG_WARN("skip incompatible LoRA tensor |%s|: model shape = [%lld, %lld, %lld, %lld], LoRA shape = [%lld, "
                 "%lld, %lld, %lld]",
                 name.c_str(), (long long)model_tensor->ne[0], (long long)model_tensor->ne[1],
                 (long long)model_tensor->ne[2], (long long)model_tensor->ne[3], (long long)diff->ne[0],
                 (long long)diff->ne[1], (long long)diff->ne[2], (long long)diff->ne[3]);
    }
    return nullptr;
}

// Runs the layer's input through the small factors and returns what to add to its output, without
// forming a full weight difference. Of w just the shape is used. Pieces are joined along the
// output features, axis 2 for a convolution and 0 for a linear layer, and the total must equal the
// layer's own width.
ggml_tensor* LoraModel::get_out_diff(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w,
                                     const WeightAdapter::ForwardParams& fp, const std::string& name) {
    ggml_context* c  = ctx->ggml_ctx;
    const bool conv  = fp.op_type == WeightAdapter::ForwardParams::op_type_t::OP_CONV2D;
    const int axis   = conv ? 2 : 0;
    const auto& cp   = fp.conv2d;
    ggml_tensor* out = nullptr;
    std::vector<std::string> used;
    // `used` is captured by reference, so the report covers the pieces gathered up to the moment
    // of the call.
    auto output_mismatch = [&](ggml_tensor* o) {
        const int64_t got  = conv ? o->ne[2] : o->ne[0];
        const int64_t want = conv ? w->ne[3] : w->ne[1];
        char msg[512];
        snprintf(msg, sizeof(msg), "skip incompatible LoRA tensors for |%s|: output dim %lld != model dim %lld",
                 name.c_str(), (long long)got, (long long)want);
        report_incompatible(name, used, msg);
        return nullptr;
    };

    for (int k = 0;; k++) {
        const std::string P    = piece_name(name, k);
        const std::string base = "lora." + P;
        if (find(base + ".lokr_w1") != nullptr || find(base + ".lokr_w1_a") != nullptr) {
            const char* suffixes[] = {".lokr_w1", ".lokr_w1_a", ".lokr_w1_b", ".lokr_w2", ".lokr_w2_a", ".lokr_w2_b"};
            ggml_tensor* f[6];
            std::vector<std::string> piece_names;
            for (int i = 0; i < 6; i++) {
                f[i] = find(base + suffixes[i]);
                if (f[i] != nullptr) {
                    piece_names.push_back(base + suffixes[i]);
                }
            }
            // Half a LoKr pair ends the walk in the same way as an absent piece.
            if ((f[0] == nullptr && (f[1] == nullptr || f[2] == nullptr)) ||
                (f[3] == nullptr && (f[4] == nullptr || f[5] == nullptr))) {
                break;
            }
            const int64_t n = conv ? x->ne[2] : x->ne[0];
            bool fits = lokr_forward_supported(n, f[0], f[1], f[2], f[3], f[4], f[5], conv);
            if (fits && conv) {
                int64_t ne[4] = {0, 0, 0, 0};
                if (f[3] != nullptr) {
                    fits = conv_chain_fits(x, {f[3]}, cp);
                } else {
                    // A factored second side stores its kernel flat. Its real extents are worked
                    // out from the channels left to it: 320 inputs with 4 taken by the first
                    // factor leave 80.
                    lokr_w2b_kernel_extents(f[5], n / (f[0] != nullptr ? f[0]->ne[0] : f[2]->ne[0]), ne);
                    // A copy of the tensor header on the stack, given the kernel's extents for the
                    // size check alone; it must not enter the graph.
                    ggml_tensor kernel = *f[5];
                    kernel.ne[0]       = ne[0];
                    kernel.ne[1]       = ne[1];
                    fits               = conv_chain_fits(x, {&kernel}, cp);
                }
            }
            if (!fits) {
                char msg[512];
                snprintf(msg, sizeof(msg), "skip incompatible LoRA tensors for |%s|: LoKr factors do not fit input dim %lld",
                         name.c_str(), (long long)n);
                report_incompatible(name, piece_names, msg);
                // Goes on to the next piece. The joined output then lacks this piece's share, and
                // the width check after the loop decides whether the rest can be used.
                continue;
            }
            if (conv) {
                for (int i = 3; i < 6; i++) {
                    f[i] = to_f16(c, f[i]);
                }
            }
            int64_t r = 1;
            if (f[2] != nullptr) {
                r = outer_extent(f[2]);
            }
            if (f[5] != nullptr) {
                r = outer_extent(f[5]);
            }
            ggml_tensor* al = find(base + ".alpha");
            const float a   = al != nullptr ? scalar_value(al) / (float)r : 1.0f;
            // The same rule as in get_lokr_weight_diff, so that merging and running the factors
            // give the same strength.
            const float s   = (r == 1 ? 1.0f : a) * multiplier;
            ggml_tensor* o  = ggml_ext_lokr_forward(ctx, x, f[0], f[1], f[2], f[3], f[4], f[5], conv, cp, s);
            if (al != nullptr) {
                piece_names.push_back(base + ".alpha");
            }
            used.insert(used.end(), piece_names.begin(), piece_names.end());
            if (!join(c, out, o, axis)) {
                return output_mismatch(o);
            }
            continue;
        }

        const std::string up_name = base + ".lora_up";
        const std::string dn_name = base + ".lora_down";
        const std::string md_name = base + ".lora_mid";
        ggml_tensor* up           = find(up_name);
        ggml_tensor* down         = find(dn_name);
        ggml_tensor* mid          = find(md_name);
        if (up == nullptr || down == nullptr) {
            break;
        }
        std::vector<std::string> piece_names = {dn_name, up_name};
        if (mid != nullptr) {
            piece_names.push_back(md_name);
        }
        std::string scalar;
        const float f = lora_factor(P, outer_extent(down), &scalar);
        if (!scalar.empty()) {
            piece_names.push_back(scalar);
        }
        up = swapped_up(ctx, up_name, up);

        bool fits = false;
        // The inner widths must chain: down takes the layer's inputs, its outputs are the rank,
        // and up (or the middle factor, then up) takes that rank.
        if (!conv) {
            fits = ggml_n_dims(down) <= 2 && ggml_n_dims(up) <= 2 && (mid == nullptr || ggml_n_dims(mid) <= 2) &&
                   down->ne[0] == w->ne[0] &&
                   (mid == nullptr ? down->ne[1] == up->ne[0] : down->ne[1] == mid->ne[0] && mid->ne[1] == up->ne[0]);
        } else {
            auto kernel = [&](ggml_tensor* t) {
                // A matrix factor [320, 16] on a convolution acts as a 1x1 kernel, [1, 1, 320,
                // 16].
                return ggml_n_dims(t) <= 2 ? ggml_reshape_4d(c, dense(c, t), 1, 1, t->ne[0], t->ne[1]) : t;
            };
            down = kernel(down);
            up   = kernel(up);
            mid  = mid != nullptr ? kernel(mid) : nullptr;
            // Channels are compared between neighbours, then the spatial extents are followed
            // through the chain, since a kernel larger than its input would make the convolution
            // fail.
            fits = down->ne[2] == x->ne[2] &&
                   (mid == nullptr ? up->ne[2] == down->ne[3]
                                   : mid->ne[2] == down->ne[3] && up->ne[2] == mid->ne[3]) &&
                   conv_chain_fits(x, mid == nullptr ? std::vector<const ggml_tensor*>{down, up}
                                                     : std::vector<const ggml_tensor*>{down, mid, up},
                                   cp);
        }
        if (!fits) {
            if (incompatible_model_tensors.count(name) == 0) {
                LOG_WARN("skip incompatible LoRA tensor |%s|: model input dim = %lld, down shape = [%lld, %lld], up "
                         "shape = [%lld, %lld]",
                         name.c_str(), (long long)w->ne[0], (long long)down->ne[0], (long long)down->ne[1],
                         (long long)up->ne[0], (long long)up->ne[1]);
            }
            incompatible_lora_tensors.insert(piece_names.begin(), piece_names.end());
            incompatible_model_tensors.insert(name);
            continue;
        }

        const float factor = f * multiplier;
        ggml_tensor* h     = nullptr;
        if (!conv) {
            // The bias is null for each factor: the layer's own bias is already in the output this
            // is added to.
            h = ggml_ext_linear(ctx, x, down, nullptr, fp.linear.force_prec_f32, fp.linear.scale);
            if (mid != nullptr) {
                h = ggml_ext_linear(ctx, h, mid, nullptr, fp.linear.force_prec_f32, fp.linear.scale);
            }
            // The products are linear: the factor is applied to the rank-sized
            // activations, not to the layer-sized output.
            if (factor != 1.0f) {
                h = ggml_scale_inplace(c, h, factor);
            }
            h = ggml_ext_linear(ctx, h, up, nullptr, fp.linear.force_prec_f32, fp.linear.scale);
        } else {
            // The first kernel carries the layer's stride, padding and dilation, so its output has
            // the layer's spatial size. The later ones run at stride 1 without padding.
            h = ggml_ext_conv_2d(ctx, x, to_f16(c, down), nullptr, cp.s0, cp.s1, cp.p0, cp.p1, cp.d0, cp.d1, cp.direct,
                                 cp.circular_x, cp.circular_y, cp.scale);
            if (mid != nullptr) {
                h = ggml_ext_conv_2d(ctx, h, to_f16(c, mid), nullptr, 1, 1, 0, 0, 1, 1, cp.direct, cp.circular_x,
                                     cp.circular_y, cp.scale);
            }
            h = ggml_ext_conv_2d(ctx, h, to_f16(c, up), nullptr, 1, 1, 0, 0, 1, 1, cp.direct, cp.circular_x,
                                 cp.circular_y, cp.scale);
        }
        if (conv && factor != 1.0f) {
            h = ggml_scale_inplace(c, h, factor);
        }
        used.insert(used.end(), piece_names.begin(), piece_names.end());
        if (!join(c, out, h, axis)) {
            return output_mismatch(h);
        }
    }
    if (out == nullptr) {
        return nullptr;
    }
    // Checked on the joined whole, as one piece of a fused layer is rightly narrower than the
    // layer.
    const int64_t got  = conv ? out->ne[2] : out->ne[0];
    const int64_t want = conv ? w->ne[3] : w->ne[1];
    if (got != want) {
        return output_mismatch(out);
    }
    // Delayed until the width has been accepted, so that a rejected layer does not count as
    // applied.
    applied_lora_tensors.insert(used.begin(), used.end());
    return out;
}

// Builds one graph that adds the difference of each matching model tensor into it. The size allows
// ten nodes per adapter tensor above a fixed base. The renaming must precede the lookups, and
// copy_back and the applied names start afresh, because their old contents belong to an earlier
// graph.
ggml_cgraph* LoraModel::build_lora_graph(const std::map<std::string, ggml_tensor*>& model_tensors,
                                         const std::set<std::string>& model_tensor_names, VXVersion) {
    ggml_cgraph* gf       = new_graph_custom(10 * lora_tensors.size() + 10240);
    GGMLRunnerContext ctx = get_context(gf);
    ggml_context* c       = ctx.ggml_ctx;
    preprocess_lora_tensors(model_tensor_names);
    copy_back.clear();
    applied_lora_tensors.clear();
    for (const auto& [name, tensor] : model_tensors) {
        ggml_tensor* diff = get_weight_diff(name, &ctx, tensor, true);
        if (diff == nullptr) {
            continue;
        }
        ggml_tensor* target = tensor;
        // A weight in host memory cannot be updated in place by another device. It gets a twin in
        // the graph, filled from the weight's data, and apply copies the twin's result back. On
        // the CPU, or with the weight already on the device, the addition goes straight into it.
        const bool duplicate = !vx_backend_is_cpu(runtime_backend) && tensor->buffer != nullptr &&
                               ggml_backend_buffer_is_host(tensor->buffer);
        if (duplicate) {
            target = ggml_dup_tensor(c, tensor);
            set_backend_tensor_data(target, tensor->data);
        }
        ggml_tensor* result = nullptr;
        if (target->type == GGML_TYPE_F32 || target->type == GGML_TYPE_F16) {
            result = ggml_add_inplace(c, target, diff);
        } else {
            // Other types cannot take the addition directly: the weight is widened to F32, changed
            // there and written back in its own type, which rounds it again.
            result = ggml_cpy(c, ggml_add_inplace(c, ggml_cast(c, target, GGML_TYPE_F32), diff), target);
        }
        // No later node depends on the result, so it has to be put into the graph explicitly or
        // the update would not run.
        ggml_build_forward_expand(gf, result);
        if (duplicate) {
            copy_back[tensor] = result;
        }
    }
    return gf;
}

// Computes the merge graph and changes the given model tensors themselves. init_params must have
// succeeded and `multiplier` must be set before, as its value is fixed into the graph. Calling it
// twice adds the difference twice.
bool LoraModel::apply(const std::map<std::string, ggml_tensor*>& model_tensors,
                      const std::set<std::string>& model_tensor_names, VXVersion version, int n_threads, bool report) {
    // Passed into compute so that the twins are read while they still hold their results. The twin
    // has the type and shape of the model tensor, so the byte count fits both.
    auto on_ready = [&] {
        for (const auto& [model, result] : copy_back) {
            ggml_backend_tensor_get(result, model->data, 0, ggml_nbytes(model));
        }
        return true;
    };
    const bool ok =
        compute([&] { return build_lora_graph(model_tensors, model_tensor_names, version); }, n_threads, false, true,
                on_ready)
            .has_value();
    if (!ok) {
        LOG_ERROR("LoRA graph execution failed");
    }
    stat(!report);
    // The entries point into the graph just computed and have no use after it.
    copy_back.clear();
    runner_end();
    return ok;
}

void LoraModel::stat(bool quiet) {
    size_t applied = 0, incompatible = 0, total = 0;
    for (const auto& [name, t] : lora_tensors) {
        total++;
        // The incompatible set is asked first because a name can be in both: get_weight_diff finds
        // a wrong shape after the getters have noted the tensor as applied. With 10 tensors, 2
        // incompatible and 8 applied, the counts read 8 / 8 and 2 / 10.
        if (incompatible_lora_tensors.count(name) != 0) {
            incompatible++;
        } else if (applied_lora_tensors.count(name) != 0) {
            applied++;
        } else if (!quiet) {
            LOG_WARN("unused lora tensor |%s|", name.c_str());
            print_ggml_tensor(t, true, "");
        }
    }
    if (!quiet) {
        if (applied != total - incompatible) {
            LOG_WARN("Only (%lu / %lu) LoRA tensors have been applied, lora_file_path = %s", (unsigned long)applied,
                     (unsigned long)(total - incompatible), file_path.c_str());
        } else {
            LOG_INFO("(%lu / %lu) LoRA tensors have been applied, lora_file_path = %s", (unsigned long)applied,
                     (unsigned long)(total - incompatible), file_path.c_str());
        }
        if (incompatible > 0) {
            LOG_WARN("(%lu / %lu) incompatible LoRA tensors have been skipped, lora_file_path = %s",
                     (unsigned long)incompatible, (unsigned long)total, file_path.c_str());
        }
    }
}

// Returns the object to its state before init_params, so it can load again. The order matters: use
// ends, then the manager lets go of the tensors, then their context is freed, and the maps that
// point to them are emptied. The constructor's fields and the multiplier stay.
void LoraModel::release_loaded_tensors() {
    runner_end();
    unregister_params();
    free_params_ctx();
    // init_params creates its tensors in this context, so a new one has to be ready.
    alloc_params_ctx();
    lora_tensors.clear();
    scalar_values.clear();
    copy_back.clear();
    applied_lora_tensors.clear();
    swapped_ff_up_tensors.clear();
    incompatible_lora_tensors.clear();
    incompatible_model_tensors.clear();
    metadata_alpha = -1.0f;
    preprocessed   = false;
}

// ---- MultiLoraAdapter ------------------------------------------------------------------

MultiLoraAdapter::MultiLoraAdapter(std::vector<std::shared_ptr<LoraModel>> lora_models)
    : lora_models(std::move(lora_models)) {}

namespace {

// Builds a new tensor instead of adding in place, so the stored model weight stays unchanged and
// the adapter lasts just for this graph. Quantized and integer weights are widened to F32 first.
ggml_tensor* add_diff(ggml_context* c, ggml_tensor* w, ggml_tensor* diff) {
    if (w->type != GGML_TYPE_F32 && w->type != GGML_TYPE_F16) {
        w = ggml_cast(c, w, GGML_TYPE_F32);
    }
    return ggml_add(c, w, diff);
}

} // namespace

// Gives the weight with all four adapter kinds added, for use where the weight itself is needed.
// Each adapter builds on the result of the one before; without a matching tensor the original
// pointer comes back.
ggml_tensor* MultiLoraAdapter::patch_weight(GGMLRunnerContext* ctx, ggml_tensor* weight, const std::string& name) {
    for (const auto& lora : lora_models) {
        if (ggml_tensor* diff = lora->get_weight_diff(name, ctx, weight, true)) {
            weight = add_diff(ctx->ggml_ctx, weight, diff);
        }
    }
    return weight;
}

// Computes the layer with the adapters in effect. Plain and LoHa differences go into the weight
// before the layer runs; low-rank and LoKr factors run beside it on the same input and are added
// to its output. The false passed to get_weight_diff keeps the two groups apart. The bias takes
// just the first group.
ggml_tensor* MultiLoraAdapter::forward_with_lora(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w,
                                                 ggml_tensor* b, const std::string& prefix, ForwardParams fp) {
    ggml_context* c = ctx->ggml_ctx;
    for (const auto& lora : lora_models) {
        if (ggml_tensor* diff = lora->get_weight_diff(prefix + "weight", ctx, w, false)) {
            w = add_diff(c, w, diff);
        }
    }
    if (b != nullptr) {
        for (const auto& lora : lora_models) {
            if (ggml_tensor* diff = lora->get_weight_diff(prefix + "bias", ctx, b, false)) {
                b = add_diff(c, b, diff);
            }
        }
    }
    ggml_tensor* y = nullptr;
    if (fp.op_type == ForwardParams::op_type_t::OP_CONV2D) {
        const auto& p = fp.conv2d;
        y = ggml_ext_conv_2d(ctx, x, w, b, p.s0, p.s1, p.p0, p.p1, p.d0, p.d1, p.direct, p.circular_x, p.circular_y,
                             p.scale);
    } else {
        y = ggml_ext_linear(ctx, x, w, b, fp.linear.force_prec_f32, fp.linear.scale);
    }
    for (const auto& lora : lora_models) {
        if (ggml_tensor* o = lora->get_out_diff(ctx, x, w, fp, prefix + "weight")) {
            // y is the fresh result of the layer, so it can be added to in place.
            y = ggml_add_inplace(c, y, o);
        }
    }
    return y;
}

// For a layer whose output the caller has already computed: w is not multiplied here, it just
// tells the shape. Each adapter's share is worked out from x and added to y.
ggml_tensor* MultiLoraAdapter::add_lora_to_output(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w,
                                                  ggml_tensor* y, const std::string& prefix, ForwardParams forward_params) {
    ggml_context* c = ctx->ggml_ctx;
    if (forward_params.op_type == ForwardParams::op_type_t::OP_LINEAR && w->type == GGML_TYPE_I8 && x->ne[0] == 2 * w->ne[0]) {
        // Packed integer rows: adapters were made for the full input width.
        w = ggml_new_tensor_4d(c, w->type, 2 * w->ne[0], w->ne[1], w->ne[2], w->ne[3]);
    }
    for (const auto& lora : lora_models) {
        if (ggml_tensor* diff = lora->get_weight_diff(prefix + "weight", ctx, w, false)) {
            GGML_ASSERT(forward_params.op_type == ForwardParams::op_type_t::OP_LINEAR);
            // The layer is linear, so running the difference on x and adding it equals running the
            // changed weight. That is done here for linear layers alone, hence the assertion
            // above.
            y = ggml_add_inplace(c, y, ggml_ext_linear(ctx, x, diff, nullptr, forward_params.linear.force_prec_f32, forward_params.linear.scale));
        }
        if (ggml_tensor* o = lora->get_out_diff(ctx, x, w, forward_params, prefix + "weight")) {
            y = ggml_add_inplace(c, y, o);
        }
    }
    return y;
}

// Ten nodes per adapter tensor above a fixed base, as in build_lora_graph: three adapters of 500
// tensors give 10240 + 15000 = 25240.
size_t MultiLoraAdapter::get_extra_graph_size() {
    size_t n = 0;
    for (const auto& lora : lora_models) {
        n += lora->lora_tensors.size();
    }
    return 10240 + 10 * n;
}

// Loads one adapter, adds it to the group's target weights and releases it. A load failure counts
// as success unless the spec marks the adapter as required, but a failed merge is false either
// way, as the weights were to be changed by then.
bool merge_lora_into_params(ModelManager& manager, const ModelManager::LoraSpec& spec,
                            const ModelManager::LoraMergeGroup& group) {
    // The adapter shares the manager without owning it.
    std::shared_ptr<ModelManager> self(&manager, [](ModelManager*) {});
    // The prefix keeps the high-noise use of a file apart from its ordinary use under the same
    // path.
    const std::string id = spec.is_high_noise ? "|high_noise|" + spec.path : spec.path;
    LoraModel adapter(id, group.compute_backend, group.params_backend, self, spec.source_id, manager.lora_version,
                      group.mode, false);
    std::function<bool(const std::string&)> filter;
    if (!spec.tensor_prefix.empty()) {
        const std::string prefix = spec.tensor_prefix;
        // Limits the load to names that begin with the prefix. It copies the string, so it does
        // not depend on the spec.
        filter = [prefix](const std::string& name) { return name.compare(0, prefix.size(), prefix) == 0; };
    }
    if (!adapter.init_params(manager.n_threads, filter)) {
        LOG_WARN("load lora tensors from %s failed", spec.path.c_str());
        return !spec.required;
    }
    // The filter may leave nothing for this group, which is normal for an optional adapter, so it
    // ends here without building an empty graph.
    if (adapter.lora_tensors.empty()) {
        adapter.release_loaded_tensors();
        if (spec.required) {
            LOG_ERROR("required lora has no tensors: %s", spec.path.c_str());
            return false;
        }
        return true;
    }
    // Has to be set before apply, because the getters multiply it into their scale nodes while the
    // graph is built.
    adapter.multiplier = spec.multiplier;
    const bool merged  = adapter.apply(*group.targets, *group.known, manager.lora_version, manager.n_threads, false);
    adapter.release_loaded_tensors();
    return merged;
}

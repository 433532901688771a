// The PuLID extension: reads a request's identity embedding from the GGUF file
// the caller names and hands it, with its weight, to every evaluation through
// the version record's take_id_embedding hook. The PuLID blocks themselves are
// weights of the network.
#include "extensions/pulid.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "ggml.h"
#include "gguf.h"
#include "registry/model_registry.h"

ModelComponent PuLIDExtension::component() const { return ModelComponent::PuLID; }

bool PuLIDExtension::is_enabled() const { return enabled_; }

// Succeeds even when PuLID is off or the version has no record. Those cases live on as a false
// flag or a null hook, and before_diffusion checks both.
bool PuLIDExtension::init(const GenerationExtensionInitContext& context) {
    const char* path = context.config != nullptr ? context.config->pulid_weights_path : nullptr;
    // A null config, a null path and an empty path all leave the extension disabled. The path is
    // only tested here; the embedding is read later from the path the request carries.
    enabled_         = path != nullptr && path[0] != '\0';
    const ModelDefinition* record = find_model_definition(context.version);
    take_id_embedding_            = record != nullptr ? record->step_fill.take_id_embedding : nullptr;
    return true;
}

void PuLIDExtension::reset_runtime_condition() {
    id_embedding_ = vx::Tensor<float>();
    id_weight_    = 1.0f;
}

bool PuLIDExtension::prepare_condition(GenerationExtensionConditionContext& context) {
    // Clears first, so a request without PuLID data, or one whose file fails to load, cannot run
    // with the previous request's embedding or weight.
    reset_runtime_condition();
    if (enabled_ && context.pulid != nullptr) {
        id_embedding_ = load_pulid_id_embedding(context.pulid->id_embedding_path);
    }
    if (context.pulid != nullptr) {
        id_weight_ = context.pulid->id_weight;
    }
    return false;
}

// Does nothing unless the extension is enabled, an embedding was loaded and the version has a
// hook. The hook receives the address of the member, so the embedding must not be reset while that
// pointer is in use.
void PuLIDExtension::before_diffusion(DiffusionParams& params, int) const {
    if (!enabled_ || id_embedding_.empty() || take_id_embedding_ == nullptr) {
        return;
    }
    take_id_embedding_(&params, &id_embedding_, id_weight_);
}

vx::Tensor<float> load_pulid_id_embedding(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return {};
    }
    ggml_context* data     = nullptr;
    // With no_alloc false and a context pointer given, ggml reads the tensor data into memory,
    // which is what makes t->data readable further down.
    gguf_init_params init  = {false, &data};
    gguf_context* gguf     = gguf_init_from_file(path, init);
    vx::Tensor<float> out;
    // Every exit after the open goes through here, so both contexts are freed once. It captures by
    // reference and returns out as it stands at the call: empty on the early exits, filled at the
    // end. The tensor t is dead afterwards.
    auto finish = [&]() {
        if (gguf != nullptr) {
            gguf_free(gguf);
        }
        if (data != nullptr) {
            ggml_free(data);
        }
        return out;
    };
    if (gguf == nullptr || data == nullptr) {
        LOG_WARN("PuLID id-embedding: cannot read gguf '%s'", path);
        return finish();
    }
    const ggml_tensor* t = ggml_get_tensor(data, "pulid_id");
    if (t == nullptr) {
        LOG_WARN("PuLID id-embedding: no 'pulid_id' tensor in '%s'", path);
        return finish();
    }
    const int64_t ne0 = t->ne[0], ne1 = t->ne[1];
    // Bounds both sizes before they are multiplied and allocated. The largest accepted shape,
    // 65536 by 1024, gives 67,108,864 floats, or 256 MiB.
    if (ggml_n_dims(t) > 2 || ne0 < 1 || ne0 > 65536 || ne1 < 1 || ne1 > 1024 || t->ne[2] != 1 || t->ne[3] != 1) {
        LOG_WARN("PuLID id-embedding: implausible shape [%lld, %lld] in '%s'", (long long)ne0, (long long)ne1, path);
        return finish();
    }
    std::vector<float> values((size_t)(ne0 * ne1));
    switch (t->type) {
    case GGML_TYPE_F32:
        std::memcpy(values.data(), t->data, values.size() * sizeof(float));
        break;
    case GGML_TYPE_F16:
        ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t*>(t->data), values.data(), (int64_t)values.size());
        break;
    case GGML_TYPE_BF16:
        ggml_bf16_to_fp32_row(static_cast<const ggml_bf16_t*>(t->data), values.data(), (int64_t)values.size());
        break;
    // Quantized and integer types end here, with out still empty.
    default:
        LOG_WARN("PuLID id-embedding: unsupported tensor type %s in '%s'", ggml_type_name(t->type), path);
        return finish();
    }
    // Adds a trailing dimension of 1: a stored [2048, 32] tensor becomes [2048, 32, 1] with 65,536
    // values.
    out = vx::Tensor<float>({ne0, ne1, 1}, std::move(values));
    LOG_INFO("PuLID id-embedding: loaded [%lld, %lld] type=%s from '%s'", (long long)ne0, (long long)ne1,
             ggml_type_name(t->type), path);
    return finish();
}

std::shared_ptr<GenerationExtension> create_pulid_extension() { return std::make_shared<PuLIDExtension>(); }

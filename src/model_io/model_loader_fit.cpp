/*
 * Estimates how many bytes each catalogue tensor will take once loaded and passes those figures on
 * to the device choice. A type is settled for each tensor first, then its size follows from the
 * element count and the type's block layout. The resulting list goes through measure_components
 * into the derive_backend_specs overload that takes measured components.
 */
#include "model_io/model_loader_fit.h"

#include <limits>

#include "model_io/model_loader.h"

namespace vx {
namespace backend_fit {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Bytes a catalogue tensor occupies at `type`, plus 64 bytes of slack.
int64_t tensor_bytes(const TensorStorage& tensor, ggml_type type) {
    // A type outside the enum or without a positive block size cannot be divided by below, so it
    // counts as slack alone.
    if (type < 0 || type >= GGML_TYPE_COUNT || ggml_blck_size(type) <= 0) {
        return 64;
    }
    // Unsigned arithmetic as stored; a product beyond 64 bits saturates.
    unsigned __int128 elements = 1;
    for (int i = 0; i < TensorStorage::MAX_DIMS; ++i) {
        elements *= static_cast<uint64_t>(tensor.ne[i]);
        // Testing after each factor keeps the running product below 2^63, so the next 64-bit
        // factor cannot overflow 128 bits.
        if (elements > static_cast<unsigned __int128>(kMax)) {
            return kMax;
        }
    }
    // For 40960 elements in blocks of 32 elements and 18 bytes: 40960 * 18 / 32 + 64 = 23104.
    const unsigned __int128 bytes =
        elements * ggml_type_size(type) / static_cast<uint64_t>(ggml_blck_size(type)) + 64;
    return bytes > static_cast<unsigned __int128>(kMax) ? kMax : static_cast<int64_t>(bytes);
}

} // namespace

std::vector<WeightSize> catalogue_weight_sizes(const ModelLoader& model_loader, ggml_type wtype) {
    std::vector<WeightSize> weights;
    weights.reserve(model_loader.tensor_storage_map.size());
    for (const auto& entry : model_loader.tensor_storage_map) {
        const TensorStorage& tensor = entry.second;
        ggml_type type              = tensor.type;
        if (tensor.target_type != GGML_TYPE_COUNT) {
            type = tensor.target_type;
        } else if (wtype != GGML_TYPE_COUNT && ModelLoader::tensor_should_be_converted(tensor, wtype)) {
            type = wtype;
        }
        weights.push_back({tensor.name, tensor_bytes(tensor, type)});
    }
    return weights;
}

bool derive_backend_specs(const ModelLoader& model_loader, ggml_type wtype,
                          vx::ggml_graph_cut::MaxVramAssignment& max_vram, std::string& backend_spec,
                          std::string& params_backend_spec) {
    return derive_backend_specs(measure_components(catalogue_weight_sizes(model_loader, wtype)), max_vram,
                                backend_spec, params_backend_spec);
}

} // namespace backend_fit
} // namespace vx

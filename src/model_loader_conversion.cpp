// Which stored tensors a weight-type override may convert.

#include <initializer_list>
#include <string>

#include "model_loader.h"

namespace {

// Used for endings, while contains_any below looks anywhere in the name; both compare
// case-sensitively.
bool ends_with_any(const std::string& name, std::initializer_list<const char*> suffixes) {
    for (const char* suffix : suffixes) {
        if (ends_with(name, suffix)) {
            return true;
        }
    }
    return false;
}

bool contains_any(const std::string& name, std::initializer_list<const char*> parts) {
    for (const char* part : parts) {
        if (name.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace

// The tests run in order and the first one that matches keeps the stored type. Only a name that
// passes them all reaches the last line.
bool ModelLoader::tensor_should_be_converted(const TensorStorage& tensor_storage, ggml_type type) {
    const std::string& name = tensor_storage.name;
    if (tensor_storage.int8_tensorwise || tensor_storage.w4_convrot_kind != 0) {
        return false;
    }
    if (ends_with_any(name, {".weight_codebook", ".weight_s_channel", ".weight_s_rel"})) {
        return false;
    }
    if (type < 0 || type >= GGML_TYPE_COUNT) { // GGML_TYPE_COUNT: no conversion
        return false;
    }
    // ggml packs a quantised row in whole blocks, so with a block size of 32 a row of 320 passes
    // and one of 330 keeps its type.
    if (ggml_is_quantized(type) && tensor_storage.ne[0] % ggml_blck_size(type) != 0) {
        return false;
    }
    // ".weight_scale" needs its own entry, because it ends in "_scale" and the ".scale" suffix
    // does not match it.
    if (ends_with_any(name, {".bias", ".scale", ".weight_scale"})) {
        return false;
    }
    if (contains_any(name, {"img_in.", "txt_in.", "time_in.", "vector_in.", "guidance_in.", "final_layer."})) {
        return false;
    }
    if (contains_any(name, {"x_embedder.", "t_embedder.", "y_embedder.", "pos_embed", "context_embedder."})) {
        return false;
    }
    if (contains_any(name, {"time_embed.", "label_emb."})) {
        return false;
    }
    if (contains_any(name, {"embedding", "scale_shift_table"})) {
        return false;
    }
    return !ends_with(name, "_pad_token");
}

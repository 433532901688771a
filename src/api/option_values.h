// Option objects of the public interface: their purpose, the values stored
// under option keys, and the records those values are kept in.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/records/config_records.h"
#include "core/tensor/tensor_handle.h"
#include "veltrix.h"

namespace vx::api {

// What an option object configures: one bit per object, compared with the
// purpose mask of every option key.
enum class Operation : uint32_t {
    Context            = 1,
    ImageGeneration    = 2,
    VideoGeneration    = 4,
    UpscalerSetup      = 8,
    UpscaleRun         = 16,
    VideoUpscalerSetup = 32,
    VideoUpscaleRun    = 64,
    DetailerSetup      = 128,
    DetailingRun       = 256,
};

// The value kind of an option key; also the index of its alternative in
// OptionValue.
enum class ParamType : uint32_t {
    Bool       = 0,
    Int        = 1,
    Float      = 2,
    String     = 3,
    Tensor     = 4,
    Images     = 5,
    Floats     = 6,
    Ints       = 7,
    Loras      = 8,
    Embeddings = 9,
    Audios     = 10,
    Videos     = 11,
};

// The records below own everything their views point at. Their lists are
// filled to full length before views are taken, and moving a record moves the
// list buffers, not the elements, so the views stay valid for its whole life.

// One tensor; `frames` holds its frame views for keys that take frames.
struct TensorValue {
    TensorRef tensor;
    std::vector<vx::Image> frames;
};

struct ImageValues {
    std::vector<TensorRef> tensors;
    std::vector<vx::Image> images; // one per tensor, same order
};

struct LoraValues {
    std::vector<std::string> paths;
    std::vector<vx_lora_t> entries; // entry i's path points at paths[i]
};

struct EmbeddingValues {
    std::vector<std::string> texts; // name, then path, per entry
    std::vector<vx_embedding_t> entries;
};

struct AudioValues {
    std::vector<TensorRef> tensors;
    std::vector<vx::Audio> audios;
};

struct VideoValues {
    std::vector<TensorRef> tensors; // each video's frames, then its samples when present
    std::vector<std::vector<vx::Image>> frames;
    std::vector<vx::ReferenceVideo> videos; // video i points at frames[i]
};

using OptionValue = std::variant<bool, int64_t, double, std::string, TensorValue, ImageValues, std::vector<float>,
                                 std::vector<int32_t>, LoraValues, EmbeddingValues, AudioValues, VideoValues>;

struct ParamSpec;

// A stored value with the table entry of its key.
struct OptionEntry {
    const ParamSpec* spec = nullptr;
    OptionValue value;
};

// Keys ordered byte-wise (shorter first on a common prefix).
using OptionMap = std::map<std::string, OptionEntry, std::less<>>;

// Whether the caller set the key (not a table default); false for null.
bool is_set(const vx_opt* params, const char* key);
// Whether any set key begins with the prefix; false for null.
bool has_prefix(const vx_opt* params, const char* prefix);

} // namespace vx::api

struct vx_opt {
    vx::api::Operation purpose;
    vx::api::OptionMap values;

    explicit vx_opt(vx::api::Operation op) : purpose(op) {}
};

// A restricted pickle machine for the tensor index of PyTorch checkpoints.
// It evaluates only the opcodes a state dictionary needs, knows three global
// names and one kind of persistent id (a storage reference), and never looks
// up or calls anything: every other call evaluates to a placeholder value.
// Values are self-contained trees; every pushed value and every copy (DUP,
// memo reads and writes) is charged against a budget proportional to the
// pickle's size and nesting is bounded, so a small crafted pickle cannot make
// the machine expand without limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/records/tensor_storage.h"

// One storage reference of a checkpoint.
struct PickleStorageInfo {
    std::string key;                  // the storage's name inside the checkpoint
    ggml_type type        = GGML_TYPE_COUNT;
    bool is_f64           = false;    // 64-bit floats, narrowed to F32 on load
    bool is_i64           = false;    // 64-bit integers, narrowed to I32 on load
    uint64_t element_size = 0;        // bytes per element in the checkpoint
    uint64_t nbytes       = 0;        // element count x element size
};

// One tensor: a catalogue record (shape still in the checkpoint's order,
// outermost first) with the tensor's strides in elements.
struct PickleTensorInfo : TensorStorage {
    static constexpr int MAX_STRIDES = 5;
    int32_t n_strides              = 0;
    int64_t strides[MAX_STRIDES]   = {1, 1, 1, 1, 1};

    PickleTensorInfo() { type = GGML_TYPE_COUNT; }
};

enum class PickleKind : int {
    Mark        = 0,
    None        = 1, // also every value the machine does not model
    Bool        = 2,
    Integer     = 3,
    String      = 4, // text and bytes alike
    Global      = 5, // "module.name"
    Tuple       = 6,
    List        = 7, // sets and frozensets too
    Dict        = 8,
    OrderedDict = 9,
    Storage     = 10,
    Tensor      = 11,
};

struct PickleValue {
    PickleKind kind = PickleKind::None;
    int64_t integer = 0;
    bool boolean    = false;
    std::string text;
    std::vector<PickleValue> items;                            // tuple, list
    std::vector<std::pair<PickleValue, PickleValue>> entries;  // dict, ordered dict (insertion order)
    // Kind storage and kind tensor only. Never changed once made, so copies
    // share them and every value stays small.
    std::shared_ptr<const PickleStorageInfo> storage;
    std::shared_ptr<const PickleTensorInfo> tensor;
    // Levels of containers below this value (0 for a leaf); bounded by the machine.
    uint32_t depth = 0;
};

PickleValue make_string_value(const std::string& text);
PickleValue make_global_value(const std::string& text);
PickleValue make_storage_value(const PickleStorageInfo& storage);
PickleValue make_tensor_value(const PickleTensorInfo& tensor);

// Evaluates the pickle in data[0, size). Records are appended to `tensors`
// only when the pickle ends with STOP and holds at least one tensor; every
// storage reference met is written to `storage_sizes` (key -> nbytes). On a
// failure with a message, `error` (when given) receives it.
bool parse_torch_state_dict_pickle(const uint8_t* data, size_t size, std::vector<TensorStorage>& tensors,
                                   std::unordered_map<std::string, uint64_t>& storage_sizes,
                                   std::string* error = nullptr);

// Appends the tensors of a dictionary value (inner dictionaries searched depth
// first, each record named by its own key) with extents in the tensor
// library's order. When the value holds a dictionary "params_ema", its
// "params" entry is left out.
void collect_tensors_from_pickle_value(const PickleValue& value, std::vector<TensorStorage>& tensors);

// Fills type, flags and element size from a storage class name; false for an
// unknown class (the info is left unchanged).
bool parse_storage_type(const std::string& class_name, PickleStorageInfo& info);

// True for a contiguous row-major layout (or an empty tensor) whose byte size
// fits a signed 64-bit count; the stride of an axis of extent 1 is not checked.
bool tensor_layout_is_valid(const PickleTensorInfo& info, uint64_t element_size);

// An integer as its decimal text, a string as its text, anything else empty.
std::string pickle_value_to_string(const PickleValue& value);

// Steps over one pickle by the argument forms of its opcodes, without
// evaluating it; `length` receives the bytes up to and including STOP.
bool skip_pickle_object(const uint8_t* data, size_t size, size_t& length);
// True for the pickle of PyTorch's legacy magic number.
bool pickle_object_is_torch_magic_number(const uint8_t* data, size_t length);
// Reads a pickle holding exactly one BININT, BININT2 or BININT1.
bool parse_pickle_uint32_object(const uint8_t* data, size_t length, uint32_t& value);

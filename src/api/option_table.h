// The option table: one entry per option key with its kind, purposes, range,
// validator and the binding that writes a stored value into the resolved
// configuration.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/option_config.h"
#include "api/option_values.h"

namespace vx::api {

using Binding   = std::function<void(const OptionValue&, OptConfig&)>;
using Validator = std::function<bool(const OptionValue&)>;

constexpr int64_t kIntMin    = std::numeric_limits<int64_t>::min();
constexpr int64_t kIntMax    = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt32Max  = std::numeric_limits<int32_t>::max();
constexpr double kFloatMax   = std::numeric_limits<float>::max();
constexpr const char* kInvalidValue = "invalid parameter value";

struct ParamSpec {
    const char* key = nullptr;
    ParamType kind  = ParamType::Bool;
    uint32_t purposes = 0;
    Binding binding;
    int64_t int_min    = kIntMin;
    int64_t int_max    = kIntMax;
    double float_min   = -kFloatMax;
    double float_max   = kFloatMax;
    Validator validator = nullptr;
    const char* message = kInvalidValue;
    bool frames         = false;
    // Choice entries: "one of: <the names they take>", said after the refused name.
    std::function<std::string()> accepted;
};

inline uint32_t bits(Operation op) { return static_cast<uint32_t>(op); }

// The entry of the key (exact, case-sensitive), or null. The first call builds
// the table.
const ParamSpec* find_spec(const char* key);

// The key of the table, among those that apply to `purposes`, that an unknown
// `key` most likely meant (a near spelling, the last part of a dotted key, or
// a name other programs use for it); empty when none is close.
std::string closest_key(const char* key, uint32_t purposes);

// The one of `names` nearest `given` by the measure closest_key uses (edits
// ignoring case, with or without a "_path" or "_file" ending, of the whole
// name or of the part after its last "."), within its bound; the first of
// equally near names wins; empty when none is close. For other name lists
// than the table's (configuration keys, request keys).
std::string closest_name(std::string_view given, const std::vector<std::string>& names);

// Checks the value against the entry's range and validator and stores it under
// the entry's key, replacing an earlier value. The caller has checked purpose
// and kind. Failures set the last error and leave the object unchanged.
vx_status_t store_value(vx_opt* params, const ParamSpec& spec, OptionValue&& value);

// Builds the whole table, group by group.
std::vector<ParamSpec> make_specs();

// Common constructor of entries whose binding writes more than one field.
ParamSpec parameter(const char* key, ParamType kind, uint32_t purposes, Binding binding);

// Skip-layer index lists: empty, or every index 0 or more.
bool valid_layers(const OptionValue& value);
// Custom sigmas: empty, or at least two strictly decreasing nonnegative values
// ending in 0.
bool valid_sigmas(const OptionValue& value);
constexpr const char* kLayersMessage = "layer indices must be nonnegative";
constexpr const char* kSigmasMessage =
    "sigmas require at least two strictly decreasing nonnegative entries ending in zero, or an empty array";

// The groups of the table, added in this order by make_specs.
void add_context_specs(std::vector<ParamSpec>& specs);
void add_generation_specs(std::vector<ParamSpec>& specs);
void add_sampling_specs(std::vector<ParamSpec>& specs);
void add_cache_specs(std::vector<ParamSpec>& specs);
void add_hires_specs(std::vector<ParamSpec>& specs);
void add_tiling_specs(std::vector<ParamSpec>& specs);
void add_postprocess_specs(std::vector<ParamSpec>& specs);

// How a list element type is stored and written: its kind, and the list in the
// stored value.
template <typename T> struct ListKind;
template <> struct ListKind<vx::Image> {
    static constexpr ParamType kind = ParamType::Images;
    static const std::vector<vx::Image>& list(const OptionValue& v) { return std::get<ImageValues>(v).images; }
};
template <> struct ListKind<float> {
    static constexpr ParamType kind = ParamType::Floats;
    static const std::vector<float>& list(const OptionValue& v) { return std::get<std::vector<float>>(v); }
};
template <> struct ListKind<int32_t> {
    static constexpr ParamType kind = ParamType::Ints;
    static const std::vector<int32_t>& list(const OptionValue& v) { return std::get<std::vector<int32_t>>(v); }
};
template <> struct ListKind<vx_lora_t> {
    static constexpr ParamType kind = ParamType::Loras;
    static const std::vector<vx_lora_t>& list(const OptionValue& v) { return std::get<LoraValues>(v).entries; }
};
template <> struct ListKind<vx_embedding_t> {
    static constexpr ParamType kind = ParamType::Embeddings;
    static const std::vector<vx_embedding_t>& list(const OptionValue& v) {
        return std::get<EmbeddingValues>(v).entries;
    }
};
template <> struct ListKind<vx::Audio> {
    static constexpr ParamType kind = ParamType::Audios;
    static const std::vector<vx::Audio>& list(const OptionValue& v) { return std::get<AudioValues>(v).audios; }
};
template <> struct ListKind<vx::ReferenceVideo> {
    static constexpr ParamType kind = ParamType::Videos;
    static const std::vector<vx::ReferenceVideo>& list(const OptionValue& v) {
        return std::get<VideoValues>(v).videos;
    }
};

// The view of an image key's stored tensor, taken at resolution.
vx::Image stored_image(const OptionValue& value);
// The stored frame views of a frames key.
const std::vector<vx::Image>& stored_frames(const OptionValue& value);

// Adds the entries of one group bound to the fields of one record kind. The
// selector yields the record(s) of that kind inside the configuration; every
// binding writes each of them (the second may be null).
template <typename Record>
class ParamGroup {
public:
    using Selector = std::array<Record*, 2> (*)(OptConfig&);

    ParamGroup(std::vector<ParamSpec>& specs, uint32_t purposes, Selector select)
        : specs_(specs), purposes_(purposes), select_(select) {}

    // Groups whose integers all range from a fixed minimum to 2^31 - 1.
    ParamGroup& fix_integer_min(int64_t minimum) {
        fixed_int_min_ = true;
        int_min_       = minimum;
        return *this;
    }

    // Float in [0, maximum].
    void number(const char* key, float Record::*field, double maximum) { number(key, field, 0.0, maximum); }
    // Float in [minimum, maximum] (the guidance weights).
    void number(const char* key, float Record::*field, double minimum, double maximum) {
        ParamSpec& s = add(key, ParamType::Float, [field](const OptionValue& v, Record& r) {
            r.*field = static_cast<float>(std::get<double>(v));
        });
        s.float_min = minimum;
        s.float_max = maximum;
    }
    // Integer in [minimum, 2^31 - 1] (or the group's fixed range).
    template <typename Int>
    void integer(const char* key, Int Record::*field, int64_t minimum) {
        ParamSpec& s = add(key, ParamType::Int, [field](const OptionValue& v, Record& r) {
            r.*field = static_cast<Int>(std::get<int64_t>(v));
        });
        s.int_min = fixed_int_min_ ? int_min_ : minimum;
        s.int_max = kInt32Max;
    }
    void boolean(const char* key, bool Record::*field) {
        add(key, ParamType::Bool, [field](const OptionValue& v, Record& r) { r.*field = std::get<bool>(v); });
    }
    void string(const char* key, const char* Record::*field) {
        add(key, ParamType::String,
            [field](const OptionValue& v, Record& r) { r.*field = std::get<std::string>(v).c_str(); });
    }
    // A name of an enumeration; `none` is what the parser answers for an unknown
    // name and, with allow_auto, the value of "auto". `name` gives the name of
    // a value (one `parse` takes back), for the list a refusal shows.
    template <typename Enum>
    void choice(const char* key, Enum Record::*field, Enum (*parse)(const char*), Enum none, bool allow_auto,
                const char* (*name)(Enum)) {
        add(key, ParamType::String, [field, parse, none, allow_auto](const OptionValue& v, Record& r) {
            const std::string& text = std::get<std::string>(v);
            r.*field                = (allow_auto && text == "auto") ? none : parse(text.c_str());
        });
        specs_.back().validator = [parse, none, allow_auto](const OptionValue& v) {
            const std::string& text = std::get<std::string>(v);
            return (allow_auto && text == "auto") || parse(text.c_str()) != none;
        };
        specs_.back().accepted = [parse, none, allow_auto, name] {
            std::string names = allow_auto ? "auto" : "";
            // The enumerations of the table number their values from -1 up.
            for (int value = -1; value < 64; ++value) {
                const Enum e     = static_cast<Enum>(value);
                const char* text = e != none ? name(e) : nullptr;
                if (text != nullptr && parse(text) == e) {
                    names += (names.empty() ? "" : ", ") + std::string(text);
                }
            }
            return "one of: " + names;
        };
    }
    void image(const char* key, Image Record::*field) {
        add(key, ParamType::Tensor, [field](const OptionValue& v, Record& r) { r.*field = stored_image(v); });
    }
    template <typename Count>
    void frames(const char* key, Image* Record::*list, Count Record::*count) {
        ParamSpec& s = add(key, ParamType::Tensor, [list, count](const OptionValue& v, Record& r) {
            const std::vector<vx::Image>& frames = stored_frames(v);
            r.*list  = const_cast<vx::Image*>(frames.data());
            r.*count = static_cast<Count>(frames.size());
        });
        s.frames = true;
    }
    template <typename Elem, typename Count>
    void array(const char* key, Elem* Record::*list, Count Record::*count, Validator validator = nullptr,
               const char* message = nullptr) {
        using Plain  = std::remove_const_t<Elem>;
        ParamSpec& s = add(key, ListKind<Plain>::kind, [list, count](const OptionValue& v, Record& r) {
            const std::vector<Plain>& values = ListKind<Plain>::list(v);
            r.*list  = const_cast<Plain*>(values.data());
            r.*count = static_cast<Count>(values.size());
        });
        s.validator = validator;
        if (message != nullptr) {
            s.message = message;
        }
    }

private:
    template <typename Write>
    ParamSpec& add(const char* key, ParamType kind, Write write) {
        Selector select = select_;
        specs_.push_back(parameter(key, kind, purposes_, [select, write](const OptionValue& v, OptConfig& config) {
            for (Record* record : select(config)) {
                if (record != nullptr) {
                    write(v, *record);
                }
            }
        }));
        return specs_.back();
    }

    std::vector<ParamSpec>& specs_;
    uint32_t purposes_;
    Selector select_;
    bool fixed_int_min_ = false;
    int64_t int_min_    = 0;
};

} // namespace vx::api

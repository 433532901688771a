#include "api/option_table.h"

#include <cstring>

#include "core/api_error.h"
#include "core/media/tensor_views.h"

namespace vx::api {

ParamSpec parameter(const char* key, ParamType kind, uint32_t purposes, Binding binding) {
    ParamSpec spec;
    spec.key      = key;
    spec.kind     = kind;
    spec.purposes = purposes;
    spec.binding  = std::move(binding);
    return spec;
}

std::vector<ParamSpec> make_specs() {
    std::vector<ParamSpec> specs;
    add_context_specs(specs);
    add_generation_specs(specs);
    add_sampling_specs(specs);
    add_cache_specs(specs);
    add_hires_specs(specs);
    add_tiling_specs(specs);
    add_postprocess_specs(specs);
    return specs;
}

const ParamSpec* find_spec(const char* key) {
    // Built by the first caller; concurrent first callers wait for it, and a
    // build that throws is tried again by the next call.
    static const std::vector<ParamSpec> specs = make_specs();
    if (key == nullptr) {
        return nullptr;
    }
    for (const ParamSpec& spec : specs) {
        if (std::strcmp(spec.key, key) == 0) {
            return &spec;
        }
    }
    return nullptr;
}

vx_status_t store_value(vx_opt* params, const ParamSpec& spec, OptionValue&& value) {
    if (spec.kind == ParamType::Float) {
        const double v = std::get<double>(value);
        if (!std::isfinite(v) || v < spec.float_min || v > spec.float_max) {
            return error(VX_STATUS_OUT_OF_RANGE, spec.key, "float must be finite and within supported range");
        }
    } else if (spec.kind == ParamType::Int) {
        const int64_t v = std::get<int64_t>(value);
        if (v < spec.int_min || v > spec.int_max) {
            return error(VX_STATUS_OUT_OF_RANGE, spec.key, "integer outside supported range");
        }
    }
    if (spec.validator && !spec.validator(value)) {
        return error(VX_STATUS_INVALID_ARGUMENT, spec.key, spec.message);
    }
    OptionEntry& entry = params->values[spec.key];
    entry.spec         = &spec;
    entry.value        = std::move(value);
    return VX_STATUS_OK;
}

bool valid_layers(const OptionValue& value) {
    for (int32_t layer : std::get<std::vector<int32_t>>(value)) {
        if (layer < 0) {
            return false;
        }
    }
    return true;
}

bool valid_sigmas(const OptionValue& value) {
    const std::vector<float>& sigmas = std::get<std::vector<float>>(value);
    if (sigmas.empty()) {
        return true;
    }
    if (sigmas.size() < 2 || sigmas.back() != 0.0f || !(sigmas[0] >= 0.0f)) {
        return false;
    }
    for (size_t i = 1; i < sigmas.size(); ++i) {
        if (!(sigmas[i] >= 0.0f && sigmas[i] < sigmas[i - 1])) {
            return false;
        }
    }
    return true;
}

vx::Image stored_image(const OptionValue& value) { return image_view(std::get<TensorValue>(value).tensor.get()); }

const std::vector<vx::Image>& stored_frames(const OptionValue& value) { return std::get<TensorValue>(value).frames; }

bool is_set(const vx_opt* params, const char* key) {
    return params != nullptr && key != nullptr && params->values.find(std::string_view(key)) != params->values.end();
}

bool has_prefix(const vx_opt* params, const char* prefix) {
    if (params == nullptr || prefix == nullptr) {
        return false;
    }
    const std::string_view p(prefix);
    auto it = params->values.lower_bound(p);
    return it != params->values.end() && std::string_view(it->first).substr(0, p.size()) == p;
}

} // namespace vx::api

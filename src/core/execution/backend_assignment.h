// Per-component assignment texts: which device computes or stores each model
// component, how a component spread over devices is split, and the on/off/auto
// switches of flash attention and direct convolution. Every text is a default
// and comma-separated module=value items.
#pragma once

#include <string>
#include <unordered_map>

// Model components that can be given a device of their own.
enum VXBackendModule : int {
    VX_BACKEND_MODULE_DIFFUSION     = 0,
    VX_BACKEND_MODULE_TE            = 1,
    VX_BACKEND_MODULE_CLIP_VISION   = 2,
    VX_BACKEND_MODULE_VAE           = 3,
    VX_BACKEND_MODULE_CONTROLNET    = 4,
    VX_BACKEND_MODULE_PHOTOMAKER    = 5,
    VX_BACKEND_MODULE_UPSCALER      = 6,
    VX_BACKEND_MODULE_DETECTOR      = 7,
    VX_BACKEND_MODULE_AUDIO_ENCODER = 8,
};

// "diffusion", "te", ... for 0 to 8; "unknown" for any other value.
const char* vx_backend_module_name(VXBackendModule module);

// A default value and per-module values; what the values mean is up to the reader.
struct VXBackendAssignment {
    std::string default_backend; // empty: no default given
    std::unordered_map<VXBackendModule, std::string> module_backends;

    void set_default(const std::string& value);
    void set_module(VXBackendModule module, const std::string& value);
    // The module's own entry (even an empty one), else the default.
    const std::string& get(VXBackendModule module) const;
    bool empty() const;
};

// Parses "default,module=value,...". The record is reset first; a failure
// leaves the items before the bad one in it. Error texts go to `error` when
// it is non-null.
bool vx_parse_backend_assignment(const std::string& text, VXBackendAssignment* assignment,
                                 std::string* error = nullptr);

// On/off/auto switches: the default starts as "auto"; values are "on", "off"
// or "auto" and only modules that have the operation may be named. On failure
// the record is left as it was.
bool parse_operation_assignment(const std::string& text, VXBackendAssignment* assignment, std::string* error,
                                bool direct_convolution);
bool vx_parse_flash_attention_assignment(const std::string& text, VXBackendAssignment* assignment,
                                         std::string* error = nullptr);
bool vx_parse_conv_direct_assignment(const std::string& text, VXBackendAssignment* assignment,
                                     std::string* error = nullptr);

// Device names as users type them: registry loading, name resolution,
// named and CPU back-ends, remote servers, buffer-cache procedures and the
// system-information text.

#include <cctype>
#include <mutex>
#include <sstream>

#include "core/graph/ggml_extend_backend.h"
#include "core/graph/ggml_extensions.h"
#include "core/log.h"
#include "core/util.h"
#include "ggml-cpu.h"

namespace {

// Counting devices is not enough: other back-ends can be registered while the CPU one, the last
// fallback of get_default_backend_name, is still absent.
bool devices_ready() {
    return ggml_backend_dev_count() > 0 && ggml_backend_reg_by_name("CPU") != nullptr;
}

// Falls back from the device's name to the name of its registry. A null device gives an empty
// string, so callers can pass a failed lookup straight in and test only for empty.
std::string display_name(ggml_backend_dev_t dev) {
    if (dev == nullptr) {
        return "";
    }
    const char* name = ggml_backend_dev_name(dev);
    if (name != nullptr && *name != '\0') {
        return name;
    }
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    if (reg != nullptr && ggml_backend_reg_name(reg) != nullptr) {
        return ggml_backend_reg_name(reg);
    }
    return "";
}

} // namespace

void vx_backend_load_all_once() {
    // When the back-ends are already registered, nothing is loaded and the once flag stays unused.
    if (devices_ready()) {
        return;
    }
    static std::once_flag once;
    std::call_once(once, [] {
        // Tested again because another thread may have registered back-ends since the first test.
        // The flag is spent once this body returns, so a load that finds nothing is not tried
        // again by later calls.
        if (!devices_ready()) {
            ggml_backend_load_all();
        }
    });
}

std::string trim_copy(const std::string& text) { return trim(text); }

// Empty pieces in the middle are kept, but a trailing separator adds none: "a,,b," gives "a", ""
// and "b", and an empty text gives an empty list.
std::vector<std::string> split_copy(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::istringstream       in(text);
    std::string              piece;
    while (std::getline(in, piece, sep)) {
        out.push_back(piece);
    }
    return out;
}

// Blank entries are dropped, so " cuda0 & & cpu" gives "cuda0" and "cpu".
std::vector<std::string> split_device_list(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& piece : split_copy(text, '&')) {
        std::string t = trim_copy(piece);
        if (!t.empty()) {
            out.push_back(t);
        }
    }
    return out;
}

// An empty or blank name counts as a request for the default, so leaving a setting out equals
// typing "auto".
bool is_default_backend_token(const std::string& name) {
    const std::string t = to_lower(trim_copy(name));
    return t.empty() || t == "auto" || t == "default";
}

bool is_disk_backend_token(const std::string& name) {
    return to_lower(trim_copy(name)) == "disk";
}

std::string resolve_first_device_by_type(enum ggml_backend_dev_type type) {
    return display_name(ggml_backend_dev_by_type(type));
}

// Prefers a discrete GPU, then an integrated one, then the CPU. The result is empty only when none
// of the three has a device with a usable name.
std::string get_default_backend_name() {
    vx_backend_load_all_once();
    std::string name = resolve_first_device_by_type(GGML_BACKEND_DEVICE_TYPE_GPU);
    if (name.empty()) {
        name = resolve_first_device_by_type(GGML_BACKEND_DEVICE_TYPE_IGPU);
    }
    if (name.empty()) {
        name = resolve_first_device_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    }
    return name;
}

// Matches the back-end family rather than one device, so "cuda" gives the first device that the
// CUDA registry lists. Case and surrounding blanks are ignored.
ggml_backend_dev_t resolve_first_device_by_registry_name(const std::string& name) {
    std::string key = to_lower(trim_copy(name));
    // ggml registers its Metal back-end as "MTL", so the word users type has to be translated
    // before comparing.
    if (key == "metal") {
        key = "mtl";
    }
    if (key.empty()) {
        return nullptr;
    }
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
        if (reg != nullptr && ggml_backend_reg_name(reg) != nullptr && to_lower(ggml_backend_reg_name(reg)) == key) {
            return dev;
        }
    }
    return nullptr;
}

// Needs the whole device name, ignoring case: "cuda0" finds CUDA0, but "cuda" finds nothing here.
ggml_backend_dev_t resolve_device_by_name(const std::string& name) {
    const std::string key = to_lower(trim_copy(name));
    if (key.empty()) {
        return nullptr;
    }
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        const char*        n   = ggml_backend_dev_name(dev);
        if (n != nullptr && to_lower(n) == key) {
            return dev;
        }
    }
    return nullptr;
}

// Turns what the user typed into the spelling ggml uses, trying the most specific meanings before
// the loose prefix match. An empty result means that nothing matched.
std::string vx_backend_resolve_name(const std::string& name) {
    vx_backend_load_all_once();
    const std::string trimmed = trim_copy(name);
    const std::string key     = to_lower(trimmed);
    if (is_default_backend_token(key)) {
        return get_default_backend_name();
    }
    // With neither a discrete nor an integrated GPU this returns empty and does not fall back to
    // the CPU, unlike the default tokens.
    if (key == "gpu") {
        std::string gpu = resolve_first_device_by_type(GGML_BACKEND_DEVICE_TYPE_GPU);
        return gpu.empty() ? resolve_first_device_by_type(GGML_BACKEND_DEVICE_TYPE_IGPU) : gpu;
    }
    if (ggml_backend_dev_t dev = resolve_first_device_by_registry_name(key)) {
        return display_name(dev);
    }
    if (ggml_backend_dev_t dev = resolve_device_by_name(key)) {
        return ggml_backend_dev_name(dev);
    }
    // Last resort: the first device whose name starts with the key, so "vulk" can find Vulkan0.
    // Whole names were tried above, so "cuda1" cannot pick CUDA10 while CUDA1 exists.
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        const char* n = ggml_backend_dev_name(ggml_backend_dev_get(i));
        if (n != nullptr && to_lower(n).compare(0, key.size(), key) == 0 && std::string(n).size() >= key.size()) {
            return n;
        }
    }
    return "";
}

ggml_backend_t init_named_backend(const std::string& name) {
    vx_backend_load_all_once();
    LOG_VERBOSE("Initializing backend: %s", name.c_str());
    // Only a blank name takes this path. "auto" and "default" match no device directly and reach
    // the default through vx_backend_resolve_name below.
    if (trim_copy(name).empty()) {
        return ggml_backend_init_best();
    }
    // A whole device name wins over a registry name here, the reverse of the order in
    // vx_backend_resolve_name.
    ggml_backend_dev_t dev = resolve_device_by_name(name);
    if (dev == nullptr) {
        dev = resolve_first_device_by_registry_name(name);
    }
    std::string resolved;
    if (dev == nullptr) {
        resolved = vx_backend_resolve_name(name);
        dev      = resolve_device_by_name(resolved);
        if (dev == nullptr) {
            // display_name may have returned a registry name for a device without a name of its
            // own, so the resolved text is looked up both ways.
            dev = resolve_first_device_by_registry_name(resolved);
        }
    }
    if (dev != nullptr) {
        return ggml_backend_dev_init(dev, nullptr);
    }
    // An empty resolved name means the text matched nothing, and the caller gets null.
    return resolved.empty() ? nullptr : ggml_backend_init_by_name(resolved.c_str(), nullptr);
}

ggml_backend_t vx_backend_cpu_init() {
    vx_backend_load_all_once();
    ggml_backend_t backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    // The program's own operations are registered before the back-end is handed out, so their CPU
    // kernels are in place when the first graph runs.
    if (backend != nullptr) {
        vx_ggml_register_extensions(backend);
    }
    return backend;
}

bool add_rpc_devices(const std::string& servers) {
    const std::string trimmed = trim_copy(servers);
    // No servers requested counts as success, so callers can pass an unset option through.
    if (trimmed.empty()) {
        return true;
    }
    const std::vector<std::string> pieces = split_copy(trimmed, ',');
    if (pieces.empty()) {
        LOG_ERROR("invalid RPC servers specification: '%s'", servers.c_str());
        return false;
    }
    ggml_backend_reg_t reg = ggml_backend_reg_by_name("RPC");
    // Loads directly instead of through vx_backend_load_all_once, which returns early as soon as a
    // CPU back-end is present, even if RPC is not.
    if (reg == nullptr) {
        ggml_backend_load_all();
        reg = ggml_backend_reg_by_name("RPC");
    }
    if (reg == nullptr) {
        LOG_ERROR("RPC backend not found, cannot add RPC servers");
        return false;
    }
    using add_server_fn = ggml_backend_reg_t (*)(const char*);
    // Looked up by name at run time, so this code does not link against the RPC back-end, which
    // may be a separately loaded library.
    auto add = reinterpret_cast<add_server_fn>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_rpc_add_server"));
    if (add == nullptr) {
        LOG_ERROR("RPC backend does not have ggml_backend_rpc_add_server function, cannot add RPC servers");
        return false;
    }
    for (const std::string& piece : pieces) {
        LOG_INFO("Adding RPC server: %s", piece.c_str());
        ggml_backend_reg_t server = add(piece.c_str());
        // The first failure ends the loop; servers added before it stay registered.
        if (server == nullptr) {
            LOG_ERROR("failed to add RPC server: %s", piece.c_str());
            return false;
        }
        // Registering adds the server's devices to the global list, where the name lookups above
        // can find them.
        ggml_backend_register(server);
    }
    return true;
}

extern "C" bool vx_add_rpc_servers(const char* servers) {
    // A null pointer is treated as an empty list and so returns true.
    return add_rpc_devices(servers != nullptr ? servers : "");
}

namespace {

// Walks from back-end to device to registry and gives null if a link is missing, so callers need a
// single test.
void* backend_proc(ggml_backend_t backend, const char* name) {
    ggml_backend_dev_t dev = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
    return reg != nullptr ? ggml_backend_reg_get_proc_address(reg, name) : nullptr;
}

} // namespace

void vx_backend_set_buffer_cache_enabled(ggml_backend_t backend, bool enabled) {
    // A back-end that does not export this procedure is left as it is, without a message.
    if (auto fn = reinterpret_cast<void (*)(ggml_backend_t, bool)>(
            backend_proc(backend, "ggml_backend_set_buffer_cache_enabled"))) {
        fn(backend, enabled);
    }
}

void vx_backend_clear_buffer_cache(ggml_backend_t backend) {
    if (auto fn = reinterpret_cast<void (*)(ggml_backend_t)>(backend_proc(backend, "ggml_backend_clear_buffer_cache"))) {
        fn(backend);
    }
}

extern "C" const char* vx_get_system_info(void) {
    // Built once, on the first call, so devices registered later do not appear. The static string
    // owns the characters: the pointer stays valid until program exit and must not be freed.
    static const std::string text = [] {
        vx_backend_load_all_once();
        std::string out = "Devices: \n";
        for (int i = 0; i < static_cast<int>(ggml_backend_dev_count()); ++i) {
            ggml_backend_dev_t dev = ggml_backend_dev_get(i);
            out += "  #" + std::to_string(i) + ": " + ggml_backend_dev_name(dev) + " (" +
                   ggml_backend_dev_description(dev) + ")\n";
        }
        out += "CPU Features: ";
        ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
        ggml_backend_reg_t reg = cpu != nullptr ? ggml_backend_dev_backend_reg(cpu) : nullptr;
        auto get_features = reg != nullptr ? reinterpret_cast<ggml_backend_get_features_t>(
                                                 ggml_backend_reg_get_proc_address(reg, "ggml_backend_get_features"))
                                           : nullptr;
        // The device list is still returned when the CPU back-end offers no feature query.
        if (get_features == nullptr) {
            LOG_WARN("unable to get CPU features");
            return out;
        }
        // The feature array has no length; an entry with a null name or value ends it.
        for (ggml_backend_feature* f = get_features(reg); f->name != nullptr && f->value != nullptr; ++f) {
            out += std::string("   ") + f->name + " = " + f->value + " | ";
        }
        return out;
    }();
    return text.c_str();
}

// ---- reading tensors back -----------------------------------------------------------------

void ggml_ext_backend_tensor_get_and_sync(ggml_backend_t backend, const ggml_tensor* tensor, void* data,
                                          size_t offset, size_t size) {
    const bool async = (vx_backend_is(backend, "ROCm") || vx_backend_is(backend, "CUDA") ||
                        vx_backend_is(backend, "SYCL")) &&
                       !vx_backend_is_cpu(backend);
    if (async) {
        ggml_backend_tensor_get_async(backend, tensor, data, offset, size);
        // The asynchronous read may still be running when it returns. Waiting here means that on
        // both paths data is filled when the function returns.
        ggml_backend_synchronize(backend);
    } else {
        ggml_backend_tensor_get(tensor, data, offset, size);
    }
}

// Reads the first element only, whatever the tensor's size, and converts it to float.
float ggml_ext_backend_tensor_get_f32(const ggml_tensor* tensor) {
    GGML_ASSERT(tensor->type == GGML_TYPE_F32 || tensor->type == GGML_TYPE_F16 || tensor->type == GGML_TYPE_I32 ||
                tensor->type == GGML_TYPE_BF16);
    switch (tensor->type) {
        case GGML_TYPE_F16: {
            ggml_fp16_t h;
            ggml_backend_tensor_get(tensor, &h, 0, sizeof(h));
            return ggml_fp16_to_fp32(h);
        }
        case GGML_TYPE_BF16: {
            ggml_bf16_t b;
            ggml_backend_tensor_get(tensor, &b, 0, sizeof(b));
            return ggml_bf16_to_fp32(b);
        }
        case GGML_TYPE_I32: {
            int32_t i;
            ggml_backend_tensor_get(tensor, &i, 0, sizeof(i));
            // Integers beyond 2^24 may be rounded: 16777217 becomes 16777216.
            return static_cast<float>(i);
        }
        // The assertion above leaves F32 as the only type that gets here.
        default: {
            float f;
            ggml_backend_tensor_get(tensor, &f, 0, sizeof(f));
            return f;
        }
    }
}

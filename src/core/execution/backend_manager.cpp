/*
 * Turns three assignment texts, for computing, for weights and for split mode, into started ggml
 * back ends per module. init parses and checks the texts without starting a device; the lookups
 * start back ends on demand, all through init_cached_backend. The cache owns each back end under
 * its lower-case device name, so modules that share a device share one handle. Returned pointers
 * are borrowed and end with the next reset, init or destruction. Weight lookups fall back to the
 * runtime back end when no separate one is assigned.
 */
#include "core/execution/backend_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>

#include "core/graph/ggml_extend_backend.h"
#include "core/graph/ggml_extensions.h"
#include "core/log.h"
#include "core/util.h"

namespace {

// Callers may pass a null error when they need only the true or false result.
void set_manager_error(std::string* error, const std::string& text) {
    if (error != nullptr) {
        *error = text;
    }
}

bool check_backend_name(const std::string& name, std::string* error) {
    if (is_default_backend_token(name)) {
        return true;
    }
    if (is_disk_backend_token(name)) {
        set_manager_error(error, "backend 'disk' is only supported by params_backend");
        return false;
    }
    // A name passes if it resolves to a device or matches a registry that has a device. Nothing is
    // started here, so a device that passes can still fail when it is first used.
    if (!vx_backend_resolve_name(name).empty() || resolve_first_device_by_registry_name(name) != nullptr) {
        return true;
    }
    set_manager_error(error, "backend '" + name + "' was not found");
    return false;
}

bool check_runtime_text(const std::string& text, std::string* error) {
    if (text.find('&') == std::string::npos) {
        return check_backend_name(text, error);
    }
    const std::vector<std::string> devices = split_device_list(text);
    if (devices.empty()) {
        set_manager_error(error, "invalid backend device list '" + text + "'");
        return false;
    }
    for (const std::string& device : devices) {
        // check_backend_name would accept a default token, so it has to be refused first: every
        // entry of a list must name a device, while a text without '&' may still be a default
        // token.
        if (is_default_backend_token(device)) {
            set_manager_error(error, "default backend token is not allowed in a device list '" + text + "'");
            return false;
        }
        if (!check_backend_name(device, error)) {
            return false;
        }
    }
    return true;
}

bool check_params_text(const std::string& text, std::string* error) {
    // Tested before check_backend_name, which rejects disk because nothing can compute there.
    // Weights may live on disk, but not be spread over a device list.
    if (is_disk_backend_token(text)) {
        return true;
    }
    if (text.find('&') != std::string::npos) {
        set_manager_error(error, "params_backend does not accept device lists ('" + text + "')");
        return false;
    }
    return check_backend_name(text, error);
}

bool check_split_mode_text(const std::string& text, std::string* error) {
    const std::string mode = to_lower(trim_copy(text));
    if (mode.empty() || mode == "row" || mode == "layer") {
        return true;
    }
    set_manager_error(error, "invalid split mode '" + text + "' (expected layer or row)");
    return false;
}

// Applies one of the text checks to each per-module entry and stops at the first failure, so error
// describes that entry. The default entry is not covered here; validate checks it separately.
bool check_assignment(const VXBackendAssignment& assignment,
                      const std::function<bool(const std::string&, std::string*)>& check, std::string* error) {
    for (const auto& entry : assignment.module_backends) {
        if (!check(entry.second, error)) {
            return false;
        }
    }
    return true;
}

// Lists the tensor library's devices once per process.
void log_devices_once() {
    // The count is read on the first call only, so the registries must be loaded before it, as
    // init_default_backend does. If that call finds no device, later calls stay silent.
    static std::once_flag once;
    std::call_once(once, [] {
        const size_t count = ggml_backend_dev_count();
        if (count == 0) {
            LOG_ERROR("No devices found!");
            return;
        }
        LOG_VERBOSE("Found %zu backend devices:", count);
        for (size_t i = 0; i < count; ++i) {
            LOG_VERBOSE("#%zu: %s", i, ggml_backend_dev_name(ggml_backend_dev_get(i)));
        }
    });
}

// The device that VX_VK_DEVICE asks for, or null (after a warning) when it is
// unset, malformed, unknown or fails to start.
ggml_backend_t init_env_device() {
    const char* value = std::getenv("VX_VK_DEVICE");
    if (value == nullptr) {
        return nullptr;
    }
    char* end = nullptr;
    // strtoull leaves errno untouched on success, so a stale ERANGE from earlier code would
    // otherwise look like an overflow of this value.
    errno     = 0;
    const unsigned long long index = std::strtoull(value, &end, 10);
    if (end == value) {
        LOG_WARN("VX_VK_DEVICE environment variable is not a valid integer (%s). Falling back to the default device.",
                 value);
        return nullptr;
    }
    if (errno == ERANGE) {
        LOG_WARN("VX_VK_DEVICE environment variable value is out of range for `unsigned long long` type (%s). "
                 "Falling back to the default device.",
                 value);
        return nullptr;
    }
    // The number becomes a device name, 1 giving "Vulkan1", and is resolved before starting so
    // that an unknown index gets its own warning.
    const std::string name = "Vulkan" + std::to_string(index);
    if (vx_backend_resolve_name(name).empty()) {
        LOG_WARN("Device %s requested by VX_VK_DEVICE was not found. Falling back to the default device.",
                 name.c_str());
        return nullptr;
    }
    LOG_INFO("Selecting %s as main device by env var VX_VK_DEVICE", name.c_str());
    ggml_backend_t backend = init_named_backend(name);
    if (backend == nullptr) {
        LOG_WARN("Device %s requested by VX_VK_DEVICE failed to init. Falling back to the default device.",
                 name.c_str());
    }
    return backend;
}

} // namespace

// The operator is noexcept, so an exception leaving it would end the process; it is logged instead
// and cleanup of the other back ends goes on.
void VXBackendHandleDeleter::operator()(ggml_backend_t backend) const noexcept {
    try {
        ggml_backend_free(backend);
    } catch (const std::exception& e) {
        LOG_ERROR("backend cleanup failed: %s", e.what());
    } catch (...) {
        LOG_ERROR("backend cleanup failed: unknown exception");
    }
}

VXBackendManager::~VXBackendManager() { reset(); }

bool VXBackendManager::init(const char* backend, const char* params_backend, const char* split_mode,
                            std::string* error) {
    // Drops the old back ends and assignments before parsing, so a refused text does not bring the
    // earlier state back, and pointers handed out before are no longer valid. After a failure in
    // validate the parsed assignments remain set.
    reset();
    if (!vx_parse_backend_assignment(backend != nullptr ? backend : "", &runtime_assignment_, error) ||
        !vx_parse_backend_assignment(params_backend != nullptr ? params_backend : "", &params_assignment_, error) ||
        !vx_parse_backend_assignment(split_mode != nullptr ? split_mode : "", &split_mode_assignment_, error)) {
        return false;
    }
    return validate(error);
}

bool VXBackendManager::validate(std::string* error) const {
    // The chain stops at the first failure, so error holds one message. The defaults are checked
    // before the entries of single modules.
    return check_runtime_text(runtime_assignment_.default_backend, error) &&
           check_params_text(params_assignment_.default_backend, error) &&
           check_split_mode_text(split_mode_assignment_.default_backend, error) &&
           check_assignment(runtime_assignment_, check_runtime_text, error) &&
           check_assignment(params_assignment_, check_params_text, error) &&
           check_assignment(split_mode_assignment_, check_split_mode_text, error);
}

void VXBackendManager::reset() {
    backend_cache_.clear();
    runtime_assignment_    = VXBackendAssignment();
    params_assignment_     = VXBackendAssignment();
    split_mode_assignment_ = VXBackendAssignment();
}

ggml_backend_t VXBackendManager::runtime_backend(VXBackendModule module) {
    // From a device list only the first name is used here; runtime_backends returns the others
    // too. With no name at all, an empty one is passed on to the cache lookup.
    const std::vector<std::string> devices = split_device_list(runtime_assignment_.get(module));
    return init_cached_backend(devices.empty() ? std::string() : devices.front());
}

std::vector<ggml_backend_t> VXBackendManager::runtime_backends(VXBackendModule module) {
    std::vector<ggml_backend_t> result;
    for (const std::string& name : split_device_list(runtime_assignment_.get(module))) {
        ggml_backend_t backend = init_cached_backend(name);
        if (backend == nullptr) {
            LOG_ERROR("failed to initialize backend '%s' for module %s", name.c_str(),
                      vx_backend_module_name(module));
            // A device that fails to start is logged and left out, so the result can be shorter
            // than the list, and its first element need not be the first name given.
            continue;
        }
        // Different names can lead to the same cached handle; comparing handles keeps a device
        // from appearing twice.
        if (std::find(result.begin(), result.end(), backend) == result.end()) {
            result.push_back(backend);
        }
    }
    // Reached with an empty assignment or when every listed device failed. The result stays empty
    // only if this lookup fails as well.
    if (result.empty()) {
        if (ggml_backend_t backend = runtime_backend(module)) {
            result.push_back(backend);
        }
    }
    return result;
}

// Disk has no back end of its own, so for disk, as for an empty assignment, this returns the
// runtime back end. A caller that must tell them apart asks params_backend_is_disk or
// params_backend_follows_runtime.
ggml_backend_t VXBackendManager::params_backend(VXBackendModule module) {
    const std::string& text = params_assignment_.get(module);
    if (!text.empty() && !is_disk_backend_token(text)) {
        return init_cached_backend(text);
    }
    return runtime_backend(module);
}

bool VXBackendManager::runtime_backend_is_cpu(VXBackendModule module) {
    return vx_backend_is_cpu(runtime_backend(module));
}

bool VXBackendManager::params_backend_is_cpu(VXBackendModule module) {
    return vx_backend_is_cpu(params_backend(module));
}

bool VXBackendManager::params_backend_is_disk(VXBackendModule module) const {
    return is_disk_backend_token(params_assignment_.get(module));
}

bool VXBackendManager::params_backend_follows_runtime(VXBackendModule module) const {
    return params_assignment_.get(module).empty();
}

// May start the back end, since the answer depends on the actual device. The CPU counts as
// supporting host buffers without a query; a missing back end or device gives false.
bool VXBackendManager::runtime_backend_supports_host_buffer(VXBackendModule module) {
    ggml_backend_t backend = runtime_backend(module);
    if (backend == nullptr) {
        return false;
    }
    if (vx_backend_is_cpu(backend)) {
        return true;
    }
    ggml_backend_dev_t device = ggml_backend_get_device(backend);
    if (device == nullptr) {
        return false;
    }
    ggml_backend_dev_props props{};
    ggml_backend_dev_get_props(device, &props);
    return props.caps.buffer_from_host_ptr;
}

int VXBackendManager::split_mode(VXBackendModule module) const {
    // Returns 1 for row and 0 for layer or an empty text. Trimming and lower-casing match
    // check_split_mode_text, so " Row " is accepted there and read as row here.
    return to_lower(trim_copy(split_mode_assignment_.get(module))) == "row" ? 1 : 0;
}

ggml_backend_buffer_type_t VXBackendManager::split_buffer_type(ggml_backend_t backend,
                                                               const std::vector<float>& tensor_split) const {
    ggml_backend_dev_t device = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    ggml_backend_reg_t reg    = device != nullptr ? ggml_backend_dev_backend_reg(device) : nullptr;
    if (reg == nullptr) {
        return nullptr;
    }
    using split_buffer_type_fn = ggml_backend_buffer_type_t (*)(int main_device, const float* tensor_split);
    // The function is looked up by name because only some registries offer it; null tells the
    // caller that this back end has no split buffers.
    auto fn = reinterpret_cast<split_buffer_type_fn>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_split_buffer_type"));
    if (fn == nullptr) {
        return nullptr;
    }
    const size_t count      = ggml_backend_reg_dev_count(reg);
    // The function expects the device's position within its own registry, not in the global device
    // list. The value count marks the device as not found.
    size_t       main_index = count;
    for (size_t i = 0; i < count; ++i) {
        if (ggml_backend_reg_dev_get(reg, i) == device) {
            main_index = i;
            break;
        }
    }
    if (main_index == count) {
        return nullptr;
    }
    // The callee receives a bare pointer without a length, so the array is padded with zeros to at
    // least 64 entries: a split of {3, 1} is passed as 3, 1 and 62 zeros. A longer split is passed
    // whole.
    std::vector<float> fractions(std::max<size_t>(64, tensor_split.size()), 0.0f);
    std::copy(tensor_split.begin(), tensor_split.end(), fractions.begin());
    return fn(static_cast<int>(main_index), fractions.data());
}

ggml_backend_t VXBackendManager::init_default_backend() {
    // Loading comes first because both the device listing and the name lookups depend on the
    // registries. The choice then goes from the environment variable to the default device to the
    // CPU, and the result is null only if the CPU fails too.
    vx_backend_load_all_once();
    log_devices_once();
    ggml_backend_t backend = init_env_device();
    if (backend == nullptr) {
        const std::string default_name = get_default_backend_name();
        backend                        = init_named_backend(default_name);
        if (backend == nullptr && !default_name.empty()) {
            LOG_WARN("device %s failed to init", default_name.c_str());
        }
    }
    if (backend == nullptr) {
        LOG_WARN("loading CPU backend");
        backend = vx_backend_cpu_init();
    }
    if (backend != nullptr && vx_backend_is_cpu(backend)) {
        LOG_VERBOSE("Using CPU backend");
    }
    return backend;
}

ggml_backend_t VXBackendManager::init_cached_backend(const std::string& name) {
    const std::string resolved   = vx_backend_resolve_name(name);
    const std::string lookup_key = to_lower(resolved);
    // Quick path for a device that is already running. A default token may resolve to no name; it
    // then skips this and is matched by its real device further down.
    if (!lookup_key.empty()) {
        auto it = backend_cache_.find(lookup_key);
        if (it != backend_cache_.end()) {
            return it->second.get();
        }
    }
    const bool     default_token = is_default_backend_token(name);
    ggml_backend_t backend       = nullptr;
    if (!default_token) {
        if (lookup_key.empty()) {
            LOG_ERROR("backend '%s' was not found", name.c_str());
            return nullptr;
        }
        backend = init_named_backend(resolved);
    } else {
        backend = init_default_backend();
    }
    if (backend == nullptr) {
        LOG_ERROR("failed to initialize backend '%s'", name.c_str());
        return nullptr;
    }

    // The key comes from the device that actually started, because a default token may have ended
    // on the environment's device or on the CPU. The later fallbacks serve back ends that report
    // no name.
    std::string        key;
    ggml_backend_dev_t device = ggml_backend_get_device(backend);
    if (device != nullptr && ggml_backend_dev_name(device) != nullptr) {
        key = to_lower(ggml_backend_dev_name(device));
    }
    if (key.empty() && ggml_backend_name(backend) != nullptr) {
        key = to_lower(ggml_backend_name(backend));
    }
    if (key.empty()) {
        key = lookup_key;
    }
    if (key.empty()) {
        key = to_lower(trim_copy(name));
    }
    // The device may already be cached under its real name, for example when GPU0 was requested by
    // name and then came up again as the default. The new handle is freed and the first one
    // returned, so earlier pointers stay valid and each key has one owner.
    auto it = backend_cache_.find(key);
    if (it != backend_cache_.end()) {
        VXBackendHandleDeleter()(backend);
        return it->second.get();
    }
    // Runs only for a back end that is kept, and before it is cached, so a cache hit returns one
    // that already has the extensions registered.
    vx_ggml_register_extensions(backend);
    ggml_backend_t result = backend;
    backend_cache_.emplace(key, VXBackendHandle(backend));
    return result;
}

bool ensure_backend_pair(VXBackendManager& backends, VXBackendModule module) {
    // Both lookups start their back ends if needed, so a failure shows up here, before any work
    // relies on them. When the weights follow the runtime or stay on disk, the second lookup asks
    // for the runtime back end again.
    if (backends.runtime_backend(module) == nullptr) {
        LOG_ERROR("failed to initialize %s backend", vx_backend_module_name(module));
        return false;
    }
    if (backends.params_backend(module) == nullptr) {
        LOG_ERROR("failed to initialize %s params backend", vx_backend_module_name(module));
        return false;
    }
    return true;
}

// The back-end manager: for every model component, the back-end that computes
// it, the back-end that holds its weights and how several devices split it,
// from the runtime, weight and split-mode assignment texts. Back-ends are
// created once per device and owned here.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/execution/backend_assignment.h"
#include "ggml-backend.h"

// Frees a back-end; never lets an exception out.
struct VXBackendHandleDeleter {
    void operator()(ggml_backend_t backend) const noexcept;
};

using VXBackendHandle = std::unique_ptr<ggml_backend, VXBackendHandleDeleter>;

// Back-ends handed out are borrowed: valid until reset, the next init, or
// destruction. Not thread-safe: one owner thread uses a manager.
class VXBackendManager {
public:
    VXBackendManager() = default;
    ~VXBackendManager();
    VXBackendManager(const VXBackendManager&)            = delete;
    VXBackendManager& operator=(const VXBackendManager&) = delete;

    // Resets, parses the three texts (null counts as empty) and validates them.
    bool init(const char* backend, const char* params_backend, const char* split_mode, std::string* error = nullptr);
    bool validate(std::string* error = nullptr) const;
    // Frees every cached back-end and empties the assignments.
    void reset();

    ggml_backend_t runtime_backend(VXBackendModule module);
    // Every device of the module's runtime list, in order, without repeats.
    std::vector<ggml_backend_t> runtime_backends(VXBackendModule module);
    ggml_backend_t params_backend(VXBackendModule module);
    bool runtime_backend_is_cpu(VXBackendModule module);
    bool params_backend_is_cpu(VXBackendModule module);
    bool params_backend_is_disk(VXBackendModule module) const;
    bool params_backend_follows_runtime(VXBackendModule module) const;
    bool runtime_backend_supports_host_buffer(VXBackendModule module);
    // 1 row split, 0 layer split.
    int split_mode(VXBackendModule module) const;
    // Row-split buffer type of the back-end's registry with these per-device
    // fractions; null when the registry offers none.
    ggml_backend_buffer_type_t split_buffer_type(ggml_backend_t backend, const std::vector<float>& tensor_split) const;
    // The cached back-end of the device the name resolves to, created on first use.
    ggml_backend_t init_cached_backend(const std::string& name);

private:
    VXBackendAssignment runtime_assignment_;
    VXBackendAssignment params_assignment_;
    VXBackendAssignment split_mode_assignment_;
    std::unordered_map<std::string, VXBackendHandle> backend_cache_;

    ggml_backend_t init_default_backend();
};

// True when both the module's runtime and parameter back-ends exist; else logs
// "failed to initialize %s backend" / "failed to initialize %s params backend".
bool ensure_backend_pair(VXBackendManager& backends, VXBackendModule module);

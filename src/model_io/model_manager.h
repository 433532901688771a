// The model manager: owns the weights of every network a generation context
// runs. Runners register their parameter tensors (name -> tensor) with the
// component they belong to, the back-end that computes with them and the
// back-end that stores them; the manager finds each parameter's stored
// records in the catalogue, checks their shapes, decides where the data lives
// (memory-mapped model file, host buffer, device buffer, row-split buffer),
// fills it from the loader and copies it onto the compute device while graphs
// read it. It is the one implementation of DeviceResidencyManager.
//
// No lock: one thread at a time uses a manager; only the loader's workers run
// concurrently while tensor data is read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/execution/device_residency.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model_io/model_loader.h"
#include "registry/vx_version.h"

// Which part of the model a registered parameter belongs to.
enum class ModelComponent : int32_t {
    Conditioner             = 0,
    DiffusionModel          = 1,
    HighNoiseDiffusionModel = 2,
    ClipVision              = 3,
    IpAdapter               = 4,
    Vae                     = 5,
    PreviewVae              = 6,
    AudioVae                = 7,
    AudioEncoder            = 8,
    ControlNet              = 9,
    PhotoMaker              = 10,
    PuLID                   = 11,
    Lora                    = 12,
    Upscaler                = 13,
    Detector                = 14,
    LatentUpscaler          = 15,
    Count                   = 16, // invalid
};

// The text messages use for a component; "unknown" for Count and above.
const char* model_component_name(ModelComponent component);

// Tensor-library operation codes that say how a runner's graphs consume a
// parameter (TensorState::usage_op).
constexpr ggml_op kParamUsageNone     = GGML_OP_NONE;     // 0
constexpr ggml_op kParamUsageGetRows  = GGML_OP_GET_ROWS; // 39: row gather
constexpr ggml_op kParamUsageCustomOp = GGML_OP_CUSTOM;   // 93: read where it is stored

// Sum of the byte sizes of the distinct tensors of the map (null entries skipped).
uint64_t estimate_tensors_size(const std::map<std::string, ggml_tensor*>& tensors);

// Whether `device` can run the operation `op` that consumes `tensor` when the
// tensor lives in a buffer of `buft`. GGML_OP_NONE: always; a missing device,
// tensor or buffer type, or a tensor that already has a buffer: never.
bool device_supports_param_op(ggml_backend_dev_t device, ggml_tensor* tensor, ggml_op op,
                              ggml_backend_buffer_type_t buft);

class ModelManager : public DeviceResidencyManager {
public:
    // Whether a parameter's data stays in its parameter store.
    enum class ResidencyMode : int32_t {
        Disk     = 0, // read from the model file when needed, dropped when idle
        Resident = 1, // kept in the parameter store; the only mode that may be memory-mapped
    };

    // One registered parameter.
    struct TensorState {
        std::string name;
        ggml_tensor* tensor      = nullptr;
        ModelComponent component = ModelComponent::Count;
        // The catalogue record of `name`, or that record followed by the
        // records of the parameter's further parts (name.1, name.2, ...);
        // empty when the catalogue lacks the name.
        std::vector<TensorStorage> sources;
        // 0: the main loader; otherwise a model source's key or a LoRA file's id.
        uint64_t source_id                    = 0;
        VXVersion version                     = VERSION_COUNT;
        ResidencyMode mode                    = ResidencyMode::Resident;
        ggml_backend_t compute_backend        = nullptr;
        ggml_backend_t params_backend         = nullptr;
        ggml_backend_buffer_type_t split_buffer_type = nullptr;
        bool params_follow_compute            = false;
        bool validated                        = false;
        ggml_op usage_op                      = GGML_OP_NONE;
        int32_t active_count                  = 0;
        bool params_loaded                    = false;
        bool compute_staged                   = false;
        int64_t lora_revision                 = -1;
        uint64_t last_use_epoch               = 0;
    };

    // One requested LoRA adapter.
    struct LoraSpec {
        std::string path;
        float multiplier = 1.0f;
        bool is_high_noise = false;
        std::string tensor_prefix;
        bool required            = false;
        uint64_t source_id       = 0;
        uint64_t source_revision = 0;
    };

    // A unit of the parameter store, allocated and freed as a whole: one
    // back-end buffer, or (buffer null) tensors pointing into mapped files.
    struct ParamsStorageBlock {
        ggml_backend_buffer_t buffer = nullptr;
        std::vector<MmapTensorStore> mappings;
        std::vector<TensorState*> states;
    };

    // One entry of the resolution cache.
    struct ResolvedTensorStates {
        std::vector<ggml_tensor*> tensors;
        std::vector<TensorState*> states;
    };

    // Compute copies of parameters whose compute and parameter back-ends
    // differ. While a copy exists the parameter tensor points at it and the
    // shadow holds the parameter store's location.
    struct ComputeStagingBlock {
        ggml_backend_t backend       = nullptr;
        ggml_backend_buffer_t buffer = nullptr;
        ggml_context* ctx            = nullptr;
        void* ctx_memory             = nullptr; // the context's memory, freed with it
        std::vector<std::pair<TensorState*, ggml_tensor*>> entries; // (state, shadow)
    };

    // One owner's pending prefetch: compute buffers on the device that a
    // second back-end instance fills while the current segment runs.
    struct PrefetchBlock {
        std::vector<TensorState*> states;
        ggml_backend_t backend          = nullptr;
        ggml_backend_t prefetch_backend = nullptr; // cleared once the copies are known to be done
        ggml_backend_event_t event      = nullptr;
        bool submitted                  = false;
        std::vector<std::unique_ptr<ComputeStagingBlock>> chunks;
    };

    // Device memory an execution session holds outside the weights.
    struct RuntimeResidency {
        ggml_backend_t backend = nullptr;
        uint64_t bytes         = 0;
    };

    ModelLoader loader;
    std::map<uint64_t, ModelLoader> model_sources;
    std::vector<std::unique_ptr<TensorState>> states; // registration order
    std::map<const ggml_tensor*, TensorState*> states_by_tensor;
    mutable std::vector<ResolvedTensorStates> resolved_cache; // most recent first, at most 4
    std::vector<std::unique_ptr<ParamsStorageBlock>> params_blocks;
    std::vector<std::unique_ptr<ComputeStagingBlock>> compute_staging_blocks;
    std::map<ggml_backend_t, ggml_backend_buffer_type_t> split_buffer_types;
    std::map<ggml_backend_buffer_type_t, std::vector<std::pair<ggml_backend_t, uint64_t>>> split_buffer_devices;
    std::map<std::pair<uint64_t, ggml_backend_t>, RuntimeResidency> runtime_residency;
    std::set<uint64_t> runtime_owners;
    bool row_split_lora_warned = false;
    std::set<std::string> common_ignore_prefixes;
    std::vector<LoraSpec> loras;
    std::set<uint64_t> lora_file_ids;
    bool applying_loras           = false;
    VXVersion lora_version        = VERSION_COUNT;
    uint64_t lora_config_revision = 0;
    uint64_t usage_epoch          = 0;
    std::map<uint64_t, std::unique_ptr<PrefetchBlock>> prefetch_blocks;
    std::map<ggml_backend_t, ggml_backend_t> prefetch_backends; // null: creation failed, not retried
    int32_t n_threads             = 1;
    bool enable_mmap              = false;
    bool mmap_writable            = false;
    bool disable_segmented_compute = false;
    bool disable_prefetch          = false;

    ModelManager() = default;
    ~ModelManager() override;
    ModelManager(const ModelManager&)            = delete;
    ModelManager& operator=(const ModelManager&) = delete;

    // ---- registration and queries ----
    // Registers the map's tensors (null entries skipped) under the component;
    // each tensor takes its map key as its name. With `total_bytes`, the
    // map's estimated size is added first, whatever the outcome. Fails, and
    // registers nothing of the call, for the Count component or a tensor
    // registered already or listed twice.
    bool register_param_tensors(ModelComponent component, std::map<std::string, ggml_tensor*> tensors,
                                ResidencyMode mode, ggml_backend_t compute_backend, ggml_backend_t params_backend,
                                uint64_t* total_bytes = nullptr, bool use_split_buffer = false,
                                bool params_follow_compute = false,
                                const std::map<ggml_tensor*, ggml_op>* usage_ops = nullptr, uint64_t source_id = 0,
                                VXVersion version = VERSION_COUNT);
    bool unregister_param_tensors(ModelComponent component, uint64_t* total_bytes = nullptr);
    // Unregistered handles in the list are ignored.
    bool unregister_param_tensors(const std::vector<ggml_tensor*>& tensors) override;
    bool unregister_tensor_states(const std::set<TensorState*>& set, uint64_t* total_bytes = nullptr);
    // The states of the tensors registered as they are (views and unknown tensors skipped).
    std::set<TensorState*> registered_states(const std::vector<ggml_tensor*>& tensors) const;
    // Validates every state (not stopping at a failure); true when all passed.
    bool validate_registered_tensors();
    // Validates the listed tensors' states, stopping at the first failure.
    bool validate_param_tensors(const std::vector<ggml_tensor*>& tensors);
    // Compares the stored shape (or the joined shape of the parts) with the tensor's.
    bool validate_tensor(const TensorState& state) const;
    // The distinct states of the tensors (views resolve to the parameter they
    // view), through the back-end filter (none, or the state's compute
    // back-end unset or equal). False when a tensor is not registered.
    bool resolve_required_tensor_states(const std::vector<ggml_tensor*>& tensors, std::vector<TensorState*>& out,
                                        ggml_backend_t backend = nullptr) const;
    // Main-loader parameters under one of common_ignore_prefixes.
    bool should_ignore(const TensorState& state) const;
    bool is_optional_missing_tensor(const std::string& name) const;
    void set_common_ignore_tensors(std::set<std::string> prefixes);
    // Names of the registered states, without LoRA ones and those of model sources.
    std::set<std::string> tensor_names() const;
    uint64_t registered_params_size(const std::set<ModelComponent>& components) const;
    // Null buffer type: the back-end no longer uses a row-split buffer.
    void set_split_buffer_type(ggml_backend_t backend, ggml_backend_buffer_type_t buft,
                               const std::vector<std::pair<ggml_backend_t, uint64_t>>& devices);
    // Not a view, contiguous, two-dimensional, both extents at least 256.
    static bool tensor_shape_supports_split_buffer(const ggml_tensor* tensor);
    ggml_backend_buffer_type_t split_buffer_type_for(const TensorState& state) const;
    static std::vector<TensorStorage> find_tensor_sources(const TensorState& state, const TensorStorageMap& catalog);
    // Drops every use count, compute copy and parameter store block.
    void release_all();
    // Releases the parameter store of idle parameters of `components`,
    // whatever their residency mode: the blocks whose every parameter belongs
    // to one of them, is not in use and has no compute copy. Their data is
    // read from the model files again when a graph next needs it. Answers the
    // bytes released.
    uint64_t release_idle_params(const std::set<ModelComponent>& components);
    // The loader holding a source: the model source's own for one of its
    // keys, otherwise the main loader.
    const ModelLoader& source_loader(uint64_t source_id) const;
    ModelLoader& source_loader(uint64_t source_id);

    // ---- parameter storage ----
    bool load_all_params_eagerly();
    // Loads the selected states that are not loaded yet (validating them
    // first); on failure nothing this call placed is left behind.
    bool load_tensors_to_params_backend(const std::vector<TensorState*>& states);
    // Gives parameters whose compute back-end differs from their parameter
    // back-end a compute copy (not for custom operations).
    bool stage_tensors_to_compute_backend(const std::vector<TensorState*>& states);
    // Releases blocks (all with `force`; otherwise those whose states are all
    // idle, unstaged Disk-mode ones, within `only` when given).
    void release_params_storage_blocks(bool force, const std::set<TensorState*>* only = nullptr);
    // Releases the blocks `release` selects (logged); answers their bytes.
    uint64_t release_params_storage_blocks_where(const std::function<bool(const ParamsStorageBlock&)>& release);
    // Frees the block's buffer and mappings; its states lose their data.
    void free_params_storage_block(ParamsStorageBlock& block);
    // Frees the block and removes it from params_blocks.
    void erase_params_storage_block(ParamsStorageBlock* block);
    ggml_backend_buffer_type_t params_buffer_type_for(const TensorState& state) const;
    bool can_mmap_storage(const TensorState& state) const;
    bool mmap_params(const std::vector<TensorState*>& states, std::vector<ParamsStorageBlock*>& new_blocks);
    bool alloc_params_buffers(const std::vector<TensorState*>& states, std::vector<ParamsStorageBlock*>& new_blocks);
    bool load_tensors(const std::vector<TensorState*>& states);
    bool load_tensor_parts(TensorState& state);

    // ---- model files and model sources ----
    // Installs a changed version of the main loader: parameters whose stored
    // records changed (and their storage-block mates) lose their data, the
    // others keep it. Refused while an execution runs or a parameter is in use.
    bool set_loader(ModelLoader new_loader);
    // Changes of the main loader's files, made on a copy and installed with set_loader.
    bool add_file(const std::string& path, const std::string& prefix = "", uint64_t* id = nullptr,
                  bool force = false);
    bool del_file(uint64_t id);
    bool refresh_files();
    // A loader of exactly one root file, kept apart from the main loader;
    // answers its key (the file's id), 0 on failure.
    uint64_t register_model_source(ModelLoader source);
    bool unregister_model_source(uint64_t key);
    // File id -> revision of the files behind the parameters of the
    // components, as `from` (or the model source) holds them.
    std::map<uint64_t, uint64_t> source_versions(const std::set<ModelComponent>& components,
                                                 const ModelLoader& from) const;
    // Drops the stored data and compute copies of the states and of every
    // state sharing a storage block with one of them.
    void invalidate_sources(const std::set<TensorState*>& set);

    // ---- LoRA merged into the parameters ----
    // Adds the specs' adapter files to the main loader (on a copy installed
    // with set_loader) and drops those no spec names any more. The list is
    // replaced by the specs kept, with their file ids and revisions; a
    // required spec that cannot be added fails the call.
    bool prepare_lora_sources(std::vector<LoraSpec>& specs);
    // Sets the adapters merged into the parameters; a changed configuration
    // drops every merged parameter's data. Refused during an execution.
    bool set_loras(std::vector<LoraSpec> specs, VXVersion version);
    // Drops the data of every parameter that has a merge.
    void reset_lora_applied_params();
    // Merges the configured adapters into the prepared states not merged yet.
    bool apply_loras_to_params(const std::vector<TensorState*>& list);

    // A group of prepared parameters that share a compute back-end, a
    // parameter back-end and a residency mode (internal name -> tensor), with
    // every parameter name of the model.
    struct LoraMergeGroup {
        ggml_backend_t compute_backend                     = nullptr;
        ggml_backend_t params_backend                      = nullptr;
        ResidencyMode mode                                 = ResidencyMode::Resident;
        const std::map<std::string, ggml_tensor*>* targets = nullptr;
        const std::set<std::string>* known                 = nullptr;
    };
    // Merges one spec's adapter into a group; false fails the whole merge. The
    // adapter code sits above the manager and supplies it (model/adapter/lora.h:
    // merge_lora_into_params); the engine installs it. Without one, configured
    // adapters fail to merge.
    using LoraMerger =
        std::function<bool(ModelManager& manager, const LoraSpec& spec, const LoraMergeGroup& group)>;
    LoraMerger lora_merger;

    // ---- compute copies ----
    // Releases staging blocks (all with `force`; otherwise those whose states
    // are idle, all within `only` when given), pointing the parameters back
    // at their stored location.
    void release_compute_staging_blocks(bool force, const std::set<TensorState*>* only = nullptr);
    void free_compute_staging_block(ComputeStagingBlock& block);
    // Takes back one use of each distinct state (never below 0).
    void finish_compute_backend_usage(const std::vector<TensorState*>& list);
    // Bytes other owners hold on the device of `backend` outside the weights.
    uint64_t other_runtime_resident_bytes(uint64_t owner, ggml_backend_t backend) const;

    // ---- device capacity ----
    // Bytes the compute copies of the states take (only those not resident
    // yet with `only_missing`); saturates.
    uint64_t compute_backend_alloc_size(const std::vector<TensorState*>& list, bool only_missing) const;
    // Weight bytes already on the device of `backend`, each buffer once.
    uint64_t compute_backend_resident_bytes(ggml_backend_t backend) const;
    ComputeBackendCapacity check_capacity(const DeviceMemoryRequest& request, const std::vector<TensorState*>& list,
                                          bool verbose) const;
    // Whether the buffer is on the device: for a row-split buffer of the
    // manager, any device holding some of its rows.
    bool buffer_on_device(ggml_backend_buffer_t buffer, ggml_backend_dev_t device) const;

    // ---- the residency interface ----
    bool segmented_compute_enabled() const override { return !disable_segmented_compute; }
    bool prefetch_enabled() const override { return !disable_prefetch; }
    void register_runtime_owner(uint64_t owner) override;
    void remove_runtime_owner(uint64_t owner) override;
    void update_runtime_residency(uint64_t owner, ggml_backend_t backend, uint64_t bytes) override;
    ggml_tensor* resolve_param_tensor(const ggml_tensor* tensor) const override;
    bool fits_compute_backend_capacity(const DeviceMemoryRequest& request,
                                       const std::vector<ggml_tensor*>& tensors) const override;
    bool assign_compute_backend(const std::vector<ggml_tensor*>& tensors, ggml_backend_t backend) override;
    bool prepare_params(const std::vector<ggml_tensor*>& tensors) override;
    void release_compute_backend_params(const std::vector<ggml_tensor*>& tensors) override;
    void evict_compute_backend_params(const std::vector<ggml_tensor*>& tensors) override;
    std::pair<bool, uint64_t> inspect_compute_backend_params(const std::vector<ggml_tensor*>& tensors) const override;
    bool ensure_compute_backend_capacity(const DeviceMemoryRequest& request, const std::vector<ggml_tensor*>& tensors,
                                         const std::vector<std::vector<ggml_tensor*>>& segments,
                                         const std::vector<ggml_tensor*>& protected_tensors) override;
    ComputeBackendCapacity inspect_compute_backend_capacity(const DeviceMemoryRequest& request,
                                                            const std::vector<ggml_tensor*>& tensors,
                                                            bool verbose) const override;
    // Whole buffers on the back-end's device (host buffers for the CPU) whose
    // parameters are idle and unprotected: compute copies first, then stored
    // parameters (never mapped model files; a copy kept for good only when it
    // can be read from its files again, which defers the block).
    std::vector<WeightResidencyBlock> evictable_compute_backend_blocks(
        ggml_backend_t backend, const std::vector<ggml_tensor*>& protected_tensors) const override;
    // Frees a block still listed exactly as given (false for a stale one);
    // parameters of a deferred block are loaded on demand afterwards.
    bool evict_compute_backend_block(const WeightResidencyBlock& block) override;
    int prefetch_params(uint64_t owner, const std::vector<ggml_tensor*>& tensors) override;
    int prepare_prefetch_params(uint64_t owner, const std::vector<ggml_tensor*>& tensors) override;
    void submit_prefetched_params(uint64_t owner) override;
    bool activate_prefetched_params(uint64_t owner, const std::vector<ggml_tensor*>& tensors) override;
    void clear_prefetched_params(uint64_t owner) override;

    // ---- prefetch ----
    void clear_all_prefetched_params();
    // Clears every prefetch and frees the copy back-ends.
    void release_prefetch();
    // The copy back-end of a device back-end, made on first use; none for the CPU.
    ggml_backend_t prefetch_backend_for(ggml_backend_t backend);
    bool populate_prefetch_block(PrefetchBlock& block);
    // Waits for the block's copies.
    void synchronize_prefetch_block(PrefetchBlock& block);
    void free_prefetch_block(PrefetchBlock& block);

private:
    // The catalogue registration and validation read for a source.
    TensorStorageMap catalog_for(uint64_t source_id, VXVersion version) const;
    // What the device of `backend` can still give; the largest value when unknown.
    uint64_t available_device_bytes(ggml_backend_t backend, const DeviceMemoryRequest& request, bool verbose,
                                    ComputeBackendCapacity& report) const;
    // Loads one batch of the load plan: stored name -> destination tensors.
    bool load_batch(uint64_t source_id, VXVersion version,
                    const std::map<std::string, std::vector<ggml_tensor*>>& batch, bool progress);
};

// The generation context behind one public context handle. It owns what a
// loaded model needs, in private groups of one concern each:
// back-ends, placement and the thread pool (EngineBackends); progress,
// cancellation and the guard of one generation at a time (EngineProgress); the
// denoiser and the random generators (EngineDenoiser); the LoRA state
// (EngineLoraState); the model manager with the tensor catalogue and the
// runners of every model component (EngineRunners); the conditioning caches
// (EngineConditioningState); and the switches of the generation under way
// (EngineCallSwitches). This header holds what the context does.
//
// Lifecycle: constructed with defaults (progress "Init"), initialised once by
// init (progress "Ready"), used by one generation at a time inside an
// ExecutionScope, changed in place by the ControlNet operations inside a
// ContextOperation, destroyed by the public context free.
//
// Threads: only the thread holding a scope or an operation touches the
// context; the cancel mode may be set from any thread, and the progress record
// is read by status readers without a lock.
#pragma once

#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "conditioning/conditioner.h"
#include "core/execution/backend_assignment.h"
#include "core/parallel.h"
#include "core/records/config_records.h"
#include "core/records/result_records.h"
#include "core/tensor/rng.h"
#include "core/tensor/tensor.h"
#include "model_io/model_manager.h"
#include "pipeline/engine_backends.h"
#include "pipeline/engine_call_switches.h"
#include "pipeline/engine_conditioning_state.h"
#include "pipeline/engine_denoiser.h"
#include "pipeline/engine_lora_state.h"
#include "pipeline/engine_progress.h"
#include "pipeline/engine_runners.h"
#include "pipeline/sampling_pass_record.h"
#include "registry/vx_version.h"
#include "runtime/denoiser.h"
#include "veltrix.h"

class GGMLRunner;
class LoraModel;
namespace vx::model_builders {
struct Context;
}

// The context's state lives in seven private groups, one concern each,
// declared in this order and so destroyed last to first (after the
// destructor's body, which clears the model manager's stop check and the
// built-in progress pointer; each group's members end in reverse order of
// declaration). Destroyed first to last:
// - the per-call switches and the conditioning state: host data that nothing
//   else reads while it ends;
// - the runners' group: the model manager before the extensions and the
//   runners, so the runners find no manager to unregister their weights from;
// - the LoRA state: the run-time LoRA models, after the model manager (they
//   find none either) and after the runners whose adapters share them;
// - the denoiser and generators: host data;
// - progress and cancellation: they outlive everything that might report a
//   stage or read the cancel mode while it ends (the mutex is free by then);
// - last the back-ends' group: its thread pool after every runner, then the
//   back-ends every runner, LoRA and manager buffer above was allocated on.
// Only the context's own code reads the groups; tests reach them through
// EngineInternals (pipeline/diffusion_engine_internals.h).
class VeltrixGGML {
public:
    using RunnerGroup = EngineRunners::RunnerGroup;
    using ModelConfig = EngineRunners::ModelConfig;
    using RunnerState = EngineRunners::RunnerState;
    using RuntimeLora = EngineLoraState::RuntimeLora;

    // What a scope and an operation hold while they have the context: the
    // try-locked mutex, the executing mark and the installed thread pool.
    class ContextGuard {
    public:
        ContextGuard()                               = default;
        ContextGuard(const ContextGuard&)            = delete;
        ContextGuard& operator=(const ContextGuard&) = delete;

        // Try-locks, refuses an executing context, marks it and installs its
        // pool. True when the context was taken.
        bool take(VeltrixGGML* context);
        // Undoes what take did, in reverse order.
        void release();

        VeltrixGGML* context() const { return context_; }
        bool locked() const { return locked_; }                     // the try-lock succeeded
        bool marked_executing() const { return marked_executing_; } // this guard set `executing`

    private:
        VeltrixGGML* context_                    = nullptr;
        std::recursive_mutex* mutex_             = nullptr;
        bool locked_                             = false;
        bool marked_executing_                   = false;
        vx::ParallelExecutor* previous_executor_ = nullptr;
        bool executor_installed_                 = false;
    };

    // Holds the context for a generation: try-locks the mutex, refuses a
    // context that is already executing (also on the thread that holds it),
    // installs the context's thread pool and refreshes the model sources.
    class ExecutionScope {
    public:
        explicit ExecutionScope(VeltrixGGML* context);
        ~ExecutionScope();
        ExecutionScope(const ExecutionScope&)            = delete;
        ExecutionScope& operator=(const ExecutionScope&) = delete;

        // The status a public entry reports when ok is false: busy when the
        // scope did not take the context, a failed model-source refresh when
        // it took it; VX_STATUS_OK when the scope may be used.
        vx_status_t status() const;
        // The scope may be used for a generation.
        bool ok() const { return ok_; }
        bool locked() const { return guard_.locked(); }
        bool marked_executing() const { return guard_.marked_executing(); }

    private:
        ContextGuard guard_;
        bool ok_ = false;
    };

    // Holds the context for an operation that changes it (ControlNet load and
    // unload): the scope's guard without the refresh.
    class ContextOperation {
    public:
        explicit ContextOperation(VeltrixGGML* context);
        ~ContextOperation();
        ContextOperation(const ContextOperation&)            = delete;
        ContextOperation& operator=(const ContextOperation&) = delete;

        // True when the operation took the context.
        bool acquired() const { return guard_.marked_executing(); }

    private:
        ContextGuard guard_;
    };

    VeltrixGGML();
    ~VeltrixGGML();
    VeltrixGGML(const VeltrixGGML&)            = delete;
    VeltrixGGML& operator=(const VeltrixGGML&) = delete;

    // Checks the configuration, starts the thread pool, opens the model files
    // and builds every runner group. False after one log line on failure; the
    // context is then unusable for generation.
    bool init(const vx::ContextConfig& config);

    // The cancel mode: set from any thread (release store), read with an
    // acquire load (see EngineProgress).
    void set_cancel_flag(vx_cancel_mode_t mode);
    vx_cancel_mode_t get_cancel_flag() const;

    // ---- queries and installers of the public context ----
    // The guard a generation holds (see ExecutionScope) and whether one is under way.
    std::recursive_mutex& generation_mutex() { return progress_.mutex; }
    bool is_executing() const { return progress_.executing; }
    // The loaded model's version with its registry record.
    const VersionRecord& model_version() const { return runners_.version; }
    // Whether a motion module is configured (AnimateDiff).
    bool has_motion_module() const {
        return runners_.model_config != nullptr && runners_.model_config->has_motion_module;
    }
    // The callback that loads the images a prompt names inline.
    void set_prompt_image_callback(vx_prompt_image_cb_t callback, void* user_data);
    // The progress callback; the stage index and label start again.
    void set_progress_callback(vx_generation_progress_cb_t callback, void* user_data);


    // ---- model sources and runner groups --------------------------------------------------
    // Reads every configured file into the catalogue under its name prefix;
    // false only for an unreadable ControlNet or IP-Adapter file.
    bool init_model_loader(ModelLoader& loader, ModelConfig& config);
    // Source id -> source version of the files the group's runners read.
    std::map<uint64_t, uint64_t> runner_source_versions(RunnerGroup group, const ModelLoader& loader) const;
    void capture_runner_sources();
    // The groups an update to `loader` (of `new_version`) rebuilds, beyond `groups`.
    std::set<RunnerGroup> runner_groups_to_rebuild(const ModelLoader& loader, VXVersion new_version,
                                                   std::set<RunnerGroup> groups) const;
    // Drops the caches and LoRA state, unregisters and releases the groups' runners.
    bool reset_runners(const std::set<RunnerGroup>& groups);
    // Rebuilds the groups whose files changed on disk since the last build.
    bool refresh_model_sources();
    // Builds the runners of the groups, registers and loads their weights.
    bool build_runners(const std::set<RunnerGroup>& groups);
    bool load_control_net_from_file(const std::string& path);
    bool unload_control_net();

    // ---- back-ends per module -------------------------------------------------------------
    bool flash_attention_for(VXBackendModule module);
    bool conv_direct_for(VXBackendModule module, bool three_d);
    // Switches sage attention of the diffusion models; false (changing
    // nothing) when a compute back-end of the diffusion module lacks the kernel.
    bool set_sage_attention_enabled(bool enabled);

    // ---- reference-image parameters, conditioning and its caches ---------------------------------
    // The record of the context's version preset with the request's
    // "ref_image_args" overrides (null or empty: none); bad entries are warned
    // about and leave the field as it was.
    RefImageParams resolve_ref_image_params(const char* ref_image_args) const;
    // The preset name the registry record of `for_version` names ("default":
    // none); the context's own version is read without a lookup.
    std::string get_default_ref_image_preset(const VersionRecord& for_version) const;
    // The conditioner's result for the request through the conditioning cache,
    // after loading the images a prompt names inline; empty (after an error
    // line) on failure.
    VXCondition get_learned_condition(const ConditionerParams& params);
    // The IP-Adapter tokens of an image without the cache (see IPAdapterCache).
    void compute_ip_adapter_tokens(const vx::Image& image, float strength);
    // The CLIP vision embedding of an image [W, H, 3, 1]: pooled [projection
    // width], else hidden states [hidden width, 257]; zeros of that shape for
    // zero_image. Empty (after an error line) on failure.
    vx::Tensor<float> get_clip_vision_output(const vx::Tensor<float>& image, bool return_pooled, int clip_skip,
                                             bool zero_image);
    // The speech encoder's hidden states of driving audio (mono, 16 kHz);
    // empty (after an error line) on failure.
    vx::Tensor<float> get_audio_embedding(const vx::Audio& audio);
    // Drops what the extensions prepared for the last generation.
    void reset_generation_extensions();
    // Resets the extensions, then lets each prepare its inputs; they may
    // rewrite `params` for the conditioning calls that follow.
    void prepare_generation_extensions(const vx::PhotoMakerConfig& photomaker, const vx::PuLIDConfig& pulid,
                                       ConditionerParams& params, int sample_steps);

    // ---- first stage and previews (the latent geometry: EngineRunners) ---------------------
    vx::Tensor<float> encode_first_stage(const vx::Tensor<float>& pixels);
    // Diffusion latents to pixels in [0, 1]; after running out of memory
    // retried with the other networks' idle weights released, then with
    // smaller tiles; empty on failure.
    vx::Tensor<float> decode_first_stage(const vx::Tensor<float>& latents, bool video = false);
    // A sound latent to its waveform by the audio autoencoder; empty without
    // an audio autoencoder or for an empty latent.
    vx::Tensor<float> decode_audio_latent(const vx::Tensor<float>& latent);
    // Wrap-around padding of the generation for the networks that convolve latents.
    void apply_circular_axes(bool x, bool y);
    // Turns a latent [W, H, C, N] or [W, H, T, C, N] into 8-bit images (one per
    // frame) by `mode` and hands them to the callback. A preview that cannot be
    // made is skipped after a log line; only an image handle that cannot be
    // created throws (std::bad_alloc).
    void preview_image(int32_t step, const vx::Tensor<float>& latent, const VersionRecord& version, vx_preview_t mode,
                       const std::function<void(int, int, const vx_tensor_t* const*, bool, void*)>& callback,
                       void* data, bool noisy);

    // ---- denoiser selection and runner building -------------------------------------------
    // The denoiser group's operations over the loaded model (see EngineDenoiser).
    bool build_denoiser();
    void load_alphas_cumprod();
    void set_flow_shift(float shift);
    bool is_flow_denoiser() const;

    // Decides apply_lora_immediately and prepares the model files for loading.
    void configure_weight_loading();
    bool build_core_runners();
    bool build_vae_runners();
    bool build_control_net_runner();
    bool build_extension_runners();
    // Registers the runner's weights with the model manager (an empty pointer
    // registers nothing); `total_bytes`, when given, receives their size.
    template <typename Runner>
    bool register_runner_params(ModelComponent component, const std::shared_ptr<Runner>& runner,
                                VXBackendModule module, uint64_t* total_bytes = nullptr);

    // ---- LoRA application and multi-device weight split -----------------------------------
    // Makes the request's LoRAs (and those the extensions add) the ones in
    // force: merged into the weights or attached as run-time adapters,
    // depending on apply_lora_immediately. False (conditioning cache emptied,
    // adapters detached, lora_specs kept) on failure.
    bool apply_loras(const vx_lora_t* loras, uint32_t count);

    // ---- sampling driver and condition evaluation -------------------------------------------
    // The preview settings a sampling pass reads once.
    struct SamplePreviewContext {
        vx_preview_cb_t callback = nullptr;
        void* user_data          = nullptr;
        vx_preview_t mode           = VX_PREVIEW_NONE;
    };

    // One sampling pass of one latent: the record's runner down its sigmas
    // (N + 1 noise levels for N steps). The sampled latent, or an empty
    // tensor after one error line (failed evaluation, cancellation, a latent
    // that is not finite).
    vx::Tensor<float> sample(SamplingPassRecord record);
    // The progress report of one step of `steps`; without a timer the duration
    // is 0 and no time is stored.
    void report_sample_progress(int step, size_t steps, bool last_sigma_zero, int64_t* step_timer);
    // The model timestep of a noise level, in the form the version expects.
    std::vector<float> prepare_sample_timesteps(float sigma, int32_t shifted_timestep);
    std::vector<float> process_timesteps(const std::vector<float>& timesteps, const vx::Tensor<float>& latent,
                                         const vx::Tensor<float>& denoise_mask, int step);
    // c_skip and c_out of the shifted timestep (c_in stays the step's own).
    void adjust_sample_step_scalings(int32_t shifted_timestep, const std::vector<float>& timesteps, float c_in,
                                     float* c_skip, float* c_out);

    // The ControlNet residuals of a condition into *controls (cleared first;
    // left empty without a hint, a ControlNet or on a failed run).
    void compute_sample_controls(const vx::Tensor<float>& control_hint, const vx::Tensor<float>& x,
                                 const vx::Tensor<float>& timesteps, const VXCondition& condition,
                                 std::vector<vx::Tensor<float>>* controls);
    // Hands one latent of the step to the preview callback.
    void sample_preview(int step, const vx::Tensor<float>& latent, const SamplePreviewContext& preview, bool noisy);

private:
    friend struct EngineInternals;

    EngineBackends compute_;
    EngineProgress progress_;
    EngineDenoiser denoising_;
    EngineLoraState loras_;
    EngineRunners runners_;
    EngineConditioningState conditioning_;
    EngineCallSwitches switches_;

    // ---- the context's own steps, in the order of the sections above ----------------------
    // A new generator for the type: MT19937 for VX_RNG_CPU, the standard-library
    // one for VX_RNG_STD_DEFAULT, Philox for anything else.
    static std::shared_ptr<RNG> get_rng(vx_rng_type_t type);
    // Ends the compute session of every runner.
    void end_runners();
    // Installs a changed catalogue (and configuration) and rebuilds the
    // groups that read changed files.
    bool apply_model_update(ModelLoader loader, std::unique_ptr<ModelConfig> config, std::set<RunnerGroup> groups);
    // Pixels [W, H, C, N] in [0, 1] to autoencoder latents, and on to the
    // diffusion model's latents; empty on failure.
    vx::Tensor<float> encode_to_vae_latents(const vx::Tensor<float>& pixels);
    // Releases the parameter store of the idle networks that are not
    // autoencoders (read again when next needed); answers the bytes released.
    uint64_t release_idle_weights_of_other_networks();
    vx::model_builders::Context model_build_context();
    // Sets the runners' switches, validates every registration against the
    // model files and loads eagerly or lazily.
    bool validate_and_load_runners();
    // Detaches the weight adapters of the conditioner, both diffusion models
    // and the autoencoder.
    void clear_lora_adapters();
    // The LoRA's tensors of the module that pass the filter (and the spec's
    // prefix), loaded; empty after a log line when the back-ends are missing
    // or the tensors cannot be loaded.
    std::shared_ptr<LoraModel> load_lora_model(const ModelManager::LoraSpec& spec, VXBackendModule module,
                                               std::function<bool(const std::string&)> filter);
    // The models of the requests for one module, reused from runtime_loras
    // (the reuse pool) or loaded, each appended to `loaded` too; a required
    // LoRA that cannot be loaded clears `success`.
    std::vector<std::shared_ptr<LoraModel>> load_runtime_loras_for_module(
        const std::vector<ModelManager::LoraSpec>& requests, const std::set<std::string>& tensor_names,
        VXBackendModule module, const std::function<bool(const std::string&)>& filter, bool& success,
        std::vector<RuntimeLora>& loaded);
    bool apply_loras_immediately(const std::vector<ModelManager::LoraSpec>& requests);
    bool apply_loras_at_runtime(const std::vector<ModelManager::LoraSpec>& requests);
    // Registers one runner's weights spread over the module's runtime
    // back-ends (`devices`, the first the main one): large transformer-block
    // matrices in a row-split buffer (falling back to the layer split), or
    // the runner computing its graph in segments over the devices.
    template <typename Runner>
    bool register_row_split_runner_params(ModelComponent component, const std::shared_ptr<Runner>& runner,
                                          VXBackendModule module, const std::vector<ggml_backend_t>& devices,
                                          std::map<std::string, ggml_tensor*> params,
                                          const std::map<ggml_tensor*, ggml_op>& ops,
                                          ModelManager::ResidencyMode mode, uint64_t* total_bytes);
    template <typename Runner>
    bool register_layer_split_runner_params(ModelComponent component, const std::shared_ptr<Runner>& runner,
                                            VXBackendModule module, const std::vector<ggml_backend_t>& devices,
                                            std::map<std::string, ggml_tensor*> params,
                                            const std::map<ggml_tensor*, ggml_op>& ops,
                                            ModelManager::ResidencyMode mode, uint64_t* total_bytes);
    SamplePreviewContext prepare_sample_preview_context() const;

    void detach_weight_adapters();

    // What the denoiser group chooses from: the loaded model.
    EngineDenoiser::Source denoiser_source() const;

    // Registers collected weights on one device (the first of several).
    bool register_collected_params(ModelComponent component, std::map<std::string, ggml_tensor*> params,
                                   const std::map<ggml_tensor*, ggml_op>& ops, VXBackendModule module,
                                   uint64_t* total_bytes);
};

extern "C" {
// Sets the stage and its block total, zeroes done and step, one step; then
// publishes. No effect for a null context.
void vx_set_stage(VeltrixGGML* context, int32_t stage, int32_t total);
// Publishes and returns the context's progress record (valid as long as the
// context); null for a null context.
vx_progress_t* vx_get_progress(VeltrixGGML* context);
}

/*
 * Sets up and guards the engine context: it turns a configuration into a loaded model, then lets
 * one operation at a time run on it. init checks the settings, prepares threads, random generators
 * and backends, detects the model version from the files and hands loader and configuration to
 * apply_model_update. Later work enters through ExecutionScope or ContextOperation, which share
 * ContextGuard for the lock, the executing flag and the thread pool. Progress and cancellation go
 * through progress_, which the networks' stop check also reads.
 */
#include "pipeline/diffusion_engine.h"

#include <cmath>
#include <memory>
#include <string>

#include "core/api_error.h"
#include "core/callbacks.h"
#include "core/execution/backend_fit.h"
#include "core/execution/execution_engine.h"
#include "core/graph/ggml_extend_backend.h"
#include "core/log.h"
#include "model_io/model_loader_fit.h"
#include "registry/model_registry.h"
#include "runtime/rng_mt19937.h"
#include "runtime/rng_philox.h"
#include "runtime/rng_std_default.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

// Zero, or a positive finite value whose reciprocal is finite too (so no
// subnormal): what a scale override may be.
bool valid_scale_override(float scale) {
    if (scale == 0.0f) {
        return true;
    }
    // isfinite rejects NaN and infinity. The reciprocal test catches values that are positive but
    // too small: for 1e-40 the reciprocal 1e40 exceeds the float maximum of about 3.4e38 and
    // becomes infinite, so the override is refused.
    return std::isfinite(scale) && scale > 0.0f && std::isfinite(1.0f / scale);
}

const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// Installs a thread pool for the calling thread and restores the former one
// when it goes out of scope.
class ExecutorInstall {
public:
    explicit ExecutorInstall(vx::ParallelExecutor* executor) : saved_(vx::parallel_detail::executor) {
        vx::parallel_detail::executor = executor;
    }
    ~ExecutorInstall() { vx::parallel_detail::executor = saved_; }
    // A copy would restore the saved pool a second time, possibly after another one had been
    // installed, so copying is ruled out.
    ExecutorInstall(const ExecutorInstall&)            = delete;
    ExecutorInstall& operator=(const ExecutorInstall&) = delete;

private:
    vx::ParallelExecutor* saved_;
};

} // namespace

// ---- IP-Adapter cache ------------------------------------------------------------------

void IPAdapterCache::set_size(int32_t size) {
    // A negative size counts as 0, which empties the cache. Shrinking drops entries from the end:
    // with five entries and a size of 2, the first two stay. Growing keeps everything.
    capacity_ = size < 0 ? 0 : size;
    if (entries_.size() > static_cast<size_t>(capacity_)) {
        entries_.resize(static_cast<size_t>(capacity_));
    }
}

// ---- context ------------------------------------------------------------------------------

VeltrixGGML::VeltrixGGML() {
    denoising_.rng                   = std::make_shared<PhiloxRNG>();
    // Must exist before init runs, which calls set_capacity on it without a null check; the
    // capacity of 4 holds only until then.
    conditioning_.conditioning_cache = std::make_unique<ConditioningCache>(4);
    denoising_.denoiser              = std::make_shared<CompVisDenoiser>();
    // Registers a pointer into this object, which is why the destructor has to clear it again.
    vx_set_builtin_progress(&progress_.progress);
    progress_.set_stage(VX_STAGE_INIT, 1);
}

VeltrixGGML::~VeltrixGGML() {
    // The manager exists only once init has got far enough to create it. Its stop check captures
    // this context, and the manager is shared, so the check is removed here in case another owner
    // keeps the manager alive longer.
    if (runners_.model_manager) {
        runners_.model_manager->execution_engine()->set_stop_check(nullptr);
    }
    vx_set_builtin_progress(nullptr);
}

std::shared_ptr<RNG> VeltrixGGML::get_rng(vx_rng_type_t type) {
    switch (type) {
        case VX_RNG_CPU:
            return std::make_shared<MT19937RNG>();
        case VX_RNG_STD_DEFAULT:
            return std::make_shared<STDDefaultRNG>();
        // Any value other than the two above, an unknown one included, gets the Philox generator.
        default:
            return std::make_shared<PhiloxRNG>();
    }
}

// Returns false at the first step that fails. The order matters: plain settings are checked before
// the thread pool and model manager are created, the loader must have read the model files before
// the version and the backend fit can be worked out, and the backends must be up before the runner
// groups are built.
bool VeltrixGGML::init(const vx::ContextConfig& config) {
    if (!validate_tensor_types(config.wtype, config.tensor_type_rules)) {
        return false;
    }
    if (!valid_scale_override(config.linear_scale) || !valid_scale_override(config.attn_scale)) {
        LOG_ERROR("scale overrides must be finite positive values, or 0 to keep model defaults");
        return false;
    }
    if (config.conditioning_cache_size < 0) {
        LOG_ERROR("conditioning_cache_size must be non-negative");
        return false;
    }
    std::string error;
    if (!vx_parse_flash_attention_assignment(text_or_empty(config.flash_attn_mode), &compute_.flash_attn_assignment,
                                             &error)) {
        LOG_ERROR("invalid flash_attn_mode '%s': %s", text_or_empty(config.flash_attn_mode), error.c_str());
        return false;
    }
    if (!vx_parse_conv_direct_assignment(text_or_empty(config.conv_direct_mode), &compute_.conv_direct_assignment,
                                         &error)) {
        LOG_ERROR("invalid conv_direct_mode '%s': %s", text_or_empty(config.conv_direct_mode), error.c_str());
        return false;
    }
    compute_.flash_attn_probe_cache.clear();
    compute_.conv2d_direct_probe_cache.clear();
    compute_.conv3d_direct_probe_cache.clear();
    conditioning_.conditioning_cache->set_capacity(static_cast<size_t>(config.conditioning_cache_size));

    auto new_config = std::make_unique<ModelConfig>(config);

    compute_.n_threads = config.n_threads;
    // A thread count below 1 means one thread per physical core, but only for this pool:
    // compute_.n_threads keeps the given value, and that is what the model manager and the loader
    // receive.
    compute_.executor  = std::make_unique<vx::ParallelExecutor>(compute_.n_threads < 1 ? vx_get_num_physical_cores()
                                                                                       : compute_.n_threads);
    // Lasts until init returns, so every early return below also gives the calling thread its
    // former pool back.
    ExecutorInstall install(compute_.executor.get());

    compute_.enable_mmap               = config.enable_mmap;
    compute_.disable_prefetch          = config.disable_prefetch;
    compute_.disable_segmented_compute = config.disable_segmented_compute;
    compute_.eager_load                = config.eager_load;
    compute_.backend_spec              = text_or_empty(config.backend);
    compute_.params_backend_spec       = text_or_empty(config.params_backend);
    compute_.split_mode_spec           = text_or_empty(config.split_mode);
    // Explicitly chosen parameter backends win: auto-fit stays off whenever that text is not
    // empty, even if the configuration asks for it.
    compute_.auto_fit_active           = config.auto_fit && compute_.params_backend_spec.empty();

    compute_.max_vram.reset(0.0f);
    if (!compute_.max_vram.parse(text_or_empty(config.max_vram), &error)) {
        LOG_ERROR("%s", error.c_str());
        return false;
    }
    conditioning_.ipa_cache.set_size(config.ipa_cache_size);
    add_rpc_devices(text_or_empty(config.rpc_servers));

    denoising_.rng = get_rng(config.rng_type);
    // VX_RNG_TYPE_COUNT stands for "no separate choice". In that case, or when both types are
    // equal, the two pointers share one generator object, so numbers drawn through one advance the
    // sequence of the other. Only a different type gives the sampler a sequence of its own.
    if (config.sampler_rng_type == VX_RNG_TYPE_COUNT || config.sampler_rng_type == config.rng_type) {
        denoising_.sampler_rng = denoising_.rng;
    } else {
        denoising_.sampler_rng = get_rng(config.sampler_rng_type);
    }
    ggml_log_set(vx_ggml_log_callback, nullptr);

    runners_.model_manager            = std::make_shared<ModelManager>();
    runners_.model_manager->n_threads = compute_.n_threads;
    runners_.model_manager->loader.set_n_threads(compute_.n_threads);
    runners_.model_manager->enable_mmap               = compute_.enable_mmap;
    runners_.model_manager->disable_segmented_compute = compute_.disable_segmented_compute;
    runners_.model_manager->disable_prefetch          = compute_.disable_prefetch;
    // Every network of the context stops working once the generation is
    // cancelled as a whole: text encoders, autoencoder tiles, upscaler tiles
    // and sampling alike, between graphs and between the nodes of one.
    runners_.model_manager->execution_engine()->set_stop_check([this] { return get_cancel_flag() == VX_CANCEL_ALL; });

    ModelLoader loader;
    loader.set_n_threads(compute_.n_threads);
    if (!init_model_loader(loader, *new_config)) {
        return false;
    }
    const VXVersion detected = loader.get_vx_version();
    if (detected == VERSION_COUNT) {
        LOG_ERROR("get vx version from file failed: '%s'", text_or_empty(config.model_path));
        return false;
    }
    // The detected files' version, named before the context takes it (and
    // its record) in apply_model_update.
    LOG_INFO("Version: %s ", vx_version_name(detected));

    // Fitting needs the opened loader and works with the backend texts, so it has to come before
    // init_backend. Without auto-fit the condition stops at its first part and the texts stay as
    // configured.
    if (compute_.auto_fit_active &&
        !vx::backend_fit::derive_backend_specs(loader, vx_type_to_ggml_type(config.wtype), compute_.max_vram,
                                               compute_.backend_spec, compute_.params_backend_spec)) {
        return false;
    }
    if (!compute_.init_backend()) {
        return false;
    }
    if (!compute_.max_vram.canonicalize_backend_keys(&error)) {
        LOG_ERROR("%s", error.c_str());
        return false;
    }
    if (compute_.eager_load && compute_.graph_cut_layer_split_active()) {
        LOG_WARN("--eager-load is not supported with graph-cut layer split; weights will be prepared lazily");
        compute_.eager_load = false;
    }
    compute_.diffusion_conv_direct = config.diffusion_conv_direct;
    // Loader and new_config are moved away here and must not be used afterwards; the log line and
    // the fit above had to read the loader first. A first load asks for all four runner groups at
    // once.
    const bool built      = apply_model_update(std::move(loader), std::move(new_config),
                                               {RunnerGroup::Core, RunnerGroup::Vae, RunnerGroup::Control,
                                                RunnerGroup::Extensions});
    progress_.set_stage(VX_STAGE_READY, 1);
    return built;
}

void VeltrixGGML::set_cancel_flag(vx_cancel_mode_t mode) { progress_.set_cancel_flag(mode); }

void VeltrixGGML::set_prompt_image_callback(vx_prompt_image_cb_t callback, void* user_data) {
    conditioning_.set_prompt_image_callback(callback, user_data);
}

void VeltrixGGML::set_progress_callback(vx_generation_progress_cb_t callback, void* user_data) {
    progress_.set_progress_callback(callback, user_data);
}

vx_cancel_mode_t VeltrixGGML::get_cancel_flag() const { return progress_.get_cancel_flag(); }

// ---- the denoiser group over the loaded model -------------------------------------------------

EngineDenoiser::Source VeltrixGGML::denoiser_source() const {
    // Gathers a fresh view of the loaded model for each call, so the denoiser code sees the
    // current version and runners. Manager and diffusion model are passed as plain pointers
    // without ownership, and may be null before loading. Without a configuration the prediction is
    // VX_PREDICTION_COUNT.
    EngineDenoiser::Source source{runners_.version};
    source.manager    = runners_.model_manager.get();
    source.prediction = runners_.model_config != nullptr ? runners_.model_config->prediction : VX_PREDICTION_COUNT;
    source.diffusion  = runners_.diffusion_model.get();
    source.n_threads  = compute_.n_threads;
    return source;
}

bool VeltrixGGML::build_denoiser() { return denoising_.build_denoiser(denoiser_source()); }

void VeltrixGGML::load_alphas_cumprod() { denoising_.load_alphas_cumprod(runners_.model_manager.get()); }

void VeltrixGGML::set_flow_shift(float shift) { denoising_.set_flow_shift(shift, denoiser_source()); }

bool VeltrixGGML::is_flow_denoiser() const { return denoising_.is_flow_denoiser(); }

// ---- execution scope and context operation -----------------------------------------------------

bool VeltrixGGML::ContextGuard::take(VeltrixGGML* context) {
    // Context and mutex are stored before anything can fail, because release needs them even after
    // a refused take.
    context_ = context;
    mutex_   = &context->progress_.mutex;
    locked_  = mutex_->try_lock();
    // The flag is read only while the lock is held. When the lock was obtained but the context is
    // already executing, locked_ stays true, so release must still be called to unlock; it then
    // leaves the flag and the thread pool alone, since neither was touched here.
    if (!locked_ || context->progress_.executing) {
        return false;
    }
    context->progress_.executing  = true;
    marked_executing_             = true;
    previous_executor_            = vx::parallel_detail::executor;
    vx::parallel_detail::executor = context->compute_.executor.get();
    executor_installed_           = true;
    return true;
}

void VeltrixGGML::ContextGuard::release() {
    // Undoes just the steps that take completed. The unlock comes last, so the next holder finds
    // the executing flag already cleared.
    if (marked_executing_) {
        context_->progress_.executing = false;
    }
    if (executor_installed_) {
        vx::parallel_detail::executor = previous_executor_;
    }
    if (locked_) {
        mutex_->unlock();
    }
}

VeltrixGGML::ExecutionScope::ExecutionScope(VeltrixGGML* context) {
    if (!guard_.take(context)) {
        return;
    }
    // A throwing progress callback or refresh must not leave the context
    // locked and executing: the destructor does not run for a constructor
    // that throws.
    try {
        context->progress_.report_progress("preparing", "");
        ok_ = context->refresh_model_sources();
    } catch (...) {
        guard_.release();
        throw;
    }
}

VeltrixGGML::ExecutionScope::~ExecutionScope() {
    // Runners are ended only if the model sources were refreshed, and before the guard lets go,
    // while the context is still held exclusively.
    if (ok_) {
        guard_.context()->end_runners();
    }
    guard_.release();
}

vx_status_t VeltrixGGML::ExecutionScope::status() const {
    if (ok_) {
        return VX_STATUS_OK;
    }
    // Tells the two failures apart: a guard that never marked the context was refused because it
    // was in use, while a marked one got in but the refresh failed.
    return guard_.marked_executing() ? VX_STATUS_INIT_FAILED : VX_STATUS_BUSY;
}

// The lighter form of ExecutionScope: it takes the context without reporting progress, refreshing
// the model sources or ending runners. A refused take does not throw, so the guard's state has to
// be checked before working on the context.
VeltrixGGML::ContextOperation::ContextOperation(VeltrixGGML* context) { guard_.take(context); }

VeltrixGGML::ContextOperation::~ContextOperation() { guard_.release(); }

// ---- progress record -------------------------------------------------------------------------------

extern "C" void vx_set_stage(VeltrixGGML* context, int32_t stage, int32_t total) {
    if (context == nullptr) {
        return;
    }
    EngineInternals::progress(*context).set_stage(stage, total);
}

extern "C" vx_progress_t* vx_get_progress(VeltrixGGML* context) {
    if (context == nullptr) {
        return nullptr;
    }
    // Publishes before handing out the address, so the caller reads an up-to-date record. The
    // pointer leads into the context and is valid only as long as the context lives.
    EngineInternals::progress(*context).progress.publish();
    return &EngineInternals::progress(*context).progress;
}

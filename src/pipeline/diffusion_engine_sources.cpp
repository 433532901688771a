// Model sources of the generation context: the configuration record that owns
// its texts, the back-end setup, and the runner-group machinery.
#include <stdexcept>
#include <string>

#include "conditioning/conditioner.h"
#include "core/api_error.h"
#include "core/log.h"
#include "extensions/generation_extension.h"
#include "model/adapter/lora.h"
#include "model/diffusion/control.h"
#include "model/diffusion/ip_adapter.h"
#include "model/diffusion/model.h"
#include "model/te/clip.h"
#include "model/vae/audio_vae.h"
#include "model/vae/vae.h"
#include "pipeline/diffusion_engine.h"
#include "registry/model_registry.h"

// ---- owned configuration ------------------------------------------------------------

VeltrixGGML::ModelConfig::ModelConfig(const vx::ContextConfig& config) : vx::ContextConfig(config) { own_all(config); }

// The base copy brings over pointers into the other record's texts, so own_all must run in the
// body to replace them with texts this record owns. A new owned text option needs a place in
// own_all's list, or a copy would still point into a record that may be destroyed first.
VeltrixGGML::ModelConfig::ModelConfig(const ModelConfig& other)
    : vx::ContextConfig(other),
      models(other.models),
      control_net_id(other.control_net_id),
      has_tae(other.has_tae),
      has_audio_vae(other.has_audio_vae),
      photo_maker_loaded(other.photo_maker_loaded),
      has_motion_module(other.has_motion_module) {
    own_all(other);
}

// Null becomes an empty text, which lets readers test the first character or build a std::string
// without a null check. The pointer stays good only while owned_texts keeps its elements in place
// as it grows: a container that moved short strings would leave earlier options dangling.
const char* VeltrixGGML::ModelConfig::own(const char* text) {
    owned_texts.emplace_back(text != nullptr ? text : "");
    return owned_texts.back().c_str();
}

// Walks the text options through pointers to members and points each one at a fresh copy. Both
// constructors call it after the base copy has set the options that are not texts, so this
// function has only the texts and the embedding list to repair.
void VeltrixGGML::ModelConfig::own_all(const vx::ContextConfig& source) {
    for (const char* vx::ContextConfig::*member :
         {&vx::ContextConfig::model_path, &vx::ContextConfig::clip_l_path, &vx::ContextConfig::clip_g_path,
          &vx::ContextConfig::clip_vision_path, &vx::ContextConfig::t5xxl_path, &vx::ContextConfig::llm_path,
          &vx::ContextConfig::llm_vision_path, &vx::ContextConfig::diffusion_model_path,
          &vx::ContextConfig::tokenizer, &vx::ContextConfig::flash_attn_mode, &vx::ContextConfig::conv_direct_mode,
          &vx::ContextConfig::high_noise_diffusion_model_path, &vx::ContextConfig::uncond_diffusion_model_path,
          &vx::ContextConfig::embeddings_connectors_path, &vx::ContextConfig::vae_path,
          &vx::ContextConfig::audio_vae_path, &vx::ContextConfig::audio_encoder_path, &vx::ContextConfig::taesd_path,
          &vx::ContextConfig::control_net_path, &vx::ContextConfig::ip_adapter_path,
          &vx::ContextConfig::motion_module_path, &vx::ContextConfig::photo_maker_path,
          &vx::ContextConfig::pulid_weights_path, &vx::ContextConfig::tensor_type_rules, &vx::ContextConfig::max_vram,
          &vx::ContextConfig::backend, &vx::ContextConfig::params_backend, &vx::ContextConfig::split_mode,
          &vx::ContextConfig::rpc_servers, &vx::ContextConfig::model_args}) {
        this->*member = own(source.*member);
    }
    // Embeddings are a list of name and path pairs, so both the texts and the array holding them
    // need copies. A null list with a count of 3 runs the loop zero times and ends as a null list
    // with count 0.
    owned_embeddings.clear();
    for (uint32_t i = 0; source.embeddings != nullptr && i < source.embedding_count; ++i) {
        const char* name = own(source.embeddings[i].name);
        const char* path = own(source.embeddings[i].path);
        owned_embeddings.push_back(vx_embedding_t{name, path});
    }
    // Taken only after the loop, because push_back may move the array and leave an earlier data()
    // pointer stale.
    embeddings      = owned_embeddings.empty() ? nullptr : owned_embeddings.data();
    embedding_count = static_cast<uint32_t>(owned_embeddings.size());
}

// Keeps, for a component key, the bare file name without its folders. An empty path removes the
// entry, which is how an unloaded ControlNet leaves the list.
void VeltrixGGML::ModelConfig::record_model(const std::string& key, const std::string& path) {
    if (path.empty()) {
        models.erase(key);
        return;
    }
    // Both separators count, whichever comes last: "models/sd\base.gguf" gives "base.gguf", and a
    // path with neither is kept whole.
    const size_t cut = path.find_last_of("/\\");
    models[key]      = cut == std::string::npos ? path : path.substr(cut + 1);
}

// Sets the loader's file id, the path and the models entry together so they agree. Id 0 with an
// empty path means no ControlNet and erases the entry. The previous path text stays in
// owned_texts, so pointers handed out earlier remain good.
void VeltrixGGML::ModelConfig::set_control_net(uint64_t id, const std::string& path) {
    control_net_id   = id;
    control_net_path = own(path.c_str());
    record_model("control_net", path);
}

// ---- reading the model files --------------------------------------------------------------

namespace {

// Warn logs the failure and goes on with the next row; Error makes init_model_loader return false
// at once.
enum class ReadFailure { Warn, Error };

// One optional file: which option names it, how it is added to the loader and what is logged. The
// info and failure texts are used as printf formats with the path as the single argument, so each
// needs exactly one %s.
struct SourceRow {
    // Also serves as the row's identity: init_model_loader compares it to pick out the rows that
    // need extra handling.
    const char* vx::ContextConfig::*option;
    const char* key;
    const char* prefix;
    const char* info;    // null: no info line
    const char* failure; // failure message
    ReadFailure level;
};

// The optional components, read in this order after the main file.
const SourceRow kComponentRows[] = {
    {&vx::ContextConfig::diffusion_model_path, "diffusion_model", "model.diffusion_model.",
     "loading diffusion model from '%s'", "loading diffusion model from '%s' failed", ReadFailure::Warn},
    {&vx::ContextConfig::high_noise_diffusion_model_path, "high_noise_diffusion_model",
     "model.high_noise_diffusion_model.", "loading high noise diffusion model from '%s'",
     "loading diffusion model from '%s' failed", ReadFailure::Warn},
    {&vx::ContextConfig::uncond_diffusion_model_path, "uncond_diffusion_model", "model.diffusion_model.uncond.",
     "loading unconditional diffusion model from '%s'", "loading unconditional diffusion model from '%s' failed",
     ReadFailure::Warn},
    {&vx::ContextConfig::clip_l_path, "clip_l", "clip_l.", "loading clip_l from '%s'", "loading clip_l from '%s' failed",
     ReadFailure::Warn},
    {&vx::ContextConfig::clip_g_path, "clip_g", "clip_g.", "loading clip_g from '%s'", "loading clip_g from '%s' failed",
     ReadFailure::Warn},
    {&vx::ContextConfig::clip_vision_path, "clip_vision", "clip_vision.", "loading clip_vision from '%s'",
     "loading clip_vision from '%s' failed", ReadFailure::Warn},
    {&vx::ContextConfig::t5xxl_path, "t5xxl", "text_encoders.t5xxl.transformer.", "loading t5xxl from '%s'",
     "loading t5xxl from '%s' failed", ReadFailure::Warn},
    {&vx::ContextConfig::pulid_weights_path, "pulid_weights", "model.diffusion_model.",
     "loading PuLID weights from '%s'", "loading PuLID weights from '%s' failed", ReadFailure::Warn},
    {&vx::ContextConfig::llm_path, "llm", "text_encoders.llm.", "loading llm from '%s'", "loading llm from '%s' failed",
     ReadFailure::Warn},
    {&vx::ContextConfig::llm_vision_path, "llm_vision", "text_encoders.llm.visual.", "loading llm vision from '%s'",
     "loading llm vision from '%s' failed", ReadFailure::Warn},
    {&vx::ContextConfig::vae_path, "vae", "vae.", "loading vae from '%s'", "loading vae from '%s' failed",
     ReadFailure::Warn},
    {&vx::ContextConfig::taesd_path, "taesd", "tae.", "loading tae from '%s'", "loading tae from '%s' failed",
     ReadFailure::Warn},
    {&vx::ContextConfig::embeddings_connectors_path, "embeddings_connectors", "embeddings_connectors.",
     "loading embeddings connectors from '%s'", "loading embeddings connectors from '%s' failed", ReadFailure::Warn},
    {&vx::ContextConfig::audio_vae_path, "audio_vae", "", "loading audio VAE from '%s'",
     "loading audio VAE weights from '%s' failed", ReadFailure::Warn},
    {&vx::ContextConfig::audio_encoder_path, "audio_encoder", "wav2vec2.", "loading audio encoder (wav2vec2) from '%s'",
     "loading audio encoder weights from '%s' failed", ReadFailure::Warn},
    {&vx::ContextConfig::motion_module_path, "motion_module", "model.diffusion_model.motion_module.",
     "loading motion module (AnimateDiff) from '%s'", "loading motion module from '%s' failed", ReadFailure::Warn},
    {&vx::ContextConfig::control_net_path, "control_net", "", nullptr,
     "init control net model loader from file failed: '%s'", ReadFailure::Error},
    {&vx::ContextConfig::ip_adapter_path, "ip_adapter", "", nullptr, "init ip-adapter model loader from file failed: '%s'",
     ReadFailure::Error},
    {&vx::ContextConfig::photo_maker_path, "photo_maker", "pmid.", nullptr,
     "loading stacked ID embedding from '%s' failed", ReadFailure::Warn},
};

} // namespace

// Adds the main file and then the component rows to the loader, noting in config what was read. A
// failed main file is logged and gets no "model" entry, but does not stop the reading. False comes
// from an Error row or from an unconditional transformer that the guidance needs and that could
// not be read.
bool VeltrixGGML::init_model_loader(ModelLoader& loader, ModelConfig& config) {
    if (config.model_path[0] != '\0') {
        LOG_INFO("loading model from '%s'", config.model_path);
        if (loader.add_file(config.model_path, "")) {
            config.record_model("model", config.model_path);
        } else {
            LOG_ERROR("init model loader from file failed: '%s'", config.model_path);
        }
    }
    std::string unread_uncond; // an unconditional transformer file that could not be read
    for (const SourceRow& row : kComponentRows) {
        const std::string path = config.*row.option;
        if (path.empty()) {
            continue;
        }
        if (row.info != nullptr) {
            LOG_INFO(row.info, path.c_str());
        }
        // Filled in by add_file; only the ControlNet row uses it, since that file is later removed
        // from the loader by its id.
        uint64_t id   = 0;
        const bool ok = loader.add_file(path, row.prefix, &id);
        // Stored before the failure check, so a failed read records false instead of leaving an
        // earlier value in place.
        if (row.option == &vx::ContextConfig::photo_maker_path) {
            config.photo_maker_loaded = ok;
        }
        if (!ok) {
            if (row.level == ReadFailure::Error) {
                LOG_ERROR(row.failure, path.c_str());
                return false;
            }
            LOG_WARN(row.failure, path.c_str());
            // Only remembered here. Whether the missing file is fatal depends on the model
            // version, which is asked of the loader once the remaining rows have been read.
            if (row.option == &vx::ContextConfig::uncond_diffusion_model_path) {
                unread_uncond = path;
            }
            if (row.option == &vx::ContextConfig::vae_path) {
                runners_.vae_load_failed = true;
            }
            continue;
        }
        // set_control_net writes the models entry itself, so this row skips the general
        // record_model below. Without a nonzero id nothing is recorded, because 0 stands for no
        // ControlNet.
        if (row.option == &vx::ContextConfig::control_net_path) {
            // The path text lives in the record itself: copy it before it is replaced.
            if (id != 0) {
                config.set_control_net(id, path);
            }
            continue;
        }
        config.record_model(row.key, path);
        // Reached only after a successful read, so these flags mean the file is in the loader, not
        // merely that a path was given.
        if (row.option == &vx::ContextConfig::taesd_path) {
            config.has_tae = true;
        } else if (row.option == &vx::ContextConfig::audio_vae_path) {
            config.has_audio_vae = true;
        } else if (row.option == &vx::ContextConfig::motion_module_path) {
            config.has_motion_module = true;
        }
    }
    // Runs after the last add_file, so the tensors of every file read above are present when the
    // names are converted.
    loader.convert_tensors_name();
    // Where the guidance runs the unconditional transformer that file holds,
    // going on without it would silently change the unconditional branch.
    // The traits are those of the files being read, whose version the
    // context takes only once they load (an update may change it).
    if (!unread_uncond.empty() && version_traits(loader.get_vx_version()).guidance_reads_uncond_model()) {
        LOG_ERROR("loading unconditional diffusion model from '%s' failed", unread_uncond.c_str());
        return false;
    }
    // GGML_TYPE_COUNT stands for no single weight type. Rules alone are enough for an override:
    // with no type but a rule text, the loader gets GGML_TYPE_COUNT together with the rules.
    const ggml_type wtype = vx_type_to_ggml_type(config.wtype);
    if (wtype != GGML_TYPE_COUNT || config.tensor_type_rules[0] != '\0') {
        loader.set_wtype_override(wtype, config.tensor_type_rules);
    }
    return true;
}

// ---- runner groups ----------------------------------------------------------------------------

std::map<uint64_t, uint64_t> VeltrixGGML::runner_source_versions(RunnerGroup group, const ModelLoader& loader) const {
    // The components come from the current context, but the versions come from the loader passed
    // in. The same function can therefore describe the running state and a candidate loader, and
    // the two maps can be compared.
    const auto found = runners_.runner_components().find(group);
    if (found == runners_.runner_components().end()) {
        throw std::out_of_range("map::at:  key not found");
    }
    std::map<uint64_t, uint64_t> versions;
    if (runners_.model_manager != nullptr) {
        versions = runners_.model_manager->source_versions(found->second, loader);
    }
    if (group == RunnerGroup::Core) {
        // Files that feed the denoiser and the prediction type belong to the core group.
        for (const auto& [id, version] : loader.file_versions({"alphas_cumprod", "v_pred", "edm_vpred", "pmid."})) {
            // emplace keeps an entry that is already there: a file id the model manager has
            // reported for a Core component is not overwritten.
            versions.emplace(id, version);
        }
    }
    return versions;
}

// Remembers which file versions the runners were built from, for later comparison. It needs a
// model manager, and it must run after the new loader is set and the runners are built, or the
// snapshot would describe other files.
void VeltrixGGML::capture_runner_sources() {
    RunnerState state;
    state.captured           = true;
    state.catalogue_revision = runners_.model_manager->loader.catalog_version;
    for (RunnerGroup group : runners_.all_runner_groups()) {
        state.sources[group] = runner_source_versions(group, runners_.model_manager->loader);
    }
    // Stored in one move at the end, so an exception while the groups are collected leaves the
    // previous state untouched.
    runners_.runner_state = std::move(state);
}

// Adds to the groups the caller insists on those whose files differ from the snapshot. With
// {Control} passed in and only the VAE file changed, the result is {Control, Vae}. It reads the
// old version, snapshot and registered weights, so it must run before anything is reset.
std::set<VeltrixGGML::RunnerGroup> VeltrixGGML::runner_groups_to_rebuild(const ModelLoader& loader,
                                                                         VXVersion new_version,
                                                                         std::set<RunnerGroup> groups) const {
    if (runners_.runner_state.captured && new_version == runners_.version) {
        for (RunnerGroup group : runners_.all_runner_groups()) {
            const auto previous = runners_.runner_state.sources.find(group);
            if (previous == runners_.runner_state.sources.end() ||
                runner_source_versions(group, loader) != previous->second) {
                groups.insert(group);
            }
        }
    } else {
        // With no valid snapshot, or with another model version, there is nothing to compare
        // against, so every group is rebuilt. This is also the way back after a failed update,
        // which leaves captured false.
        groups = runners_.all_runner_groups();
    }
    // A control branch inside the diffusion network is built with it: the two
    // groups are rebuilt together.
    if (new_version == runners_.version && runners_.version.traits().control_in_diffusion_model) {
        // {Control} becomes {Control, Core}. In the other direction, {Core} gains Control only
        // when control weights are registered, so a model without a ControlNet does not rebuild
        // that group for nothing.
        if (groups.count(RunnerGroup::Control) != 0) {
            groups.insert(RunnerGroup::Core);
        }
        if (groups.count(RunnerGroup::Core) != 0 && runners_.control_weights_registered()) {
            groups.insert(RunnerGroup::Control);
        }
    }
    return groups;
}

// Calls runner_end on the runners without freeing any; slots may be empty, so each is checked.
// reset_runners calls it while the runtime LoRA models still exist, since they are ended here too.
void VeltrixGGML::end_runners() {
    if (runners_.cond_stage_model) {
        runners_.cond_stage_model->runner_end();
    }
    // Every runner slot the context holds but the speech encoder.
    for (GGMLRunner* runner : std::initializer_list<GGMLRunner*>{
             runners_.diffusion_model.get(), runners_.high_noise_diffusion_model.get(), runners_.clip_vision.get(),
             runners_.ip_adapter.get(), runners_.first_stage_model.get(), runners_.preview_vae.get(),
             runners_.audio_vae.get(), runners_.control_net.get()}) {
        if (runner != nullptr) {
            runner->runner_end();
        }
    }
    for (const auto& extension : runners_.extensions) {
        if (extension) {
            extension->runner_end();
        }
    }
    for (const RuntimeLora& lora : loras_.runtime_loras) {
        if (lora.model) {
            lora.model->runner_end();
        }
    }
}

// Applies to the runners of every group, not just those about to be rebuilt: a runner that
// outlives the reset must not go on with an adapter once the runtime LoRAs are dropped.
void VeltrixGGML::detach_weight_adapters() {
    if (runners_.cond_stage_model) {
        runners_.cond_stage_model->set_weight_adapter(nullptr);
    }
    for (GGMLRunner* runner : runners_.model_runners()) {
        runner->set_weight_adapter(nullptr);
    }
}

// Takes down the given groups. The conditioning cache, the LoRA lists and the adapters go whatever
// the groups are, even for an empty set. Runners are ended and detached first, then their tensors
// are unregistered, and only then are the objects destroyed.
bool VeltrixGGML::reset_runners(const std::set<RunnerGroup>& groups) {
    if (conditioning_.conditioning_cache) {
        conditioning_.conditioning_cache->clear();
    }
    loras_.lora_specs.clear();
    end_runners();
    detach_weight_adapters();
    loras_.runtime_loras.clear();

    // A separate pass over the groups before any runner is destroyed: the manager lets go of the
    // parameter tensors while their owners are alive, and a failure here returns with the runner
    // objects still in place.
    for (RunnerGroup group : groups) {
        for (ModelComponent component : runners_.runner_components().at(group)) {
            if (runners_.model_manager != nullptr && !runners_.model_manager->unregister_param_tensors(component)) {
                return false;
            }
        }
    }
    for (RunnerGroup group : groups) {
        switch (group) {
            case RunnerGroup::Core:
                runners_.cond_stage_model.reset();
                runners_.diffusion_model.reset();
                runners_.high_noise_diffusion_model.reset();
                runners_.clip_vision.reset();
                runners_.ip_adapter.reset();
                // The image tokens go with the IP-Adapter runner, so that a later pass cannot be
                // given tokens from a model that is gone.
                conditioning_.ipa_cond_tokens   = {};
                conditioning_.ipa_uncond_tokens = {};
                loras_.runtime_loras.clear();
                break;
            case RunnerGroup::Vae:
                runners_.first_stage_model.reset();
                runners_.preview_vae.reset();
                runners_.audio_vae.reset();
                break;
            case RunnerGroup::Control:
                runners_.control_net.reset();
                break;
            case RunnerGroup::Extensions:
                runners_.extensions.clear();
                break;
        }
    }
    return true;
}

// Swaps in a prepared loader and rebuilds what it affects. Failures before reset_runners leave the
// context as it was. If setting the loader or building the runners fails, every group is taken
// down, so that no mix of old and new runners remains.
bool VeltrixGGML::apply_model_update(ModelLoader loader, std::unique_ptr<ModelConfig> config,
                                     std::set<RunnerGroup> groups) {
    if (runners_.model_manager == nullptr) {
        LOG_ERROR("cannot update model sources: context is not initialized");
        return false;
    }
    const VXVersion new_version = loader.get_vx_version();
    // VERSION_COUNT means the files match no known model. The check comes before the first change,
    // so the current runners stay usable.
    if (new_version == VERSION_COUNT) {
        LOG_ERROR("cannot identify updated diffusion model");
        return false;
    }
    groups                = runner_groups_to_rebuild(loader, new_version, std::move(groups));
    // Stays false until capture_runner_sources succeeds at the end. After a failure in between,
    // refresh_model_sources cannot take its early return and the next update rebuilds every group.
    runners_.runner_state.captured = false;
    if (!reset_runners(groups)) {
        return false;
    }
    if (!runners_.model_manager->set_loader(std::move(loader))) {
        reset_runners(runners_.all_runner_groups());
        return false;
    }
    // A refresh passes null and keeps the current record. The record and the version are both
    // replaced before build_runners, so the new runners are built under the new settings.
    if (config != nullptr) {
        runners_.model_config = std::move(config);
    }
    runners_.version = new_version;
    if (!build_runners(groups)) {
        reset_runners(runners_.all_runner_groups());
        return false;
    }
    capture_runner_sources();
    return true;
}

// Brings the runners up to date with the files on disk. True means either that nothing had to be
// done or that the update succeeded.
bool VeltrixGGML::refresh_model_sources() {
    if (runners_.model_manager == nullptr || runners_.model_config == nullptr) {
        LOG_ERROR("cannot refresh model sources: context is not initialized");
        return false;
    }
    bool changed = false;
    if (!runners_.model_manager->loader.files_changed(changed)) {
        return false;
    }
    // Unchanged files are not enough to stop here: the snapshot must be valid and the loader's
    // catalogue must still be at the revision it recorded. After a failed update this goes on even
    // though no file has changed.
    if (!changed && runners_.runner_state.captured &&
        runners_.model_manager->loader.catalog_version == runners_.runner_state.catalogue_revision) {
        return true;
    }
    // Refreshes a copy, so a file that cannot be read again leaves the loader in use as it was.
    // The empty group set below lets the file comparison alone decide what is rebuilt.
    ModelLoader copy = runners_.model_manager->loader;
    if (!copy.refresh_files()) {
        return false;
    }
    return apply_model_update(std::move(copy), nullptr, {});
}

// Adds the new file to a copy of the loader, removes the old one there, and hands both the loader
// and a changed configuration to apply_model_update. The operation object is held until return, so
// it covers the whole rebuild.
bool VeltrixGGML::load_control_net_from_file(const std::string& path) {
    ContextOperation operation(this);
    if (!operation.acquired()) {
        return false;
    }
    if (path.empty() || runners_.model_manager == nullptr || runners_.model_config == nullptr) {
        LOG_ERROR("cannot load ControlNet: invalid path or uninitialized context");
        return false;
    }
    ModelLoader loader = runners_.model_manager->loader;
    uint64_t id        = 0;
    if (!loader.add_file(path, "", &id)) {
        return false;
    }
    const uint64_t old_id = runners_.model_config->control_net_id;
    // Adding the file already in use may give back the same id; deleting it would then remove the
    // file just added. With old id 4 and new id 9, file 4 is removed; with 4 and 4, it stays.
    if (old_id != 0 && old_id != id && !loader.del_file(old_id)) {
        return false;
    }
    // A deep copy, so the record in use keeps its old ControlNet until the new loader has been
    // accepted.
    auto config = std::make_unique<ModelConfig>(*runners_.model_config);
    config->set_control_net(id, path);
    // Control is named explicitly so that the ControlNet is rebuilt even when the file versions
    // compare equal, as when the same file is loaded again.
    return apply_model_update(std::move(loader), std::move(config), {RunnerGroup::Control});
}

// The counterpart of loading: the Control group is rebuilt from a loader without the file. With no
// ControlNet recorded (id 0) nothing is deleted from the loader, but the update still runs and can
// succeed.
bool VeltrixGGML::unload_control_net() {
    ContextOperation operation(this);
    if (!operation.acquired()) {
        return false;
    }
    if (runners_.model_manager == nullptr || runners_.model_config == nullptr) {
        LOG_ERROR("cannot unload ControlNet: context is not initialized");
        return false;
    }
    ModelLoader loader = runners_.model_manager->loader;
    if (runners_.model_config->control_net_id != 0 && !loader.del_file(runners_.model_config->control_net_id)) {
        return false;
    }
    auto config = std::make_unique<ModelConfig>(*runners_.model_config);
    config->set_control_net(0, "");
    return apply_model_update(std::move(loader), std::move(config), {RunnerGroup::Control});
}

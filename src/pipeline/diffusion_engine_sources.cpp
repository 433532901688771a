// Model sources of the generation context: the configuration record that owns
// its texts, the back-end setup, and the runner-group machinery.
#include <string>

#include "core/log.h"
#include "pipeline/diffusion_engine.h"

// ---- owned configuration ------------------------------------------------------------

VeltrixGGML::ModelConfig::ModelConfig(const vx::ContextConfig& config) : vx::ContextConfig(config) { own_all(config); }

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

const char* VeltrixGGML::ModelConfig::own(const char* text) {
    owned_texts.emplace_back(text != nullptr ? text : "");
    return owned_texts.back().c_str();
}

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
    owned_embeddings.clear();
    for (uint32_t i = 0; source.embeddings != nullptr && i < source.embedding_count; ++i) {
        const char* name = own(source.embeddings[i].name);
        const char* path = own(source.embeddings[i].path);
        owned_embeddings.push_back(vx_embedding_t{name, path});
    }
    embeddings      = owned_embeddings.empty() ? nullptr : owned_embeddings.data();
    embedding_count = static_cast<uint32_t>(owned_embeddings.size());
}

// ---- back-ends ------------------------------------------------------------------------------

bool VeltrixGGML::init_backend() {
    std::string error;
    if (!backends.init(backend_spec.c_str(), params_backend_spec.c_str(), split_mode_spec.c_str(), &error)) {
        LOG_ERROR("backend config failed: %s", error.c_str());
        return false;
    }
    const char* name = vx_backend_module_name(VX_BACKEND_MODULE_DIFFUSION);
    if (backends.runtime_backend(VX_BACKEND_MODULE_DIFFUSION) == nullptr) {
        LOG_ERROR("failed to initialize %s backend", name);
        return false;
    }
    if (backends.params_backend(VX_BACKEND_MODULE_DIFFUSION) == nullptr) {
        LOG_ERROR("failed to initialize %s params backend", name);
        return false;
    }
    return true;
}

bool VeltrixGGML::graph_cut_layer_split_active() {
    for (VXBackendModule module : {VX_BACKEND_MODULE_DIFFUSION, VX_BACKEND_MODULE_TE}) {
        if (backends.split_mode(module) != 1 && backends.runtime_backends(module).size() > 1) {
            return true;
        }
    }
    return false;
}

// ---- runner groups ----------------------------------------------------------------------------
// Stand-ins until the runner groups are built: a context can be configured
// but no model can be read into it yet.

bool VeltrixGGML::init_model_loader(ModelLoader& loader, ModelConfig& config) {
    LOG_ERROR("model sources are not built yet");
    return false;
}

bool VeltrixGGML::apply_model_update(ModelLoader loader, std::unique_ptr<ModelConfig> config,
                                     std::set<RunnerGroup> groups) {
    LOG_ERROR("runner groups are not built yet");
    return false;
}

bool VeltrixGGML::refresh_model_sources() {
    if (model_manager == nullptr || model_config == nullptr) {
        LOG_ERROR("cannot refresh model sources: context is not initialized");
        return false;
    }
    LOG_ERROR("model sources are not built yet");
    return false;
}

void VeltrixGGML::end_runners() {}

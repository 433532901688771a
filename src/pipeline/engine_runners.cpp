// The runners' group of the generation context: which model components
// each runner group rebuilds, and the runners of the networks that exist.
#include "pipeline/engine_runners.h"

#include <initializer_list>

#include "core/execution/ggml_runner.h"
#include "model/diffusion/model.h"
#include "model/vae/vae.h"
#include "model/te/clip.h"

const std::map<EngineRunners::RunnerGroup, std::set<ModelComponent>>& EngineRunners::runner_components() {
    static const std::map<RunnerGroup, std::set<ModelComponent>> table = {
        {RunnerGroup::Core,
         {ModelComponent::Conditioner, ModelComponent::DiffusionModel, ModelComponent::HighNoiseDiffusionModel,
          ModelComponent::ClipVision, ModelComponent::IpAdapter, ModelComponent::AudioEncoder}},
        {RunnerGroup::Vae, {ModelComponent::Vae, ModelComponent::PreviewVae, ModelComponent::AudioVae}},
        {RunnerGroup::Control, {ModelComponent::ControlNet}},
        {RunnerGroup::Extensions, {ModelComponent::PhotoMaker, ModelComponent::PuLID}},
    };
    return table;
}

std::set<EngineRunners::RunnerGroup> EngineRunners::all_runner_groups() {
    return {RunnerGroup::Core, RunnerGroup::Vae, RunnerGroup::Control, RunnerGroup::Extensions};
}

std::vector<GGMLRunner*> EngineRunners::model_runners() const {
    std::vector<GGMLRunner*> list;
    for (GGMLRunner* runner :
         std::initializer_list<GGMLRunner*>{diffusion_model.get(), high_noise_diffusion_model.get(), clip_vision.get(),
                                            first_stage_model.get(), preview_vae.get()}) {
        if (runner != nullptr) {
            list.push_back(runner);
        }
    }
    return list;
}

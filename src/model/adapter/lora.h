// Adapter files of the LoRA family (low-rank LoRA with an optional middle
// factor, LoHa, LoKr and plain differences): their tensors are registered
// with the model manager like any weights; for a model parameter they give
// the weight difference the adapter adds, merged into the weights by a graph
// of their own or applied while the network's graphs are built.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/execution/ggml_runner.h"
#include "core/graph/weight_adapter.h"
#include "model_io/model_manager.h"
#include "registry/vx_version.h"

class LoraModel : public GGMLRunner {
public:
    std::string lora_id;
    float multiplier     = 1.0f;
    float metadata_alpha = -1.0f;
    std::map<std::string, ggml_tensor*> lora_tensors;
    std::map<ggml_tensor*, ggml_tensor*> copy_back;
    std::set<std::string> applied_lora_tensors;
    std::set<std::string> swapped_ff_up_tensors;
    std::set<std::string> incompatible_lora_tensors;
    std::set<std::string> incompatible_model_tensors;
    std::string file_path;
    ggml_backend_t params_backend = nullptr;
    bool source_missing           = false;
    bool preprocessed             = false;
    uint64_t source_id            = 0;
    VXVersion version             = VERSION_COUNT;
    ModelManager::ResidencyMode mode = ModelManager::ResidencyMode::Resident;
    bool params_follow_compute    = false;
    std::vector<ggml_tensor*> registered_params;
    std::map<ggml_tensor*, float> scalar_values;

    LoraModel(const std::string& lora_id, ggml_backend_t backend, ggml_backend_t params_backend,
              std::shared_ptr<ModelManager> manager, uint64_t source_id, VXVersion version,
              ModelManager::ResidencyMode mode = ModelManager::ResidencyMode::Resident,
              bool params_follow_compute = false);
    ~LoraModel() override;

    std::string get_desc() override { return "lora"; }

    // Reads the adapter's tensor list, loads its scalars and registers the
    // other tensors; the filter (of the converted name) picks the tensors kept.
    bool init_params(int n_threads, const std::function<bool(const std::string&)>& filter = nullptr);
    // Once: renames pieces of projections the model keeps fused.
    void preprocess_lora_tensors(const std::set<std::string>& model_tensor_names);

    // The difference for the model parameter `name`, shaped like `model_tensor`
    // (padded with zero rows when it is short); null when none applies or it
    // does not fit. `with_lora` adds the low-rank kinds (LoRA, LoKr).
    ggml_tensor* get_weight_diff(const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* model_tensor,
                                 bool with_lora = true);
    ggml_tensor* get_lora_weight_diff(const std::string& name, GGMLRunnerContext* ctx);
    ggml_tensor* get_raw_weight_diff(const std::string& name, GGMLRunnerContext* ctx);
    ggml_tensor* get_loha_weight_diff(const std::string& name, GGMLRunnerContext* ctx);
    ggml_tensor* get_lokr_weight_diff(const std::string& name, GGMLRunnerContext* ctx);
    // The low-rank contribution to a layer's output; null when none applies.
    ggml_tensor* get_out_diff(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w,
                              const WeightAdapter::ForwardParams& forward_params, const std::string& name);

    ggml_cgraph* build_lora_graph(const std::map<std::string, ggml_tensor*>& model_tensors,
                                  const std::set<std::string>& model_tensor_names, VXVersion version);
    bool apply(const std::map<std::string, ggml_tensor*>& model_tensors,
               const std::set<std::string>& model_tensor_names, VXVersion version, int n_threads, bool report);
    void stat(bool quiet = false);
    void release_loaded_tensors();

private:
    ModelManager* manager() const;
    ggml_tensor* find(const std::string& name) const;
    float scalar_value(ggml_tensor* t) const;
    // The names of the list that are adapter tensors of this file.
    std::vector<std::string> present(const std::vector<std::string>& names) const;
    // The weight factor of a LoRA piece and the name of the scalar that gave it ("" for none).
    float lora_factor(const std::string& piece, int64_t rank, std::string* used) const;
    ggml_tensor* swapped_up(GGMLRunnerContext* ctx, const std::string& up_name, ggml_tensor* up) const;
    void report_incompatible(const std::string& name, const std::vector<std::string>& lora_names,
                             const std::string& message);
    void unregister_params();
};

// The run-time adapter of one module: the module's LoRA models, applied in order.
class MultiLoraAdapter : public WeightAdapter {
public:
    explicit MultiLoraAdapter(std::vector<std::shared_ptr<LoraModel>> lora_models);

    ggml_tensor* patch_weight(GGMLRunnerContext* ctx, ggml_tensor* weight, const std::string& weight_name) override;
    ggml_tensor* forward_with_lora(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                                   const std::string& prefix, ForwardParams forward_params) override;
    ggml_tensor* add_lora_to_output(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* y,
                                    const std::string& prefix, ForwardParams forward_params) override;
    size_t get_extra_graph_size() override;

    const std::vector<std::shared_ptr<LoraModel>> lora_models;
};

// Merges one spec's adapter into a group of the manager's prepared parameters:
// the manager's LoRA merger (ModelManager::lora_merger), installed by whoever
// owns the manager. An adapter that loads nothing is skipped with a warning
// (true), or fails the merge when the spec is required (false).
bool merge_lora_into_params(ModelManager& manager, const ModelManager::LoraSpec& spec,
                            const ModelManager::LoraMergeGroup& group);

// The vision tower of HiDream O1 as a runner of its own: the language model's
// tower (weights under "model.visual") turns a reference image into merged
// patch embeddings in the language model's width, which the conditioner
// places into the chat sequence.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/execution/ggml_runner.h"
#include "core/records/tensor_storage.h"
#include "core/tensor/tensor.h"
#include "model/diffusion/hidream_o1/hidream_o1_config.h"
#include "model/te/llm_runner.h"
#include "model/te/llm_vision.h"

namespace HiDreamO1 {

class HiDreamO1VisionRunner : public GGMLRunner {
public:
    // The tower's settings come from HiDreamO1Config; tests may register other
    // vision settings (an LLM::LLMVisionConfig) under this runner's description.
    HiDreamO1VisionRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                          const std::string& prefix, std::shared_ptr<DeviceResidencyManager> residency_manager);
    ~HiDreamO1VisionRunner() override = default;

    std::string get_desc() override { return "hidream_o1_vision"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);

    // image [w, h, 3, 1], values -1..1, sides multiples of patch · merge.
    // The merged patch embeddings [out width, (h/32)·(w/32)]; empty (logged)
    // for an image the tower cannot take or when the run fails.
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& image, bool release_after_run);
    ggml_cgraph* build_graph(const vx::Tensor<float>& image);

    const HiDreamO1Config& config() const { return config_; }

private:
    HiDreamO1Config                   config_;
    std::shared_ptr<LLM::VisionModel> vision_;
    std::string                       prefix_;

    // Host tables of the graph last built; graph inputs point into them.
    std::vector<int32_t>  window_index_vec_;
    std::vector<int32_t>  window_inverse_index_vec_;
    std::vector<float>    window_mask_vec_;
    std::vector<float>    pe_vec_;
    LLM::PosEmbedIndices  pos_embed_indices_;
    LLM::PosEmbedWeights  pos_embed_weights_;
};

} // namespace HiDreamO1

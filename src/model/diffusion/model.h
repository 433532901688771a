// The base of every diffusion-network runner: the one call through which the
// diffusion engine evaluates any network, and the pieces every family's
// compute is made of (input checks, absent inputs as empties, the reference
// switch, positional tables as graph inputs, running the graph and giving the
// result the rank of x).
//
// A family's compute follows one shape:
//   1. check_inputs(params) (fatal when x or timesteps is missing), and
//      required_extra<Record>(params) when the family needs its record;
//   2. absent optional inputs through or_empty, reference latents through
//      dit_ref_latents when the family honours the reference switch;
//   3. request-dependent problems: an error-level log line and an empty result;
//   4. run_graph with the family's graph builder, which makes its inputs with
//      make_optional_input and its positional tables with pe_input.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/execution/ggml_runner.h"
#include "core/execution/pe_cache.h"
#include "core/tensor/tensor.h"
#include "ggml.h"
#include "model/common/rope.h"
#include "model/diffusion/model_params.h"
#include "model/diffusion/video_inputs.h"

class GGMLBlock;

class DiffusionModelRunner : public GGMLRunner {
public:
    // Weight-name prefix of the network in the model files
    // ("model.diffusion_model" for most families).
    std::string prefix;

    DiffusionModelRunner(ggml_backend_t backend, const std::string& prefix,
                         std::shared_ptr<DeviceResidencyManager> residency);

    std::string get_desc() override = 0;
    ~DiffusionModelRunner() override;

    // One evaluation of the network: the output for x, with the rank of x, or
    // an empty tensor after the reason was logged.
    virtual vx::Tensor<float> compute(int n_threads, const DiffusionParams& params) = 0;
    using GGMLRunner::compute;

    // What the network takes besides the latent and the text (video networks).
    virtual VideoInputs video_inputs() const { return VideoInputs::TextOnly; }

    // Latent cells per token along each spatial axis beyond what the engine
    // already accounts for.
    virtual int get_patch_size() const { return 1; }

    // A control branch inside the network (its record's control_in_diffusion_model):
    // whether the model files hold its weights, and its blocks by name (a
    // block's weights are registered with its name as prefix). None here.
    virtual bool has_control_weights() const { return false; }
    virtual std::map<std::string, std::shared_ptr<GGMLBlock>> control_blocks() { return {}; }

    // Why the network cannot evaluate a latent of this shape ("" when it can),
    // so that a request is refused before sampling starts.
    virtual std::string latent_error(const vx::TensorShape& shape) const { return ""; }

    // Every parameter of the network under its full name built from `prefix`.
    virtual void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) = 0;

    // ---- the common shape of a family's compute --------------------------------------------
    // x and timesteps are part of the engine's contract (fatal when missing).
    static void check_inputs(const DiffusionParams& diffusion_params);

    // The family's record; any other record breaks the engine's contract (fatal).
    template <typename T>
    static const T& required_extra(const DiffusionParams& diffusion_params) {
        const T* extra = diffusion_params.get_extra<T>();
        GGML_ASSERT(extra != nullptr);
        return *extra;
    }

    // ---- request checks shared by the families ("" when the input fits) --------------------
    // One latent [W, H, channels(, 1)] of at least one cell a side; with
    // `multiple` > 1 both sides must be multiples of it. `noun` names the input
    // in the message ("a latent", "an image"); a batch gives "x->ne[3] == 1".
    static std::string latent_shape_error(const vx::TensorShape& shape, int64_t channels, int64_t multiple = 1,
                                          const char* noun = "a latent");

    // The same check with one message for every fault, a batch included:
    // "expects <noun> [W, H, channels, 1], got <shape>".
    static std::string single_latent_error(const vx::TensorShape& shape, int64_t channels, const char* noun);

    // The checks every text-conditioned family makes of one step: the latent
    // (latent_error), one timestep, and a present context [width, L(, 1)].
    std::string step_input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                 const vx::Tensor<float>& context, int64_t width, const char* noun,
                                 const char* length = "L") const;

    // False after an error line naming the runner when x or the timesteps are
    // missing (for families that answer a request with an empty result).
    bool has_step_inputs(const DiffusionParams& diffusion_params);

    // Exactly one timestep.
    static std::string one_timestep_error(const vx::Tensor<float>& timesteps);

    // One sequence [width, L(, 1)] of at least one row (a text context, caption
    // features); `noun` and `length` name the input and its length in the message.
    static std::string sequence_shape_error(const vx::TensorShape& shape, int64_t width, const char* noun,
                                            const char* length = "L");

    // The pointed-at value, or a shared empty one for an absent input.
    template <typename T>
    static const T& or_empty(const T* value) {
        static const T empty{};
        return value != nullptr ? *value : empty;
    }

    // The reference latents that enter the network in the families that honour
    // the reference switch: none unless present and `pass_to_dit` is on.
    static const std::vector<vx::Tensor<float>>& dit_ref_latents(const DiffusionParams& diffusion_params);

    // The last step of a rotary-table generator: the table's values, made
    // periodic over each image's width and/or height when circular_x and/or
    // circular_y is set (key the cached table on both flags).
    std::vector<float> finish_rope_pe(Rope::Embedding embedding);

protected:
    // A positional table as a graph input: the cached table for the key, or the
    // generator's on a miss. Its data is read when the graph runs, so a graph
    // build looks up at most one key per table name.
    ggml_tensor* pe_input(vx::PECache& cache, const vx::PECacheKey& key,
                          const std::function<vx::Tensor<float>()>& generate);

    // Builds and runs the graph (session kept open, output read back) and
    // gives the output the rank of x; empty when the run failed.
    vx::Tensor<float> run_graph(const std::function<ggml_cgraph*()>& build_graph, int n_threads,
                                const vx::Tensor<float>& x);
};

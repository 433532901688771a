// The blocks the ZoduRuv-U3 transformer stacks: the time embedder, the
// adaptive-norm projection that turns the time embedding into shift, scale
// and gate vectors, the gated feed-forward, the transformer block with one
// joint attention over the packed sequence and modulation per token range,
// the token refiner of the prompt context, and the final layer with the
// video heads (a bank of six on the image checkpoints) and the audio head.
// Parameter shapes in the tensor library's order (a linear weight is [in, out]).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/diffusion/minimax_h3/minimax_h3_attention.h"
#include "model/diffusion/minimax_h3/minimax_h3_config.h"

namespace MiniMaxH3 {

// Tokens [start, end) of the packed sequence and the column of the
// modulation table that conditions them. For a transformer block index =
// 3·(time pair) + modality (0 video, 1 text, 2 audio); for the final layer
// index = the time pair.
struct TokenModulationSpan {
    int64_t start = 0;
    int64_t end   = 0;
    int64_t index = 0;
};

// "proj_out"(SiLU("proj_in"(x))), both F32 with biases: [in, n] -> [out, n].
class TimeEmbedder : public GGMLBlock {
public:
    TimeEmbedder(int64_t in, int64_t hidden, int64_t out);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// "linear"(SiLU(e) or e): [in, n] -> [dim·chunks·groups, n].
class AdaLayerNormModulation : public GGMLBlock {
public:
    int64_t dim;
    int32_t chunks;
    int32_t groups;
    bool apply_silu;

    AdaLayerNormModulation(int64_t in, int64_t dim, int32_t chunks, int32_t groups, bool apply_silu, bool force_f32);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* e);
};

// "fc2"(SwiGLU("fc1"(x))), the first ffn outputs of "fc1" being the gate.
// Products accumulate in F32 with a 1/128 range scale (1.0 for int8 weights,
// chosen by init_params); tokens are processed in chunks when the F32
// intermediate would not fit into one back-end buffer.
class MLP : public UnaryBlock {
public:
    int64_t ffn;

    MLP(int64_t dim, int64_t ffn, int64_t fc1_rank, int64_t fc2_rank);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override; // [dim, N, ...]
};

class TransformerBlock : public GGMLBlock {
public:
    Config config;

    TransformerBlock(const Config& config, const LowRankShape& shape);

    // x [hidden, N], H [time_embed_dim, pairs], spans contiguous in token
    // order covering all N tokens -> [hidden, N]; null without spans.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* H,
                         const std::vector<TokenModulationSpan>& spans, ggml_tensor* rope);
};

// Plain pre-norm self-attention and feed-forward, no modulation.
class TokenRefinerBlock : public GGMLBlock {
public:
    explicit TokenRefinerBlock(const Config& config);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class TokenRefiner : public GGMLBlock {
public:
    int64_t num_blocks;

    explicit TokenRefiner(const Config& config);

    // x [hidden, n_ctx] -> [hidden, n_ctx]; a graph cut after every block.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Weights of the K stacked video heads for a step from t to sigma_next on
// the PDD sigma grid: entry 0 is 1, entries without a share are 0.
std::vector<float> pdd_head_weights(float t, float sigma_next, int64_t K);

class FinalLayer : public GGMLBlock {
public:
    Config config;

    explicit FinalLayer(const Config& config);

    // x [hidden, N], H [time_embed_dim, pairs] -> (video [F, n_video], audio
    // [audio_latent_channels, n_audio] or null). t in [1e-6, 1]; sigma_next
    // must be finite when the model has a head bank.
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* H,
                                                  const TokenModulationSpan& video, const TokenModulationSpan& audio,
                                                  float t, float sigma_next);
};

} // namespace MiniMaxH3

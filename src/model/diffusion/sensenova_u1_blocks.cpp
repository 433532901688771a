// Construction of the SenseNova U1.5 blocks.

#include "model/diffusion/sensenova_u1_blocks.h"

#include <memory>
#include <utility>

#include "model/te/llm.h"

namespace SenseNovaU1 {

namespace {

// Shared by the attention norms, which pass half a head width, and the layer and final norms,
// which pass the full hidden size; all take their epsilon from the config.
std::shared_ptr<LLM::LLMRMSNorm> rms_norm(const SenseNovaU1Config& c, int64_t dim) {
    return std::make_shared<LLM::LLMRMSNorm>(dim, c.rms_norm_eps, false);
}

// Goes after the module name and before ".weight", as in "q_proj_mot_gen.weight"; the empty suffix
// beside it in the loops below gives the base set.
const char* const kGen = "_mot_gen";

} // namespace

// ---- StorageConv2d -----------------------------------------------------------------------

void StorageConv2d::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    this->prefix   = prefix;
    ggml_type type = GGML_TYPE_F16;
    // The prefix must already end in its separator, as only "weight" is appended to it.
    auto      it   = tensor_storage_map.find(prefix + "weight");
    if (it != tensor_storage_map.end()) {
        // GGML_TYPE_COUNT marks an entry without a conversion target; the stored type is then
        // kept. The block check has to run on the type chosen here: with blocks of 32, as in Q8_0,
        // a kernel 3 or 16 wide is refused, while F16 and F32 have blocks of 1 and pass at any
        // width.
        type = it->second.target_type != GGML_TYPE_COUNT ? it->second.target_type : it->second.type;
        // A block-quantised kernel needs whole blocks along its rows.
        ggml_block_require(kernel_size.second % ggml_blck_size(type) == 0, prefix + "weight",
                           "kernel width is a multiple of the stored type's block size");
    }
    // ggml puts the fastest extent first, so the pair's second member, the width, leads and the
    // height follows.
    params["weight"] =
        ggml_new_tensor_4d(ctx, type, kernel_size.second, kernel_size.first, in_channels, out_channels);
    if (bias) {
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
    }
}

// ---- Attention ---------------------------------------------------------------------------

Attention::Attention(const SenseNovaU1Config& config, int layer_index) : config(config), layer_index(layer_index) {
    // With the defaults, q is 32 x 128 = 4096 and kv is 8 x 128 = 1024, so each key/value head
    // serves four query heads. Both weight sets get the same sizes, which lets the generation
    // branch join the understanding branch's cached keys and values to its own.
    const int64_t H = config.hidden_size, D = config.head_dim;
    const int64_t q = config.num_heads * D, kv = config.num_kv_heads * D;
    for (const std::string suffix : {"", kGen}) {
        blocks["q_proj" + suffix] = std::make_shared<Linear>(H, q, false);
        blocks["k_proj" + suffix] = std::make_shared<Linear>(H, kv, false);
        blocks["v_proj" + suffix] = std::make_shared<Linear>(H, kv, false);
        blocks["o_proj" + suffix] = std::make_shared<Linear>(q, H, false);
        for (const char* norm : {"q_norm", "k_norm", "q_norm_hw", "k_norm_hw"}) {
            // Half a head, 64 of 128 by default, because normalize_and_rotate norms the two halves
            // of every head separately: one with the plain norm, the other with its "_hw" partner.
            blocks[norm + suffix] = rms_norm(config, D / 2);
        }
    }
}

// Creates no tensors, since the weights belong to the child blocks; it only checks shapes. A
// projection missing from the catalogue passes.
void Attention::init_params(ggml_context*, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    for (const std::string suffix : {"", kGen}) {
        for (const char* proj : {"q_proj", "k_proj"}) {
            const std::string name = prefix + proj + suffix + ".weight";
            auto              it   = tensor_storage_map.find(name);
            if (it != tensor_storage_map.end() && it->second.n_dims >= 1) {
                const int64_t rows = it->second.ne[it->second.n_dims - 1];
                // Testing head_dim first keeps the remainder from dividing by zero. For example,
                // 4100 rows leave 4 over 32 heads of 128 and are refused, where detection would
                // have counted 32 heads.
                ggml_block_require(config.head_dim > 0 && rows % config.head_dim == 0, name,
                                   "first extent is a multiple of head_dim");
            }
        }
    }
}

// ---- TransformerBlock --------------------------------------------------------------------

TransformerBlock::TransformerBlock(const SenseNovaU1Config& config, int layer_index) {
    // One attention child serves both branches because it holds both weight sets itself; the norms
    // and the MLP are instead doubled here by suffix.
    blocks["self_attn"] = std::make_shared<Attention>(config, layer_index);
    for (const std::string suffix : {"", kGen}) {
        blocks["input_layernorm" + suffix]          = rms_norm(config, config.hidden_size);
        blocks["post_attention_layernorm" + suffix] = rms_norm(config, config.hidden_size);
        blocks["mlp" + suffix] = std::make_shared<LLM::MLP>(config.hidden_size, config.intermediate_size, false,
                                                           LLM::MLPActivation::SILU);
    }
}

// ---- TextModel ---------------------------------------------------------------------------

TextModel::TextModel(const SenseNovaU1Config& config) : config(config) {
    blocks["embed_tokens"] = std::make_shared<Embedding>(config.vocab_size, config.hidden_size);
    for (int64_t i = 0; i < config.num_layers; i++) {
        // The index is also handed down to Attention, where it names the cached keys and values,
        // so it must differ from layer to layer.
        blocks["layers." + std::to_string(i)] = std::make_shared<TransformerBlock>(config, static_cast<int>(i));
    }
    blocks["norm"]         = rms_norm(config, config.hidden_size);
    // Only the final norm is doubled at this level; the token embedding has a single weight set.
    blocks["norm_mot_gen"] = rms_norm(config, config.hidden_size);
}

// ---- VisionEmbeddings --------------------------------------------------------------------

VisionEmbeddings::VisionEmbeddings(const SenseNovaU1Config& config) : config(config) {
    // Kernel and stride are equal in both convolutions, so patches do not overlap. With a patch of
    // 16 and a merge of 2, a 512 x 512 image becomes 32 x 32 patches and then 16 x 16 = 256
    // tokens.
    const std::pair<int, int> patch(static_cast<int>(config.patch_size), static_cast<int>(config.patch_size));
    const std::pair<int, int> merge(static_cast<int>(config.merge_size), static_cast<int>(config.merge_size));
    blocks["patch_embedding"] = std::make_shared<StorageConv2d>(config.in_channels, config.vision_dim, patch, patch);
    blocks["dense_embedding"] = std::make_shared<StorageConv2d>(config.vision_dim, config.hidden_size, merge, merge);
}

// ---- TimestepEmbedder --------------------------------------------------------------------

TimestepEmbedder::TimestepEmbedder(int64_t hidden_size, int64_t frequency_embedding_size)
    : frequency_embedding_size(frequency_embedding_size) {
    // The numbers in the names are positions in the sequence; position 1 is the SiLU, which has no
    // weights and so no block.
    blocks["mlp.0"] = std::make_shared<Linear>(frequency_embedding_size, hidden_size, true);
    blocks["mlp.2"] = std::make_shared<Linear>(hidden_size, hidden_size, true);
}

// ---- PixelDecoder ------------------------------------------------------------------------

PixelDecoder::PixelDecoder(const SenseNovaU1Config& config) {
    // The widths are fixed: the head always ends in 3 x 8 x 8 channels.
    blocks["conv1"] = std::make_shared<StorageConv2d>(config.hidden_size / 4, 1024, std::make_pair(3, 3),
                                                      std::make_pair(1, 1), std::make_pair(1, 1));
    // The 256 inputs are conv1's 1024 channels after a 2x pixel shuffle, which divides channels by
    // four. The 192 outputs become 3 colours at 8x, and with the 2x shuffle before conv1 the sides
    // grow by 2 x 2 x 8 = 32.
    blocks["conv2"] = std::make_shared<StorageConv2d>(256, 192, std::make_pair(3, 3), std::make_pair(1, 1),
                                                      std::make_pair(1, 1));
}

} // namespace SenseNovaU1

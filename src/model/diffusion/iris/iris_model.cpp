// The Iris-3B network.

#include "model/diffusion/iris/iris_model.h"

#include <memory>
#include <tuple>
#include <utility>

#include "core/graph/ggml_graph_cut.h"
#include "model/common/dit.h"
#include "model/diffusion/pid/pid.h"

namespace Iris {

using vx::ggml_graph_cut::mark_graph_cut;

IrisModel::IrisModel(IrisConfig config) : config(std::move(config)) {
    // Inside the constructor the bare name config means the parameter, already moved from, so the
    // sizes are read through the member.
    const IrisConfig& c = this->config;
    const int64_t     p2 = c.patch_size * c.patch_size;
    // The block keys are the tensor name parts that detect_from_weights looks up, such as
    // "s_embedder" and "pixel_blocks.0"; renaming one separates the network from its stored
    // weights.
    blocks["s_embedder"] = std::make_shared<Pid::PatchTokenEmbedder>(3 * p2, c.hidden_size, false, true);
    blocks["t_embedder"] = std::make_shared<Pid::PixelDiTTimestepEmbedder>(c.hidden_size, 256);
    blocks["y_embedder"] = std::make_shared<TextEmbedder>(c.text_dim, c.text_layers, c.text_heads,
                                                          c.text_mlp_hidden, c.hidden_size, c.heads, c.mlp_hidden);
    // One pair of projections serves the whole trunk; the blocks themselves hold only modulation
    // biases.
    blocks["modulation_cores.adaln_img"] = std::make_shared<Linear>(c.hidden_size, 6 * c.hidden_size, true);
    blocks["modulation_cores.adaln_txt"] = std::make_shared<Linear>(c.hidden_size, 6 * c.hidden_size, true);
    // With depth 24 and dual_depth 8, blocks 0 to 7 are two-stream and 8 to 23 single-stream.
    for (int64_t i = 0; i < c.depth; i++) {
        blocks["blocks." + std::to_string(i)] = std::make_shared<TrunkBlock>(c.hidden_size, c.head_dim, c.heads,
                                                                            c.kv_heads, c.mlp_hidden,
                                                                            i < c.dual_depth);
    }
    blocks["pixel_embedder"] = std::make_shared<Pid::PixelTokenEmbedder>(3, c.pixel_dim);
    for (int64_t i = 0; i < c.pixel_depth; i++) {
        blocks["pixel_blocks." + std::to_string(i)] =
            std::make_shared<PixelBlock>(c.hidden_size, c.patch_size, c.pixel_dim, c.pixel_hidden, c.pixel_heads);
    }
    blocks["final_layer"] = std::make_shared<Pid::FinalLayer>(c.pixel_dim, 3);
}

void IrisModel::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    // The type is F32 whatever the checkpoint stores. The last extent of 1 lets one table serve
    // every batch entry.
    params["y_pos_embedding"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, config.hidden_size, config.text_len, 1);
}

// The image is read twice: as patches for the trunk, then again as single pixels for the pixel
// blocks, with the trunk result serving as their condition.
ggml_tensor* IrisModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* text,
                                ggml_tensor* mask, ggml_tensor* joint_table, ggml_tensor* pixel_table,
                                ggml_tensor* pixel_positions) {
    ggml_context*     g = ctx->ggml_ctx;
    const IrisConfig& c = config;
    const int         p = static_cast<int>(c.patch_size);
    const int64_t     W = x->ne[0], H = x->ne[1], N = x->ne[3];
    auto unary = [&](const std::string& name, ggml_tensor* t) {
        return std::static_pointer_cast<UnaryBlock>(blocks.at(name))->forward(ctx, t);
    };

    // L is (W / p) · (H / p): a 1024 x 1024 image with p = 16 gives 4096 tokens, and both rotary
    // tables must be sized for that count.
    ggml_tensor* image = DiT::patchify(ctx, x, p, p, true); // [3·p², L, N]
    image = std::static_pointer_cast<Pid::PatchTokenEmbedder>(blocks.at("s_embedder"))->forward(ctx, image);
    // [hidden, L, N]
    const int64_t L = image->ne[1];
    ggml_tensor*  e =
        std::static_pointer_cast<Pid::PixelDiTTimestepEmbedder>(blocks.at("t_embedder"))->forward(ctx, timesteps);
    // The middle extent of 1 lets the vector broadcast over all L tokens when it is added to the
    // trunk output.
    e                      = ggml_reshape_3d(g, e, c.hidden_size, 1, N); // [hidden, 1, N]
    // The activated copy feeds only the modulation projections; e stays unactivated because it is
    // needed again after the trunk.
    ggml_tensor* s         = ggml_silu(g, e);
    ggml_tensor* image_mod = unary("modulation_cores.adaln_img", s); // [6·hidden, 1, N]
    ggml_tensor* text_mod  = unary("modulation_cores.adaln_txt", s); // [6·hidden, 1, N]

    ggml_tensor* txt = std::static_pointer_cast<TextEmbedder>(blocks.at("y_embedder"))->forward(ctx, text, mask);
    // Positions are learned per slot, so the text must fill exactly text_len slots, padding
    // included.
    txt              = ggml_add(g, txt, params.at("y_pos_embedding")); // [hidden, nt, N]

    for (int64_t i = 0; i < c.depth; i++) {
        const std::string n = std::to_string(i);
        auto block          = std::static_pointer_cast<TrunkBlock>(blocks.at("blocks." + n));
        // Each block replaces both streams, since its joint attention reads and updates text as
        // well as image tokens.
        std::tie(image, txt) = block->forward(ctx, image, txt, image_mod, text_mod, joint_table);
        // Both tensors are marked under the same block name because both cross over into the next
        // block.
        mark_graph_cut(image, "iris.blocks." + n, "x");
        mark_graph_cut(txt, "iris.blocks." + n, "y");
    }
    // The timestep enters a second time here, and the activation follows the sum. Only the image
    // stream goes on to the pixel stage.
    ggml_tensor* cond = ggml_silu(g, ggml_add(g, image, e)); // [hidden, L, N]

    // The patches move into the batch axis: 4096 patches of one image at p = 16 give [16, 256,
    // 4096], so the 256 pixels of a patch form one sequence.
    ggml_tensor* pixels = std::static_pointer_cast<Pid::PixelTokenEmbedder>(blocks.at("pixel_embedder"))
                              ->forward(ctx, x, p, pixel_positions); // [pixel_dim, p², L·N]
    for (int64_t i = 0; i < c.pixel_depth; i++) {
        const std::string n = std::to_string(i);
        // Every pixel block gets the same condition; only the pixel tokens change from block to
        // block.
        pixels = std::static_pointer_cast<PixelBlock>(blocks.at("pixel_blocks." + n))
                     ->forward(ctx, pixels, cond, pixel_table);
        mark_graph_cut(pixels, "iris.pixel_blocks." + n, "x");
    }
    ggml_tensor* out = std::static_pointer_cast<Pid::FinalLayer>(blocks.at("final_layer"))->forward(ctx, pixels);
    // [3, p², L·N]
    out = ggml_reshape_3d(g, out, 3 * c.patch_size * c.patch_size, L, N);     // [3·p², L, N]
    // The reshape above leaves the three channels of a pixel adjacent, so the last flag is false
    // here although patchify took true. The grid is passed as rows, then columns.
    return DiT::unpatchify(ctx, out, H / p, W / p, p, p, false);               // [W, H, 3, N]
}

} // namespace Iris

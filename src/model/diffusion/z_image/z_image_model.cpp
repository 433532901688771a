// The Z-Image transformer network.

#include "model/diffusion/z_image/z_image_model.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "core/graph/ggml_graph_cut.h"
#include "core/log.h"
#include "model/common/block_dit_embedders.h"
#include "model/common/dit.h"

namespace ZImage {

namespace {

using vx::ggml_graph_cut::mark_graph_cut;

// Builds the blocks of the transformer and, when the weights carry one, of its control branch, and
// wires both into a ggml graph. The constructor fixes the names and counts under which the forward
// methods later look the blocks up. forward turns latents into patch tokens and the result back
// into a latent, and forward_core runs the token streams in between. With control tokens the order
// matters: the control refiner yields the hints for the second noise refiner pass, whose result
// feeds the control layers, whose hints then enter the main layers.
const char* const kControlMarker = "control_all_x_embedder.2-1.weight";

// One more than the number that forms the second dot-separated part of
// `name` ("control_layers.7.after_proj.weight" -> 8); 0 when that part is
// missing or not a number. A number beyond kMaxZImageBlocks is refused.
int64_t control_index_count(const std::string& name) {
    // For "control_layers.7.after_proj.weight" the first dot is at 14 and the next at 16, so the
    // part is the one character at 15, "7", and the result is 8.
    const size_t first = name.find('.');
    if (first == std::string::npos) {
        return 0;
    }
    // Without a second dot find gives npos, which min clamps to the length, so "control_layers.7"
    // still yields "7".
    const size_t      end  = std::min(name.find('.', first + 1), name.size());
    const std::string part = name.substr(first + 1, end - first - 1);
    // Checking for digits first matters because strtoll would accept a sign, leading spaces or a
    // tail such as "7b".
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    // Ten or more digits are not parsed but counted as just past the limit, so no name can
    // overflow the number; nine digits fit easily.
    const int64_t count = part.size() > 9 ? kMaxZImageBlocks + 1 : std::strtoll(part.c_str(), nullptr, 10) + 1;
    // Index 1023 gives 1024 and passes, index 1024 gives 1025 and throws. The bound keeps a
    // malformed name from asking for a huge number of blocks.
    if (count > kMaxZImageBlocks) {
        throw std::runtime_error("Z-Image: control block index out of range in '" + name + "'");
    }
    return count;
}

// Searching backwards from position 0 can match at position 0 alone, so the rest of the text is
// not scanned.
bool starts_with(const std::string& text, const char* head) {
    return text.rfind(head, 0) == 0;
}

} // namespace

// Leaves the output layer to the caller, so a network with another output stage can share these
// blocks. The names set here must stay in step with those the forward code looks up and those in
// the weight files.
void add_embedders_and_blocks(GGMLBlock& network, const ZImageConfig& c, float qk_norm_eps) {
    auto& blocks     = network.blocks;
    // The cast makes the product 64-bit. A token is one flattened patch, so with 16 channels and a
    // patch side of 2 the embedder reads 16 · 4 = 64 values.
    const int64_t p2 = static_cast<int64_t>(c.patch_size) * c.patch_size;
    blocks["x_embedder"] = std::make_shared<Linear>(c.in_channels * p2, c.hidden_size, true);
    blocks["t_embedder"] = std::make_shared<TimestepEmbedder>(std::min<int64_t>(c.hidden_size, 1024), 256, 256);
    blocks["cap_embedder.0"] = std::make_shared<RMSNorm>(c.cap_feat_dim, c.norm_eps, true);
    blocks["cap_embedder.1"] = std::make_shared<Linear>(c.cap_feat_dim, c.hidden_size, true);
    // Blocks built with modulation are given the timestep embedding in forward_core; the context
    // refiner is built without it and gets null there. The index restarts at 0 in each of the
    // three groups.
    auto make_block = [&](int64_t i, bool modulation) {
        return std::make_shared<JointTransformerBlock>(static_cast<int32_t>(i), c.hidden_size, c.head_dim,
                                                       c.num_heads, c.num_kv_heads, c.multiple_of,
                                                       c.ffn_dim_multiplier, c.norm_eps, c.qk_norm, modulation,
                                                       true, false, qk_norm_eps);
    };
    for (int64_t i = 0; i < c.num_refiner_layers; i++) {
        blocks["noise_refiner." + std::to_string(i)] = make_block(i, true);
    }
    for (int64_t i = 0; i < c.num_refiner_layers; i++) {
        blocks["context_refiner." + std::to_string(i)] = make_block(i, false);
    }
    for (int64_t i = 0; i < c.num_layers; i++) {
        blocks["layers." + std::to_string(i)] = make_block(i, true);
    }
}

ZImageModel::ZImageModel(ZImageConfig config, const TensorStorageMap& tensor_storage_map)
    : config(std::move(config)) {
    // The parameter of the same name has been moved from by now, so the sizes must be read through
    // the member.
    const ZImageConfig& c = this->config;
    add_embedders_and_blocks(*this, c, 1e-6f);
    blocks["final_layer"] = std::make_shared<FinalLayer>(c.hidden_size, c.patch_size, c.out_channels);
    // A refused branch throws out of the constructor, so no model exists with a half-built branch.
    // This needs the member config to be set, as the refiner count and the sizes come from it.
    find_control_branch(tensor_storage_map);
}

// The marker weight alone decides whether there is a branch. The catalogue is then scanned for the
// block counts, and these are checked before the first control block is created.
void ZImageModel::find_control_branch(const TensorStorageMap& tensor_storage_map) {
    if (tensor_storage_map.find(kControlMarker) == tensor_storage_map.end()) {
        return;
    }
    control_enabled   = true;
    int64_t layers    = 0;
    int64_t refiners  = 0;
    // The count is the highest index plus one, not the number of names, since a block owns several
    // tensors. Indices 0, 1 and 5 give 6, so blocks 2 to 4 are built too, even with no tensors
    // listed for them.
    for (const auto& [name, storage] : tensor_storage_map) {
        if (starts_with(name, "control_layers.")) {
            layers = std::max(layers, control_index_count(name));
        } else if (starts_with(name, "control_noise_refiner.")) {
            refiners = std::max(refiners, control_index_count(name));
        }
    }
    // The narrowing loses nothing, because control_index_count returns at most kMaxZImageBlocks.
    control_num_layers         = static_cast<int32_t>(layers);
    control_num_refiner_layers = static_cast<int32_t>(refiners);
    if (!(control_num_layers > 0)) {
        throw std::runtime_error("Z-Image: control branch refused: control_num_layers > 0");
    }
    // Each noise refiner block takes exactly one hint in forward_noise_refiner_hinted. Checking
    // here turns a mismatch into a load error instead of an assertion while the graph is built.
    if (!(control_num_refiner_layers == config.num_refiner_layers)) {
        throw std::runtime_error("Z-Image: control branch refused: control_num_refiner_layers == "
                                 "config.num_refiner_layers");
    }
    const ZImageConfig& c  = config;
    const int64_t       p2 = static_cast<int64_t>(c.patch_size) * c.patch_size;
    control_blocks["control_all_x_embedder.2-1"] =
        std::make_shared<Linear>(CONTROL_IN_CHANNELS * p2, c.hidden_size, true);
    auto add_blocks = [&](const std::string& group, int32_t count) {
        for (int32_t i = 0; i < count; i++) {
            const std::string name = group + std::to_string(i);
            // The presence of the weight decides this block by block. The name is looked up
            // without a prefix, just as init_params later binds it.
            const bool before_proj =
                tensor_storage_map.find(name + ".before_proj.weight") != tensor_storage_map.end();
            control_blocks[name] = std::make_shared<ZImageControlTransformerBlock>(
                i, c.hidden_size, c.head_dim, c.num_heads, c.num_kv_heads, c.multiple_of, c.ffn_dim_multiplier,
                c.norm_eps, c.qk_norm, before_proj, true, 1e-6f);
        }
    };
    add_blocks("control_noise_refiner.", control_num_refiner_layers);
    add_blocks("control_layers.", control_num_layers);
}

void ZImageModel::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    params["cap_pad_token"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, config.hidden_size);
    params["x_pad_token"]   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, config.hidden_size);
    // These blocks live in control_blocks rather than in blocks, so they are initialised here
    // explicitly.
    for (auto& [name, control] : control_blocks) {
        control->init(ctx, tensor_storage_map, name); // control weights carry no prefix
    }
}

// The cast is unchecked: the name must belong to a joint block, not to an embedder or the final
// layer. An unknown name makes at throw std::out_of_range.
std::shared_ptr<JointTransformerBlock> ZImageModel::block(const std::string& name) {
    return std::static_pointer_cast<JointTransformerBlock>(blocks.at(name));
}

std::shared_ptr<ZImageControlTransformerBlock> ZImageModel::control_block(const std::string& name) {
    return std::static_pointer_cast<ZImageControlTransformerBlock>(control_blocks.at(name));
}

// Returns the text of the first condition that fails, so the order of the tests decides what the
// log shows when several fail.
std::string ZImageModel::control_refusal(const int64_t* x_ne, const int64_t* control_ne, bool has_refs) const {
    if (!control_enabled) {
        return "control_enabled";
    }
    if (control_ne[2] != CONTROL_IN_CHANNELS) {
        return "control_latent->ne[2] == CONTROL_IN_CHANNELS";
    }
    if (!(control_ne[0] == x_ne[0] && control_ne[1] == x_ne[1] && control_ne[3] == x_ne[3])) {
        return "control_latent->ne[0] == W && control_latent->ne[1] == H && control_latent->ne[3] == N";
    }
    // Reference latents lengthen the image token sequence, while the control tokens cover x alone,
    // so the two streams would no longer match token for token.
    if (has_refs) {
        return "ref_latents.empty()";
    }
    return "";
}

ggml_tensor* ZImageModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                  ggml_tensor* context, ggml_tensor* pe, const std::vector<ggml_tensor*>& ref_latents,
                                  ggml_tensor* control_latent, float control_strength) {
    if (control_latent != nullptr) {
        const std::string refusal = control_refusal(x->ne, control_latent->ne, !ref_latents.empty());
        if (!refusal.empty()) {
            LOG_ERROR("z_image: control latent refused: %s", refusal.c_str());
            return nullptr;
        }
    }
    const int     p = config.patch_size;
    const int64_t W = x->ne[0], H = x->ne[1];
    // The outer modulo turns a full patch of padding into none: with p = 2 a width of 65 gets 1
    // and a width of 64 gets (2 - 0) % 2 = 0.
    const int pad_w = static_cast<int>((p - W % p) % p);
    const int pad_h = static_cast<int>((p - H % p) % p);
    // The padding is worked out from x and applied to the references and the control latent as
    // well. For the control latent this gives the same token count as x, since control_refusal has
    // required equal sides.
    auto to_tokens  = [&](ggml_tensor* latent) {
        latent = ggml_ext_pad(ctx, latent, pad_w, pad_h, 0, 0, ctx->circular_x, ctx->circular_y); // [W', H', C, N]
        return DiT::patchify(ctx, latent, p, p, false);                                            // [C·p², h·w, N]
    };
    ggml_tensor*  img  = to_tokens(x);
    // Taken before the references are appended, because the prediction for x is cut out by this
    // count at the end.
    const int64_t limg = img->ne[1];
    for (ggml_tensor* ref : ref_latents) {
        img = ggml_concat(ctx->ggml_ctx, img, to_tokens(ref), 1); // [C·p², Limg + Lref, N]
    }
    ggml_tensor* control_tokens = control_latent != nullptr ? to_tokens(control_latent) : nullptr;

    ggml_tensor* out = forward_core(ctx, img, timesteps, context, pe, control_tokens, control_strength);
    // The tokens of x come first, so this drops the outputs that belong to reference tokens.
    out = ggml_ext_slice(ctx, out, 1, 0, limg, true); // [p²·C_out, Limg, N]
    // The grid is that of the padded latent: a width of 65 with p = 2 gives 33 columns, hence 66
    // values, and the slices below cut the extra one off again.
    out = DiT::unpatchify(ctx, out, (H + pad_h) / p, (W + pad_w) / p, p, p, false); // [W', H', C_out, N]
    out = ggml_ext_slice(ctx, out, 1, 0, H, true);
    out = ggml_ext_slice(ctx, out, 0, 0, W, true); // [W, H, C_out, N]
    // The sign is flipped here and not in forward_core, so a caller of forward_core gets the
    // opposite sign.
    return ggml_ext_scale(ctx, out, -1.0f);
}

ggml_tensor* ZImageModel::forward_core(GGMLRunnerContext* ctx, ggml_tensor* img_tokens, ggml_tensor* timesteps,
                                       ggml_tensor* context, ggml_tensor* pe, ggml_tensor* control_tokens,
                                       float control_strength) {
    auto t_embedder = std::static_pointer_cast<TimestepEmbedder>(blocks.at("t_embedder"));
    ggml_tensor* t_emb = t_embedder->forward(ctx, timesteps); // [256, N]
    ggml_tensor* txt   = std::static_pointer_cast<UnaryBlock>(blocks.at("cap_embedder.0"))->forward(ctx, context);
    txt = std::static_pointer_cast<UnaryBlock>(blocks.at("cap_embedder.1"))->forward(ctx, txt); // [D, Lt, N]
    ggml_tensor* img = std::static_pointer_cast<UnaryBlock>(blocks.at("x_embedder"))->forward(ctx, img_tokens);
    // [D, Limg, N]
    mark_graph_cut(txt, "z_image.prelude", "txt");
    mark_graph_cut(img, "z_image.prelude", "img");
    mark_graph_cut(t_emb, "z_image.prelude", "t_emb");
    // Counts the image tokens, references included, before filler is added; the last slice needs
    // it to leave the filler out.
    const int64_t limg = img->ne[1];

    txt = pad_tokens(ctx, txt, params.at("cap_pad_token")); // [D, Lp, N]
    img = pad_tokens(ctx, img, params.at("x_pad_token"));   // [D, Ip, N]
    const int64_t lp = txt->ne[1];
    // The caller must build pe for the padded counts. A caption of 77 tokens fills up to 96 and
    // 1000 image tokens to 1024, so pe needs 1120 positions.
    GGML_ASSERT(txt->ne[1] + img->ne[1] == pe->ne[3]);
    // Positions are stored caption first, then image, the same order in which the two streams are
    // joined below. Each refiner sees just its own part.
    ggml_tensor* pe_txt = ggml_ext_slice(ctx, pe, 3, 0, lp, true);
    ggml_tensor* pe_img = ggml_ext_slice(ctx, pe, 3, lp, pe->ne[3], true);

    // The control branch: its refiner runs first, on the control tokens
    // beside the image tokens; its hints join a second pass of the noise
    // refiner and, through the control layers, the main stream.
    ggml_tensor*              control = nullptr;
    std::vector<ggml_tensor*> ref_hints;
    if (control_tokens != nullptr) {
        // Must run before the noise refiner loop reassigns img, as the control refiner works
        // beside the padded but still unrefined image tokens.
        control = forward_control_refiner(ctx, control_tokens, img, pe_img, t_emb, control_strength, ref_hints);
    }
    for (int64_t i = 0; i < config.num_refiner_layers; i++) {
        const std::string n = std::to_string(i);
        txt = block("context_refiner." + n)->forward(ctx, txt, pe_txt, nullptr, nullptr);
        mark_graph_cut(txt, "z_image.context_refiner." + n, "txt");
    }
    // Keeps the unrefined tokens for the second pass. Reassigning img below only points it at new
    // graph nodes, so img0 still names the old one.
    ggml_tensor* img0 = img;
    for (int64_t i = 0; i < config.num_refiner_layers; i++) {
        const std::string n = std::to_string(i);
        img = block("noise_refiner." + n)->forward(ctx, img, pe_img, nullptr, t_emb);
        mark_graph_cut(img, "z_image.noise_refiner." + n, "img");
    }
    ggml_tensor* img_hinted = nullptr;
    if (control != nullptr) {
        // Runs the same noise refiner blocks, with the same weights, a second time. The result
        // goes to the control layers alone; the main stream carries on from the plain img.
        img_hinted = forward_noise_refiner_hinted(ctx, img0, pe_img, t_emb, ref_hints);
    }
    ggml_tensor* u = ggml_concat(ctx->ggml_ctx, txt, img, 1); // [D, Lp + Ip, N]
    mark_graph_cut(u, "z_image.prelude", "txt_img");
    std::vector<ggml_tensor*> hints;
    if (control != nullptr) {
        hints = forward_control_main(ctx, control, img_hinted, txt, pe, t_emb, control_strength);
    }
    GGML_ASSERT(hints.empty() || hints.size() == static_cast<size_t>(control_num_layers));
    for (int64_t i = 0; i < config.num_layers; i++) {
        const std::string n = std::to_string(i);
        u = block("layers." + n)->forward(ctx, u, pe, nullptr, t_emb);
        // Hint j is added after main layer 2j. With 15 hints and 30 layers, layer 0 takes hint 0,
        // layer 2 takes hint 1 and layer 28 takes hint 14, while odd layers take none. With fewer
        // hints, the size test leaves the later layers as they are.
        if (i % 2 == 0 && static_cast<size_t>(i / 2) < hints.size()) {
            u = ggml_add(ctx->ggml_ctx, u, hints[static_cast<size_t>(i / 2)]);
        }
        mark_graph_cut(u, "z_image.layers." + n, "txt_img");
    }
    ggml_tensor* out = std::static_pointer_cast<FinalLayer>(blocks.at("final_layer"))->forward(ctx, u, t_emb);
    // The final layer also projects caption and filler tokens, which are discarded here. With 96
    // caption positions and 1000 image tokens in 1024, positions 96 to 1095 are kept.
    return ggml_ext_slice(ctx, out, 1, lp, lp + limg, true); // [p²·C_out, Limg, N]
}

ggml_tensor* ZImageModel::forward_control_refiner(GGMLRunnerContext* ctx, ggml_tensor* control_tokens,
                                                  ggml_tensor* img, ggml_tensor* pe_img, ggml_tensor* t_emb,
                                                  float control_strength, std::vector<ggml_tensor*>& ref_hints) {
    auto embedder  = std::static_pointer_cast<UnaryBlock>(control_blocks.at("control_all_x_embedder.2-1"));
    ggml_tensor* c = embedder->forward(ctx, control_tokens); // [D, Limg, N]
    mark_graph_cut(c, "z_image.control.prelude", "control");
    // Uses the same filler as the image stream, so the control tokens reach the same padded length
    // as img and fit pe_img.
    c = pad_tokens(ctx, c, params.at("x_pad_token")); // [D, Ip, N]
    return forward_control_blocks(ctx, "noise_refiner.", control_num_refiner_layers, c, pe_img, img, t_emb,
                                  control_strength, ref_hints); // [D, Ip, N]
}

ggml_tensor* ZImageModel::forward_noise_refiner_hinted(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* pe_img,
                                                       ggml_tensor* t_emb,
                                                       const std::vector<ggml_tensor*>& ref_hints) {
    // The loop below indexes the hints by block number, so a shorter list would be read past its
    // end.
    GGML_ASSERT(ref_hints.size() == static_cast<size_t>(config.num_refiner_layers));
    for (int64_t i = 0; i < config.num_refiner_layers; i++) {
        const std::string n = std::to_string(i);
        img = block("noise_refiner." + n)->forward(ctx, img, pe_img, nullptr, t_emb);
        // The hint is added before the next block runs, so later refiner blocks work on tokens
        // that already carry the earlier hints.
        img = ggml_add(ctx->ggml_ctx, img, ref_hints[static_cast<size_t>(i)]); // [D, Ip, N]
        mark_graph_cut(img, "z_image.noise_refiner_hinted." + n, "img");
    }
    return img;
}

std::vector<ggml_tensor*> ZImageModel::forward_control_main(GGMLRunnerContext* ctx, ggml_tensor* control,
                                                            ggml_tensor* img_hinted, ggml_tensor* txt,
                                                            ggml_tensor* pe, ggml_tensor* t_emb,
                                                            float control_strength) {
    // Both sequences start with the same refined caption, so they line up position by position
    // with each other and with the full pe.
    ggml_tensor* skip = ggml_concat(ctx->ggml_ctx, txt, img_hinted, 1); // [D, Lp + Ip, N]
    ggml_tensor* c    = ggml_concat(ctx->ggml_ctx, txt, control, 1);    // [D, Lp + Ip, N]
    std::vector<ggml_tensor*> hints;
    forward_control_blocks(ctx, "layers.", control_num_layers, c, pe, skip, t_emb, control_strength, hints);
    return hints;
}

// Shared by the control refiner and the control layers. The kind "noise_refiner." with index 0
// selects the block "control_noise_refiner.0". Hints are appended in block order, which the
// callers rely on when they index them.
ggml_tensor* ZImageModel::forward_control_blocks(GGMLRunnerContext* ctx, const std::string& kind, int32_t count,
                                                 ggml_tensor* c, ggml_tensor* pe, ggml_tensor* skip,
                                                 ggml_tensor* t_emb, float control_strength,
                                                 std::vector<ggml_tensor*>& hints) {
    for (int32_t i = 0; i < count; i++) {
        const std::string n = kind + std::to_string(i);
        auto [hint, stream] = control_block("control_" + n)->forward(ctx, c, pe, skip, t_emb);
        c                   = stream;
        // The strength scales the hint but not the stream handed to the next block. A strength of
        // 0 zeroes the hints, yet the control blocks still run.
        hints.push_back(ggml_ext_scale(ctx, hint, control_strength));
        mark_graph_cut(c, "z_image.control." + n, "control");
    }
    return c;
}

} // namespace ZImage

// The LTX video autoencoder's block tree and the discovery of its stages.

#include "model/vae/ltxav/ltxav_vae.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/log.h"
#include "model/vae/clip_frames.h"
#include "model/vae/wan/wan_vae_blocks.h"

namespace LTXAVVAE {

namespace {

// Reads of the catalogue under one prefix: names are the prefix, a dot and
// the rest ("encoder.conv_in.conv.bias"); a root without prefix has no dot.
class CatalogueView {
public:
    // Stores references, so the map and the prefix string have to outlive the view. In this code
    // it lives as a local or a temporary inside functions that receive both.
    CatalogueView(const TensorStorageMap& catalogue, const std::string& prefix)
        : catalogue_(catalogue), prefix_(prefix) {}

    std::string name(const std::string& rest) const { return prefix_.empty() ? rest : prefix_ + "." + rest; }
    bool        has(const std::string& rest) const { return catalogue_.find(name(rest)) != catalogue_.end(); }
    // The first extent (a bias's length), 0 when absent.
    int64_t length(const std::string& rest) const {
        // A convolution's bias has one value for each output channel, so its length gives the
        // width without looking at the weight's layout.
        auto it = catalogue_.find(name(rest));
        return it == catalogue_.end() ? 0 : it->second.ne[0];
    }

    // Consecutive residual layers "res_blocks.0", "res_blocks.1", ... of a stage.
    int count_res_layers(const std::string& stage) const {
        // Counting stops at the first gap: layers 0, 1 and 3 count as two.
        int n = 0;
        while (has(stage + ".res_blocks." + std::to_string(n) + ".conv1.conv.bias")) {
            ++n;
        }
        return n;
    }

    // The width of the first stage after `k` that has residual layers,
    // skipping resampling stages; 0 when the chain of stages ends first.
    int64_t next_res_width(const std::string& stages, int k) const {
        // A stage with residual layers ends the search with its width, a stage with just a
        // resampling convolution is passed over, and a number with neither marks the end of the
        // chain. The loop therefore ends at the first unused stage number.
        for (int m = k + 1;; ++m) {
            const std::string stage = stages + std::to_string(m);
            if (has(stage + ".res_blocks.0.conv1.conv.bias")) {
                return length(stage + ".res_blocks.0.conv1.conv.bias");
            }
            if (!has(stage + ".conv.conv.bias")) {
                return 0;
            }
        }
    }

private:
    const TensorStorageMap& catalogue_;
    const std::string&      prefix_;
};

} // namespace

// ---- stage discovery --------------------------------------------------------------------------

std::vector<EncoderConfig::Block> discover_encoder_blocks(const TensorStorageMap& catalogue,
                                                          const std::string& prefix) {
    // Walks the numbered stages until one has neither kind of marker tensor. The variable current
    // holds the width entering each stage. Residual stages state their width directly, while a
    // downsampling stage has to be classified from its own convolution and the width of the next
    // residual stage.
    const CatalogueView               cat(catalogue, prefix);
    const std::string                 stages = "encoder.down_blocks.";
    std::vector<EncoderConfig::Block> out;
    int64_t                           current = cat.length("encoder.conv_in.conv.bias");
    for (int k = 0;; ++k) {
        const std::string stage = stages + std::to_string(k);
        if (cat.has(stage + ".res_blocks.0.conv1.conv.bias")) {
            out.push_back({"res_x", cat.count_res_layers(stage), 1});
            current = cat.length(stage + ".res_blocks.0.conv1.conv.bias");
        } else if (cat.has(stage + ".conv.conv.bias")) {
            const int64_t conv_out = cat.length(stage + ".conv.conv.bias");
            const int64_t next     = cat.next_res_width(stages, k);
            int64_t       g        = 1;
            // The multiplier is the growth in width across the stage, 128 to 256 giving 2. It
            // stays 1 when the width does not grow by a whole factor or no residual stage follows.
            if (current >= 1 && next >= 1 && next % current == 0 && next / current >= 2) {
                g = next / current;
            }
            std::string kind;
            // Folding pixels into channels multiplies the convolution's width by the number of
            // positions merged, so the quotient reveals the kind: 2 for time, 4 for height and
            // width, 8 for all three. A convolution of 64 channels before a stage of 256 gives 4,
            // hence compress_space_res.
            if (conv_out >= 1 && next >= 1 && next % conv_out == 0) {
                const int64_t f = next / conv_out;
                kind = f == 2 ? "compress_time_res" : f == 4 ? "compress_space_res" : f == 8 ? "compress_all_res" : "";
            }
            // An empty kind covers both an unlisted quotient and a missing next width. The stage
            // is still entered, so later stages keep their numbers.
            if (kind.empty()) {
                LOG_WARN("unexpected LTX VAE encoder downsample factor at '%s': conv_out=%lld current=%lld "
                         "next=%lld, falling back to compress_all_res x%d",
                         cat.name(stage).c_str(), (long long)conv_out, (long long)current, (long long)next, (int)g);
                kind = "compress_all_res";
            }
            out.push_back({kind, 0, static_cast<int>(g)});
            // The width moves on to that of the next residual stage. When two resampling stages
            // follow each other, the first one thus gets the whole growth and the second a
            // multiplier of 1.
            current = next >= 1 ? next : current * g;
        } else {
            break;
        }
    }
    return out;
}

// Used by the Encoder when no stage is found and the version is at least 2. Four downsampling
// stages double the width each, so 128 channels end as 2048; three of them halve time and three
// halve height and width.
std::vector<EncoderConfig::Block> default_encoder_blocks() {
    return {{"res_x", 4, 1},           {"compress_space_res", 0, 2}, {"res_x", 6, 1},
            {"compress_time_res", 0, 2}, {"res_x", 6, 1},            {"compress_all_res", 0, 2},
            {"res_x", 2, 1},           {"compress_all_res", 0, 2},   {"res_x", 2, 1}};
}

// Mirrors the encoder's walk with shrinking widths, starting from first_width because the first
// stage may already be an upsampling one, which has to be compared with its input width.
std::vector<DecoderConfig::Block> discover_decoder_blocks(const TensorStorageMap& catalogue,
                                                          const std::string& prefix, int64_t first_width) {
    const CatalogueView               cat(catalogue, prefix);
    const std::string                 stages = "decoder.up_blocks.";
    std::vector<DecoderConfig::Block> out;
    int64_t                           current = first_width;
    for (int k = 0;; ++k) {
        const std::string stage = stages + std::to_string(k);
        if (cat.has(stage + ".res_blocks.0.conv1.conv.bias")) {
            out.push_back({"res_x", cat.count_res_layers(stage), 1});
            current = cat.length(stage + ".res_blocks.0.conv1.conv.bias");
        } else if (cat.has(stage + ".conv.conv.bias")) {
            int64_t next = cat.next_res_width(stages, k);
            // Without a following residual stage, or when its width does not divide the current
            // one, the stage is taken to halve the width. The result is kept at 1 or more, since
            // it is a divisor below.
            if (next < 1 || current % next != 0) {
                next = std::max<int64_t>(current / 2, 1);
            }
            const int64_t conv_out = cat.length(stage + ".conv.conv.bias");
            // The convolution makes the channels that are then unfolded into pixels, so its width
            // over the output width is the number of positions gained. With current = 1024, next =
            // 512 and a convolution of 4096, the factor is 8 and the multiplier 2, giving
            // compress_all.
            const int64_t factor   = conv_out / next;
            int64_t       r        = current / next;
            // The multiplier must not be 0, because the Decoder constructor divides its running
            // width by it.
            if (r < 2) {
                r = 1;
            }
            std::string kind = factor == 2   ? "compress_time"
                               : factor == 4 ? "compress_space"
                               : factor == 8 ? "compress_all"
                                             : "";
            if (kind.empty()) {
                LOG_WARN("unexpected LTX VAE upsample factor at '%s': conv_out=%lld current=%lld next=%lld, "
                         "falling back to compress_all x%d",
                         cat.name(stage).c_str(), (long long)conv_out, (long long)current, (long long)next, (int)r);
                kind = "compress_all";
            }
            out.push_back({kind, 0, static_cast<int>(r)});
            current = next;
        } else {
            break;
        }
    }
    return out;
}

// ---- Encoder ----------------------------------------------------------------------------------

Encoder::Encoder(int version, const TensorStorageMap& catalogue, const std::string& prefix, int patch_size,
                 int64_t in_channels, int64_t latent_channels)
    : version(version), patch_size(patch_size), in_channels(in_channels), latent_channels(latent_channels) {
    // Stages found in the catalogue are used for every version. The version matters when none are
    // found: below 2 that is an error, from 2 on the default list applies.
    stages = discover_encoder_blocks(catalogue, prefix);
    if (stages.empty()) {
        if (version < 2) {
            throw std::runtime_error("cannot build the video autoencoder's encoder from '" + prefix +
                                     "': no encoder stage found: LTX VAE encoder is only implemented for version >= 2");
        }
        stages = default_encoder_blocks();
    }
    // The bias length is 0 when the tensor is absent, which ends construction with an exception
    // before a block of zero width is made.
    int64_t c = CatalogueView(catalogue, prefix).length("encoder.conv_in.conv.bias");
    if (c <= 0) {
        throw std::runtime_error("cannot build the video autoencoder's encoder from '" + prefix +
                                 "': no width for encoder.conv_in: channels > 0");
    }
    // Patchifying moves each patch's pixels into channels, so 3 colours with a patch size of 4
    // enter as 48 channels. From here on, c is the width leaving the last block built.
    blocks["conv_in"] = std::make_shared<CausalConv3d>(in_channels * patch_size * patch_size, c);
    for (size_t i = 0; i < stages.size(); ++i) {
        const EncoderConfig::Block& s    = stages[i];
        const std::string           name = "down_blocks." + std::to_string(i);
        if (s.name == "res_x") {
            blocks[name] = std::make_shared<UNetMidBlock3D>(c, s.num_layers, false);
            continue;
        }
        // Resampling stages widen the channels and residual ones keep them. The new width is
        // stored in c after the block is made, so the next stage is built with matching input
        // channels.
        const int64_t out = c * s.multiplier;
        if (s.name == "compress_space_res") {
            blocks[name] = std::make_shared<SpaceToDepthDownsample>(c, out, 1, 2, false);
        } else if (s.name == "compress_time_res") {
            blocks[name] = std::make_shared<SpaceToDepthDownsample>(c, out, 2, 1, false);
        } else {
            // the one convolution of the tree that accumulates in F32
            blocks[name] = std::make_shared<SpaceToDepthDownsample>(c, out, 2, 2, i == 7);
        }
        c = out;
    }
    blocks["conv_norm_out"] = std::make_shared<PixelNorm3D>(1e-8f);
    // One extra output channel holds a log-variance shared by all latent channels; forward expands
    // it.
    blocks["conv_out"]      = std::make_shared<CausalConv3d>(c, latent_channels + 1);
}

// Runs the blocks in the order of construction with the causal flag set throughout. The residual
// stages get a null timestep, as they were built without timestep conditioning.
ggml_tensor* Encoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    x = std::static_pointer_cast<CausalConv3d>(blocks["conv_in"])->forward(ctx, x, true);
    for (size_t i = 0; i < stages.size(); ++i) {
        auto block = blocks["down_blocks." + std::to_string(i)];
        if (stages[i].name == "res_x") {
            x = std::static_pointer_cast<UNetMidBlock3D>(block)->forward(ctx, x, nullptr, true);
        } else {
            x = std::static_pointer_cast<SpaceToDepthDownsample>(block)->forward(ctx, x, true);
        }
    }
    x = std::static_pointer_cast<PixelNorm3D>(blocks["conv_norm_out"])->forward(ctx, x);
    x = ggml_silu_inplace(g, x);
    x = std::static_pointer_cast<CausalConv3d>(blocks["conv_out"])->forward(ctx, x, true); // [w, h, t, latent + 1]

    // the log-variance channel repeated behind the means
    ggml_tensor* logvar = ggml_ext_slice(ctx, x, 3, latent_channels, latent_channels + 1); // [w, h, t, 1]
    // With 128 latent channels the convolution yields 129. Channel 128 is repeated 127 times and
    // appended, which makes 256: 128 means followed by 128 equal log-variances, ready to be split
    // in half.
    logvar = ggml_ext_repeat_4d(ctx, logvar, x->ne[0], x->ne[1], x->ne[2], latent_channels - 1);
    return ggml_concat(g, x, logvar, 3); // [w, h, t, 2·latent]
}

// ---- Decoder ----------------------------------------------------------------------------------

Decoder::Decoder(int version, const TensorStorageMap& catalogue, const std::string& prefix, int patch_size,
                 bool causal, bool timestep_conditioning, int64_t latent_channels, int64_t base_channels)
    : version(version),
      patch_size(patch_size),
      causal(causal),
      timestep_conditioning(timestep_conditioning),
      latent_channels(latent_channels),
      base_channels(base_channels) {
    const CatalogueView cat(catalogue, prefix);
    // The stored width takes precedence, and base_channels stands in when the bias is absent.
    int64_t c = cat.has("decoder.conv_in.conv.bias") ? cat.length("decoder.conv_in.conv.bias") : base_channels;
    if (c <= 0) {
        throw std::runtime_error("cannot build the video autoencoder's decoder from '" + prefix +
                                 "': no width for decoder.conv_in: channels > 0");
    }
    stages            = discover_decoder_blocks(catalogue, prefix, c);
    blocks["conv_in"] = std::make_shared<CausalConv3d>(latent_channels, c);
    for (size_t i = 0; i < stages.size(); ++i) {
        const DecoderConfig::Block& s    = stages[i];
        const std::string           name = "up_blocks." + std::to_string(i);
        if (s.name == "res_x") {
            blocks[name] = std::make_shared<UNetMidBlock3D>(c, s.num_layers, timestep_conditioning);
            continue;
        }
        // A time stage doubles time alone and a space stage height and width alone; the remaining
        // kind, compress_all, gets 2 for both. decoded_frames and decoded_side rely on the same
        // names, so a new kind has to be added there too.
        const int ft = s.name == "compress_space" ? 1 : 2;
        const int fs = s.name == "compress_time" ? 1 : 2;
        blocks[name] = std::make_shared<DepthToSpaceUpsample>(c, ft, fs, s.multiplier);
        // Each upsampling stage divides the width, so a decoder starting at 1024 with three
        // multipliers of 2 ends at 128.
        c /= s.multiplier;
    }
    // The table is allocated with base_channels columns and is combined with c-wide features in
    // run, so unequal widths are refused here instead of failing when the graph is built. Without
    // conditioning there is no table and any final width is accepted.
    if (timestep_conditioning && c != base_channels) {
        // the output modulation table has base_channels columns
        throw std::runtime_error(vx_format("cannot build the video autoencoder's decoder from '%s': its last stage is "
                                           "%lld wide, the timestep modulation %lld: "
                                           "ggml_nelements(timestep) == channels * parts",
                                           prefix.c_str(), (long long)c, (long long)base_channels));
    }
    blocks["conv_norm_out"] = std::make_shared<PixelNorm3D>(1e-8f);
    blocks["conv_out"]      = std::make_shared<CausalConv3d>(c, 3 * patch_size * patch_size);
    if (timestep_conditioning) {
        // Twice the width, because the embedding supplies a shift and a scale for each channel.
        blocks["last_time_embedder"] = std::make_shared<PixArtAlphaCombinedTimestepSizeEmbeddings>(2 * c);
    }
}

// Both parameters exist only with timestep conditioning, the same condition under which run reads
// them.
void Decoder::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    if (timestep_conditioning) {
        params["timestep_scale_multiplier"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
        params["last_scale_shift_table"]    = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, base_channels, 2);
    }
}

// Decodes one chunk with state kept in carry between calls. On return, trim counts frames at the
// output's time resolution.
ggml_tensor* Decoder::forward_tiled_frame(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* timestep,
                                          TemporalCarry& carry, int& trim) {
    return run(ctx, z, timestep, &carry, &trim, nullptr);
}

// Advances the streamed decoding by one step. The position and scale start afresh on each pass
// through the blocks, while the rest of the stream's state lasts from step to step. A null z is a
// step without new latent frames, and a null result means that no output frame was ready.
ggml_tensor* Decoder::forward_step(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* timestep,
                                   FrameStream& stream) {
    stream.next  = 0;
    stream.scale = 1;
    return run(ctx, z, timestep, nullptr, nullptr, &stream);
}

// Each stage that doubles time yields 2t - 1 frames. Three such stages take 16 latent frames to
// 31, 61 and 121. VideoVAE::decode sizes its clip by this number and asserts that exactly as many
// frames arrive.
int64_t Decoder::decoded_frames(int64_t t) const {
    for (const DecoderConfig::Block& s : stages) {
        if (s.name == "compress_time" || s.name == "compress_all") {
            t = 2 * t - 1;
        }
    }
    return t;
}

// Counts the doublings of the stages alone; the patch size is a further factor applied by the
// caller. Three spatial stages and a patch size of 4 enlarge a side 32 times.
int64_t Decoder::decoded_side(int64_t side) const {
    for (const DecoderConfig::Block& s : stages) {
        if (s.name == "compress_space" || s.name == "compress_all") {
            side *= 2;
        }
    }
    return side;
}

// This is t / 96 rounded up and at least 1, so the latent is consumed in at most 96 steps: 96
// frames go one at a time, 97 go two at a time.
int64_t Decoder::step_frames(int64_t t) { return std::max<int64_t>(1, (t + 95) / 96); }

size_t Decoder::stepped_graph_nodes(int64_t t) const {
    size_t convolutions = 2; // conv_in, conv_out
    for (const DecoderConfig::Block& s : stages) {
        convolutions += s.name == "res_x" ? 2 * static_cast<size_t>(s.num_layers) : 1;
    }
    // A convolution emits a frame at most one step after its input could, so
    // the steps end within one a convolution of the last latent frame; a step
    // makes a few dozen nodes a convolution.
    const size_t steps = static_cast<size_t>((t + step_frames(t) - 1) / step_frames(t)) + convolutions + 1;
    // A generous bound for sizing the graph. With t = 16 and 13 convolutions there are 16 + 13 + 1
    // = 30 steps of 48·13 + 64 = 688 nodes, 20640 in all. Adding nodes to a block may call for a
    // larger factor.
    return steps * (48 * convolutions + 64);
}

// Shared body of both decoding modes: exactly one of carry and stream is given, and trim goes with
// carry. While streaming, x may become null when a block has no frame ready, and every later block
// is still called so that it can work on the state it holds.
ggml_tensor* Decoder::run(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* timestep, TemporalCarry* carry,
                          int* trim, FrameStream* stream) {
    GGML_ASSERT((carry != nullptr) != (stream != nullptr));
    ggml_context* g = ctx->ggml_ctx;
    if (timestep_conditioning) {
        GGML_ASSERT(timestep != nullptr);
        // The stored multiplier is applied once here, so the residual stages and the final
        // embedder see the same scaled timestep.
        timestep = ggml_mul(g, timestep, ggml_ext_cast_f32(ctx, params["timestep_scale_multiplier"]));
    }
    auto conv = [&](const char* name, ggml_tensor* h) {
        auto c = std::static_pointer_cast<CausalConv3d>(blocks[name]);
        return stream != nullptr ? c->forward(ctx, h, *stream, causal) : c->forward(ctx, h, *carry, causal, *trim);
    };
    ggml_tensor* x = conv("conv_in", z);
    for (size_t i = 0; i < stages.size(); ++i) {
        auto block = blocks["up_blocks." + std::to_string(i)];
        if (stages[i].name == "res_x") {
            auto res = std::static_pointer_cast<UNetMidBlock3D>(block);
            x = stream != nullptr ? res->forward(ctx, x, timestep, causal, *stream)
                                  : res->forward(ctx, x, timestep, causal, *carry, *trim);
        } else {
            auto up = std::static_pointer_cast<DepthToSpaceUpsample>(block);
            if (stream != nullptr) {
                x = up->forward(ctx, x, causal, *stream);
            } else {
                // The block gets the trim in frames of its input, and the count is scaled
                // afterwards. A trim of 1 thus becomes 8 after three stages that double time.
                x = up->forward(ctx, x, causal, *carry, *trim);
                *trim *= up->time_factor; // now in frames of the new resolution
            }
        }
    }
    // Normalisation, modulation and activation keep no state between steps and can be skipped
    // without frames. The output convolution below is called in either case.
    if (x != nullptr) {
        x = std::static_pointer_cast<PixelNorm3D>(blocks["conv_norm_out"])->forward(ctx, x);
        if (timestep_conditioning) {
            auto embedder =
                std::static_pointer_cast<PixArtAlphaCombinedTimestepSizeEmbeddings>(blocks["last_time_embedder"]);
            ggml_tensor* emb    = embedder->forward(ctx, timestep); // [2·C, 1]
            auto [shift, scale] = get_shift_scale(ctx, params["last_scale_shift_table"], emb, base_channels, 2);
            // Computes x·(1 + scale) + shift, so a zero table and embedding would leave x
            // unchanged.
            x                   = ggml_add(g, ggml_add(g, x, ggml_mul(g, x, scale)), shift);
        }
        x = ggml_silu_inplace(g, x);
    }
    return conv("conv_out", x); // [W, H, T, 3·p²]
}

// ---- VideoVAE ---------------------------------------------------------------------------------

VideoVAE::VideoVAE(int version, bool decode_only, bool timestep_conditioning, int patch_size,
                   const TensorStorageMap& catalogue, const std::string& prefix, float decode_timestep)
    : version(version),
      decode_timestep(decode_timestep),
      timestep_conditioning(timestep_conditioning),
      patch_size(patch_size),
      decode_only(decode_only) {
    // A decode-only network has no encoder block and needs none of its tensors; encode asserts
    // that this mode is off.
    if (!decode_only) {
        blocks["encoder"] = std::make_shared<Encoder>(version, catalogue, prefix, patch_size, 3, 128);
    }
    // The decoder is built non-causal, whereas the encoder passes true in its forward calls.
    // Latents have 128 channels, the same as the decoder's base width.
    blocks["decoder"] = std::make_shared<Decoder>(version, catalogue, prefix, patch_size, false,
                                                  timestep_conditioning, 128, 128);
    blocks["per_channel_statistics"] = std::make_shared<PerChannelStatistics>();
}

// Patchifies, encodes and keeps the first half of the channels, so the result is the mean of the
// latent distribution and no noise is drawn. The repeated log-variances are discarded, and the
// means are normalised last, which decoding undoes first.
ggml_tensor* VideoVAE::encode(GGMLRunnerContext* ctx, ggml_tensor* frames) {
    GGML_ASSERT(!decode_only);
    ggml_tensor* x = WAN::WanVAE::patchify(ctx, frames, patch_size, 1);         // [W/p, H/p, T, 3·p²]
    x = std::static_pointer_cast<Encoder>(blocks["encoder"])->forward(ctx, x); // [w, h, t, 256]
    x = ggml_ext_chunk(ctx, x, 2, 3)[0];                                       // [w, h, t, 128]: the means
    return normalize_latents(ctx, ggml_ext_cont(ctx, x));
}

// Decodes the clip in short steps along time so that the whole clip need not pass through every
// block at once. The blocks keep what they need between steps in stream, and the frames of all
// steps are gathered in order.
ggml_tensor* VideoVAE::decode(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* timestep) {
    ggml_context* g       = ctx->ggml_ctx;
    auto          decoder = std::static_pointer_cast<Decoder>(blocks["decoder"]);
    ggml_tensor*  x       = un_normalize_latents(ctx, z); // [w, h, t, 128]
    const int64_t latent  = x->ne[2];
    const int64_t frames  = decoder->decoded_frames(latent);
    // In a graph, each step's frames are copied into one clip as they come;
    // without one, the steps' frames are joined.
    ggml_tensor* clip = nullptr;
    if (ctx->graph != nullptr) {
        // The full size is known beforehand from the stage list, so the destination can be
        // allocated before the first step runs.
        clip = ggml_new_tensor_4d(g, GGML_TYPE_F32, patch_size * decoder->decoded_side(x->ne[0]),
                                  patch_size * decoder->decoded_side(x->ne[1]), frames, 3);
        ggml_set_input(clip); // written here, not read: a tensor of the graph's own back-end from its start
        ggml_set_output(clip);
    }
    ggml_tensor* joined  = nullptr;
    int64_t      written = 0;
    FrameStream  stream;
    stream.cap = Decoder::step_frames(latent);
    // Steps go on after the last latent frame as long as stream.ended reads false after a step,
    // which lets blocks deliver frames they still hold. The flag is set anew before each step and
    // the stream is passed by reference, so the decoder can change it.
    for (int64_t start = 0; !stream.ended || start < latent; start += stream.cap) {
        // Bounds the steps without input by the number of slots, so a stream that does not finish
        // fails here instead of looping forever.
        GGML_ASSERT(start <= latent + stream.cap * static_cast<int64_t>(stream.slots.size() + 1));
        // The last step may be shorter: 200 latent frames go 3 at a time, and the step starting at
        // 198 takes 2.
        const int64_t end = std::min(start + stream.cap, latent);
        stream.ended      = end >= latent;
        ggml_tensor* y =
            decoder->forward_step(ctx, start < latent ? clip_frames(ctx, x, start, end) : nullptr, timestep, stream);
        // Early steps may yield nothing while the blocks wait for later frames, so written does
        // not advance.
        if (y == nullptr) {
            continue;
        }
        y = WAN::WanVAE::unpatchify(ctx, y, patch_size, 1); // [W, H, n, 3]
        GGML_ASSERT(written + y->ne[2] <= frames);
        if (clip != nullptr) {
            GGML_ASSERT(y->ne[0] == clip->ne[0] && y->ne[1] == clip->ne[1]);
            // The view starts behind the frames already written, and keeping the clip's strides
            // places each of the 3 channels in its own plane.
            ggml_tensor* part = ggml_view_4d(g, clip, y->ne[0], y->ne[1], y->ne[2], 3, clip->nb[1], clip->nb[2],
                                             clip->nb[3], static_cast<size_t>(written) * clip->nb[2]);
            // No later node reads the result of the copy, so it has to be put into the graph
            // explicitly or it would not be computed.
            in_graph_now(ctx, ggml_cpy(g, y, part));
        } else {
            joined = joined != nullptr ? ggml_concat(g, joined, y, 2) : y;
        }
        written += y->ne[2];
    }
    // Fewer frames than predicted would leave part of the clip unwritten.
    GGML_ASSERT(written == frames);
    // The clip as the graph's last node, after every copy into it.
    return clip != nullptr ? ggml_view_4d(g, clip, clip->ne[0], clip->ne[1], frames, 3, clip->nb[1], clip->nb[2],
                                          clip->nb[3], 0)
                           : joined; // [W, H, T, 3]
}

// Decodes one chunk of a longer latent, with carry holding the state between chunks. The counter
// restarts because each call walks the blocks from the beginning. The overlap is given in latent
// frames and comes back from the decoder as output frames.
ggml_tensor* VideoVAE::decode_tiled_chunk(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* timestep,
                                          TemporalCarry& carry, int overlap) {
    ggml_tensor* x = un_normalize_latents(ctx, z);
    carry.counter  = 0;
    int trim       = overlap;
    x = std::static_pointer_cast<Decoder>(blocks["decoder"])->forward_tiled_frame(ctx, x, timestep, carry, trim);
    // The trimmed frames are cut from the end of the chunk before unpatchifying, which leaves the
    // frame count alone. With no overlap the slice is skipped.
    if (trim >= 1) {
        x = ggml_ext_slice(ctx, x, 2, 0, x->ne[2] - trim); // [W/p, H/p, T - trim, 3·p²]
    }
    return WAN::WanVAE::unpatchify(ctx, x, patch_size, 1); // [W, H, T', 3]
}

// Last step of encode, applied to the means alone.
ggml_tensor* VideoVAE::normalize_latents(GGMLRunnerContext* ctx, ggml_tensor* z) {
    return std::static_pointer_cast<PerChannelStatistics>(blocks["per_channel_statistics"])->normalize(ctx, z);
}

// First step of both decoding paths, so callers pass latents in the normalised form that encode
// returns.
ggml_tensor* VideoVAE::un_normalize_latents(GGMLRunnerContext* ctx, ggml_tensor* z) {
    return std::static_pointer_cast<PerChannelStatistics>(blocks["per_channel_statistics"])->un_normalize(ctx, z);
}

} // namespace LTXAVVAE

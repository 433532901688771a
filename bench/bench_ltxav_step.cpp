// Two LTX audio-video layers at the real widths (video 3840 in 30 heads of
// 128 with a 4096-wide text context, audio 2048 in 32 heads of 64 with a
// 2048-wide one) over the 6,144 tokens of a 24 x 16 x 16 video latent, 126
// audio frames and 256 text tokens, random F16 weights, on the CPU back-end.
// The same layers run in torch (float32, the same weight values, the
// same thread count) through bench/bench_ltxav_step.py as a child process,
// timed in turns with ours. Prints the median ms per layer of ours with and
// without flash attention and of torch, ours/torch and how far the video
// outputs differ.
//
// Arguments: [runs (default 3)] [threads (default 8)].
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_block_graph.h"
#include "bench_common.h"
#include "bench_torch_peer.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "model/diffusion/ltxav/ltxav_blocks.h"
#include "model/diffusion/ltxav/ltxav_config.h"

namespace {

// Times a small stack of transformer blocks against a torch peer that works on identical numbers.
// One list of named arrays is the shared source: the main function writes it to the peer's data
// file with the weights, and the graph class turns the same list into input tensors. The plain and
// flash graphs run over a single set of block weights, so they differ only in the attention flag.
// The order matters: weights are filled before the file is written, and the peer loads that file
// before it is deleted and the timing starts.
constexpr int     kBlocks = 2;
constexpr int64_t kVideo  = 24 * 16 * 16;
constexpr int64_t kAudio  = 126;
constexpr int64_t kText   = 256;

class Layers : public GGMLBlock {
public:
    explicit Layers(const LTXAV::LTXAVConfig& c) {
        for (int i = 0; i < kBlocks; i++) {
            // With the prefix "b" these keys give weight names such as "b.transformer_blocks.0.…",
            // which the renaming in main matches by text, so both places must change together.
            blocks["transformer_blocks." + std::to_string(i)] = std::make_shared<LTXAV::BasicAVTransformerBlock>(
                c.hidden_size, c.audio_hidden_size, c.num_attention_heads, c.audio_num_attention_heads,
                c.attention_head_dim, c.audio_attention_head_dim, c.cross_attention_dim, c.audio_cross_attention_dim,
                false, false, false, true, true);
        }
    }

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* video, ggml_tensor* audio,
                         const LTXAV::BasicAVTransformerBlock::Inputs& in) {
        for (int i = 0; i < kBlocks; i++) {
            auto block = std::static_pointer_cast<LTXAV::BasicAVTransformerBlock>(
                blocks["transformer_blocks." + std::to_string(i)]);
            // Both streams are replaced at once, so block 1 reads the video and audio that block 0
            // produced, while the contexts, timesteps and tables in `in` are the same for each
            // block.
            std::tie(video, audio) = block->forward(ctx, video, audio, in);
        }
        return video; // [3840, N, 1]; the audio stream feeds it through the cross-modal exchange
    }
};

// Per (token, head) row and dimension pair the rotation (cos, -sin, sin, cos) by a random angle.
std::vector<float> rotary_table(int64_t pairs, int64_t rows, std::mt19937& rng) {
    // Angles are drawn in radians. An angle of 0.5 is stored as 0.878, -0.479, 0.479, 0.878, a 2 x
    // 2 matrix that turns a pair without changing its length.
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    std::vector<float> pe;
    pe.reserve(static_cast<size_t>(rows * pairs * 4));
    for (int64_t i = 0; i < rows * pairs; i++) {
        const float a = u(rng);
        pe.insert(pe.end(), {std::cos(a), -std::sin(a), std::sin(a), std::cos(a)});
    }
    return pe;
}

// One named input. `ne` is in ggml order, innermost dimension first, and `values` must hold
// exactly the product of `ne` floats, because only a bare pointer is handed to the graph.
struct Array {
    const char* name;
    std::vector<int64_t> ne;
    std::vector<float> values;
};

class Graph : public vx_bench::BlockGraph {
public:
    Graph(ggml_backend_t backend, bool flash, Layers& layers, const std::vector<Array>& arrays)
        : BlockGraph(backend, flash, 8192) {
        std::map<std::string, ggml_tensor*> t;
        for (const Array& a : arrays) {
            t[a.name] = ggml_new_tensor(ctx(), GGML_TYPE_F32, static_cast<int>(a.ne.size()), a.ne.data());
            input(t[a.name], a.values.data());
        }
        LTXAV::BasicAVTransformerBlock::Inputs in;
        // The keys must match the names given in main: operator[] on a missing key inserts a null
        // tensor instead of reporting an error.
        in.video_context  = t["video_context"];
        in.audio_context  = t["audio_context"];
        in.video_timestep = t["video_timestep"];
        in.audio_timestep = t["audio_timestep"];
        in.video_pe       = t["video_pe"];
        in.audio_pe       = t["audio_pe"];
        in.video_cross_pe = t["video_cross_pe"];
        in.audio_cross_pe = t["audio_cross_pe"];
        in.video_cross_ss = t["video_cross_ss"];
        in.audio_cross_ss = t["audio_cross_ss"];
        in.a2v_gate       = t["a2v_gate"];
        in.v2a_gate       = t["v2a_gate"];
        finish(layers.forward(&rc, t["video"], t["audio"], in));
    }
};

} // namespace

int main(int argc, char** argv) {
    const int runs    = vx_bench::count_arg(argc, argv, 1, 3);
    const int threads = vx_bench::count_arg(argc, argv, 2, 8);
    vx_bench::log_warnings_to_stderr();
    ggml_backend_t backend = vx_bench::cpu_backend(threads);
    const LTXAV::LTXAVConfig c;
    const int64_t VD = c.hidden_size, AD = c.audio_hidden_size, VH = c.num_attention_heads;
    const int64_t AH = c.audio_num_attention_heads, VDH = c.attention_head_dim, ADH = c.audio_attention_head_dim;

    // Two-dimensional weights F16 as in a half-precision checkpoint; scale-shift tables F32.
    Layers shape(c);
    // `shape` only serves to derive the catalogue of types; the weights that are computed with
    // belong to the second instance, `layers`.
    const TensorStorageMap catalogue = vx_bench::f16_weight_catalogue(shape, "b", "table");
    Layers layers(c);
    const auto [params, tensors, buffer] = vx_bench::block_weights(layers, catalogue, "b", backend);
    if (buffer == nullptr) {
        std::printf("cannot allocate the weights\n");
        return 1;
    }
    std::printf("LTX-AV layers: %d, video %lld wide (%lld heads of %lld, text %lld wide), audio %lld wide (%lld heads "
                "of %lld), %lld video tokens, %lld audio frames, %lld text tokens, %.2f GB of F16 weights, %d threads, "
                "median of %d runs\n",
                kBlocks, (long long)VD, (long long)VH, (long long)VDH, (long long)c.cross_attention_dim,
                (long long)AD, (long long)AH, (long long)ADH, (long long)kVideo, (long long)kAudio, (long long)kText,
                ggml_backend_buffer_get_size(buffer) / 1e9, threads, runs);
    vx_bench::print_load("at start");

    // The fixed seed makes weights and inputs repeat from one run of the program to the next.
    std::mt19937 rng(20261218);
    // Weights that map to the same name share their values: "b.transformer_blocks.1.x" becomes
    // "b.transformer_blocks.0.x", so the file needs one block's weights only. Just block 1 is
    // renamed; with a larger kBlocks, further blocks would keep their own names and values.
    const std::map<std::string, ggml_tensor*> distinct = vx_bench::fill_shared_random_weights(
        tensors,
        [](const std::string& name) {
            const std::string other = "b.transformer_blocks.1.";
            return name.rfind(other, 0) == 0 ? "b.transformer_blocks.0." + name.substr(other.size()) : name;
        },
        rng);
    // Captures the generator by reference, so each call advances it and reordering the entries
    // below changes their values.
    auto random = [&](const char* name, std::vector<int64_t> ne) {
        return Array{name, ne, vx_bench::random_tensor(vx::TensorShape(ne), rng).values()};
    };
    // The rotary tables have one row per token and head. video_pe has 64 pairs by 30 * 6,144 =
    // 184,320 rows; both cross tables use the audio head layout, so video_cross_pe has 32 pairs by
    // 32 * 6,144 = 196,608 rows.
    std::vector<Array> arrays = {
        random("video", {VD, kVideo, 1}),
        random("audio", {AD, kAudio, 1}),
        random("video_context", {c.cross_attention_dim, kText, 1}),
        random("audio_context", {c.audio_cross_attention_dim, kText, 1}),
        random("video_timestep", {6 * VD, 1}),
        random("audio_timestep", {6 * AD, 1}),
        random("video_cross_ss", {4 * VD, 1}),
        random("audio_cross_ss", {4 * AD, 1}),
        random("a2v_gate", {VD, 1}),
        random("v2a_gate", {AD, 1}),
        {"video_pe", {2, 2, VDH / 2, VH * kVideo}, rotary_table(VDH / 2, VH * kVideo, rng)},
        {"audio_pe", {2, 2, ADH / 2, AH * kAudio}, rotary_table(ADH / 2, AH * kAudio, rng)},
        {"video_cross_pe", {2, 2, ADH / 2, AH * kVideo}, rotary_table(ADH / 2, AH * kVideo, rng)},
        {"audio_cross_pe", {2, 2, ADH / 2, AH * kAudio}, rotary_table(ADH / 2, AH * kAudio, rng)},
    };

    const std::string data = vx_bench::peer_data_path("bench_ltxav_step");
    bool written           = false;
    if (FILE* f = std::fopen(data.c_str(), "wb")) {
        vx_bench::write_weights(f, distinct, 2); // without "b."
        for (const Array& a : arrays) {
            vx_bench::write_array(f, a.name, a.ne, a.values);
        }
        // Buffered bytes may reach the disk only at fclose, so its result decides whether the file
        // counts as written.
        written = std::fclose(f) == 0;
    }
    vx_bench::TorchPeer torch("bench_ltxav_step.py", threads);
    // Without a complete file the peer is never asked to load. It gets the block count because the
    // file holds a single block's weights.
    const bool torch_ready = written && torch.setup("load " + data + " " + std::to_string(kBlocks));
    std::remove(data.c_str());

    Graph plain(backend, false, layers, arrays);
    Graph flash(backend, true, layers, arrays);
    // Failing to allocate a graph ends the program, whereas a missing peer is merely passed on as
    // torch_ready.
    if (!plain.ok() || !flash.ok()) {
        std::printf("cannot allocate the graphs\n");
        return 1;
    }
    vx_bench::time_blocks_against_peer(plain, flash, torch, torch_ready, runs, kBlocks, data, {VD, kVideo, 1}, 0.70);
    vx_bench::print_load("at end");
    // The weights are released only after the last timed run, since both graphs compute from them.
    ggml_backend_buffer_free(buffer);
    ggml_free(params);
    return 0;
}

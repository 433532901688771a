// PiD blocks at the real widths on a 1024 x 1024 image (64 x 64 = 4,096
// patches, 300 text tokens): a patch block (joint text-image attention at
// 1536 in 24 heads of 64, feed-forward 4096) and a pixel block (16 x 16 pixel
// tokens of 16 per patch, compressed to 1152 in 16 heads of 72, modulation
// 24,576 wide), each with random F16 weights on the CPU back-end and the real
// positional tables. Each block kind runs in turns with torch (float32, the same
// weights, inputs and thread count) through bench/bench_pid_step.py. Prints
// per block kind the median ms of ours with and without flash attention and
// of torch, ours/torch and how far the outputs differ.
//
// Arguments: [runs (default 3)] [threads (default 8)].
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "bench_torch_peer.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "model/diffusion/pid/pid_blocks.h"
#include "model/diffusion/pid/pid_config.h"
#include "model/diffusion/pid/pid_tables.h"

namespace {

constexpr int64_t kSide  = 1024;
// One grid cell per 16 x 16 pixel patch: 1024 / 16 = 64 per side, hence 4,096 image tokens. The 16
// has to agree with patch_size in the config, which sizes the pixel tokens of each patch.
constexpr int64_t kGrid  = kSide / 16;
constexpr int64_t kImage = kGrid * kGrid;
constexpr int64_t kText  = 300;

// One block of the benchmarked kind under "b.blk".
class OneBlock : public GGMLBlock {
public:
    // Any kind other than "pixel" builds the joint text-image block. The branches in bench_kind
    // test the same string, so the input names and casts there must follow this choice.
    OneBlock(const Pid::PixelDiTConfig& c, const std::string& kind) {
        if (kind == "pixel") {
            blocks["blk"] = std::make_shared<Pid::PiTBlock>(c.pixel_dim, c.hidden_size, c.patch_size,
                                                            c.pixel_attn_dim, c.pixel_num_heads);
        } else {
            blocks["blk"] = std::make_shared<Pid::MMDiTBlockT2I>(c.hidden_size, c.num_heads, c.patch_mlp_hidden_dim);
        }
    }
};

// Draws from the caller's generator and advances it, so the order of the calls decides which
// values each input gets.
std::vector<float> random_values(int64_t n, std::mt19937& rng) {
    return vx_bench::random_tensor({n}, rng).values();
}

// Runs one block kind from start to end: weights, inputs, torch peer, two timed passes, report,
// release. Nothing is carried over to the next kind except the back-end.
void bench_kind(ggml_backend_t backend, const Pid::PixelDiTConfig& c, const std::string& kind, int runs,
                int threads) {
    // This first instance only supplies the tensor names and shapes for the catalogue; the second
    // one, built from that catalogue, receives the weights and is the one that runs.
    OneBlock shape(c, kind);
    const TensorStorageMap catalogue = vx_bench::f16_weight_catalogue(shape, "b");
    OneBlock block(c, kind);
    const auto [params, tensors, buffer] = vx_bench::block_weights(block, catalogue, "b", backend);
    if (buffer == nullptr) {
        std::printf("%s: cannot allocate the weights\n", kind.c_str());
        ggml_free(params);
        return;
    }
    // Seeding here rather than in main makes the values of a kind independent of which kinds ran
    // before it. The weights are drawn first, then the inputs in the order they are added.
    std::mt19937 rng(20251218);
    vx_bench::fill_random_weights(tensors, rng);

    // Holds the input values that go both into the peer's data file and into our graphs, so the
    // two sides compute from the same numbers.
    vx_bench::PeerInputs in;
    const int64_t d = c.hidden_size;
    if (kind == "pixel") {
        const int64_t pixels = c.patch_size * c.patch_size, head = c.pixel_attn_dim / c.pixel_num_heads;
        in.add("px", {c.pixel_dim, pixels, kImage}, random_values(c.pixel_dim * pixels * kImage, rng));
        in.add("cond", {d, kImage}, random_values(d * kImage, rng));
        // Each token has one 2 x 2 rotation per pair of head channels. A head of 1152 / 16 = 72
        // gives 36 rotations, so the table holds 4 * 36 * 4,096 = 589,824 floats.
        in.add("pe", {2, 2, head / 2, kImage},
               Pid::make_rope_2d(kGrid, kGrid, head, 10000.0f, 16.0f, c.rope_ref_h, c.rope_ref_w).values);
    } else {
        // Here a head is 1536 / 24 = 64 wide, so both tables below have 32 rotations per token.
        // Image patches are placed by row and column, text tokens by their single index.
        const int64_t head = c.hidden_size / c.num_heads;
        in.add("x", {d, kImage}, random_values(d * kImage, rng));
        in.add("y", {d, kText}, random_values(d * kText, rng));
        in.add("c", {d}, random_values(d, rng));
        in.add("pe_img", {2, 2, head / 2, kImage},
               Pid::make_rope_2d(kGrid, kGrid, head, 10000.0f, 16.0f, c.rope_ref_h, c.rope_ref_w).values);
        in.add("pe_txt", {2, 2, head / 2, kText}, Pid::make_rope_1d(kText, static_cast<int>(head), c.rope_theta));
    }

    vx_bench::TorchPeer torch("bench_pid_step.py", threads, {kind});
    const bool torch_ready = vx_bench::load_file_peer(torch, "bench_pid_step", [&](FILE* f) {
        in.write_to(f, tensors, 6); // without "b.blk."
    });
    // Builds a new graph on each call over the same weights and inputs, so the flash attention
    // switch is the only thing that differs between the two passes.
    auto time = [&](bool flash, std::vector<float>* out, const char* label) {
        vx_bench::TimedGraph g(backend, flash, 4096);
        auto input = [&](const std::string& name) { return in.input(g, name); };
        ggml_context* ctx = g.rc.ggml_ctx;
        ggml_tensor*  y   = nullptr;
        if (kind == "pixel") {
            // The cast is unchecked: it is valid only because the constructor of OneBlock stored
            // this type for the same kind.
            auto pixel = std::static_pointer_cast<Pid::PiTBlock>(block.blocks.at("blk"));
            ggml_tensor* px   = ggml_reshape_3d(ctx, input("px"), c.pixel_dim, c.patch_size * c.patch_size, kImage);
            ggml_tensor* cond = ggml_reshape_2d(ctx, input("cond"), d, kImage);
            y = pixel->forward(&g.rc, px, cond, kSide, kSide, input("pe")); // [16, 256, 4096]
        } else {
            auto patch = std::static_pointer_cast<Pid::MMDiTBlockT2I>(block.blocks.at("blk"));
            // The inputs were stored without a batch axis; the reshapes add one of length 1 and
            // leave the values in place.
            ggml_tensor* x  = ggml_reshape_3d(ctx, input("x"), d, kImage, 1);
            ggml_tensor* yt = ggml_reshape_3d(ctx, input("y"), d, kText, 1);
            ggml_tensor* cm = ggml_reshape_2d(ctx, input("c"), d, 1);
            auto [xo, yo]   = patch->forward(&g.rc, x, yt, cm, input("pe_img"), input("pe_txt"));
            // Joining along the token axis gives the graph one result that depends on both
            // outputs, so the comparison covers text and image together. The 300 text tokens come
            // first, then the 4,096 image tokens, and the peer's output has to be in that order
            // too.
            y = ggml_concat(ctx, yo, xo, 1); // [hidden, nt + L, 1]
        }
        return g.time_against(y, runs, out, torch, torch_ready, label);
    };
    std::vector<float>       plain_out, flash_out;
    const vx_bench::PairedMs plain = time(false, &plain_out, "ours/torch");
    const vx_bench::PairedMs flash = time(true, &flash_out, "ours with flash attention/torch");
    std::printf("%-6s ours: %9.1f ms, flash attention: %9.1f ms\n", kind.c_str(), plain.ours, flash.ours);
    // The output is described as one flat extent because the two kinds give results of different
    // shapes. The values compared with torch are those of the pass without flash attention.
    vx_bench::print_peer_comparison(torch, plain, flash, vx_bench::peer_data_path("bench_pid_step"),
                                    {static_cast<int64_t>(plain_out.size())}, plain_out, 0.70);
    // The weight tensors are described in params and their data lies in the buffer, so both may go
    // only after the last pass. The graphs that used them were local to the timing lambda and are
    // already gone.
    ggml_backend_buffer_free(buffer);
    ggml_free(params);
}

} // namespace

int main(int argc, char** argv) {
    const int runs    = vx_bench::count_arg(argc, argv, 1, 3);
    const int threads = vx_bench::count_arg(argc, argv, 2, 8);
    vx_bench::log_warnings_to_stderr();
    ggml_backend_t backend = vx_bench::cpu_backend(threads);
    // The default configuration is the source of all block widths and head counts; only the image
    // size and the text length are set in this benchmark.
    const Pid::PixelDiTConfig c;
    std::printf("PiD blocks on a %lld x %lld image (%lld patch tokens, %lld text tokens): width %lld, %lld heads, "
                "feed-forward %lld; pixel blocks on %lld pixel tokens of %lld per patch compressed to %lld in %lld "
                "heads; F16 weights, %d threads, median of %d runs\n",
                (long long)kSide, (long long)kSide, (long long)kImage, (long long)kText, (long long)c.hidden_size,
                (long long)c.num_heads, (long long)c.patch_mlp_hidden_dim, (long long)(c.patch_size * c.patch_size),
                (long long)c.pixel_dim, (long long)c.pixel_attn_dim, (long long)c.pixel_num_heads, threads, runs);
    // Printed before and after the runs, so a reader can tell whether other work on the machine
    // may have disturbed the timings.
    vx_bench::print_load_average();
    // The kinds run one after the other, and each releases its weights before the next allocates
    // its own, so the two sets are not in memory together.
    for (const char* kind : {"patch", "pixel"}) {
        bench_kind(backend, c, kind, runs, threads);
    }
    vx_bench::print_load_average();
    ggml_backend_free(backend);
    return 0;
}

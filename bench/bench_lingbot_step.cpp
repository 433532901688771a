// Two LingBot Video blocks at the released width (2048 in 16 heads of 128,
// three-axis rotary positions), block 0 dense (SwiGLU 6144), block 1 the
// sparse mixture of experts (128 experts of width 768 in 4 groups, the 2 best
// groups kept, 8 experts a token, one shared expert, scale 2.5), over 8,000
// video tokens (5 frames of 40 x 40 patches) and 256 text tokens, random F16
// weights, flash attention, on the CPU back-end, timed in turns with the same
// two blocks in torch (bench/bench_lingbot_step.py: float32, the same
// weight values, inputs and thread count). Prints the ms per block of both,
// ours/torch and how far the outputs differ.
//
// To keep the data file small every expert holds the values of expert 0; the
// peer views one expert's weights as all of them (the loop over the experts
// does the same work either way).
//
// Arguments: [threads (default 8)] [runs (default 3)].
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "model/common/rope.h"
#include "model/diffusion/lingbot_video/lingbot_video.h"
#include "model/diffusion/lingbot_video/lingbot_video_blocks.h"

#include "bench_common.h"
#include "bench_torch_peer.h"

namespace {

constexpr int64_t kFrames = 5, kSide = 40, kText = 256;
constexpr int64_t kTokens = kFrames * kSide * kSide + kText;

LingBotVideo::LingBotVideoConfig released() {
    LingBotVideo::LingBotVideoConfig c;
    c.depth                 = 2;
    c.experts               = 128;
    c.experts_per_tok       = 8;
    c.moe_intermediate_size = 768;
    c.n_shared_experts      = 1;
    c.n_group               = 4;
    c.topk_group            = 2;
    c.route_scale           = 2.5f;
    c.sparse_layers         = {1};
    return c;
}

// One block's parameters under `prefix` in one back-end buffer: matrices and
// expert stacks F16, norms and the modulation table F32; random values,
// every expert a copy of expert 0.
struct BlockParams {
    ggml_context*                       ctx    = nullptr;
    ggml_backend_buffer_t               buffer = nullptr;
    std::map<std::string, ggml_tensor*> tensors;

    BlockParams(const LingBotVideo::LingBotVideoConfig& c, bool sparse, const std::string& prefix,
                ggml_backend_t backend, std::mt19937& rng, LingBotVideo::LingBotVideoBlock& block) {
        LingBotVideo::LingBotVideoBlock shape(c, sparse);
        TensorStorageMap                catalogue = vx_bench::f16_weight_catalogue(shape, prefix);
        for (const char* w : {"w1", "w2", "w3"}) {
            const std::string name = prefix + ".ffn.experts." + w;
            const int64_t     in = w[1] == '2' ? c.moe_intermediate_size : c.hidden_size;
            const int64_t     ne[3] = {in, in == c.hidden_size ? c.moe_intermediate_size : c.hidden_size, c.experts};
            if (sparse) {
                catalogue[name] = TensorStorage(name, GGML_TYPE_F16, ne, 3, 0);
            }
        }
        ctx = ggml_init({ggml_tensor_overhead() * 64, nullptr, true});
        block.init(ctx, catalogue, prefix);
        block.get_param_tensors(tensors, prefix);
        buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
        std::map<std::string, ggml_tensor*> plain;
        for (const auto& [name, t] : tensors) {
            if (name.find(".experts.") == std::string::npos) {
                plain[name] = t;
            }
        }
        vx_bench::fill_random_weights(plain, rng);
        for (const auto& [name, t] : tensors) {
            if (name.find(".experts.") == std::string::npos) {
                continue;
            }
            const int64_t                         per = t->ne[0] * t->ne[1];
            const float                           a   = float(1.0 / std::sqrt(double(t->ne[0])));
            std::uniform_real_distribution<float> u(-a, a);
            std::vector<ggml_fp16_t>              one(static_cast<size_t>(per));
            for (ggml_fp16_t& e : one) {
                e = ggml_fp32_to_fp16(u(rng));
            }
            for (int64_t e = 0; e < t->ne[2]; e++) {
                ggml_backend_tensor_set(t, one.data(), size_t(e) * t->nb[2], one.size() * sizeof(ggml_fp16_t));
            }
        }
    }
    ~BlockParams() {
        ggml_backend_buffer_free(buffer);
        ggml_free(ctx);
    }

    // The weights as the peer reads them: an expert stack as expert 0 alone.
    void write(FILE* f) const {
        for (const auto& [name, t] : tensors) {
            if (name.find(".experts.") == std::string::npos) {
                vx_bench::write_array(f, name, vx_bench::extents(t), vx_bench::tensor_f32(t));
                continue;
            }
            const int64_t            per = t->ne[0] * t->ne[1];
            std::vector<ggml_fp16_t> one(static_cast<size_t>(per));
            ggml_backend_tensor_get(t, one.data(), 0, one.size() * sizeof(ggml_fp16_t));
            std::vector<float> values(static_cast<size_t>(per));
            for (int64_t i = 0; i < per; i++) {
                values[size_t(i)] = ggml_fp16_to_fp32(one[size_t(i)]);
            }
            vx_bench::write_array(f, name, {t->ne[0], t->ne[1], 1}, values);
        }
    }
};

std::vector<float> uniform(size_t n, float a, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-a, a);
    std::vector<float>                    v(n);
    for (float& e : v) {
        e = u(rng);
    }
    return v;
}

} // namespace

int main(int argc, char** argv) {
    const int threads = vx_bench::count_arg(argc, argv, 1, 8);
    const int runs    = vx_bench::count_arg(argc, argv, 2, 3);
    vx_bench::log_warnings_to_stderr();
    const LingBotVideo::LingBotVideoConfig c = released();
    std::printf("LingBot Video, 2 blocks (block 1 sparse) at width %lld over %lld video + %lld text tokens, "
                "F16 weights, %d threads, %d runs\n",
                (long long)c.hidden_size, (long long)(kTokens - kText), (long long)kText, threads, runs);
    vx_bench::print_load("before");
    ggml_backend_t backend = vx_bench::cpu_backend(threads);
    std::mt19937   rng(20261218);

    LingBotVideo::LingBotVideoBlock dense(c, false), sparse(c, true);
    BlockParams                     dense_params(c, false, "blocks.0", backend, rng, dense);
    BlockParams                     sparse_params(c, true, "blocks.1", backend, rng, sparse);

    const int64_t            h     = c.hidden_size;
    const std::vector<float> x     = uniform(size_t(h * kTokens), 1.0f, rng);
    const std::vector<float> t_mod = uniform(size_t(6 * h), 0.5f, rng); // one timestep: the same for every token
    std::vector<float>       t_tok(size_t(6 * h * kTokens));
    for (int64_t i = 0; i < kTokens; i++) {
        std::copy(t_mod.begin(), t_mod.end(), t_tok.begin() + i * 6 * h);
    }
    const std::vector<int> axes(c.axes_dims.begin(), c.axes_dims.end());
    const std::vector<float> pe = Rope::embed_nd(LingBotVideo::lingbot_video_positions(kFrames, kSide, kSide, kText),
                                                 1, float(c.rope_theta), axes);

    // The peer reads both blocks' weights and the inputs; our output goes to it after the timing.
    vx_bench::TorchPeer torch("bench_lingbot_step.py", threads);
    const bool torch_ready = vx_bench::load_file_peer(torch, "bench_lingbot_step", [&](FILE* f) {
        dense_params.write(f);
        sparse_params.write(f);
        vx_bench::write_array(f, "x", {h, kTokens}, x);
        vx_bench::write_array(f, "t_mod", {6 * h, 1}, t_mod);
        vx_bench::write_array(f, "pe", {2, 2, c.head_dim / 2, kTokens}, pe);
    });

    std::vector<float>   out;
    vx_bench::TimedGraph g(backend, true);
    ggml_tensor*         xt   = g.input(GGML_TYPE_F32, h, kTokens, 1, x.data());
    ggml_tensor*         mt   = g.input(GGML_TYPE_F32, 6 * h, kTokens, 1, t_tok.data());
    ggml_tensor*         pe_t = ggml_new_tensor_4d(g.rc.ggml_ctx, GGML_TYPE_F32, 2, 2, c.head_dim / 2, kTokens);
    g.rc.set_backend_tensor_data(pe_t, pe.data());
    ggml_tensor* y = sparse.forward(&g.rc, dense.forward(&g.rc, xt, mt, pe_t), mt, pe_t); // [h, N, 1]
    const vx_bench::PairedMs ms = g.time_against(y, runs, &out, torch, torch_ready);
    std::printf("ours:  %8.1f ms per block\n", ms.ours / 2);
    if (ms.peer > 0.0) {
        const std::string diff =
            vx_bench::peer_output_diff(torch, vx_bench::peer_data_path("bench_lingbot_step"), {h, kTokens}, out);
        std::printf("torch: %8.1f ms per block  (%s); ours/torch %.2f median (goal <= 0.70: %s)\n", ms.peer / 2,
                    diff.c_str(), ms.ratio.median, ms.ratio.median <= 0.70 ? "met" : "missed");
    } else {
        std::printf("torch: not available\n");
    }
    vx_bench::print_load("after");
    return 0;
}

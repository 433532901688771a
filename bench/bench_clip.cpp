// The CLIP encoders at full size on the CPU back-end with 8 threads, linear
// weights and the token table in F16 (random weights made from a seed):
// median ms of the CLIP-L text tower on one 77-token chunk and of the ViT-H
// vision tower on one 224x224 image (pooled, compute buffers freed after the
// call as the engine does), each timed in turns with the torch
// re-implementation with the same weights and threads (bench/bench_clip.py),
// and the median ours/torch with its range.
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/media/image_conversion.h"
#include "model/te/clip.h"
#include "support/seeded_runner.h"

#include "bench_common.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRuns    = 3;

// Linear weights, projections and the token table stored as F16, as in a
// half-precision checkpoint; norms, biases and position tables stay F32.
bool stored_f16(const std::string& name, const ggml_tensor* t) {
    return ggml_n_dims(t) == 2 && name.find("position_embedding") == std::string::npos &&
           name.find("text_projection") == std::string::npos;
}

// The F16 catalogue entries of a runner's weights, from a runner built without one.
template <typename Make>
TensorStorageMap half_precision_catalogue(Make make) {
    auto                                shape_runner = make(TensorStorageMap{});
    std::map<std::string, ggml_tensor*> shapes;
    shape_runner->get_param_tensors(shapes);
    TensorStorageMap catalogue;
    for (const auto& [name, t] : shapes) {
        if (stored_f16(name, t)) {
            catalogue[name] = TensorStorage(name, GGML_TYPE_F16, t->ne, ggml_n_dims(t), 0);
        }
    }
    return catalogue;
}

} // namespace

int main() {
    ggml_backend_t backend = vx_bench::cpu_backend(kThreads);
    // The peer builds both towers from the same seeds; each of ours is timed in turns with it.
    vx_bench::TorchPeer torch("bench_clip.py", kThreads);
    const bool          torch_ready = torch.setup("setup");

    vx_bench::PairedMs text_ms;
    double             text_flop = 0.0;
    {
        const std::string prefix = "cond_stage_model.transformer.text_model";
        const TensorStorageMap catalogue = half_precision_catalogue([&](const TensorStorageMap& c) {
            return std::make_unique<CLIPTextModelRunner>(backend, c, prefix, CLIP_VIT_L_14, true, false, nullptr);
        });
        vx_test::SeededRunner<CLIPTextModelRunner> text(backend, prefix, 1, [&](auto manager) {
            return std::make_unique<CLIPTextModelRunner>(backend, catalogue, prefix, CLIP_VIT_L_14, true, false, manager);
        });
        std::vector<int> ids = {49406, 320, 321, 322, 323, 324, 325, 326, 327};
        ids.resize(77, 49407);
        const vx::Tensor<int> chunk({77}, ids);
        text_ms = vx_bench::paired_with_peer(
            kRuns,
            [&] {
                if (text.runner->compute(kThreads, chunk, 0, nullptr, 9, false, 1, false).numel() == 0) {
                    std::fprintf(stderr, "text compute failed\n");
                }
            },
            torch, torch_ready, "ours/torch, text", "run text");
        text_flop = vx_bench::counted_product_flop(
            [&] { text.runner->compute(kThreads, chunk, 0, nullptr, 9, false, 1, false); });
        vx_bench::print_thread_scaling(
            "text",
            [&](int t) {
                return vx_bench::timed_ms([&] { text.runner->compute(t, chunk, 0, nullptr, 9, false, 1, false); });
            },
            torch, torch_ready, kThreads, 3, "run text");
        text.runner->runner_end();
    }

    vx_bench::PairedMs vision_ms;
    double             vision_flop = 0.0;
    {
        const std::string prefix = "cond_stage_model.transformer";
        const TensorStorageMap catalogue = half_precision_catalogue([&](const TensorStorageMap& c) {
            return std::make_unique<FrozenCLIPVisionEmbedder>(backend, c, nullptr);
        });
        vx_test::SeededRunner<FrozenCLIPVisionEmbedder> vision(backend, prefix, 3, [&](auto manager) {
            return std::make_unique<FrozenCLIPVisionEmbedder>(backend, catalogue, manager);
        });
        // A 256x256 image prepared as the engine prepares it.
        const vx::Tensor<float> image({256, 256, 3, 1},
                                      vx_test::seeded_values("image", 3, {1, 0.5f}, 256 * 256 * 3));
        const vx::Tensor<float> pixels = clip_preprocess(image, 224, 224);
        vision_ms                      = vx_bench::paired_with_peer(
            kRuns,
            [&] {
                if (vision.runner->compute(kThreads, pixels, true, 1).numel() == 0) {
                    std::fprintf(stderr, "vision compute failed\n");
                }
            },
            torch, torch_ready, "ours/torch, vision", "run vision");
        vision_flop = vx_bench::counted_product_flop([&] { vision.runner->compute(kThreads, pixels, true, 1); });
        vx_bench::print_thread_scaling(
            "vision", [&](int t) { return vx_bench::timed_ms([&] { vision.runner->compute(t, pixels, true, 1); }); },
            torch, torch_ready, kThreads, 3, "run vision");
    }

    std::printf("CLIP-L text, 77-token chunk, F16 weights, %d threads: %.1f ms\n", kThreads, text_ms.ours);
    std::printf("ViT-H vision, 224x224 image, pooled, F16 weights, %d threads: %.1f ms\n", kThreads, vision_ms.ours);
    vx_bench::print_throughput("text", text_flop, text_ms.ours, text_ms.peer, kThreads);
    vx_bench::print_throughput("vision", vision_flop, vision_ms.ours, vision_ms.peer, kThreads);
    if (text_ms.peer <= 0.0 || vision_ms.peer <= 0.0) {
        std::printf("torch peer: not available\n");
        return 0;
    }
    std::printf("torch (float32, same weights, %d threads): text %.1f ms, vision %.1f ms\n", kThreads,
                text_ms.peer, vision_ms.peer);
    std::printf("ours/torch (medians): text %.2f, vision %.2f (goal <= 0.70)\n", text_ms.ratio.median,
                vision_ms.ratio.median);
    return 0;
}

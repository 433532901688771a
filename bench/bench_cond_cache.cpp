// Figures of the engine's conditioning caches: SHA-256 throughput over the
// pixels of a 4-megapixel RGB image (the IP-Adapter cache key), with the
// processor's SHA instructions where present and with the portable rounds,
// against Python's hashlib in the same run; then the cost of a hit in the
// conditioning cache (text only, and with a 1-megapixel reference image) and
// in the IP-Adapter cache (its key). Median of several runs after a warm-up.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench_common.h"
#include "conditioning/conditioning_cache.h"
#include "core/hash_sha256.h"
#include "pipeline/diffusion_engine.h"

namespace {

// Answers with a condition of SDXL's size: 77 tokens of width 2048 and a pooled vector.
class FixedConditioner : public Conditioner {
public:
    int calls = 0;
    VXCondition get_learned_condition(int, const ConditionerParams&) override {
        ++calls;
        VXCondition condition;
        condition.c_context = vx::Tensor<float>({2048, 77}, std::vector<float>(2048 * 77, 0.5f));
        condition.c_global  = vx::Tensor<float>({2816}, std::vector<float>(2816, 0.25f));
        return condition;
    }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}
    void set_flash_attention_enabled(bool) override {}
};

double hit_us(int runs, const std::function<void()>& fn) { return vx_bench::median_ms(runs, fn) * 1000.0; }

} // namespace

int main() {
    const uint32_t side = 2048; // 4 megapixels
    std::vector<uint8_t> pixels(static_cast<size_t>(side) * side * 3);
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<uint8_t>(i * 31 + 7);
    }
    const vx::Image image{side, side, 3, pixels.data()};
    const double mb = static_cast<double>(pixels.size()) / 1e6;
    vx_bench::print_load("before");

    std::printf("SHA-256 over a %ux%u RGB image (%.1f MB)\n", side, side, mb);
    // Both of ours in turns with the peer's hash of the same byte count.
    vx_bench::TorchPeer peer("bench_cond_cache.py", 1, {std::to_string(pixels.size())});
    const bool          peer_ready = peer.setup("setup");
    for (bool extensions : {true, false}) {
        vx::detail::sha256_use_cpu_extensions = extensions;
        const vx_bench::PairedMs ms           = vx_bench::paired_with_peer(
            9, [&] { IPAdapterCache::hash(image); }, peer, peer_ready,
            extensions ? "ours/hashlib, SHA instructions" : "ours/hashlib, portable rounds");
        std::printf("  %-28s %8.1f MB/s  (%.2f ms)\n", extensions ? "ours, SHA instructions" : "ours, portable rounds",
                    mb / (ms.ours / 1000.0), ms.ours);
        if (ms.peer > 0.0) {
            std::printf("  %-28s %8.1f MB/s  (%.2f ms)\n", "python hashlib (peer)", mb / (ms.peer / 1000.0), ms.peer);
        }
    }
    vx::detail::sha256_use_cpu_extensions = true;

    std::printf("cache hits\n");
    FixedConditioner conditioner;
    ConditioningCache cache(4);
    ConditionerParams text;
    text.text = "a photo of a red fox in a snowy forest, golden hour, detailed fur, best quality, cinematic grain";
    cache.get(conditioner, 1, text);
    std::printf("  %-44s %8.1f us\n", "conditioning cache, text only",
                hit_us(200, [&] { cache.get(conditioner, 1, text); }));

    std::vector<vx::Tensor<float>> refs = {vx::Tensor<float>({1024, 1024, 3, 1})};
    for (size_t i = 0; i < refs[0].values().size(); ++i) {
        refs[0].values()[i] = static_cast<float>(i % 255) / 255.0f;
    }
    std::vector<vx::Tensor<float>> same_refs = refs; // another list with equal pixels
    ConditionerParams with_ref               = text;
    with_ref.ref_images                      = &refs;
    cache.get(conditioner, 1, with_ref);
    with_ref.ref_images = &same_refs;
    std::printf("  %-44s %8.1f us\n", "conditioning cache, one 1024x1024 reference",
                hit_us(50, [&] { cache.get(conditioner, 1, with_ref); }));
    if (conditioner.calls != 2) {
        std::printf("unexpected conditioner runs: %d\n", conditioner.calls);
        return 1;
    }

    // An IP-Adapter hit is its key, a search over at most a few 32-byte keys
    // and a copy of two small token tensors: the key is the cost.
    std::printf("  %-44s %8.1f us\n", "IP-Adapter cache key, 2048x2048 image",
                hit_us(9, [&] { IPAdapterCache::hash(image); }));
    vx_bench::print_load("after");
    return 0;
}

// Tensor name conversion figures: the time the first call of each converter
// takes to build its tables, then convert_tensor_name over 100k mixed stored
// names (diffusers and canonical UNets, diffusers and internal Flux names,
// KL and Wan-style autoencoders, T5, LLM and CLIP encoders, LoRA keys) on one
// thread and spread over eight threads. Median of several runs after a warm-up.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_common.h"
#include "name_conversion/name_conversion.h"

namespace {

using Clock = std::chrono::steady_clock;

// The version is part of the input, not just the name: first_calls passes one and the same resnet
// name under VERSION_SD1 and VERSION_SDXL and times them separately.
struct Item {
    std::string name;
    VXVersion version;
};

// Times a single conversion with no warm-up, so the cost of building tables stays in the figure.
// It must run before anything else has used the same converter, which is why main calls it ahead
// of the bulk runs.
double first_call_ms(const Item& item) {
    const auto t0 = Clock::now();
    // The volatile store counts as a visible effect, so the compiler has to produce the length
    // between the two clock reads.
    volatile size_t sink = convert_tensor_name(item.name, item.version).size();
    (void)sink;
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Deals the stems out in turn, so neighbouring names take different converters. Twenty stems with
// four block numbers give 80 distinct names; a list of 100,000 holds each of them 1,250 times.
std::vector<Item> mixed_names(size_t count) {
    const std::vector<std::pair<std::string, VXVersion>> stems = {
        {"model.diffusion_model.down_blocks.%d.resnets.1.conv1.weight", VERSION_SD1},
        {"model.diffusion_model.down_blocks.%d.attentions.0.transformer_blocks.0.attn1.to_q.weight", VERSION_SD1},
        {"model.diffusion_model.up_blocks.%d.attentions.2.transformer_blocks.0.ff.net.0.proj.weight", VERSION_SD1},
        {"model.diffusion_model.input_blocks.%d.1.transformer_blocks.0.attn2.to_k.weight", VERSION_SD1},
        {"unet.up_blocks.%d.resnets.2.time_emb_proj.bias", VERSION_SDXL},
        {"model.diffusion_model.output_blocks.%d.0.out_layers.3.weight", VERSION_SDXL},
        {"model.diffusion_model.mid_block.attentions.0.transformer_blocks.%d.attn1.to_out.0.weight", VERSION_SDXL},
        {"model.diffusion_model.transformer_blocks.%d.attn.to_k.weight", VERSION_FLUX},
        {"model.diffusion_model.single_transformer_blocks.%d.proj_mlp.bias", VERSION_FLUX},
        {"model.diffusion_model.double_blocks.%d.img_attn.qkv.weight", VERSION_FLUX},
        {"model.diffusion_model.single_blocks.%d.linear2.weight", VERSION_CHROMA},
        {"vae.decoder.up_blocks.%d.resnets.1.conv_shortcut.weight", VERSION_SD1},
        {"first_stage_model.encoder.down.%d.block.0.norm1.weight", VERSION_SDXL},
        {"vae.decoder.up_blocks.%d.resnets.1.conv2.weight", VERSION_WAN2},
        {"text_encoders.t5xxl.transformer.enc.blk.%d.attn_q.weight", VERSION_FLUX},
        {"text_encoders.llm.blk.%d.ffn_down.weight", VERSION_QWEN_IMAGE},
        {"cond_stage_model.transformer.text_model.encoder.layers.%d.self_attn.q_proj.weight", VERSION_SD1},
        {"conditioner.embedders.1.model.transformer.resblocks.%d.attn.in_proj_weight", VERSION_SDXL},
        {"lora.lora_unet_down_blocks_%d_attentions_0_proj_in.lora_down.weight", VERSION_SD1},
        {"lora.transformer.single_transformer_blocks.%d.attn.to_q.lora_B.weight", VERSION_FLUX},
    };
    std::vector<Item> items;
    items.reserve(count);
    char buffer[256];
    for (size_t i = 0; items.size() < count; i++) {
        const auto& [stem, version] = stems[i % stems.size()];
        // The stem itself is the format string, so it must hold exactly one %d and no other
        // conversion. For i = 45 the stem index is 45 % 20 = 5 and the block number 45 / 20 = 2,
        // giving output_blocks.2; at i = 80 the numbers start again at 0.
        std::snprintf(buffer, sizeof(buffer), stem.c_str(), (int)((i / stems.size()) % 4));
        items.push_back({buffer, version});
    }
    return items;
}

// Covers the half-open range from first to last, so adjoining ranges share a bound without
// converting a name twice. The returned length total gives callers a value that depends on each
// conversion.
size_t convert_range(const std::vector<Item>& items, size_t first, size_t last) {
    size_t bytes = 0;
    for (size_t i = first; i < last; i++) {
        bytes += convert_tensor_name(items[i].name, items[i].version).size();
    }
    return bytes;
}

} // namespace

int main() {
    // Each first call builds its converter's tables (the routing tables come with the first).
    const Item first_calls[] = {
        {"foo.bar", VERSION_SD1},
        {"model.diffusion_model.transformer_blocks.0.attn.to_k.weight", VERSION_FLUX},
        {"model.diffusion_model.down_blocks.0.resnets.0.conv1.weight", VERSION_SD1},
        {"model.diffusion_model.down_blocks.0.resnets.0.conv1.weight", VERSION_SDXL},
        {"vae.decoder.up_blocks.0.resnets.0.conv1.weight", VERSION_SD1},
        {"vae.decoder.up_blocks.0.resnets.0.conv1.weight", VERSION_QWEN_IMAGE_2_1},
        {"text_encoders.llm.blk.0.ffn_down.weight", VERSION_QWEN_IMAGE},
    };
    // Matched to first_calls by position, so an entry added, removed or moved there needs the same
    // change here.
    const char* labels[] = {"routing", "flux", "sd1 unet", "sdxl unet", "kl autoencoder", "wan autoencoder",
                            "text encoders"};
    double total_ms = 0.0;
    for (size_t i = 0; i < sizeof(first_calls) / sizeof(first_calls[0]); i++) {
        const double ms = first_call_ms(first_calls[i]);
        total_ms += ms;
        std::printf("table build %-16s %8.3f ms\n", labels[i], ms);
    }
    std::printf("table build %-16s %8.3f ms\n", "all", total_ms);

    const size_t count             = 100000;
    const std::vector<Item> items  = mixed_names(count);
    volatile size_t sink           = 0;
    const double one_thread_ms     = vx_bench::median_ms(5, [&] { sink = sink + convert_range(items, 0, count); });
    std::printf("1 thread : %zu names  %8.2f ms  %6.3f us/name\n", count, one_thread_ms,
                one_thread_ms * 1000.0 / (double)count);

    const int n_threads        = 8;
    // One slot per thread: no two threads write the same element, so the additions need no lock.
    std::vector<size_t> sums(n_threads, 0);
    const double eight_threads = vx_bench::median_ms(5, [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < n_threads; t++) {
            // t is captured by value because the loop changes it while threads are already
            // running; what is captured by reference outlives the joins.
            threads.emplace_back([&, t] {
                // Multiplying before dividing keeps the ranges gapless even when the count is not
                // a multiple of eight. Thread 3 gets 100000 * 3 / 8 = 37500 up to 50000, where
                // thread 4 begins.
                const size_t first = count * (size_t)t / n_threads, last = count * (size_t)(t + 1) / n_threads;
                sums[(size_t)t] += convert_range(items, first, last);
            });
        }
        // Joining inside the timed function puts thread start-up and the slowest thread into the
        // figure, and a std::thread destroyed unjoined would end the program.
        for (std::thread& thread : threads) {
            thread.join();
        }
    });
    // The time per name is wall time over the whole list, not the time one thread spends on a
    // name. With 40 ms on one thread and 8 ms on eight, the ratio prints as 5.00x.
    std::printf("8 threads: %zu names  %8.2f ms  %6.3f us/name wall (%.2fx the one-thread rate)\n", count,
                eight_threads, eight_threads * 1000.0 / (double)count, one_thread_ms / eight_threads);
    return 0;
}

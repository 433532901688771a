/*
 * Checks the Flux rename table that turns diffusers tensor names into the internal ones, first
 * through Flux::convert_dit_name and then through convert_tensor_name, which also handles the
 * "model.diffusion_model." prefix and the choice of table by version. A name is matched by the
 * table key it starts with, that key gives way to its value, and whatever follows the key is kept.
 * The invariants test guards the properties that keep this lookup unambiguous. The last test
 * drives convert_tensor_name from several threads over names of several model families and
 * compares each thread's output with a later serial run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/util.h"
#include "families/flux/tensor_names.h"
#include "name_conversion/name_conversion.h"

namespace {

// Where expected equals name, the row states that the name must pass through unchanged.
struct NamesFluxCase {
    const char* name;
    const char* expected;
};

// Several stored tensors can feed one fused internal tensor. The query keeps the plain name and
// the later parts get a number, so to_q, to_k and to_v become qkv.weight, qkv.weight.1 and
// qkv.weight.2. In the single-stream blocks the fused tensor is linear1, and proj_mlp follows as
// part 3.
TEST(FluxNames, Conversions) {
    // The names here carry no model prefix, because the table's keys match from the first
    // character. Near misses are listed beside the hits: blocks 19 and 38 lie just past the last
    // indices, 18 and 37, and "to_q.weigh" is one letter shorter than the key it resembles, so
    // that key cannot start it.
    const NamesFluxCase cases[] = {
        {"x_embedder.weight", "img_in.weight"},
        {"context_embedder.bias", "txt_in.bias"},
        {"norm_out.linear.bias", "final_layer.adaLN_modulation.1.bias"},
        {"proj_out.weight", "final_layer.linear.weight"},
        {"time_embed.timestep_embedder.linear_2.weight", "time_in.out_layer.weight"},
        {"time_text_embed.timestep_embedder.linear_2.weight", "time_in.out_layer.weight"},
        {"time_text_embed.guidance_embedder.linear_1.bias", "guidance_in.in_layer.bias"},
        {"time_text_embed.text_embedder.linear_1.weight", "vector_in.in_layer.weight"},
        // keys match at the start of the name only, and the dot after the index keeps 1 from 10
        {"single_transformer_blocks.5.proj_out.weight", "single_blocks.5.linear2.weight"},
        {"transformer_blocks.1.attn.to_q.weight", "double_blocks.1.img_attn.qkv.weight"},
        {"transformer_blocks.10.attn.to_q.weight", "double_blocks.10.img_attn.qkv.weight"},
        // numbered parts of the fused projections
        {"transformer_blocks.0.attn.to_k.weight", "double_blocks.0.img_attn.qkv.weight.1"},
        {"transformer_blocks.18.attn.to_v.bias", "double_blocks.18.img_attn.qkv.bias.2"},
        {"transformer_blocks.2.attn.add_k_proj.weight", "double_blocks.2.txt_attn.qkv.weight.1"},
        {"transformer_blocks.2.attn.add_v_proj.bias", "double_blocks.2.txt_attn.qkv.bias.2"},
        {"single_transformer_blocks.0.attn.to_v.weight", "single_blocks.0.linear1.weight.2"},
        {"single_transformer_blocks.0.proj_mlp.weight", "single_blocks.0.linear1.weight.3"},
        {"single_transformer_blocks.37.proj_mlp.bias", "single_blocks.37.linear1.bias.3"},
        // the other double- and single-stream parts
        {"transformer_blocks.4.norm1_context.linear.weight", "double_blocks.4.txt_mod.lin.weight"},
        {"transformer_blocks.4.attn.norm_added_k.weight", "double_blocks.4.txt_attn.norm.key_norm.scale"},
        {"transformer_blocks.4.ff_context.net.0.proj.bias", "double_blocks.4.txt_mlp.0.bias"},
        {"transformer_blocks.4.attn.to_add_out.weight", "double_blocks.4.txt_attn.proj.weight"},
        {"transformer_blocks.4.attn.to_out.0.bias", "double_blocks.4.img_attn.proj.bias"},
        {"single_transformer_blocks.3.norm.linear.bias", "single_blocks.3.modulation.lin.bias"},
        {"single_transformer_blocks.3.attn.norm_k.weight", "single_blocks.3.norm.key_norm.scale"},
        // adapter tails follow their parameter
        {"transformer_blocks.3.attn.to_k.weight.lora_up", "double_blocks.3.img_attn.qkv.weight.1.lora_up"},
        {"transformer_blocks.3.attn.to_q.bias.diff", "double_blocks.3.img_attn.qkv.bias.diff"},
        {"single_transformer_blocks.1.attn.to_k.weight.hada_w1_a", "single_blocks.1.linear1.weight.1.hada_w1_a"},
        // block indices past the table
        {"transformer_blocks.19.attn.to_v.bias", "transformer_blocks.19.attn.to_v.bias"},
        {"single_transformer_blocks.38.attn.to_q.weight", "single_transformer_blocks.38.attn.to_q.weight"},
        // internal names pass, apart from the norms' ".weight" form
        {"double_blocks.4.img_mod.lin.weight", "double_blocks.4.img_mod.lin.weight"},
        {"single_blocks.2.linear1.weight", "single_blocks.2.linear1.weight"},
        {"double_blocks.4.img_attn.norm.key_norm.weight", "double_blocks.4.img_attn.norm.key_norm.scale"},
        {"double_blocks.18.txt_attn.norm.query_norm.weight", "double_blocks.18.txt_attn.norm.query_norm.scale"},
        {"single_blocks.2.norm.query_norm.weight", "single_blocks.2.norm.query_norm.scale"},
        {"double_blocks.19.img_attn.norm.key_norm.weight", "double_blocks.19.img_attn.norm.key_norm.weight"},
        // parts the table does not know
        {"double_stream_modulation_img.lin.weight", "double_stream_modulation_img.lin.weight"},
        {"distilled_guidance_layer.in_proj.weight", "distilled_guidance_layer.in_proj.weight"},
        {"transformer_blocks.1.attn.to_q.weigh", "transformer_blocks.1.attn.to_q.weigh"},
        {".weight", ".weight"},
        {"", ""},
    };
    for (const NamesFluxCase& c : cases) {
        // Every row fails at this same source line, so the stored name is added to the message to
        // tell the rows apart.
        EXPECT_EQ(Flux::convert_dit_name(c.name), c.expected) << c.name;
    }
}

TEST(FluxNames, EveryFluxFamilyVersionConverts) {
    for (VXVersion version : {VERSION_FLUX, VERSION_FLUX_FILL, VERSION_FLUX_CONTROLS, VERSION_FLEX_2,
                              VERSION_CHROMA_RADIANCE, VERSION_FLUX2, VERSION_FLUX2_KLEIN, VERSION_OVIS_IMAGE,
                              VERSION_LONGCAT_IMAGE, VERSION_SEFI_IMAGE, VERSION_CHROMA}) {
        // The table's keys start at "transformer_blocks.", so the prefix has to be set aside for
        // the match and be back in front of the result.
        EXPECT_EQ(convert_tensor_name("model.diffusion_model.transformer_blocks.0.attn.to_k.weight", version),
                  "model.diffusion_model.double_blocks.0.img_attn.qkv.weight.1")
            << version;
    }
    // SD3 has its own table for the same stored name.
    EXPECT_EQ(convert_tensor_name("model.diffusion_model.transformer_blocks.0.attn.to_k.weight", VERSION_SD3),
              "model.diffusion_model.joint_blocks.0.x_block.attn.qkv.weight.1");
}

// The lookup relies on these: at most one key starts any name, and a
// converted name never matches again.
TEST(FluxNames, TableInvariants) {
    const NamePairs& entries = Flux::dit_name_table();
    // The count adds up as 20 entries before the blocks, 19 double blocks of 36, 38 single blocks
    // of 16 and 4 closing entries: 20 + 684 + 608 + 4 = 1316. Adding a row to a block changes this
    // total and the fixed positions below.
    ASSERT_EQ(entries.size(), 1316u);
    // The extra parentheses keep the preprocessor from splitting the macro argument at the commas
    // inside the pair.
    EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"time_embed.timestep_embedder.linear_1.weight",
                                                               "time_in.in_layer.weight"}));
    EXPECT_EQ(entries[20], (std::pair<std::string, std::string>{"transformer_blocks.0.norm1.linear.weight",
                                                                "double_blocks.0.img_mod.lin.weight"}));
    // Index 703, the last row of double block 18. The single blocks must follow directly at 704.
    EXPECT_EQ(entries[20 + 36 * 19 - 1],
              (std::pair<std::string, std::string>{"double_blocks.18.txt_attn.norm.key_norm.weight",
                                                   "double_blocks.18.txt_attn.norm.key_norm.scale"}));
    EXPECT_EQ(entries[20 + 36 * 19], (std::pair<std::string, std::string>{"single_transformer_blocks.0.norm.linear.weight",
                                                                         "single_blocks.0.modulation.lin.weight"}));
    // 704 + 38 * 16 - 1 = 1311 is the last row of single block 37, which leaves indices 1312 to
    // 1315 for the output layers.
    EXPECT_EQ(entries[1311], (std::pair<std::string, std::string>{"single_blocks.37.norm.key_norm.weight",
                                                                  "single_blocks.37.norm.key_norm.scale"}));
    EXPECT_EQ(entries.back(), (std::pair<std::string, std::string>{"norm_out.linear.bias",
                                                                   "final_layer.adaLN_modulation.1.bias"}));

    std::set<std::string> keys;
    for (const auto& [key, value] : entries) {
        EXPECT_TRUE(keys.insert(key).second) << "duplicate " << key;
        // A key must name a whole parameter. One that stopped earlier, say at "attn.to_q", would
        // cover the weight and the bias with one value.
        EXPECT_TRUE(ends_with(key, ".weight") || ends_with(key, ".bias")) << key;
        bool value_ok = false;
        // Values have more endings than keys: ".scale" for the norms, and a part number from 1 to
        // 3 for the pieces of fused tensors.
        for (const char* end : {".weight", ".bias", ".scale", ".weight.1", ".weight.2", ".weight.3", ".bias.1",
                                ".bias.2", ".bias.3"}) {
            value_ok = value_ok || ends_with(value, end);
        }
        EXPECT_TRUE(value_ok) << value;
    }
    // Compares every ordered pair of entries, about 1.7 million, so the checks inside are ASSERTs
    // that stop at the first failure instead of flooding the log.
    for (const auto& a : entries) {
        for (const auto& b : entries) {
            // Skips the entry itself, since a key trivially starts with itself. The two value
            // checks below do include an entry's own key and value.
            if (&a != &b) {
                ASSERT_FALSE(starts_with(b.first, a.first)) << a.first << " starts " << b.first;
            }
            // If a key started a value, converting an already converted name would change it a
            // second time.
            ASSERT_FALSE(starts_with(b.second, a.first)) << a.first << " starts the value " << b.second;
            // Covers the same danger for names with a tail: a value that is the beginning of some
            // key could grow into that key once its tail is appended.
            ASSERT_FALSE(starts_with(a.first, b.second)) << "the value " << b.second << " starts " << a.first;
        }
    }
}

} // namespace

namespace {

// The tables of this file's converters are first built while eight threads
// convert at once (each test runs in its own process under ctest); every
// thread must see what one thread sees afterwards.
TEST(FluxNames, FirstUseFromManyThreads) {
    const std::pair<const char*, VXVersion> names[] = {
        {"model.diffusion_model.single_transformer_blocks.37.proj_mlp.weight", VERSION_FLUX},
        {"model.diffusion_model.transformer_blocks.18.attn.to_v.bias", VERSION_CHROMA},
        {"model.diffusion_model.up_blocks.0.upsamplers.0.conv.weight", VERSION_SDXL},
        {"model.diffusion_model.down_blocks.2.downsamplers.0.conv.bias", VERSION_SD1},
        {"controlnet_down_blocks.7.weight", VERSION_SDXL},
        {"vae.decoder.up_blocks.1.upsamplers.0.conv.weight", VERSION_SD1},
        {"vae.decoder.up_blocks.2.resnets.1.conv2.weight", VERSION_WAN2},
        {"vae.encoder.down_blocks.1.resnets.0.conv1.weight", VERSION_QWEN_IMAGE_2_1},
        {"text_encoders.t5xxl.transformer.enc.blk.0.attn_q.weight", VERSION_FLUX},
        {"text_encoders.llm.blk.3.ffn_up_exps.weight", VERSION_QWEN_IMAGE},
        {"cond_stage_model.model.transformer.resblocks.11.attn.in_proj_weight", VERSION_SD2},
        {"text_encoders.llm.visual.v.deepstack.8.fc1.weight", VERSION_QWEN_IMAGE_2_1},
    };
    const int n_threads = 8;
    // Sized before the threads start, so the outer vector does not reallocate and each thread
    // appends to its own element without a lock.
    std::vector<std::vector<std::string>> results(n_threads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < n_threads; t++) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            ready++;
            // Spins until all eight threads have arrived. Without this gate an early thread could
            // finish building the tables before the others began, and the concurrent first use
            // would go untested.
            while (ready.load() < n_threads) {
            }
            for (int round = 0; round < 50; round++) {
                for (const auto& [name, version] : names) {
                    results[t].push_back(convert_tensor_name(name, version));
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Runs after the joins on purpose: a serial pass before them would build the tables first. It
    // yields 50 rounds of 12 names, so 600 strings in the same order as each thread's list.
    std::vector<std::string> serial;
    for (int round = 0; round < 50; round++) {
        for (const auto& [name, version] : names) {
            serial.push_back(convert_tensor_name(name, version));
        }
    }
    for (int t = 0; t < n_threads; t++) {
        EXPECT_EQ(results[t], serial) << "thread " << t;
    }
}

} // namespace

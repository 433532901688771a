// Conditioners over small encoders with generated weights, for the T5, Flux
// and SD3 conditioner tests and the torch references of
// tests/fixtures/cond_t5_sd3/generate.py: a T5 of the full 4096 width but
// two narrow blocks and a 40-piece vocabulary (weights by the rules of
// tests/fixtures/t5/generate.py), CLIP-L and bigG towers with seeded weights
// (seeds 11 and 12; two layers for Flux, one for SD3), and the small unigram
// vocabulary the conditioners' T5 tokenizer reads instead of the built-in one.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "conditioning/conditioner.h"
#include "core/execution/ggml_runner.h"
#include "core/graph/graph_helpers/helper_graph.h"
#include "model/common/ggml_block.h"
#include "support/compute_threads.h"
#include "support/seeded_runner.h"
#include "support/t5_catalogue.h"
#include "support/test_residency_manager.h"

namespace cond_test {

constexpr int kThreads      = vx_test::kComputeThreads;
constexpr int64_t kT5Width  = 4096;
constexpr int64_t kT5Inner  = 128;
constexpr int64_t kT5FF     = 24;
constexpr int64_t kT5Vocab  = 40;
constexpr int64_t kT5Blocks = 2;
constexpr int kBos          = 49406;
constexpr int kEos          = 49407;

const std::string kClipLPrefix = "text_encoders.clip_l.transformer.text_model";
const std::string kClipGPrefix = "text_encoders.clip_g.transformer.text_model";
const std::string kT5Prefix    = "text_encoders.t5xxl.transformer";

// Which encoders a catalogue holds.
enum Encoders : unsigned { kClipL = 1, kClipG = 2, kT5 = 4, kUmt5 = 8 };

// The unigram vocabulary: "▁" 3, "▁a" 4, "▁cat" 5, "▁dog" 6, "▁catdog" 7;
// any other character is <unk> (2). UMT5 adds "<s>" and takes 3 for <unk>.
inline std::string t5_description(bool umt5 = false) {
    nlohmann::json vocab = nlohmann::json::array({{"<pad>", 0.0},
                                                  {"</s>", 0.0},
                                                  {"<unk>", 0.0},
                                                  {"\u2581", -2.0},
                                                  {"\u2581a", -1.0},
                                                  {"\u2581cat", -1.0},
                                                  {"\u2581dog", -1.0},
                                                  {"\u2581catdog", -1.0}});
    if (umt5) {
        vocab.push_back({"<s>", 0.0});
    }
    const nlohmann::json doc = {
        {"model", {{"type", "Unigram"}, {"unk_id", umt5 ? 8 : 2}, {"vocab", vocab}}},
        {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"add_prefix_space", true}}},
    };
    return doc.dump();
}

// A catalogue naming the chosen encoders: every T5 weight (its sizes are
// read from the catalogue), one marker entry per CLIP tower.
inline TensorStorageMap catalogue(unsigned encoders, int64_t t5_width = kT5Width) {
    TensorStorageMap map;
    if (encoders & kClipL) {
        vx_test::add_f32_entry(map, kClipLPrefix + ".final_layer_norm.weight", {768});
    }
    if (encoders & kClipG) {
        vx_test::add_f32_entry(map, kClipGPrefix + ".final_layer_norm.weight", {1280});
    }
    if (encoders & (kT5 | kUmt5)) {
        vx_test::add_t5_entries(map, kT5Prefix, {t5_width, kT5Inner, kT5FF, kT5Vocab, kT5Blocks},
                                (encoders & kUmt5) != 0);
    }
    return map;
}

inline bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Writes the generated values of one weight, by its full name.
inline void fill_weight(const std::string& name, ggml_tensor* t) {
    if (starts_with(name, kClipLPrefix)) {
        vx_test::SeededRunner<GGMLRunner>::fill(t, name.substr(kClipLPrefix.size() + 1), 11);
    } else if (starts_with(name, kClipGPrefix)) {
        vx_test::SeededRunner<GGMLRunner>::fill(t, name.substr(kClipGPrefix.size() + 1), 12);
    } else {
        vx_test::fill_t5_weight(name, t);
    }
}

// A conditioner whose encoder weights sit, filled, in buffers of `backend`
// and are registered as resident. `runners` lists the conditioner's runners
// (null for absent encoders).
template <typename Cond>
struct Loaded {
    std::shared_ptr<vx_test::TestResidencyManager> manager = std::make_shared<vx_test::TestResidencyManager>();
    std::unique_ptr<Cond> cond;
    std::vector<ggml_backend_buffer_t> buffers;

    template <typename Make, typename Runners>
    Loaded(ggml_backend_t backend, Make make, Runners runners) {
        cond               = make(manager);
        manager->segmented = false;
        for (GGMLRunner* runner : runners(*cond)) {
            if (runner != nullptr) {
                buffers.push_back(ggml_backend_alloc_ctx_tensors(runner->params_ctx, backend));
            }
        }
        std::map<std::string, ggml_tensor*> tensors;
        cond->get_param_tensors(tensors);
        const std::vector<std::pair<std::string, ggml_tensor*>> list(tensors.begin(), tensors.end());
        std::vector<std::thread> workers;
        for (size_t w = 0; w < 4; ++w) {
            workers.emplace_back([&list, w] {
                for (size_t i = w; i < list.size(); i += 4) {
                    fill_weight(list[i].first, list[i].second);
                }
            });
        }
        for (auto& w : workers) {
            w.join();
        }
        for (const auto& [name, t] : list) {
            manager->register_param(t, backend, true);
        }
    }
    ~Loaded() {
        cond.reset();
        for (auto* b : buffers) {
            ggml_backend_buffer_free(b);
        }
    }
    Loaded(const Loaded&)            = delete;
    Loaded& operator=(const Loaded&) = delete;

    VXCondition run(const std::string& text, bool zero = false) {
        ConditionerParams params;
        params.text                  = text;
        params.clip_skip             = cond->resolve_clip_skip(-1);
        params.force_zero_embeddings = zero;
        return cond->get_learned_condition(kThreads, params);
    }
};

// The torch references of tests/fixtures/cond_t5_sd3.
inline const std::vector<float>& reference(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/cond_t5_sd3/refs.bin");
    return vx_test::reference_array(arrays, name);
}

constexpr size_t kStride = 397; // of the stored hidden states

// Largest difference between every kStride-th value of `values` and `ref`.
inline double worst_sampled(const std::vector<float>& values, const std::vector<float>& ref) {
    EXPECT_EQ((values.size() + kStride - 1) / kStride, ref.size());
    double worst = 0.0;
    for (size_t i = 0; i < ref.size() && i * kStride < values.size(); ++i) {
        worst = std::max(worst, static_cast<double>(std::fabs(values[i * kStride] - ref[i])));
    }
    return worst;
}

// Largest difference between two equally long value lists.
inline double worst(const std::vector<float>& values, const std::vector<float>& ref) {
    EXPECT_EQ(values.size(), ref.size());
    double w = 0.0;
    for (size_t i = 0; i < ref.size() && i < values.size(); ++i) {
        w = std::max(w, static_cast<double>(std::fabs(values[i] - ref[i])));
    }
    return w;
}

// The prompt of `n` times the word.
inline std::string words(const std::string& word, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += (i > 0 ? " " : "") + word;
    }
    return out;
}

// Values of token rows [from, to) of [w, n, ...] hidden states.
inline std::vector<float> rows(const vx::Tensor<float>& t, int64_t from, int64_t to) {
    const int64_t w = t.shape()[0];
    return std::vector<float>(t.values().begin() + from * w, t.values().begin() + to * w);
}

// Columns [c0, c1) of token rows [from, to).
inline std::vector<float> block(const vx::Tensor<float>& t, int64_t from, int64_t to, int64_t c0, int64_t c1) {
    const int64_t w = t.shape()[0];
    std::vector<float> out;
    for (int64_t r = from; r < to; ++r) {
        out.insert(out.end(), t.values().begin() + r * w + c0, t.values().begin() + r * w + c1);
    }
    return out;
}

inline bool all_zero(const std::vector<float>& v) {
    for (float x : v) {
        if (x != 0.0f) {
            return false;
        }
    }
    return true;
}

} // namespace cond_test

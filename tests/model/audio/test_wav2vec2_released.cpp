// The speech encoder on the published weights of facebook/wav2vec2-base-960h
// against transformers' Wav2Vec2ForCTC in float32
// (tests/fixtures/wav2vec2_hub/generate.py): every hidden state the
// speech-driven video model reads, for 3.2 s of synthesised speech, and the
// greedy CTC transcript the checkpoint's own head makes of the final state.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "model/audio/wav2vec2.h"
#include "model_io/model_loader.h"
#include "support/compute_threads.h"
#include "support/hub_files.h"
#include "support/reference_agreement.h"
#include "support/resident_runner.h"

namespace wav2vec2_released {

const std::vector<float>& reference(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/wav2vec2_hub/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// Greedy CTC: repeats merged, blanks (the pad id) dropped, "|" a space.
std::string transcript(const std::vector<int>& ids, const std::map<int, std::string>& vocab, int blank) {
    std::string text;
    int previous = -1;
    for (int id : ids) {
        if (id != previous && id != blank) {
            const auto found = vocab.find(id);
            text += found == vocab.end() ? "?" : found->second == "|" ? " " : found->second;
        }
        previous = id;
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

// Tolerance of every hidden state. The checkpoint's F32 weights stay F32 and
// the products accumulate in F32, so what is left is summation order, the
// library's erf and exp, and the attention's softmax: measured, relative
// RMS 2e-6 to 1e-5 on states 0 to 11 and 7e-5 on the final one. 5e-4 leaves
// room for kernel changes and stays far under what one wrong form costs (the
// tanh GELU read from an F16 table in the feed-forward layers: 8.5e-3 by the
// final state).
constexpr double kStateRelRms = 5e-4;

TEST(Wav2Vec2Released, HiddenStatesAndTranscriptMatchTransformers) {
    VX_REQUIRE_HUB_FILE(weights, vx_test::hub::kWav2Vec2Weights);
    VX_REQUIRE_HUB_FILE(vocab_path, vx_test::hub::kWav2Vec2Vocab);

    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(weights));
    vx_test::ResidentRunner<Wav2Vec2::Wav2Vec2ModelRunner> r;
    r.adopt(std::make_unique<Wav2Vec2::Wav2Vec2ModelRunner>(vx_test::helper_backend(), loader.tensor_storage_map,
                                                            "wav2vec2.", r.manager),
            vx_test::helper_backend());
    EXPECT_EQ(r.runner->config.embed_dim, 768);
    EXPECT_EQ(r.runner->config.feat_extract_norm, "group");
    ASSERT_TRUE(loader.load_tensors(r.tensors, {"lm_head.", "wav2vec2.masked_spec_embed"}));

    const auto t0                 = std::chrono::steady_clock::now();
    const vx::Tensor<float> stack = r.runner->compute(vx_test::kComputeThreads, reference("waveform"));
    std::printf("encoder: %zu samples in %.1f s\n", reference("waveform").size(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    const int64_t E = 768, T = Wav2Vec2::frame_count(int64_t(reference("waveform").size())), planes = 13;
    ASSERT_EQ(stack.shape(), (vx::TensorShape{E, T, planes}));

    // Every plane at the reference's frames.
    const std::vector<float>& frames = reference("frames");
    const std::vector<float>& states = reference("states"); // [13, frames, 768]
    for (int64_t k = 0; k < planes; k++) {
        std::vector<float> ours, want;
        for (size_t f = 0; f < frames.size(); f++) {
            const int64_t t = int64_t(frames[f]);
            ASSERT_LT(t, T);
            const float* o = stack.values().data() + (k * T + t) * E;
            const float* w = states.data() + (k * int64_t(frames.size()) + int64_t(f)) * E;
            ours.insert(ours.end(), o, o + E);
            want.insert(want.end(), w, w + E);
        }
        EXPECT_TRUE(vx_test::agrees("hidden state " + std::to_string(k), ours, want, kStateRelRms));
    }

    // The CTC head of the checkpoint over our final state.
    std::vector<float> head_w, head_b;
    ASSERT_TRUE(loader.load_float_tensor("lm_head.weight", head_w));
    ASSERT_TRUE(loader.load_float_tensor("lm_head.bias", head_b));
    const int64_t V = int64_t(head_b.size());
    ASSERT_EQ(int64_t(head_w.size()), V * E);
    std::vector<int> ids;
    for (int64_t t = 0; t < T; t++) {
        const float* h = stack.values().data() + ((planes - 1) * T + t) * E;
        int best       = 0;
        double best_v  = -INFINITY;
        for (int64_t v = 0; v < V; v++) {
            double s = head_b[v];
            for (int64_t e = 0; e < E; e++) {
                s += double(head_w[v * E + e]) * h[e];
            }
            if (s > best_v) {
                best_v = s;
                best   = int(v);
            }
        }
        ids.push_back(best);
    }
    std::map<int, std::string> vocab;
    std::ifstream vocab_file(vocab_path);
    const nlohmann::json pieces = nlohmann::json::parse(vocab_file);
    for (auto it = pieces.begin(); it != pieces.end(); ++it) {
        vocab[it.value().get<int>()] = it.key();
    }
    std::vector<int> want_ids;
    for (float id : reference("ctc_ids")) {
        want_ids.push_back(int(id));
    }
    const std::string ours = transcript(ids, vocab, 0), want = transcript(want_ids, vocab, 0);
    std::printf("transcript: \"%s\" (transformers: \"%s\")\n", ours.c_str(), want.c_str());
    EXPECT_EQ(ours, want);
    // espeak-ng's "lazy" comes out as "LADY" in the reference too.
    EXPECT_EQ(want, "THE QUICK BROWN FOX JUMPS OVER THE LADY DOG");
}

} // namespace wav2vec2_released

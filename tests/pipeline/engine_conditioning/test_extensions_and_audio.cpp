// The generation extensions' hooks around conditioning, and the driving-audio
// embedding's checks and preparation.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "extensions/generation_extension.h"
#include "model/audio/wav2vec2.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/engine_conditioning/spy_conditioner.h"
#include "support/capture.h"
#include "pipeline/diffusion_engine_internals.h"

using vx_test::LogCapture;

namespace {

// Appends its events to a shared journal; prepare_condition adds its tag to the prompt.
class JournalExtension : public GenerationExtension {
public:
    // The journal is borrowed and must outlive the extension. Sharing one between extensions is
    // what makes their relative order visible.
    JournalExtension(std::string tag, std::vector<std::string>* journal) : tag_(std::move(tag)), journal_(journal) {}

    GenerationExtensionConditionContext seen;

    ModelComponent component() const override { return static_cast<ModelComponent>(10); }
    bool is_enabled() const override { return true; }
    bool init(const GenerationExtensionInitContext&) override { return true; }
    void reset_runtime_condition() override { journal_->push_back("reset " + tag_); }
    // The prompt is logged before the tag is added, so the entry shows what earlier extensions
    // left behind. The copy in seen keeps the context's pointers, which the test later compares by
    // address.
    bool prepare_condition(GenerationExtensionConditionContext& context) override {
        journal_->push_back("prepare " + tag_ + " on '" + context.params->text + "'");
        context.params->text += " " + tag_;
        seen = context;
        return true;
    }

private:
    std::string tag_;
    std::vector<std::string>* journal_;
};

TEST(GenerationExtensions, ResetThenPrepareInListOrder) {
    std::vector<std::string> journal;
    auto first  = std::make_shared<JournalExtension>("pm", &journal);
    auto second = std::make_shared<JournalExtension>("id", &journal);
    auto spy    = std::make_shared<vx_test::SpyConditioner>();
    VeltrixGGML context;
    // The thread count, conditioner and extensions are put in place directly, so the hooks can run
    // without loading a model.
    EngineInternals::compute(context).n_threads        = 3;
    EngineInternals::runners(context).cond_stage_model = spy;
    EngineInternals::runners(context).extensions       = {first, second};

    context.reset_generation_extensions();
    EXPECT_EQ(journal, (std::vector<std::string>{"reset pm", "reset id"}));

    // Emptied so that the next comparison covers the events of the prepare call alone.
    journal.clear();
    vx::PhotoMakerConfig photomaker;
    vx::PuLIDConfig pulid;
    ConditionerParams params;
    params.text = "a portrait";
    context.prepare_generation_extensions(photomaker, pulid, params, 25);
    // Preparing does its own reset, and all resets come before the first prepare. The second
    // extension already sees the "pm" added by the first.
    EXPECT_EQ(journal, (std::vector<std::string>{"reset pm", "reset id", "prepare pm on 'a portrait'",
                                                 "prepare id on 'a portrait pm'"}));
    EXPECT_EQ(params.text, "a portrait pm id");
    // Addresses are compared here: the context must hand on the caller's own objects and not
    // copies of them.
    EXPECT_EQ(second->seen.conditioner, spy.get());
    EXPECT_EQ(second->seen.photomaker, &photomaker);
    EXPECT_EQ(second->seen.pulid, &pulid);
    EXPECT_EQ(second->seen.n_threads, 3);
    EXPECT_EQ(second->seen.sample_steps, 25);
}

// Replaces the computation with a fixed 4 by 2 result and keeps each waveform it is given, so the
// test can inspect the prepared audio and tell whether the encoder was reached.
class RecordingSpeechEncoder : public Wav2Vec2::Wav2Vec2ModelRunner {
public:
    RecordingSpeechEncoder() : Wav2Vec2ModelRunner(vx_test::helper_backend(), nullptr) {}
    std::vector<std::vector<float>> inputs;
    vx::Tensor<float> compute(int n_threads, const std::vector<float>& waveform) override {
        inputs.push_back(waveform);
        return vx::Tensor<float>({4, 2});
    }
};

TEST(DrivingAudio, ChecksInOrderThenMono16k) {
    VeltrixGGML context;
    // Holds 4800 frames of two interleaved channels, even indexes left and odd ones right. Keeping
    // just one channel would give 0.25 or 0.75 instead of 0.5.
    std::vector<float> samples(4800 * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = (i % 2 == 0) ? 0.25f : 0.75f; // left and right average to 0.5
    }
    vx::Audio stereo{48000, 2, 4800, samples.data()};

    LogCapture log;
    EXPECT_TRUE(context.get_audio_embedding(stereo).empty());
    EXPECT_EQ(log.count("audio encoder model is not loaded"), 1u);

    auto encoder          = std::make_shared<RecordingSpeechEncoder>();
    EngineInternals::runners(context).audio_encoder = encoder;
    // Each row spoils one field of the valid clip: channel count, frame count, sample rate, then
    // data pointer. The encoder is installed by now, so a missing model can't be the cause of the
    // empty results.
    const vx::Audio invalid[] = {
        {48000, 0, 4800, samples.data()},
        {48000, 2, 0, samples.data()},
        {0, 2, 4800, samples.data()},
        {48000, 2, 4800, nullptr},
    };
    for (const vx::Audio& audio : invalid) {
        EXPECT_TRUE(context.get_audio_embedding(audio).empty());
    }
    EXPECT_EQ(log.count("invalid driving audio"), 4u);
    EXPECT_TRUE(encoder->inputs.empty());

    EXPECT_EQ(context.get_audio_embedding(stereo).shape(), (vx::TensorShape{4, 2}));
    ASSERT_EQ(encoder->inputs.size(), 1u);
    // 4800 frames at 48000 Hz last 0.1 s, which is 1600 mono samples at 16000 Hz.
    ASSERT_EQ(encoder->inputs[0].size(), 1600u);
    // Away from the ends the resampled constant stays the channel average.
    EXPECT_NEAR(encoder->inputs[0][800], 0.5f, 1e-3f);
}

} // namespace

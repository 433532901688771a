// IP-Adapter image tokens through their cache, on a seeded two-layer CLIP
// vision encoder and a projection that records its inputs.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/hex_digest.h"
#include "core/graph/graph_helpers/helper_graph.h"
#include "model/diffusion/ip_adapter.h"
#include "model/te/clip.h"
#include "pipeline/diffusion_engine.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/seeded_runner.h"
#include "pipeline/diffusion_engine_internals.h"

using vx_test::LogCapture;

namespace {

using vx_test::hex;

// Tokens [8, 4]: every value the sum of the CLIP output plus the call number,
// so a zero (unconditional) input and a repeated computation both show.
class FakeProjection : public IPAdapter::IPAdapterRunner {
public:
    // The base class gets an empty tensor map and a null last argument. compute() is overridden
    // below and reads nothing but its input, so the fake needs no weights.
    FakeProjection() : IPAdapterRunner(vx_test::helper_backend(), {}, "ipa", nullptr) {}

    // One entry for each call, failed calls included, so its size is both the call counter and the
    // number that compute() mixes into its result.
    std::vector<vx::TensorShape> inputs;
    std::vector<double> input_sums;
    // Compared with inputs.size(), so clearing inputs restarts the numbering. A test that arms a
    // second failure has to clear inputs first.
    int fail_call = 0; // 1-based call number that fails; 0: none

    // The result depends on the input sum and on the call number. For the zero input of a second
    // call, all 32 values are 0 + 2 = 2.0; had the same picture been computed again, its zero
    // input would be call four and give 4.0.
    std::optional<vx::Tensor<float>> compute(int n_threads, const vx::Tensor<float>& clip_output) override {
        inputs.push_back(clip_output.shape());
        double sum = 0.0;
        for (float v : clip_output.values()) {
            sum += v;
        }
        input_sums.push_back(sum);
        // The input is recorded before this check, so a failing call is counted too and
        // inputs.size() is already the 1-based number of the current call.
        if (static_cast<int>(inputs.size()) == fail_call) {
            return std::nullopt;
        }
        return vx::Tensor<float>({8, 4}, std::vector<float>(32, static_cast<float>(sum + inputs.size())));
    }
};

struct ClipVision {
    // SeededRunner calls the lambda with its weight manager to build the encoder. The runner stays
    // owned by this member, and clip_vision() only lends it out.
    vx_test::SeededRunner<FrozenCLIPVisionEmbedder> seeded{
        vx_test::helper_backend(), "cond_stage_model.transformer", 7, [](auto manager) {
            return std::make_unique<FrozenCLIPVisionEmbedder>(vx_test::helper_backend(), TensorStorageMap{},
                                                              manager, 2);
        }};
};

// One seeded encoder for the whole program: its weights take a while to make.
std::shared_ptr<FrozenCLIPVisionEmbedder> clip_vision() {
    // Allocated once on first use and never deleted, so the encoder outlives the context of every
    // test that borrows it.
    static ClipVision* shared = new ClipVision();
    // The empty deleter makes this a borrowed pointer. With the default deleter, the first context
    // to drop its runner would free an encoder that SeededRunner still owns and later tests still
    // use.
    return std::shared_ptr<FrozenCLIPVisionEmbedder>(shared->seeded.runner.get(), [](auto*) {});
}

// An 8-bit image whose bytes start at `first` and count up.
struct Picture {
    // image.data points into this vector, so the Picture must outlive any use of its image. A
    // copied Picture would still point at the bytes of the one it was copied from.
    std::vector<uint8_t> bytes;
    vx::Image image;
    // The width is widened to size_t before multiplying, so the product is not computed in 32
    // bits.
    Picture(uint32_t w, uint32_t h, uint32_t c, int first = 0) : bytes(static_cast<size_t>(w) * h * c) {
        for (size_t i = 0; i < bytes.size(); ++i) {
            // The cast wraps at 256: a 16 x 16 x 3 picture has 768 bytes and runs through 0 to 255
            // three times.
            bytes[i] = static_cast<uint8_t>(first + i);
        }
        image = vx::Image{w, h, c, bytes.data()};
    }
};

TEST(IPAdapterCacheKey, ShapeAndPixels) {
    // SHA-256 of width, height and channels (32-bit little-endian each), then the pixel bytes.
    EXPECT_EQ(hex(IPAdapterCache::hash(Picture(2, 3, 3).image)),
              "e5f99e4ec8a2c5193109022b1c418af605325241f4c823b1e16af3c2257add0d");
    // Both pictures hold the same 18 bytes, 0 to 17. Only width and height are swapped, so the
    // differing digest comes from the extents at the front of the hashed data.
    EXPECT_EQ(hex(IPAdapterCache::hash(Picture(3, 2, 3).image)),
              "72ce6aa3ec5d824383a4c43afe5d99d212902187bfce4179dbfab40fdf7499db");
    // 6 x 1 x 3 is again 18 equal bytes, here with another pair of extents.
    EXPECT_NE(IPAdapterCache::hash(Picture(6, 1, 3).image), IPAdapterCache::hash(Picture(2, 3, 3).image));
    EXPECT_NE(IPAdapterCache::hash(Picture(2, 3, 3, 1).image), IPAdapterCache::hash(Picture(2, 3, 3).image));
    Picture a(5, 4, 3), b(5, 4, 3);
    // Two separate buffers with equal contents: the address of the pixels must not enter the key.
    EXPECT_EQ(IPAdapterCache::hash(a.image), IPAdapterCache::hash(b.image));
}

struct IPAdapterTokens : testing::Test {
    VeltrixGGML context;
    // Held here as well as in the context, so a test can read the recorded inputs and can take the
    // adapter out and put it back.
    std::shared_ptr<FakeProjection> projection = std::make_shared<FakeProjection>();

    void SetUp() override {
        EngineInternals::compute(context).n_threads   = vx_test::kComputeThreads;
        EngineInternals::runners(context).clip_vision = clip_vision();
        EngineInternals::runners(context).ip_adapter  = projection;
        // Room for four pictures, so a repeated picture can be a hit. Tests that need eviction or
        // no caching at all set their own size.
        EngineInternals::conditioning(context).ipa_cache.set_size(4);
    }
    // A picture that is computed costs two calls, one conditional and one unconditional, so the
    // counts below go up in twos and a hit adds nothing.
    size_t calls() const { return projection->inputs.size(); }
};

TEST_F(IPAdapterTokens, NothingToDoWithoutTheModels) {
    Picture picture(16, 16, 3);
    // A token left over from earlier. Without it, the check for empty tokens would pass even if
    // the call left old results in place.
    EngineInternals::conditioning(context).ipa_cond_tokens = vx::Tensor<float>({1}, {1.0f});
    EngineInternals::runners(context).ip_adapter           = nullptr;
    EngineInternals::conditioning(context).ipa_cache.calc_ipa_tensors(context, picture.image, 0.7f);
    EXPECT_TRUE(EngineInternals::conditioning(context).ipa_cond_tokens.empty());
    // The strength is taken over even though no tokens could be made.
    EXPECT_FLOAT_EQ(EngineInternals::conditioning(context).ipa_tokens_strength, 0.7f);

    EngineInternals::runners(context).ip_adapter = projection;
    // The adapter is back, but the image has extents and no pixels. It is turned away before any
    // projection runs, as the zero call count shows.
    EngineInternals::conditioning(context).ipa_cache.calc_ipa_tensors(context, vx::Image{16, 16, 3, nullptr}, 0.5f);
    EXPECT_TRUE(EngineInternals::conditioning(context).ipa_cond_tokens.empty());
    EXPECT_EQ(calls(), 0u);
}

TEST_F(IPAdapterTokens, CachedByPixelsAndShapeNotStrength) {
    LogCapture log;
    Picture first(6, 8, 3);
    EngineInternals::conditioning(context).ipa_cache.calc_ipa_tensors(context, first.image, 0.6f);
    // An ASSERT, since the next checks index inputs[0] and inputs[1].
    ASSERT_EQ(calls(), 2u);
    // Pooled projection-width embedding without the resampler; the
    // unconditional input is zeros of its shape.
    EXPECT_EQ(projection->inputs[0], (vx::TensorShape{1024}));
    EXPECT_EQ(projection->inputs[1], projection->inputs[0]);
    // A nonzero conditional sum is what makes the zero sum of the unconditional input meaningful.
    EXPECT_NE(projection->input_sums[0], 0.0);
    EXPECT_EQ(projection->input_sums[1], 0.0);
    EXPECT_EQ(EngineInternals::conditioning(context).ipa_cond_tokens.shape(), (vx::TensorShape{8, 4}));
    // The unconditional projection is call number 2 on a zero input: 0 + 2 = 2.0.
    EXPECT_FLOAT_EQ(EngineInternals::conditioning(context).ipa_uncond_tokens.values()[0], 2.0f);
    EXPECT_EQ(EngineInternals::progress(context).progress.stage, VX_STAGE_IPA);
    // The 4 is the second extent of the {8, 4} tensor, the token count; the 8 is the width of each
    // token.
    EXPECT_EQ(log.count("IP-Adapter: 4 image tokens, strength 0.60, taking "), 1u);
    const vx::Tensor<float> cond = EngineInternals::conditioning(context).ipa_cond_tokens;

    // The same picture at another strength: from the cache, with the new strength.
    vx_set_stage(&context, VX_STAGE_DIFF, 1);
    Picture again(6, 8, 3);
    EngineInternals::conditioning(context).ipa_cache.calc_ipa_tensors(context, again.image, 0.9f);
    EXPECT_EQ(calls(), 2u);
    EXPECT_EQ(EngineInternals::conditioning(context).ipa_cond_tokens.values(), cond.values());
    // Computing again would make this call number 4 and the value 4.0, so 2.0 shows that the
    // unconditional tokens come from the cache as well.
    EXPECT_FLOAT_EQ(EngineInternals::conditioning(context).ipa_uncond_tokens.values()[0], 2.0f);
    EXPECT_FLOAT_EQ(EngineInternals::conditioning(context).ipa_tokens_strength, 0.9f);
    // The stage was set to VX_STAGE_DIFF just before. A hit leaves it alone, while a computation
    // would have moved it to VX_STAGE_IPA.
    EXPECT_EQ(EngineInternals::progress(context).progress.stage, VX_STAGE_DIFF);
    EXPECT_EQ(log.count("image tokens, strength 0.90, taking"), 0u);

    // The same bytes as another shape, and one byte changed: both computed.
    Picture transposed(8, 6, 3);
    // 8 x 6 x 3 and 6 x 8 x 3 are both 144 bytes with the same contents, so only the extents tell
    // the two apart.
    EngineInternals::conditioning(context).ipa_cache.calc_ipa_tensors(context, transposed.image, 0.9f);
    EXPECT_EQ(calls(), 4u);
    Picture changed(6, 8, 3);
    // Flips the lowest bit of one of the 144 bytes, 100 to 101. The image points into this vector,
    // so it sees the change without being rebuilt.
    changed.bytes[100] ^= 1;
    EngineInternals::conditioning(context).ipa_cache.calc_ipa_tensors(context, changed.image, 0.9f);
    EXPECT_EQ(calls(), 6u);
}

TEST_F(IPAdapterTokens, LeastRecentlyUsedAndSwitchedOff) {
    // Each picture has 48 bytes: 0 to 47, 50 to 97 and 100 to 147. The three contents share no
    // byte value.
    Picture a(4, 4, 3, 0), b(4, 4, 3, 50), c(4, 4, 3, 100);
    EngineInternals::conditioning(context).ipa_cache.set_size(2);
    for (const Picture* p : {&a, &b, &a, &c, &a, &b}) {
        EngineInternals::conditioning(context).ipa_cache.calc_ipa_tensors(context, p->image, 1.0f);
    }
    // a, b computed; a hit; c pushes out b; a hit; b computed again: two
    // projections each.
    EXPECT_EQ(calls(), 8u);

    LogCapture log;
    EngineInternals::conditioning(context).ipa_cache.set_size(0);
    EXPECT_EQ(EngineInternals::conditioning(context).ipa_cache.get_size(), 0);
    EngineInternals::conditioning(context).ipa_cache.calc_ipa_tensors(context, a.image, 1.0f);
    EngineInternals::conditioning(context).ipa_cache.calc_ipa_tensors(context, a.image, 1.0f);
    // With the cache off, even the same picture twice in a row is computed twice: 8 + 2 * 2 = 12.
    EXPECT_EQ(calls(), 12u);
    EXPECT_EQ(log.count("image tokens, strength 1.00, taking"), 2u);
}

TEST_F(IPAdapterTokens, ResamplerTakesTheHiddenStatesAndGreyBecomesRgb) {
    // This flag on the adapter selects the encoder output: hidden states when set, the pooled
    // embedding of 1024 values otherwise.
    projection->use_resampler = true;
    Picture grey(10, 7, 1);
    EngineInternals::conditioning(context).ipa_cache.calc_ipa_tensors(context, grey.image, 1.0f);
    ASSERT_EQ(calls(), 2u);
    EXPECT_EQ(projection->inputs[0], (vx::TensorShape{1280, 257}));
    // The encoder path accepts three channels only, as ClipVisionOutput below shows, so tokens
    // from a one-channel picture mean that it was expanded to RGB first.
    EXPECT_FALSE(EngineInternals::conditioning(context).ipa_cond_tokens.empty());
}

TEST_F(IPAdapterTokens, FailedProjectionsLeaveNoTokens) {
    Picture picture(4, 4, 3);
    // Call 1 is the conditional projection and call 2 the unconditional one, so the two rounds
    // reach both failure paths.
    for (int fail : {1, 2}) {
        SCOPED_TRACE(fail);
        LogCapture log;
        EngineInternals::conditioning(context).ipa_cache.set_size(0);
        // Restarts the call numbering that fail_call is compared with; otherwise the second round
        // would begin past the call it wants to fail.
        projection->inputs.clear();
        projection->fail_call = fail;
        EngineInternals::conditioning(context).ipa_cache.calc_ipa_tensors(context, picture.image, 1.0f);
        // In the second round the conditional projection has succeeded, yet its tokens are dropped
        // too: the pair is kept whole or not at all.
        EXPECT_TRUE(EngineInternals::conditioning(context).ipa_cond_tokens.empty());
        EXPECT_TRUE(EngineInternals::conditioning(context).ipa_uncond_tokens.empty());
        EXPECT_EQ(log.count(fail == 1 ? "IP-Adapter conditional image projection failed"
                                      : "IP-Adapter unconditional image projection failed"),
                  1u);
    }
    // Nothing was stored: the next call computes again.
    projection->inputs.clear();
    projection->fail_call = 0;
    EngineInternals::conditioning(context).ipa_cache.set_size(4);
    EngineInternals::conditioning(context).ipa_cache.calc_ipa_tensors(context, picture.image, 1.0f);
    EXPECT_EQ(calls(), 2u);
}

TEST_F(IPAdapterTokens, UncachedComputation) {
    LogCapture log;
    Picture picture(4, 4, 3);
    // Called on the context directly, so ipa_cache is not consulted although SetUp gave it room
    // for four pictures. The second call computes again.
    context.compute_ip_adapter_tokens(picture.image, 0.25f);
    context.compute_ip_adapter_tokens(picture.image, 0.25f);
    EXPECT_EQ(calls(), 4u);
    EXPECT_EQ(EngineInternals::conditioning(context).ipa_cond_tokens.shape(), (vx::TensorShape{8, 4}));
    EXPECT_EQ(log.count("IP-Adapter: 4 image tokens, strength 0.25"), 2u);
    // The ending with "taking" belongs to the log line of the cached path. The count above would
    // match either form, so this check tells them apart.
    EXPECT_EQ(log.count("strength 0.25, taking"), 0u);
}

TEST(ClipVisionOutput, ZeroImagesAndRefusedShapes) {
    // A plain context without the fixture's wiring, so the first call meets a missing encoder.
    VeltrixGGML context;
    EngineInternals::compute(context).n_threads = vx_test::kComputeThreads;
    LogCapture log;
    EXPECT_TRUE(context.get_clip_vision_output(vx::Tensor<float>({4, 4, 3, 1}), true, -1, false).empty());
    EXPECT_EQ(log.count("clip_vision model is not loaded"), 1u);

    EngineInternals::runners(context).clip_vision = clip_vision();
    // An empty image with the last argument true asks for zeros in the shape of the encoder's
    // output, pooled here and hidden states below.
    const vx::Tensor<float> pooled = context.get_clip_vision_output({}, true, -1, true);
    EXPECT_EQ(pooled.shape(), (vx::TensorShape{1024}));
    const vx::Tensor<float> hidden = context.get_clip_vision_output({}, false, -1, true);
    EXPECT_EQ(hidden.shape(), (vx::TensorShape{1280, 257}));
    for (float v : hidden.values()) {
        // ASSERT stops at the first nonzero value instead of reporting up to 1280 * 257 of them.
        ASSERT_EQ(v, 0.0f);
    }
    // Not one RGB image: refused before any graph is built.
    for (const vx::TensorShape& shape : {vx::TensorShape{4, 4, 4, 1}, vx::TensorShape{4, 4, 3, 2},
                                         vx::TensorShape{4, 4, 3}, vx::TensorShape{0, 4, 3, 1}}) {
        // In turn: four channels, a batch of two, a missing fourth axis and a width of zero. Each
        // draws one message, hence the count of 4.
        EXPECT_TRUE(context.get_clip_vision_output(vx::Tensor<float>(shape), true, -1, false).empty());
    }
    EXPECT_EQ(log.count("clip_vision input must be one RGB image"), 4u);
}

} // namespace

// The digest-keyed conditioning cache: its key against digests made with
// Python's hashlib over the same bytes, what the key leaves out, and the
// cache's order, switch-off, failures and change of conditioner.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pipeline/diffusion_engine.h"
#include "pipeline/engine_conditioning/spy_conditioner.h"
#include "pipeline/vx_cond_cache.h"
#include "support/capture.h"
#include "support/hex_digest.h"
#include "support/generation_context.h"
#include "pipeline/diffusion_engine_internals.h"

using vx_test::call_of;
using vx_test::LogCapture;
using vx_test::SpyConditioner;

namespace {

// Everything but the text keeps its default, so two requests with the same text have the same key.
ConditionerParams request(const std::string& text) {
    ConditionerParams p;
    p.text = text;
    return p;
}

TEST(VXCondCacheKey, DigestOfTheListedBytes) {
    ConditionerParams plain = request("a cat");
    plain.clip_skip         = 2;
    plain.width             = 1024;
    plain.height            = 768;
    // A fixed digest pins the order and width of the hashed fields. Any change to that layout
    // fails here even if the cache still works within one run.
    EXPECT_EQ(vx_test::hex(VXCondCache::hash(plain)),
              "f3c2ab727927f84bd84aa92cb80e815a7afba0db33e8c68b7f555c96bbf6e717");

    // With a reference list: every image's floats, then ten settings.
    const std::vector<vx::Tensor<float>> refs = {vx::Tensor<float>({2, 1, 1, 1}, {0.5f, -1.0f}),
                                                 vx::Tensor<float>({1, 1, 1, 1}, {3.0f})};
    ConditionerParams with_refs     = request("edit");
    with_refs.clip_skip             = -1;
    with_refs.force_zero_embeddings = true;
    // Only a pointer is stored, so the list must outlive the request.
    with_refs.ref_images            = &refs;
    RefImageParams& ref             = with_refs.ref_image_params;
    // These ten assignments are the ten settings in the key. All but vlm_max_size leave the
    // defaults checked in the reference-image tests or switch a flag on; that one stays at -1 and
    // brings a negative number into the bytes.
    ref.pass_to_vlm                 = true;
    ref.pass_to_dit                 = false;
    ref.ref_index_mode              = Rope::RefIndexMode::INCREASE;
    ref.force_ref_timestep_zero     = true;
    ref.resize_before_vae           = false;
    ref.vae_input_max_pixels        = 1048576;
    ref.vlm_resize_mode             = RefImageResizeMode::LONGEST_SIDE;
    ref.vlm_min_size                = 256;
    ref.vlm_max_size                = -1;
    ref.resize_vae_to_target        = true;
    EXPECT_EQ(vx_test::hex(VXCondCache::hash(with_refs)),
              "fdfaa6041cd52dee2f69c52bb78aae4c5df5992e2a05a3efd049cd20622053f0");

    // An empty list still brings the (default) settings in.
    const std::vector<vx::Tensor<float>> none;
    ConditionerParams empty_list     = request("edit");
    empty_list.clip_skip             = -1;
    empty_list.force_zero_embeddings = true;
    // Not the same as a null pointer: an empty list adds no floats but does add the ten settings,
    // while null leaves both out.
    empty_list.ref_images            = &none;
    EXPECT_EQ(vx_test::hex(VXCondCache::hash(empty_list)),
              "2b146120d242962c51ba511b60ace7df3c9c42a6adc2622bbab8ec707463e8df");
}

TEST(VXCondCacheKey, WhatTheKeyLeavesOut) {
    const std::vector<vx::PromptPart>             parts(1);
    const std::vector<PresentationItem> items(2);
    const std::vector<vx::Tensor<float>>         refs = {vx::Tensor<float>({1, 1, 1, 1}, {0.25f})};
    ConditionerParams                            base = request("p");
    base.ref_images                                   = &refs;
    // The starting point for the comparisons below: one reference image and default settings.
    const std::string key                             = VXCondCache::hash(base);

    ConditionerParams other          = base;
    // Parts and items are set to non-empty lists, so the equal key shows that they are ignored and
    // not merely absent.
    other.prompt_parts               = &parts;
    other.presentation_items         = &items;
    // These five settings are not among the ten in the key. Requests that differ only here share
    // one cache entry.
    other.ref_image_params.ref_image_size      = RefImageSizeMode::MAX;
    other.ref_image_params.vae_center_crop     = true;
    other.ref_image_params.vae_size_buckets    = true;
    other.ref_image_params.vlm_use_vae_input   = true;
    other.ref_image_params.resize_single_ref_to_target = true;
    EXPECT_EQ(VXCondCache::hash(other), key);

    // The same floats in another shape give the same key.
    const std::vector<vx::Tensor<float>> reshaped = {vx::Tensor<float>({1}, {0.25f})};
    // Set on top of the changes above, so all the left-out fields and the new shape are tested
    // together.
    other.ref_images                              = &reshaped;
    EXPECT_EQ(VXCondCache::hash(other), key);

    // Without a reference list the settings take no part.
    ConditionerParams no_refs = request("p");
    ConditionerParams changed = no_refs;
    // The same field does enter the key as soon as ref_images is set, even to an empty list.
    changed.ref_image_params.pass_to_vlm = true;
    EXPECT_EQ(VXCondCache::hash(changed), VXCondCache::hash(no_refs));
    // ...while every listed field does.
    ConditionerParams wider = no_refs;
    wider.width             = 513;
    EXPECT_NE(VXCondCache::hash(wider), VXCondCache::hash(no_refs));
    // These two requests differ only in the reference list, so the list alone is enough to change
    // the key.
    EXPECT_NE(VXCondCache::hash(base), VXCondCache::hash(no_refs));
}

struct VXCondCacheUse : testing::Test {
    std::shared_ptr<SpyConditioner> spy = std::make_shared<SpyConditioner>();
    VeltrixGGML                     context;
    // A cache of the test's own, so its size and entries can be checked directly; the context
    // supplies the conditioner.
    VXCondCache                     cache;

    void SetUp() override {
        EngineInternals::compute(context).n_threads        = 1;
        EngineInternals::runners(context).cond_stage_model = spy;
    }
    // Returns the number of the conditioner call that made the condition. A hit repeats an old
    // number and a miss brings the next one.
    int get(const std::string& text) {
        return call_of(cache.get_learned_condition(vx::test::generation(context), request(text)));
    }
};

TEST_F(VXCondCacheUse, LeastRecentlyUsedIsOverwritten) {
    cache.set_size(2);
    LogCapture log;
    EXPECT_EQ(get("a"), 1);
    EXPECT_EQ(get("b"), 2);
    EXPECT_EQ(get("a"), 1); // hit: "a" is now the most recent
    // The cache is full with a and b. The hit on "a" just before makes "b" the older of the two,
    // so "b" makes way.
    EXPECT_EQ(get("c"), 3); // overwrites "b"
    EXPECT_EQ(get("a"), 1);
    // "b" is computed a second time and takes the place of "c", which leaves "a" and "b" stored
    // with "b" the more recent.
    EXPECT_EQ(get("b"), 4);
    EXPECT_EQ(spy->calls.size(), 4u);
    // The hits are the two repeats of "a"; the misses are a, b, c and b again, matching the four
    // calls of the spy.
    EXPECT_EQ(log.count("VXCondCache: hit"), 2u);
    EXPECT_EQ(log.count("VXCondCache: miss"), 4u);

    // Lowering the size keeps the most recent entries.
    cache.set_size(1);
    EXPECT_EQ(cache.entry_count(), 1u);
    EXPECT_EQ(get("b"), 4);
    // "a" was the older entry when the size went down to one, so it is gone and costs a fifth
    // call.
    EXPECT_EQ(get("a"), 5);
}

TEST_F(VXCondCacheUse, FailedResultsAreStoredToo) {
    cache.set_size(4);
    spy->fail = true;
    EXPECT_TRUE(cache.get_learned_condition(vx::test::generation(context), request("x")).empty());
    spy->fail = false;
    // The conditioner would succeed by now, but the empty result stored for "x" is returned. A
    // failure therefore sticks for as long as its entry stays in the cache.
    EXPECT_TRUE(cache.get_learned_condition(vx::test::generation(context), request("x")).empty());
    EXPECT_EQ(spy->calls.size(), 1u);
}

TEST_F(VXCondCacheUse, SwitchedOffByASizeBelowOne) {
    for (int32_t size : {0, -3}) {
        SCOPED_TRACE(size);
        cache.set_size(size);
        // Negative sizes read back as 0, so callers have a single value to test for switched off.
        EXPECT_EQ(cache.get_size(), 0);
        LogCapture log;
        // The spy lives through both rounds and its call count goes on from 0 to 2 to 4, so each
        // round compares with its own start.
        const size_t before = spy->calls.size();
        get("a");
        get("a");
        EXPECT_EQ(spy->calls.size(), before + 2);
        EXPECT_EQ(log.count("VXCondCache: cache disabled"), 2u);
        EXPECT_EQ(cache.entry_count(), 0u);
    }
}

TEST_F(VXCondCacheUse, AnotherConditionerEmptiesTheCache) {
    cache.set_size(4);
    EXPECT_EQ(get("a"), 1);
    auto other               = std::make_shared<SpyConditioner>();
    EngineInternals::runners(context).cond_stage_model = other;
    // Each spy counts from 1, so this number would look the same for a stale hit. The call count
    // on the next line is what proves a fresh computation.
    EXPECT_EQ(get("a"), 1); // the new conditioner's first call
    EXPECT_EQ(other->calls.size(), 1u);
    // The entry of the first conditioner is gone; had it been kept next to the new one, the count
    // could be 2.
    EXPECT_EQ(cache.entry_count(), 1u);
    // A conditioner made anew after the owner is gone is another one too.
    EngineInternals::runners(context).cond_stage_model.reset();
    // With the context's pointer already reset, this drops the test's own hold on the second spy
    // before the third is made. The new object may land at the same address, so a comparison of
    // bare addresses could miss the change.
    other.reset();
    auto third               = std::make_shared<SpyConditioner>();
    EngineInternals::runners(context).cond_stage_model = third;
    EXPECT_EQ(get("a"), 1);
    EXPECT_EQ(third->calls.size(), 1u);

    EngineInternals::runners(context).cond_stage_model.reset();
    LogCapture log;
    // "a" was stored a moment ago, yet without a conditioner the result is empty: no entry is
    // served once the conditioner is gone.
    EXPECT_TRUE(cache.get_learned_condition(vx::test::generation(context), request("a")).empty());
    EXPECT_EQ(log.count("no conditioner is loaded"), 1u);
}

} // namespace

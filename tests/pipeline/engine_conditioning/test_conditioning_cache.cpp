// The conditioning cache: least-recently-used order, capacity, which request
// fields make a request another one, and contents rather than addresses.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/conditioning_cache.h"
#include "pipeline/engine_conditioning/spy_conditioner.h"
#include "support/capture.h"

using vx_test::call_of;
using vx_test::LogCapture;
using vx_test::SpyConditioner;

namespace {

// Sets the text alone and leaves the other fields at their defaults, so two calls with equal text
// build requests the cache has to treat as equal. Tests that need images or lists attach pointers
// to the result afterwards.
ConditionerParams prompt(const std::string& text) {
    ConditionerParams params;
    params.text = text;
    return params;
}

// Fills the tensor with a ramp, so neighbouring pixels differ: the default shape has 4 * 2 * 3 * 1
// = 24 values, and image(0.1f) runs from 0.1 to 0.33. Two calls with the same arguments give equal
// contents in separate storage, which the lifetime test below relies on.
vx::Tensor<float> image(float fill, vx::TensorShape shape = {4, 2, 3, 1}) {
    vx::Tensor<float> t(shape);
    for (size_t i = 0; i < t.values().size(); ++i) {
        t.values()[i] = fill + 0.01f * static_cast<float>(i);
    }
    return t;
}

// The spy numbers its runs from 1, so the number in a returned condition tells a hit from a miss:
// an old number came out of the cache, a new one means the conditioner ran again.
TEST(ConditioningCache, LeastRecentlyUsedOrder) {
    SpyConditioner spy;
    ConditioningCache cache(2);
    LogCapture log;

    EXPECT_EQ(call_of(cache.get(spy, 1, prompt("a"))), 1);
    EXPECT_EQ(call_of(cache.get(spy, 1, prompt("b"))), 2);
    // Checked before "c" and the second "b" are stored, because the count covers everything logged
    // so far and those stores fill the cache to two entries again.
    EXPECT_EQ(log.count("conditioning cache stored (2/2)"), 1u);
    // A hit returns the stored condition and makes "a" the most recent.
    EXPECT_EQ(call_of(cache.get(spy, 1, prompt("a"))), 1);
    EXPECT_EQ(log.count("conditioning cache hit"), 1u);
    // "c" pushes out the least recently used one: "b".
    EXPECT_EQ(call_of(cache.get(spy, 1, prompt("c"))), 3);
    // "a" has to be asked for before "b". The cache now holds "a" and "c", and a miss on "b" at
    // this point would push out "a" and change the numbers that follow.
    EXPECT_EQ(call_of(cache.get(spy, 1, prompt("a"))), 1);
    // This miss evicts "c", which leaves "b" as the most recent entry and "a" as the oldest.
    EXPECT_EQ(call_of(cache.get(spy, 1, prompt("b"))), 4);
    // Six requests were made, and four of them reached the conditioner: "a", "b", "c" and "b"
    // again.
    EXPECT_EQ(spy.calls.size(), 4u);
    EXPECT_EQ(cache.size(), 2u);

    // Lowering the capacity drops from the least recently used end ("a").
    cache.set_capacity(1);
    EXPECT_EQ(cache.size(), 1u);
    // Call number 4 shows that the newest entry survived the smaller capacity; "a" then needs a
    // fifth run.
    EXPECT_EQ(call_of(cache.get(spy, 1, prompt("b"))), 4);
    EXPECT_EQ(call_of(cache.get(spy, 1, prompt("a"))), 5);
}

TEST(ConditioningCache, CapacityZeroAndFailures) {
    SpyConditioner spy;
    ConditioningCache off(0);
    LogCapture log;
    EXPECT_EQ(call_of(off.get(spy, 1, prompt("a"))), 1);
    EXPECT_EQ(call_of(off.get(spy, 1, prompt("a"))), 2);
    EXPECT_EQ(off.size(), 0u);
    // The text is the common start of the hit and store messages, so zero rules out both. The
    // check has to come before the second cache is used, since the same capture would pick up its
    // messages too.
    EXPECT_EQ(log.count("conditioning cache"), 0u);

    // A failed result is handed back and not kept: the next request runs again.
    ConditioningCache cache(4);
    spy.fail = true;
    EXPECT_TRUE(cache.get(spy, 1, prompt("x")).empty());
    EXPECT_EQ(cache.size(), 0u);
    spy.fail = false;
    // The failed attempt was still recorded as call 3, so the first success is number 4. Getting 4
    // again on the next line shows that this success was kept.
    EXPECT_EQ(call_of(cache.get(spy, 1, prompt("x"))), 4);
    EXPECT_EQ(call_of(cache.get(spy, 1, prompt("x"))), 4);
}

// One row of the table below. The change is applied to a copy of the request whose reference
// images are also a private copy, so it may edit plain fields or pixels without touching the
// original.
struct FieldCase {
    const char* name;
    std::function<void(ConditionerParams&)> change;
    bool same; // the changed request still hits the entry of the original
};

TEST(ConditioningCache, WhichFieldsMakeAnotherRequest) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A row that expects a miss must write a value other than the one the field starts with;
    // otherwise both requests stay equal and the row fails. The const_cast is legal because the
    // pointer leads to other_refs in the loop, which is not a const object.
    const FieldCase cases[] = {
        {"prompt text", [](ConditionerParams& p) { p.text += " "; }, false},
        {"clip skip", [](ConditionerParams& p) { p.clip_skip = 2; }, false},
        {"width", [](ConditionerParams& p) { p.width = 640; }, false},
        {"height", [](ConditionerParams& p) { p.height = 640; }, false},
        {"zero embeddings", [](ConditionerParams& p) { p.force_zero_embeddings = true; }, false},
        {"pass_to_vlm", [](ConditionerParams& p) { p.ref_image_params.pass_to_vlm = true; }, false},
        {"pass_to_dit", [](ConditionerParams& p) { p.ref_image_params.pass_to_dit = false; }, false},
        {"ref_index_mode",
         [](ConditionerParams& p) { p.ref_image_params.ref_index_mode = Rope::RefIndexMode::DECREASE; }, false},
        {"force_ref_timestep_zero", [](ConditionerParams& p) { p.ref_image_params.force_ref_timestep_zero = true; },
         false},
        {"resize_before_vae", [](ConditionerParams& p) { p.ref_image_params.resize_before_vae = false; }, false},
        {"vae_input_max_pixels", [](ConditionerParams& p) { p.ref_image_params.vae_input_max_pixels = 1024; }, false},
        {"vlm_resize_mode",
         [](ConditionerParams& p) { p.ref_image_params.vlm_resize_mode = RefImageResizeMode::NONE; }, false},
        {"vlm_min_size", [](ConditionerParams& p) { p.ref_image_params.vlm_min_size = 256; }, false},
        {"vlm_max_size", [](ConditionerParams& p) { p.ref_image_params.vlm_max_size = 256; }, false},
        {"resize_vae_to_target", [](ConditionerParams& p) { p.ref_image_params.resize_vae_to_target = true; }, false},
        {"ref_image_size", [](ConditionerParams& p) { p.ref_image_params.ref_image_size = RefImageSizeMode::MAX; },
         false},
        {"resize_single_ref_to_target",
         [](ConditionerParams& p) { p.ref_image_params.resize_single_ref_to_target = true; }, true},
        {"vae_size_buckets", [](ConditionerParams& p) { p.ref_image_params.vae_size_buckets = true; }, true},
        {"vae_center_crop", [](ConditionerParams& p) { p.ref_image_params.vae_center_crop = true; }, true},
        {"vlm_use_vae_input", [](ConditionerParams& p) { p.ref_image_params.vlm_use_vae_input = true; }, true},
        {"one reference pixel",
         [](ConditionerParams& p) { const_cast<std::vector<vx::Tensor<float>>*>(p.ref_images)->at(1).values()[5] += 1; },
         false},
        {"reference shape, same values",
         [](ConditionerParams& p) {
             // Both shapes hold 24 values and the values keep their order, so the shape alone
             // separates the two requests.
             const_cast<std::vector<vx::Tensor<float>>*>(p.ref_images)->at(0).reshape_({2, 4, 3, 1});
         },
         false},
        {"a reference less",
         [](ConditionerParams& p) { const_cast<std::vector<vx::Tensor<float>>*>(p.ref_images)->pop_back(); }, false},
        {"no reference list", [](ConditionerParams& p) { p.ref_images = nullptr; }, false},
        {"NaN pixel never matches",
         [=](ConditionerParams& p) { const_cast<std::vector<vx::Tensor<float>>*>(p.ref_images)->at(0).values()[0] = nan; },
         false},
        {"an empty presentation list",
         [](ConditionerParams& p) {
             // Static, because the request is compared and sent to the cache after this lambda has
             // returned, and the pointer must still be valid then.
             static const std::vector<PresentationItem> none;
             p.presentation_items = &none;
         },
         false},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Images, spy and cache are built anew for each row, so edits don't leak into the next one
        // and call numbers start at 1 again.
        std::vector<vx::Tensor<float>> refs = {image(0.1f), image(0.5f)};
        ConditionerParams original          = prompt("a cat");
        original.ref_images                 = &refs;
        SpyConditioner spy;
        ConditioningCache cache(4);
        ASSERT_EQ(call_of(cache.get(spy, 1, original)), 1);

        std::vector<vx::Tensor<float>> other_refs = refs;
        ConditionerParams changed                 = original;
        // Copying the request copied only the pointer. Without this line a pixel edit would change
        // the original's images as well, and the two requests would stay equal. It also means that
        // rows expecting a hit do so with lists at different addresses.
        changed.ref_images                        = &other_refs;
        c.change(changed);
        // The comparison is tested directly first, then through the cache, where a hit returns
        // call 1 and a miss makes call 2.
        EXPECT_EQ(ConditioningCache::same_params(original, changed), c.same);
        EXPECT_EQ(call_of(cache.get(spy, 1, changed)), c.same ? 1 : 2);
    }
}

TEST(ConditioningCache, NegativeZeroMatchesZero) {
    std::vector<vx::Tensor<float>> a = {vx::Tensor<float>({2}, {0.0f, 1.0f})};
    // -0.0f and 0.0f compare equal as floats but differ in their sign bit, so a bytewise
    // comparison of the pixels would fail here.
    std::vector<vx::Tensor<float>> b = {vx::Tensor<float>({2}, {-0.0f, 1.0f})};
    ConditionerParams pa             = prompt("p");
    ConditionerParams pb             = prompt("p");
    pa.ref_images                    = &a;
    pb.ref_images                    = &b;
    EXPECT_TRUE(ConditioningCache::same_params(pa, pb));
}

// The same vectors at the same addresses, filled with other pixels for the
// next request: the cache must look at the pixels.
TEST(ConditioningCache, ReusedListsWithOtherContentsMiss) {
    SpyConditioner spy;
    ConditioningCache cache(4);

    std::vector<vx::Tensor<float>> refs = {image(0.2f)};
    std::vector<PresentationItem> items(1);
    items[0].kind       = 1;
    items[0].images     = {image(0.3f)};
    items[0].timestamps = {0.0f, 0.5f};
    // The test and parts[1] own this tensor together, so a later edit through shared_image also
    // changes what the request shows.
    auto shared_image   = std::make_shared<vx::Tensor<float>>(image(0.4f));
    std::vector<vx::PromptPart> parts(2);
    parts[0].text  = "look at ";
    parts[1].kind  = 1;
    parts[1].text  = "cat.png";
    parts[1].image = shared_image;

    ConditionerParams params   = prompt("look at <image:cat.png>");
    params.ref_images          = &refs;
    params.presentation_items  = &items;
    params.prompt_parts        = &parts;
    ASSERT_EQ(call_of(cache.get(spy, 1, params)), 1);
    // The repeated, unedited request must hit. This ties the misses below to the edits and not to
    // the lists being present.
    ASSERT_EQ(call_of(cache.get(spy, 1, params)), 1);

    // Edits are not undone, so they pile up, and each request differs from all states stored
    // before it. With seven edits the call number climbs from 1 to 8. An entry that kept a pointer
    // instead of its own copy would change along with the caller's data and hit wrongly.
    const std::function<void()> edits[] = {
        [&] { refs[0].values()[3] = 0.75f; },
        [&] { items[0].images[0].values()[0] = 0.75f; },
        [&] { items[0].timestamps[1] = 0.75f; },
        [&] { items[0].kind = 3; },
        // Changed in place through the shared pointer the caller still holds.
        [&] { shared_image->values()[7] = 0.75f; },
        [&] { parts[1].weight = 1.5f; },
        [&] { parts[1].text = "dog.png"; },
    };
    int expected_call = 1;
    for (size_t i = 0; i < std::size(edits); ++i) {
        SCOPED_TRACE(i);
        edits[i]();
        EXPECT_EQ(call_of(cache.get(spy, 1, params)), ++expected_call);
    }
}

TEST(ConditioningCache, EntriesOutliveTheCallersLists) {
    SpyConditioner spy;
    ConditioningCache cache(4);
    {
        // Held on the heap and owned by this block, so the lists are gone when it ends while the
        // cache lives on.
        auto refs = std::make_unique<std::vector<vx::Tensor<float>>>(std::vector<vx::Tensor<float>>{image(0.6f)});
        auto parts = std::make_unique<std::vector<vx::PromptPart>>(1);
        (*parts)[0].kind  = 1;
        (*parts)[0].text  = "x";
        (*parts)[0].image = std::make_shared<vx::Tensor<float>>(image(0.7f));
        ConditionerParams params = prompt("x");
        params.ref_images        = refs.get();
        params.prompt_parts      = parts.get();
        ASSERT_EQ(call_of(cache.get(spy, 1, params)), 1);
        // Overwritten before release, so a dangling entry pointer would read these.
        refs->at(0).values().assign(refs->at(0).values().size(), 9.0f);
        (*parts)[0].image->values().assign((*parts)[0].image->values().size(), 9.0f);
    }
    // Rebuilds the same contents in new storage. The request can match only if the entry kept its
    // own copies of the reference and prompt images from before they were overwritten with 9.0.
    std::vector<vx::Tensor<float>> refs = {image(0.6f)};
    std::vector<vx::PromptPart> parts(1);
    parts[0].kind            = 1;
    parts[0].text            = "x";
    parts[0].image           = std::make_shared<vx::Tensor<float>>(image(0.7f));
    ConditionerParams params = prompt("x");
    params.ref_images        = &refs;
    params.prompt_parts      = &parts;
    EXPECT_EQ(call_of(cache.get(spy, 1, params)), 1);
}

} // namespace

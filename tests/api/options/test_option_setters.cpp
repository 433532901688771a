/*
 * Drives the option setters through their C interface and checks the returned status, the
 * last-error text, what the option object stores and which tensor references it holds. Accepted
 * values are read back by resolving the object into a vx::OptConfig, whose fields the tests
 * compare with what was set. The last error is shared between calls, so each test reads it
 * straight after the call it belongs to. The remaining tests cover the parameter table behind the
 * setters: one table under concurrent first use, prefix queries, and the suggestion given for an
 * unknown key.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "api/option_resolve.h"
#include "api/option_table.h"
#include "option_test_util.h"

using namespace vx_test;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
// Stands for a value that passes a null check and a sign check but is not finite, in the sigma
// list and in the LoRA multiplier.
const float kSetterInf = std::numeric_limits<float>::infinity();

} // namespace

namespace {

// A refused name: the name, then the names the key takes.
std::string refused(const char* key, const char* name, const char* names) {
    // For "cache.mode" and "auto" this gives "cache.mode: invalid parameter value 'auto'; expected
    // one of: disabled, easycache, ..." and so on through the list. The result is compared as a
    // whole string, so the order of the names and the ", " separators in the lists below matter as
    // much as the names.
    return std::string(key) + ": invalid parameter value '" + name + "'; expected one of: " + names;
}
// "auto" is absent here and in kCacheNames but leads kSchedulerNames, which is why the same word
// is refused for hires.upscaler and cache.mode yet accepted for sample.scheduler.
const char* const kHiresNames = "none, latent, latent_nearest, latent_nearest_exact, latent_antialiased, latent_bicubic, latent_bicubic_antialiased, lanczos, nearest, model";
const char* const kSchedulerNames = "auto, discrete, karras, exponential, ays, gits, sgm_uniform, simple, smoothstep, kl_optimal, lcm, bong_tangent, ltx2, logit_normal, flux2, flux, beta, llada_image";
const char* const kCacheNames = "disabled, easycache, ucache, dbcache, taylorseer, cache_dit, spectrum";

} // namespace

// Runs one table of calls, each on a fresh object, so no case depends on what an earlier one
// stored. The tensors are created once and shared by all the cases, which lets the reference
// counts at the end cover the whole table.
TEST(OptionSetters, StatusAndLastErrorPerCase) {
    // The three tensors differ in one respect each: `floats` has the shape of `image` but the
    // wrong element type, and `video` has the right type but a fourth dimension. A refusal can
    // therefore be traced to either the type or the number of dimensions.
    Tensor image  = make_tensor(kU8, {3, 4, 2});
    Tensor floats = make_tensor(kF32, {3, 4, 2});
    Tensor video  = make_tensor(kU8, {3, 4, 2, 2});
    vx_tensor_t* no_tensor = nullptr;
    const vx_lora_t null_path{false, 1.0f, nullptr};
    const vx_lora_t empty_path{false, 1.0f, ""};
    const vx_lora_t inf_multiplier{false, kSetterInf, "a.safetensors"};
    const vx_embedding_t no_name{"", "e.pt"};
    // Each audio record breaks one half of the rule: this one has a positive rate without samples,
    // the next has samples with a rate of zero.
    const vx_audio_t silent{16000, nullptr};
    const vx_audio_t zero_rate{0, floats.get()};
    // The frames are valid here and only the fps of 0 is wrong, while flat_video has a good fps of
    // 8 and a tensor without a frame dimension. The two reach different checks, and only the fps
    // message carries the key.
    const vx_video_t no_fps{video.get(), 0, {}};
    const vx_video_t flat_video{image.get(), 8, {}};
    const float nan_list[]  = {1.0f, kNaN};
    const float inf_list[]  = {kSetterInf, 0.0f};
    const float one[]       = {1.0f};
    // This list falls strictly but stops at 0.5 instead of zero. `repeated` ends in zero but holds
    // 0.5 twice, so it is not strictly decreasing, and `negative` ends in zero but starts below
    // it. `good` satisfies every condition at once.
    const float not_zero[]  = {1.0f, 0.5f};
    const float repeated[]  = {1.0f, 0.5f, 0.5f, 0.0f};
    const float negative[]  = {-1.0f, 0.0f};
    const float good[]      = {1.0f, 0.5f, 0.0f};
    // The valid index comes first, so the refusal shows that the check goes past the first
    // element.
    const int32_t layers[]  = {7, -1};
    // A valid image precedes the bad element in both lists. A setter that takes references as it
    // walks the list must give back the first one when the second is refused, which the counts
    // after the loop confirm.
    vx_tensor_t* mixed[]    = {image.get(), floats.get()};
    vx_tensor_t* with_null[] = {image.get(), nullptr};

    using Set = std::function<vx_status_t(vx_opt*)>;
    // The helpers return a closure that runs later, inside the loop, so key and value are captured
    // by copy; the parameters of the helper are gone by then.
    auto set_int = [](const char* k, int64_t v) { return Set([=](vx_opt* o) { return vx_opt_set_int(o, k, v); }); };
    auto set_float = [](const char* k, double v) {
        return Set([=](vx_opt* o) { return vx_opt_set_float(o, k, v); });
    };
    auto set_string = [](const char* k, const char* v) {
        return Set([=](vx_opt* o) { return vx_opt_set_string(o, k, v); });
    };
    // Only the pointer and the count are copied, not the elements, so the arrays must live until
    // the loop has run. A null pointer with a nonzero count is passed on as it is, which the array
    // checks rely on.
    auto set_floats = [](const char* k, const float* v, size_t n) {
        return Set([=](vx_opt* o) { return vx_opt_set_floats(o, k, v, n); });
    };

    // `create` is a function pointer so that the object is made inside the loop and matches the
    // purpose the case needs. An empty `error` means that a successful call must leave the last
    // error empty, not merely unchanged.
    struct Case {
        vx_opt* (*create)();
        Set set;
        vx_status_t status;
        std::string error;
    };
    // The nextafter cases need the range check to be made on the double. The first double above
    // 1.0 rounds to exactly 1.0f, the first below 0.0 becomes negative zero, and the first above
    // FLT_MAX rounds back to FLT_MAX; after narrowing, all three would look in range. Likewise
    // INT32_MAX + 1 must be compared as a 64-bit value. The oversized sigma count comes with a
    // null array, so getting the out-of-range status proves that the count is examined before the
    // pointer.
    const Case cases[] = {
        // key checks, in their order
        {vx_img_gen_opt_create, [](vx_opt*) { return vx_opt_set_int(nullptr, "seed", 1); }, VX_STATUS_INVALID_ARGUMENT,
         "seed: params and key are required"},
        {vx_img_gen_opt_create, set_int(nullptr, 1), VX_STATUS_INVALID_ARGUMENT, "params and key are required"},
        {vx_img_gen_opt_create, set_int("Seed", 1), VX_STATUS_UNKNOWN_PARAMETER,
         "Seed: unknown parameter; did you mean \"seed\"?"},
        {vx_img_gen_opt_create, set_int("seed ", 1), VX_STATUS_UNKNOWN_PARAMETER,
         "seed : unknown parameter; did you mean \"seed\"?"},
        {vx_img_gen_opt_create, set_string("vae_path", "v"), VX_STATUS_NOT_APPLICABLE,
         "vae_path: parameter does not apply to this option object"},
        {vx_img_gen_opt_create, set_float("sample.steps", 4), VX_STATUS_WRONG_TYPE,
         "sample.steps: incorrect setter type"},
        // a purpose check comes before the kind check
        {vx_ctx_opt_create, set_float("sample.steps", 4), VX_STATUS_NOT_APPLICABLE,
         "sample.steps: parameter does not apply to this option object"},
        // integer ranges
        {vx_img_gen_opt_create, set_int("sample.steps", 0), VX_STATUS_OUT_OF_RANGE,
         "sample.steps: integer outside supported range"},
        {vx_img_gen_opt_create, set_int("sample.steps", 1), VX_STATUS_OK, ""},
        {vx_img_gen_opt_create, set_int("sample.steps", int64_t(INT32_MAX) + 1), VX_STATUS_OUT_OF_RANGE,
         "sample.steps: integer outside supported range"},
        {vx_img_gen_opt_create, set_int("seed", INT64_MIN), VX_STATUS_OK, ""},
        {vx_img_gen_opt_create, set_int("seed", INT64_MAX), VX_STATUS_OK, ""},
        // float ranges: both bounds inclusive, finite only
        {vx_img_gen_opt_create, set_float("strength", 0.0), VX_STATUS_OK, ""},
        {vx_img_gen_opt_create, set_float("strength", 1.0), VX_STATUS_OK, ""},
        {vx_img_gen_opt_create, set_float("strength", std::nextafter(1.0, 2.0)), VX_STATUS_OUT_OF_RANGE,
         "strength: float must be finite and within supported range"},
        {vx_img_gen_opt_create, set_float("strength", std::nextafter(0.0, -1.0)), VX_STATUS_OUT_OF_RANGE,
         "strength: float must be finite and within supported range"},
        {vx_img_gen_opt_create, set_float("strength", std::nan("")), VX_STATUS_OUT_OF_RANGE,
         "strength: float must be finite and within supported range"},
        {vx_img_gen_opt_create, set_float("sample.guidance.txt_cfg", -FLT_MAX), VX_STATUS_OK, ""},
        {vx_img_gen_opt_create, set_float("sample.guidance.txt_cfg", std::nextafter(double(FLT_MAX), 1e300)),
         VX_STATUS_OUT_OF_RANGE, "sample.guidance.txt_cfg: float must be finite and within supported range"},
        {vx_img_gen_opt_create, set_float("hires.scale", HUGE_VAL), VX_STATUS_OUT_OF_RANGE,
         "hires.scale: float must be finite and within supported range"},
        // strings and choices
        {vx_img_gen_opt_create, set_string("prompt", nullptr), VX_STATUS_INVALID_ARGUMENT,
         "prompt: string is NULL; use unset to restore defaults"},
        {vx_img_gen_opt_create, set_string("prompt", ""), VX_STATUS_OK, ""},
        {vx_img_gen_opt_create, set_string("hires.upscaler", "bilinear"), VX_STATUS_INVALID_ARGUMENT,
         refused("hires.upscaler", "bilinear", kHiresNames)},
        {vx_img_gen_opt_create, set_string("hires.upscaler", "auto"), VX_STATUS_INVALID_ARGUMENT,
         refused("hires.upscaler", "auto", kHiresNames)},
        {vx_img_gen_opt_create, set_string("sample.scheduler", "auto"), VX_STATUS_OK, ""},
        {vx_img_gen_opt_create, set_string("sample.scheduler", "AUTO"), VX_STATUS_INVALID_ARGUMENT,
         refused("sample.scheduler", "AUTO", kSchedulerNames)},
        {vx_img_gen_opt_create, set_string("sample.scheduler", "auto "), VX_STATUS_INVALID_ARGUMENT,
         refused("sample.scheduler", "auto ", kSchedulerNames)},
        {vx_img_gen_opt_create, set_string("cache.mode", "auto"), VX_STATUS_INVALID_ARGUMENT,
         refused("cache.mode", "auto", kCacheNames)},
        {vx_ctx_opt_create, set_string("lora_apply_mode", "auto"), VX_STATUS_OK, ""},
        // array checks: the count before the array is looked at
        {vx_img_gen_opt_create, set_floats("sample.sigmas", nullptr, size_t(INT32_MAX) + 1), VX_STATUS_OUT_OF_RANGE,
         "too many array elements"},
        {vx_img_gen_opt_create, set_floats("sample.sigmas", nullptr, 1), VX_STATUS_INVALID_ARGUMENT,
         "array is NULL with nonzero count"},
        {vx_img_gen_opt_create, set_floats("sample.sigmas", nullptr, 0), VX_STATUS_OK, ""},
        {vx_img_gen_opt_create, set_floats("sample.sigmas", nan_list, 2), VX_STATUS_INVALID_ARGUMENT,
         "array values must be finite"},
        {vx_img_gen_opt_create, set_floats("sample.sigmas", inf_list, 2), VX_STATUS_INVALID_ARGUMENT,
         "array values must be finite"},
        // list validators
        {vx_img_gen_opt_create, set_floats("sample.sigmas", one, 1), VX_STATUS_INVALID_ARGUMENT,
         "sample.sigmas: sigmas require at least two strictly decreasing nonnegative entries ending in zero, or an "
         "empty array"},
        {vx_img_gen_opt_create, set_floats("sample.sigmas", not_zero, 2), VX_STATUS_INVALID_ARGUMENT,
         "sample.sigmas: sigmas require at least two strictly decreasing nonnegative entries ending in zero, or an "
         "empty array"},
        {vx_img_gen_opt_create, set_floats("sample.sigmas", repeated, 4), VX_STATUS_INVALID_ARGUMENT,
         "sample.sigmas: sigmas require at least two strictly decreasing nonnegative entries ending in zero, or an "
         "empty array"},
        {vx_img_gen_opt_create, set_floats("sample.sigmas", negative, 2), VX_STATUS_INVALID_ARGUMENT,
         "sample.sigmas: sigmas require at least two strictly decreasing nonnegative entries ending in zero, or an "
         "empty array"},
        {vx_img_gen_opt_create, set_floats("sample.sigmas", good, 3), VX_STATUS_OK, ""},
        {vx_img_gen_opt_create, [&](vx_opt* o) { return vx_opt_set_ints(o, "sample.guidance.slg.layers", layers, 2); },
         VX_STATUS_INVALID_ARGUMENT, "sample.guidance.slg.layers: layer indices must be nonnegative"},
        {vx_img_gen_opt_create, [&](vx_opt* o) { return vx_opt_set_ints(o, "sample.guidance.slg.layers", nullptr, 0); },
         VX_STATUS_OK, ""},
        // tensors: single keys carry the key in view failures, list elements do not
        {vx_img_gen_opt_create, [&](vx_opt* o) { return vx_opt_set_tensor(o, "init_image", no_tensor); },
         VX_STATUS_INVALID_ARGUMENT, "init_image: tensor is required"},
        {vx_img_gen_opt_create, [&](vx_opt* o) { return vx_opt_set_tensor(o, "init_image", floats.get()); },
         VX_STATUS_INVALID_ARGUMENT,
         "init_image: image requires U8 [channels,width,height], channels in [1,4], and positive dimensions"},
        {vx_img_gen_opt_create, [&](vx_opt* o) { return vx_opt_set_tensor(o, "init_image", video.get()); },
         VX_STATUS_INVALID_ARGUMENT,
         "init_image: image requires U8 [channels,width,height], channels in [1,4], and positive dimensions"},
        {vx_vid_gen_opt_create, [&](vx_opt* o) { return vx_opt_set_tensor(o, "control_frames", image.get()); },
         VX_STATUS_INVALID_ARGUMENT,
         "control_frames: video requires U8 [channels,width,height,frames] with positive dimensions"},
        {vx_img_gen_opt_create, [&](vx_opt* o) { return vx_opt_set_tensors(o, "ref_images", mixed, 2); },
         VX_STATUS_INVALID_ARGUMENT,
         "image requires U8 [channels,width,height], channels in [1,4], and positive dimensions"},
        {vx_img_gen_opt_create, [&](vx_opt* o) { return vx_opt_set_tensors(o, "ref_images", with_null, 2); },
         VX_STATUS_INVALID_ARGUMENT, "ref_images: tensor is required"},
        // records of the caller
        {vx_img_gen_opt_create, [&](vx_opt* o) { return vx_opt_set_loras(o, "loras", &null_path, 1); },
         VX_STATUS_INVALID_ARGUMENT, "LoRA requires a path and finite multiplier"},
        {vx_img_gen_opt_create, [&](vx_opt* o) { return vx_opt_set_loras(o, "loras", &empty_path, 1); },
         VX_STATUS_INVALID_ARGUMENT, "LoRA requires a path and finite multiplier"},
        {vx_img_gen_opt_create, [&](vx_opt* o) { return vx_opt_set_loras(o, "loras", &inf_multiplier, 1); },
         VX_STATUS_INVALID_ARGUMENT, "LoRA requires a path and finite multiplier"},
        {vx_ctx_opt_create, [&](vx_opt* o) { return vx_opt_set_embeddings(o, "embeddings", &no_name, 1); },
         VX_STATUS_INVALID_ARGUMENT, "embedding requires a name and path"},
        {vx_vid_gen_opt_create, [&](vx_opt* o) { return vx_opt_set_audios(o, "ref_audios", &silent, 1); },
         VX_STATUS_INVALID_ARGUMENT, "audio requires samples and a positive sample rate"},
        {vx_vid_gen_opt_create, [&](vx_opt* o) { return vx_opt_set_audios(o, "ref_audios", &zero_rate, 1); },
         VX_STATUS_INVALID_ARGUMENT, "audio requires samples and a positive sample rate"},
        {vx_vid_gen_opt_create, [&](vx_opt* o) { return vx_opt_set_videos(o, "ref_videos", &no_fps, 1); },
         VX_STATUS_INVALID_ARGUMENT, "ref_videos: video data and positive fps are required"},
        {vx_vid_gen_opt_create, [&](vx_opt* o) { return vx_opt_set_videos(o, "ref_videos", &flat_video, 1); },
         VX_STATUS_INVALID_ARGUMENT, "video requires U8 [channels,width,height,frames] with positive dimensions"},
        // unset
        {vx_img_gen_opt_create, [](vx_opt* o) { return vx_opt_unset(o, "seed"); }, VX_STATUS_OK, ""},
        {vx_img_gen_opt_create, [](vx_opt* o) { return vx_opt_unset(o, "nope"); }, VX_STATUS_UNKNOWN_PARAMETER,
         "nope: unknown parameter"},
        {vx_img_gen_opt_create, [](vx_opt* o) { return vx_opt_unset(o, "model_path"); }, VX_STATUS_NOT_APPLICABLE,
         "model_path: parameter does not apply to this option object"},
        {vx_img_gen_opt_create, [](vx_opt*) { return vx_opt_unset(nullptr, "seed"); }, VX_STATUS_INVALID_ARGUMENT,
         "seed: params and key are required"},
    };
    // The cases have no names, so a failure is reported with the position in the table, counted
    // from 0.
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index++);
        Opt opt(c.create());
        // Stops the test at once if creation failed, because the code below dereferences the
        // object.
        ASSERT_TRUE(opt);
        vx_opt_set_string(nullptr, "x", "stale"); // leaves an error the call must clear
        EXPECT_EQ(c.set(opt.get()), c.status);
        EXPECT_EQ(std::string(vx_get_last_error()), c.error);
        // Successful cases are left out of the check below, since an unset succeeds without
        // storing anything.
        if (c.status != VX_STATUS_OK) {
            EXPECT_TRUE(opt->values.empty()); // a refused value stores nothing
        }
    }
    // Every tensor reference taken by a refused value was given back.
    EXPECT_EQ(refs(image.get()), 1);
    // The one remaining reference is the handle held by the test itself.
    EXPECT_EQ(refs(floats.get()), 1);
    EXPECT_EQ(refs(video.get()), 1);
}

// Follows one object through accepted, replaced, refused and removed values, to show that a
// refusal has no side effect on what is already there.
TEST(OptionSetters, RefusedValueKeepsEarlierOneAndUnsetRestoresDefault) {
    Opt opt(vx_img_gen_opt_create());
    ASSERT_EQ(vx_opt_set_string(opt.get(), "prompt", "a cat"), VX_STATUS_OK);
    ASSERT_EQ(vx_opt_set_int(opt.get(), "sample.steps", 5), VX_STATUS_OK);
    // A second accepted write replaces the first, so 8 and not 5 must survive the refused 0
    // further down.
    ASSERT_EQ(vx_opt_set_int(opt.get(), "sample.steps", 8), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_string(opt.get(), "prompt", nullptr), VX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(vx_opt_set_int(opt.get(), "sample.steps", 0), VX_STATUS_OUT_OF_RANGE);

    // The same config receives both resolves. The second one must therefore overwrite the prompt
    // left by the first, or "a cat" would still show after the unset.
    vx::OptConfig config;
    ASSERT_EQ(vx::api::resolve(opt.get(), vx::api::Operation::ImageGeneration, config), VX_STATUS_OK);
    EXPECT_STREQ(config.image.prompt, "a cat");
    EXPECT_EQ(config.image.sample.steps, 8);

    EXPECT_EQ(vx_opt_unset(opt.get(), "prompt"), VX_STATUS_OK);
    ASSERT_EQ(vx::api::resolve(opt.get(), vx::api::Operation::ImageGeneration, config), VX_STATUS_OK);
    // The default is a null pointer and not an empty text. An empty prompt is an accepted value of
    // its own, so the two must stay distinguishable.
    EXPECT_EQ(config.image.prompt, nullptr);
    EXPECT_FALSE(vx::api::is_set(opt.get(), "prompt"));
    // Removing one key must leave the others in place.
    EXPECT_TRUE(vx::api::is_set(opt.get(), "sample.steps"));
}

// Counts references at each step: one for the test's own handle, plus one for each value in the
// option object that holds the tensor.
TEST(OptionSetters, TensorReferencesAreTakenAndReleasedExactly) {
    Tensor first  = make_tensor(kU8, {3, 4, 2});
    Tensor second = make_tensor(kU8, {1, 2, 2});
    // A raw pointer and not a Tensor, because the test gives up its reference by hand below; an
    // owning handle would release it a second time.
    vx_tensor_t* kept = vx::api::allocate_tensor(kU8, {3, 2, 2, 3});
    Tensor samples = make_tensor(kF32, {2, 10});
    {
        // The inner scope destroys the object before the final counts are read, while the handles
        // declared outside are still alive.
        Opt opt(vx_vid_gen_opt_create());
        ASSERT_EQ(vx_opt_set_tensor(opt.get(), "init_image", first.get()), VX_STATUS_OK);
        EXPECT_EQ(refs(first.get()), 2);
        // Replacing the value releases the earlier tensor at once.
        ASSERT_EQ(vx_opt_set_tensor(opt.get(), "init_image", second.get()), VX_STATUS_OK);
        EXPECT_EQ(refs(first.get()), 1);
        EXPECT_EQ(refs(second.get()), 2);

        // The record carries two tensors, the frames and the nested audio samples, and the object
        // must take a reference to both.
        const vx_video_t video{kept, 12, {8000, samples.get()}};
        ASSERT_EQ(vx_opt_set_videos(opt.get(), "ref_videos", &video, 1), VX_STATUS_OK);
        vx_tensor_free(kept); // the caller lets go; the object keeps the frames alive
        // The count falls from 2 to 1. Reading `kept` is still valid only because the object holds
        // that last reference.
        EXPECT_EQ(refs(kept), 1);
        EXPECT_EQ(refs(samples.get()), 2);

        // The resolved config points into tensors the object keeps alive, so it stays in the same
        // scope and must not be used after the object is gone.
        vx::OptConfig config;
        ASSERT_EQ(vx::api::resolve(opt.get(), vx::api::Operation::VideoGeneration, config), VX_STATUS_OK);
        ASSERT_EQ(config.video.ref_video_count, 1);
        const vx::ReferenceVideo& ref = config.video.ref_videos[0];
        // The frame count comes from the last dimension of {3, 2, 2, 3}.
        EXPECT_EQ(ref.frame_count, 3);
        EXPECT_EQ(ref.fps, 12);
        // One frame takes 3 channels * 2 wide * 2 high = 12 bytes, so the third frame starts 24
        // bytes into the tensor. Comparing addresses and not contents shows that the frames are
        // views into the tensor and not copies.
        EXPECT_EQ(ref.frames[2].data, static_cast<uint8_t*>(kept->bytes()) + 2 * 3 * 2 * 2);
        EXPECT_EQ(ref.audio.samples, static_cast<float*>(samples->bytes()));
        // Taken from the first dimension of the {2, 10} sample tensor.
        EXPECT_EQ(ref.audio.channels, 2u);
        // The replacement image has one channel and the first had three, so this tells which of
        // the two was resolved.
        EXPECT_EQ(config.video.init_image.channels, 1u);
    } // freeing the object destroys `kept` (checked by the address sanitizer) and releases the rest
    EXPECT_EQ(refs(second.get()), 1);
    EXPECT_EQ(refs(samples.get()), 1);
}

// Changes the caller's strings after the setters return and checks that the resolved lists still
// show the original texts.
TEST(OptionSetters, ListsOwnCopiesOfTheCallersTexts) {
    std::vector<std::string> paths;
    std::vector<vx_lora_t> loras;
    for (int i = 0; i < 40; ++i) {
        paths.push_back("l" + std::to_string(i)); // short texts sit inside the string objects
    }
    // The pointers are taken in a second loop, once `paths` has stopped growing. Growth may move
    // the string objects, and a pointer to a short text stored inside one would then dangle.
    for (int i = 0; i < 40; ++i) {
        // Every entry is different, so a mix-up between elements shows: entry 3 is {false, 0.75,
        // "l3"}. Multiples of 0.25 in this range are exact in a float, which allows the exact
        // comparison below.
        loras.push_back({i % 2 == 0, 0.25f * i, paths[i].c_str()});
    }
    std::string name = "tok", path = "emb.pt";
    const vx_embedding_t embedding{name.c_str(), path.c_str()};

    Opt img(vx_img_gen_opt_create());
    Opt ctx(vx_ctx_opt_create());
    ASSERT_EQ(vx_opt_set_loras(img.get(), "loras", loras.data(), loras.size()), VX_STATUS_OK);
    ASSERT_EQ(vx_opt_set_embeddings(ctx.get(), "embeddings", &embedding, 1), VX_STATUS_OK);
    // A list that had kept the caller's pointers would no longer read "l0", "l1" and so on after
    // this.
    for (std::string& p : paths) {
        p.assign("overwritten");
    }
    // The new texts have the same lengths as the old ones, 3 and 6 characters, so they fit in the
    // storage the strings already have.
    name.assign("xxx");
    path.assign("yyyyyy");
    // Later inserts move nodes of the map around nothing: the views must hold.
    ASSERT_EQ(vx_opt_set_string(img.get(), "prompt", "p"), VX_STATUS_OK);
    ASSERT_EQ(vx_opt_set_int(img.get(), "seed", 3), VX_STATUS_OK);

    vx::OptConfig config;
    ASSERT_EQ(vx::api::resolve(img.get(), vx::api::Operation::ImageGeneration, config), VX_STATUS_OK);
    ASSERT_EQ(config.image.lora_count, 40u);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(std::string(config.image.loras[i].path), "l" + std::to_string(i));
        EXPECT_EQ(config.image.loras[i].is_high_noise, i % 2 == 0);
        EXPECT_EQ(config.image.loras[i].multiplier, 0.25f * i);
    }
    // Each object is resolved for the operation it was created for; the image fields have been
    // checked by now, so the config can be reused.
    ASSERT_EQ(vx::api::resolve(ctx.get(), vx::api::Operation::Context, config), VX_STATUS_OK);
    ASSERT_EQ(config.context.embedding_count, 1u);
    EXPECT_STREQ(config.context.embeddings[0].name, "tok");
    EXPECT_STREQ(config.context.embeddings[0].path, "emb.pt");
}

// The keys are chosen for their sorted positions: "hires." comes before "sample.scheduler", and
// "sample.steps" falls between "sample.scheduler" and "seed".
TEST(OptionSetters, PrefixQueryFollowsTheKeyOrder) {
    Opt opt(vx_img_gen_opt_create());
    EXPECT_FALSE(vx::api::has_prefix(opt.get(), "sample."));
    ASSERT_EQ(vx_opt_set_int(opt.get(), "seed", 1), VX_STATUS_OK);
    ASSERT_EQ(vx_opt_set_string(opt.get(), "sample.scheduler", "karras"), VX_STATUS_OK);
    EXPECT_TRUE(vx::api::has_prefix(opt.get(), "sample."));
    // A complete key counts as a prefix of itself.
    EXPECT_TRUE(vx::api::has_prefix(opt.get(), "sample.scheduler"));
    // The next stored key in order is "seed", so finding a key at or after the prefix is not
    // enough; it must also begin with it.
    EXPECT_FALSE(vx::api::has_prefix(opt.get(), "sample.steps"));
    EXPECT_FALSE(vx::api::has_prefix(opt.get(), "hires."));
    // A null object answers false in both queries, as one with nothing set does.
    EXPECT_FALSE(vx::api::has_prefix(nullptr, "seed"));
    EXPECT_FALSE(vx::api::is_set(nullptr, "seed"));
}

TEST(OptionTable, FirstUseFromManyThreadsBuildsOneTable) {
    constexpr int kThreads = 16;
    // Serves as a starting gate: each thread adds one and spins until all 16 have arrived, so that
    // the lookups overlap as closely as possible.
    std::atomic<int> ready{0};
    // Sized in advance so that each thread writes its own element and the vector never reallocates
    // while the threads run.
    std::vector<const vx::api::ParamSpec*> found(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // `i` is captured by value because the loop changes it while the thread runs. The rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            found[i] = vx::api::find_spec(i % 2 ? "seed" : "sample.steps");
        });
    }
    // The joins make the threads' writes to `found` visible here, so the results may be read only
    // afterwards.
    for (std::thread& t : threads) {
        t.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_NE(found[i], nullptr);
        // Even threads looked up "sample.steps" and odd ones "seed", so found[7] must equal
        // found[1]. Equal addresses, and not just equal keys, show that all the threads saw the
        // same table.
        EXPECT_EQ(found[i], found[i % 2]);
    }
    EXPECT_STREQ(found[1]->key, "seed");
    // A null key yields no entry.
    EXPECT_EQ(vx::api::find_spec(nullptr), nullptr);
}

// The guesses of a programmer who has not read the key list get the key they
// meant, from the keys of the object's own purpose only.
TEST(OptionSetters, AnUnknownKeySuggestsTheClosestKeyOfTheObject) {
    // The guesses cover a missing group name, a wrong separator, misspellings, a letter left out
    // and a different word for the same thing. The last three must get no suggestion at all.
    const struct {
        vx_opt* (*create)();
        const char* key;
        const char* suggested; // null: none is close
    } cases[] = {
        {vx_img_gen_opt_create, "steps", "sample.steps"},
        {vx_img_gen_opt_create, "sample_steps", "sample.steps"},
        {vx_img_gen_opt_create, "sampler", "sample.method"},
        {vx_img_gen_opt_create, "cfg_scale", "sample.guidance.txt_cfg"},
        {vx_img_gen_opt_create, "sample.sheduler", "sample.scheduler"},
        {vx_img_gen_opt_create, "negative_promt", "negative_prompt"},
        {vx_img_gen_opt_create, "hires.upscale", "hires.upscaler"},
        {vx_ctx_opt_create, "model", "model_path"},
        {vx_ctx_opt_create, "vae_file", "vae_path"},
        {vx_vid_gen_opt_create, "video_frame", "video_frames"},
        // the sampling keys do not apply to a context
        {vx_ctx_opt_create, "steps", nullptr},
        {vx_img_gen_opt_create, "xyzzy", nullptr},
        {vx_img_gen_opt_create, "nope", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        Opt opt(c.create());
        // The integer setter serves for all of them, even where the suggested key takes text: an
        // unknown key is refused before the kind of value matters.
        EXPECT_EQ(vx_opt_set_int(opt.get(), c.key, 1), VX_STATUS_UNKNOWN_PARAMETER);
        // For "steps" on an image object this builds: steps: unknown parameter; did you mean
        // "sample.steps"? With a null suggestion the text ends after "unknown parameter".
        const std::string expected = std::string(c.key) + ": unknown parameter" +
                                     (c.suggested ? std::string("; did you mean \"") + c.suggested + "\"?" : "");
        EXPECT_EQ(vx_get_last_error(), expected);
        // Unsetting goes through the same key lookup, so it must give the same status and the same
        // suggestion as setting.
        EXPECT_EQ(vx_opt_unset(opt.get(), c.key), VX_STATUS_UNKNOWN_PARAMETER);
        EXPECT_EQ(vx_get_last_error(), expected);
    }

    // Near no key, however long: a key of megabytes is judged by its length
    // (compared letter by letter with every key, this one would take about two
    // minutes).
    const std::string long_key = "sample.steps" + std::string(4 << 20, 's');
    // The key is "sample.steps" followed by 4,194,304 letters, so it begins with a real key;
    // sharing a beginning must not be enough to earn a suggestion.
    Opt opt(vx_img_gen_opt_create());
    EXPECT_EQ(vx_opt_set_int(opt.get(), long_key.c_str(), 1), VX_STATUS_UNKNOWN_PARAMETER);
    // Only the absence of a suggestion is checked, which avoids comparing a message that may
    // repeat the whole key.
    EXPECT_EQ(std::string(vx_get_last_error()).find("did you mean"), std::string::npos);
    // A key near a long one, from both sides of the allowance.
    EXPECT_EQ(vx_opt_set_int(opt.get(), "sample.guidance.txt_cfgxx", 1), VX_STATUS_UNKNOWN_PARAMETER);
    // Two surplus letters on a key this long still count as close.
    EXPECT_EQ(vx_get_last_error(), std::string("sample.guidance.txt_cfgxx: unknown parameter; did you mean "
                                               "\"sample.guidance.txt_cfg\"?"));
}

// The names the choice keys accept, the values they resolve to, and the
// spellings they refuse; the weight-type names; and the window and size rules
// that tie the sampling, cache and hires keys together.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "api/option_resolve.h"
#include "api/option_table.h"
#include "option_test_util.h"

using namespace vx_test;
using vx::OptConfig;
using vx::api::Operation;

namespace {

// One row drives the name test for one key. `op` picks both the option object that is created and
// the record that resolve fills, so `read` must look into that same record. For `sample.scheduler`
// the operation is VideoGeneration and `read` therefore takes `c.video`, not `c.image`.
struct ChoiceKey {
    const char* key;
    Operation op;
    std::function<int64_t(const OptConfig&)> read;
    // Several names may share a value, as `hed`, `softedge`, `pidi`, `ted` and `scribble` do with
    // 3, so the test compares sets of values and not counts of names.
    std::vector<std::pair<const char*, int64_t>> accepted;
    // Spellings that the setter itself must turn down: matching is exact, so a change of case, a
    // trailing space or an empty text makes a different name.
    std::vector<const char*> refused;
};

// The caller owns the result and wraps it in `Opt`. The default branch hands out an image
// generation object, so a row for any operation other than these three needs its own case here;
// otherwise the object and the operation passed to resolve would differ.
vx_opt* create(Operation op) {
    switch (op) {
        case Operation::Context: return vx_ctx_opt_create();
        case Operation::VideoGeneration: return vx_vid_gen_opt_create();
        default: return vx_img_gen_opt_create();
    }
}

// Used by both `rng_type` and `sampler_rng_type`, which have to accept the same names with the
// same numbers.
const std::vector<std::pair<const char*, int64_t>> kRngNames = {
    {"std_default", 0}, {"cuda", 1}, {"cpu", 2}, {"auto", 3}};

// Used by `sample.method` on the image request and by `high_noise_sample.method` on the video
// request. The numbers run from 0 to 21 without a gap, and a new method needs its name here or the
// comparison of offered values below fails.
const std::vector<std::pair<const char*, int64_t>> kMethodNames = {
    {"euler", 0},          {"euler_a", 1},         {"heun", 2},          {"dpm2", 3},
    {"dpm++2s_a", 4},      {"dpm++2m", 5},         {"dpm++2mv2", 6},     {"ipndm", 7},
    {"ipndm_v", 8},        {"lcm", 9},             {"ddim_trailing", 10}, {"tcd", 11},
    {"res_multistep", 12}, {"res_2s", 13},         {"er_sde", 14},       {"euler_cfg_pp", 15},
    {"euler_a_cfg_pp", 16}, {"euler_ge", 17},      {"dpm++2m_sde", 18},  {"dpm++2m_sde_bt", 19},
    {"lms", 20},           {"auto", 21},
};

// The lambdas read the resolved field as `int64_t`, which gives enums with different underlying
// types one form to compare and keeps a negative value such as -1 for the `auto` of `vae_format`.
std::vector<ChoiceKey> choice_keys() {
    return {
        {"wtype", Operation::Context, [](const OptConfig& c) { return int64_t(c.context.wtype); },
         {{"auto", 45},   {"f32", 0},      {"f16", 1},      {"q4_0", 2},     {"q4_1", 3},     {"q5_0", 6},
          {"q5_1", 7},    {"q8_0", 8},     {"q8_1", 9},     {"q2_K", 10},    {"q3_K", 11},    {"q4_K", 12},
          {"q5_K", 13},   {"q6_K", 14},    {"q8_K", 15},    {"iq2_xxs", 16}, {"iq2_xs", 17},  {"iq3_xxs", 18},
          {"iq1_s", 19},  {"iq4_nl", 20},  {"iq3_s", 21},   {"iq2_s", 22},   {"iq4_xs", 23},  {"i8", 24},
          {"i16", 25},    {"i32", 26},     {"i64", 27},     {"f64", 28},     {"iq1_m", 29},   {"bf16", 30},
          {"tq1_0", 34},  {"tq2_0", 35},   {"mxfp4", 39},   {"nvfp4", 40},   {"q1_0", 41},    {"q2_0", 42},
          {"f8_e4m3", 43}, {"f8_e5m2", 44}},
         // The tensor library's placeholder names of its free numbers are no types.
         {"Q8_0", "q4_k", "f8", "", "auto ", "AUTO", "NONE", "DEPRECATED",
          "TYPE_Q4_0_4_4 REMOVED, use Q4_0 with runtime repacking"}},
        {"rng_type", Operation::Context, [](const OptConfig& c) { return int64_t(c.context.rng_type); }, kRngNames,
         {"CUDA", "mt19937", "std_default "}},
        {"sampler_rng_type", Operation::Context,
         [](const OptConfig& c) { return int64_t(c.context.sampler_rng_type); }, kRngNames, {"Cpu"}},
        {"prediction", Operation::Context, [](const OptConfig& c) { return int64_t(c.context.prediction); },
         {{"eps", 0},
          {"v", 1},
          {"edm_v", 2},
          {"sd3_flow", 3},
          {"flux_flow", 4},
          {"sefi_flow", 5},
          {"minit2i_flow", 6},
          {"sensenova_u1_flow", 7},
          {"flux3_flow", 8},
          {"h3_av_flow", 9},
          {"ming_image_flow", 10},
          {"auto", 11}},
         {"flow", "EPS"}},
        {"lora_apply_mode", Operation::Context, [](const OptConfig& c) { return int64_t(c.context.lora_apply_mode); },
         {{"auto", 0}, {"immediately", 1}, {"at_runtime", 2}},
         {"runtime", "Auto"}},
        {"vae_format", Operation::Context, [](const OptConfig& c) { return int64_t(c.context.vae_format); },
         {{"auto", -1}, {"flux", 0}, {"sd3", 1}, {"flux2", 2}, {"wan", 3}},
         {"SD3", "flux1", ""}},
        {"control_type", Operation::ImageGeneration, [](const OptConfig& c) { return int64_t(c.image.control_type); },
         {{"none", 0},       {"openpose", 1}, {"depth", 2},    {"scribble", 3},      {"canny", 4},
          {"normal", 5},     {"segment", 6},  {"tile", 7},     {"repaint", 8},       {"hed", 3},
          {"softedge", 3},   {"pidi", 3},     {"ted", 3},      {"lineart", 4},       {"anime_lineart", 4},
          {"mlsd", 4},       {"seg", 6},      {"inpaint", 8},  {"outpaint", 8}},
         {"auto", "Canny"}},
        {"sample.method", Operation::ImageGeneration,
         [](const OptConfig& c) { return int64_t(c.image.sample.method); }, kMethodNames, {"Euler", "euler a"}},
        {"high_noise_sample.method", Operation::VideoGeneration,
         [](const OptConfig& c) { return int64_t(c.video.high_noise_sample.method); }, kMethodNames, {"LMS"}},
        {"sample.scheduler", Operation::VideoGeneration,
         [](const OptConfig& c) { return int64_t(c.video.sample.scheduler); },
         {{"normal", 0},        {"discrete", 0},  {"karras", 1},      {"exponential", 2}, {"ays", 3},
          {"gits", 4},          {"sgm_uniform", 5}, {"simple", 6},    {"smoothstep", 7},  {"kl_optimal", 8},
          {"lcm", 9},           {"bong_tangent", 10}, {"ltx2", 11},   {"logit_normal", 12}, {"flux2", 13},
          {"flux", 14},         {"beta", 15},     {"llada_image", 16}, {"auto", 17}},
         {"Karras", "AUTO"}},
        {"cache.mode", Operation::ImageGeneration, [](const OptConfig& c) { return int64_t(c.image.cache.mode); },
         {{"disabled", 0},
          {"easycache", 1},
          {"ucache", 2},
          {"dbcache", 3},
          {"taylorseer", 4},
          {"cache_dit", 5},
          {"cache-dit", 5},
          {"spectrum", 6}},
         {"cache.dit", "CACHE-DIT", "auto", "Disabled"}},
        {"hires.upscaler", Operation::VideoGeneration, [](const OptConfig& c) { return int64_t(c.video.hires.upscaler); },
         {{"none", 0},
          {"latent", 1},
          {"latent_nearest", 2},
          {"latent_nearest_exact", 3},
          {"latent_antialiased", 4},
          {"latent_bicubic", 5},
          {"latent_bicubic_antialiased", 6},
          {"lanczos", 7},
          {"nearest", 8},
          {"model", 9}},
         // the display names are no key values
         {"Latent", "None", "Latent (nearest)", "Model", "auto", "model "}},
    };
}

} // namespace

// Names are checked in two directions: those in the table must resolve to their number, and those
// the library offers in its refusal must in turn be accepted. The second direction catches a value
// that was added to the library but not to the table.
TEST(OptionChoices, NamesResolveToTheirValuesAndOtherSpellingsAreRefused) {
    for (const ChoiceKey& choice : choice_keys()) {
        SCOPED_TRACE(choice.key);
        for (const auto& [name, value] : choice.accepted) {
            SCOPED_TRACE(name);
            // A new object for each name, so that a value left by the name before it cannot make
            // this one pass.
            Opt opt(create(choice.op));
            ASSERT_EQ(vx_opt_set_string(opt.get(), choice.key, name), VX_STATUS_OK) << vx_get_last_error();
            OptConfig config;
            ASSERT_EQ(vx::api::resolve(opt.get(), choice.op, config), VX_STATUS_OK) << vx_get_last_error();
            EXPECT_EQ(choice.read(config), value);
        }
        for (const char* name : choice.refused) {
            SCOPED_TRACE(name);
            Opt opt(create(choice.op));
            // The refusal comes from the setter, before any resolve, so a caller learns of a bad
            // name at the line that passed it.
            EXPECT_EQ(vx_opt_set_string(opt.get(), choice.key, name), VX_STATUS_INVALID_ARGUMENT);
            // Copied at once, because the loop below makes further library calls that may replace
            // the text.
            const std::string error = vx_get_last_error();
            // For `vae_format` and `SD3` this reads "vae_format: invalid parameter value 'SD3';
            // expected one of: ", and the list of names follows directly.
            const std::string front = std::string(choice.key) + ": invalid parameter value '" + name + "'; expected one of: ";
            // `rfind` with position 0 can match only at the start, which makes it a prefix test.
            // It has to be fatal, since `substr(front.size())` below relies on the prefix being
            // there.
            ASSERT_EQ(error.rfind(front, 0), 0u) << error;
            // A refused value must leave no trace in the object's stored values.
            EXPECT_TRUE(opt->values.empty());
            // The names the refusal offers are accepted, and they reach every value.
            std::set<int64_t> offered, values;
            // The set folds aliases together: the eight accepted names of `cache.mode` become
            // seven values, because `cache_dit` and `cache-dit` are both 5.
            for (const auto& entry : choice.accepted) {
                values.insert(entry.second);
            }
            std::stringstream list(error.substr(front.size()));
            // Splits "a, b, c" at the commas, while `std::ws` eats the blank after each comma. The
            // last name has no comma behind it and ends at the end of the text; the next read then
            // fails and stops the loop. A name holding a comma would be cut in two and refused, so
            // such a name cannot hide in the list.
            for (std::string offer; std::getline(list >> std::ws, offer, ',');) {
                Opt with(create(choice.op));
                ASSERT_EQ(vx_opt_set_string(with.get(), choice.key, offer.c_str()), VX_STATUS_OK) << offer;
                OptConfig config;
                ASSERT_EQ(vx::api::resolve(with.get(), choice.op, config), VX_STATUS_OK) << vx_get_last_error();
                offered.insert(choice.read(config));
            }
            // Sets are compared, so the refusal may leave out an alias as long as another name
            // reaches the same value. An offered value that is absent from the table fails as
            // well.
            EXPECT_EQ(offered, values);
        }
    }
}

TEST(OptionChoices, WeightTypeNamesRoundTrip) {
    // Every number that has a weight-type name parses back to itself; the
    // others parse to "no type".
    int named = 0;
    // `VX_TYPE_COUNT` is one past the last type number and also the parser's answer for "no type",
    // so the loop stops before it.
    for (int v = 0; v < VX_TYPE_COUNT; ++v) {
        const char* name = vx_type_name(static_cast<vx_type_t>(v));
        const vx_type_t back = vx_type_from_name(name);
        // A number without a real type still has some text as its name, and that text must not
        // parse. Such numbers are only skipped here; the count after the loop makes sure that no
        // real type is skipped with them.
        if (back == VX_TYPE_COUNT) {
            continue;
        }
        // Fails if two numbers share a name, since the parser can return only one of them.
        EXPECT_EQ(back, v) << name;
        ++named;
    }
    // The free numbers are the gaps in the `wtype` list above: 4, 5, 31, 32, 33, 36, 37 and 38. A
    // new weight type changes this count and needs its row there too.
    EXPECT_EQ(named, 37); // 45 numbers, 8 of them kept free by the tensor library
    EXPECT_EQ(vx_type_from_name("DEPRECATED"), VX_TYPE_COUNT);
    EXPECT_EQ(vx_type_from_name("NONE"), VX_TYPE_COUNT);
}

// These rules tie several keys together, so no single setter can judge them; the setters accept
// the values and resolve reports the conflict.
TEST(OptionChoices, WindowAndSizeRulesAtTheirEdges) {
    struct Case {
        const char* name;
        Operation op;
        std::function<void(vx_opt*)> fill;
        vx_status_t status;
        // An empty text for the cases that succeed: the last error must then be empty after
        // resolve.
        const char* error;
    };
    // An ASSERT inside a lambda leaves only the lambda, not the test, and needs a void return
    // type. If a setter fails, the failure is recorded and the case still runs on to resolve.
    auto f = [](vx_opt* o, const char* k, double v) { ASSERT_EQ(vx_opt_set_float(o, k, v), VX_STATUS_OK); };
    auto i = [](vx_opt* o, const char* k, int64_t v) { ASSERT_EQ(vx_opt_set_int(o, k, v), VX_STATUS_OK); };
    auto s = [](vx_opt* o, const char* k, const char* v) { ASSERT_EQ(vx_opt_set_string(o, k, v), VX_STATUS_OK); };
    // The lambdas capture `f`, `i` and `s` by reference, so these helpers must stay in the same
    // scope as the array. Where a case sets one end of a window, the other end is its default: a
    // `layer_start` of 0.5 meets the default `layer_end` of 0.2 and is refused.
    const Case cases[] = {
        {"equal skip-layer bounds", Operation::ImageGeneration,
         [&](vx_opt* o) { f(o, "sample.guidance.slg.layer_start", 0.2), f(o, "sample.guidance.slg.layer_end", 0.2); },
         VX_STATUS_OK, ""},
        {"equal high-noise skip-layer bounds", Operation::VideoGeneration,
         [&](vx_opt* o) {
             // The skip-layer window may be empty: 0.2 against 0.2 passes, because start may equal
             // end. The cache window is stricter, and a start of 0.95 against the default end of
             // 0.95 fails.
             f(o, "high_noise_sample.guidance.slg.layer_start", 0.2);
             f(o, "high_noise_sample.guidance.slg.layer_end", 0.2);
         },
         VX_STATUS_OK, ""},
        {"main window reversed on video", Operation::VideoGeneration,
         [&](vx_opt* o) { f(o, "sample.guidance.slg.layer_start", 0.5); }, VX_STATUS_INVALID_ARGUMENT,
         "sample.guidance.slg: layer_start must not exceed layer_end"},
        {"cache start at the default end", Operation::ImageGeneration,
         [&](vx_opt* o) { s(o, "cache.mode", "cache_dit"), f(o, "cache.start_percent", 0.95); },
         VX_STATUS_INVALID_ARGUMENT, "cache: start_percent must precede end_percent"},
        {"cache window just open", Operation::VideoGeneration,
         [&](vx_opt* o) {
             // The smallest step that matters for the strict rule: 0.0 lies below 1e-6, also after
             // narrowing to float, so the window counts as open.
             s(o, "cache.mode", "spectrum"), f(o, "cache.start_percent", 0.0), f(o, "cache.end_percent", 1e-6);
         },
         VX_STATUS_OK, ""},
        {"hires by target height only", Operation::ImageGeneration,
         [&](vx_opt* o) {
             // One positive target side is enough to replace the scale. With the scale at 0 and
             // the width left at 0, the height of 768 alone satisfies the rule.
             ASSERT_EQ(vx_opt_set_bool(o, "hires.enabled", true), VX_STATUS_OK);
             f(o, "hires.scale", 0), i(o, "hires.target_height", 768);
         },
         VX_STATUS_OK, ""},
        {"hires with a model upscaler and no size", Operation::VideoGeneration,
         [&](vx_opt* o) {
             // Choosing the model upscaler does not lift the size rule. Scale and both target
             // sides are 0 here, so resolve refuses; the last case shows that the same scale of 0
             // passes while hires is disabled.
             ASSERT_EQ(vx_opt_set_bool(o, "hires.enabled", true), VX_STATUS_OK);
             s(o, "hires.upscaler", "model"), f(o, "hires.scale", 0);
         },
         VX_STATUS_INVALID_ARGUMENT, "hires: enabled hires requires a positive scale or target size"},
        {"hires scale 0 while disabled", Operation::ImageGeneration, [&](vx_opt* o) { f(o, "hires.scale", 0); },
         VX_STATUS_OK, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Opt opt(create(c.op));
        c.fill(opt.get());
        OptConfig config;
        // Not fatal, so the error text is compared even when the status is wrong. No library call
        // may come between the two checks, or the text could belong to another call.
        EXPECT_EQ(vx::api::resolve(opt.get(), c.op, config), c.status);
        EXPECT_STREQ(vx_get_last_error(), c.error);
    }
}

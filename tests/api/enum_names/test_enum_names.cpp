// Names and parsers of the public enumerations.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <type_traits>
#include <vector>

#include "veltrix.h"

namespace {

// Values arrive as ints through the C interface, so every int must be a value
// of each public enumeration: their underlying type is fixed to int.
template <typename... E>
constexpr bool int_based = (std::is_same_v<std::underlying_type_t<E>, int> && ...);
// Casting an int outside an enumeration's range is undefined in C++ unless its underlying type is
// fixed, and the tests below cast values such as -1 and INT_MIN. The fold is true only when each
// listed type passes.
static_assert(int_based<vx_status_t, vx_log_level_t, vx_type_t, vx_rng_type_t, vx_sample_method_t, vx_scheduler_t,
                        vx_prediction_t, vx_preview_t, vx_lora_apply_mode_t, vx_hires_upscaler_t, vx_control_type_t>,
              "public enumerations take every int value");

// One row per enumeration. Both functions work on plain int, so a single loop can run over
// unrelated enum types; the captureless lambdas in the table convert to these pointers and do the
// casts.
struct EnumNames {
    const char* enumeration;
    const char* (*name)(int value);
    int (*parse)(const char* text);
    std::vector<std::string> names; // the external words, in value order
};

// The table is built on the first call and lives until the program ends, so the references handed
// out by find_enum stay valid.
const std::vector<EnumNames>& all_enums() {
    // A word's position is its expected value: "std_default" is 0, "cuda" 1 and "cpu" 2. A new
    // value must be inserted at its own place, because a word put elsewhere shifts the ones after
    // it.
    static const std::vector<EnumNames> enums = {
        {"vx_rng_type_t", [](int v) { return vx_rng_type_name((vx_rng_type_t)v); },
         [](const char* t) { return (int)vx_rng_type_from_name(t); }, {"std_default", "cuda", "cpu"}},
        {"vx_sample_method_t", [](int v) { return vx_sample_method_name((vx_sample_method_t)v); },
         [](const char* t) { return (int)vx_sample_method_from_name(t); },
         {"euler", "euler_a", "heun", "dpm2", "dpm++2s_a", "dpm++2m", "dpm++2mv2", "ipndm", "ipndm_v", "lcm",
          "ddim_trailing", "tcd", "res_multistep", "res_2s", "er_sde", "euler_cfg_pp", "euler_a_cfg_pp", "euler_ge",
          "dpm++2m_sde", "dpm++2m_sde_bt", "lms"}},
        {"vx_scheduler_t", [](int v) { return vx_scheduler_name((vx_scheduler_t)v); },
         [](const char* t) { return (int)vx_scheduler_from_name(t); },
         {"discrete", "karras", "exponential", "ays", "gits", "sgm_uniform", "simple", "smoothstep", "kl_optimal",
          "lcm", "bong_tangent", "ltx2", "logit_normal", "flux2", "flux", "beta", "llada_image"}},
        {"vx_prediction_t", [](int v) { return vx_prediction_name((vx_prediction_t)v); },
         [](const char* t) { return (int)vx_prediction_from_name(t); },
         {"eps", "v", "edm_v", "sd3_flow", "flux_flow", "sefi_flow", "minit2i_flow", "sensenova_u1_flow",
          "flux3_flow", "h3_av_flow", "ming_image_flow"}},
        {"vx_preview_t", [](int v) { return vx_preview_name((vx_preview_t)v); },
         [](const char* t) { return (int)vx_preview_from_name(t); }, {"none", "proj", "tae", "vae"}},
        {"vx_lora_apply_mode_t", [](int v) { return vx_lora_apply_mode_name((vx_lora_apply_mode_t)v); },
         [](const char* t) { return (int)vx_lora_apply_mode_from_name(t); }, {"auto", "immediately", "at_runtime"}},
        {"vx_hires_upscaler_t", [](int v) { return vx_hires_upscaler_name((vx_hires_upscaler_t)v); },
         [](const char* t) { return (int)vx_hires_upscaler_from_name(t); },
         {"None", "Latent", "Latent (nearest)", "Latent (nearest-exact)", "Latent (antialiased)", "Latent (bicubic)",
          "Latent (bicubic antialiased)", "Lanczos", "Nearest", "Model"}},
        {"vx_control_type_t", [](int v) { return vx_control_type_name((vx_control_type_t)v); },
         [](const char* t) { return (int)vx_control_type_from_name(t); },
         {"none", "openpose", "depth", "scribble", "canny", "normal", "segment", "tile", "repaint"}},
        {"vx_cache_mode_t", [](int v) { return vx_cache_mode_name((vx_cache_mode_t)v); },
         [](const char* t) { return (int)vx_cache_mode_from_name(t); },
         {"disabled", "easycache", "ucache", "dbcache", "taylorseer", "cache_dit", "spectrum"}},
    };
    return enums;
}

// Looks a row up by the text of its type name, so the small tables below can name their
// enumeration with a string.
const EnumNames& find_enum(const std::string& enumeration) {
    for (const EnumNames& e : all_enums()) {
        if (enumeration == e.enumeration) {
            return e;
        }
    }
    // A misspelt type name in a test table throws, which fails that test instead of checking
    // against the wrong enumeration.
    throw std::invalid_argument(enumeration);
}

} // namespace

// Walks each table in both directions, value to word and word to value, then tries values just
// past the end and at the limits of int.
TEST(EnumNames, EveryValueHasItsNameAndParsesBack) {
    for (const EnumNames& e : all_enums()) {
        SCOPED_TRACE(e.enumeration);
        // The count is one past the last value and doubles as the parsers' answer for an unknown
        // word.
        const int count = (int)e.names.size();
        for (int value = 0; value < count; value++) {
            // The expected side is a std::string, so this compares the characters and not the
            // pointers.
            EXPECT_EQ(e.name(value), e.names[value]) << "value " << value;
            EXPECT_EQ(e.parse(e.names[value].c_str()), value) << e.names[value];
        }
        // The count and anything outside the range have no name.
        for (int value : {count, count + 1, -1, INT_MIN, INT_MAX}) {
            // Values out of range must still yield a printable string, never null, and the same
            // one for every enumeration.
            EXPECT_STREQ(e.name(value), "NONE") << "value " << value;
        }
        // An empty text is unknown like any other, so the random number generator types answer 3,
        // their count.
        EXPECT_EQ(e.parse(""), count);
        // The placeholder for nameless values must not parse as a real one. It differs only in
        // case from "none" and "None", which are genuine words in some enumerations.
        EXPECT_EQ(e.parse("NONE"), count);
    }
}

// Ties the word lists to the COUNT constants of the public header, so a value added there without
// its word here fails by name.
TEST(EnumNames, CountsMatchTheEnumerations) {
    EXPECT_EQ(find_enum("vx_rng_type_t").names.size(), (size_t)VX_RNG_TYPE_COUNT);
    EXPECT_EQ(find_enum("vx_sample_method_t").names.size(), (size_t)VX_SAMPLE_METHOD_COUNT);
    EXPECT_EQ(find_enum("vx_scheduler_t").names.size(), (size_t)VX_SCHEDULER_COUNT);
    EXPECT_EQ(find_enum("vx_prediction_t").names.size(), (size_t)VX_PREDICTION_COUNT);
    EXPECT_EQ(find_enum("vx_preview_t").names.size(), (size_t)VX_PREVIEW_COUNT);
    EXPECT_EQ(find_enum("vx_lora_apply_mode_t").names.size(), (size_t)VX_LORA_APPLY_MODE_COUNT);
    EXPECT_EQ(find_enum("vx_hires_upscaler_t").names.size(), (size_t)VX_HIRES_UPSCALER_COUNT);
    EXPECT_EQ(find_enum("vx_control_type_t").names.size(), (size_t)VX_CONTROL_TYPE_COUNT);
    EXPECT_EQ(find_enum("vx_cache_mode_t").names.size(), (size_t)VX_CACHE_MODE_COUNT);
    // These totals are written out as numbers, so adding or removing a value means a deliberate
    // edit here too, even when the list and the constant have changed together.
    EXPECT_EQ((int)VX_SAMPLE_METHOD_COUNT, 21);
    EXPECT_EQ((int)VX_SCHEDULER_COUNT, 17);
    EXPECT_EQ((int)VX_PREDICTION_COUNT, 11);
}

// An alias is accepted on input only. Turning the parsed value back into text gives the main word,
// so text that makes the round trip may change its spelling.
TEST(EnumNames, AliasesParseButNeverComeBackAsNames) {
    struct Alias {
        const char* enumeration;
        const char* text;
        int value;
    };
    // Several aliases may share a value: "hed", "softedge", "pidi" and "ted" all mean
    // VX_CONTROL_SCRIBBLE.
    const Alias aliases[] = {
        {"vx_scheduler_t", "normal", VX_SCHEDULER_DISCRETE},
        {"vx_control_type_t", "hed", VX_CONTROL_SCRIBBLE},
        {"vx_control_type_t", "softedge", VX_CONTROL_SCRIBBLE},
        {"vx_control_type_t", "pidi", VX_CONTROL_SCRIBBLE},
        {"vx_control_type_t", "ted", VX_CONTROL_SCRIBBLE},
        {"vx_control_type_t", "lineart", VX_CONTROL_CANNY},
        {"vx_control_type_t", "anime_lineart", VX_CONTROL_CANNY},
        {"vx_control_type_t", "mlsd", VX_CONTROL_CANNY},
        {"vx_control_type_t", "seg", VX_CONTROL_SEGMENT},
        {"vx_control_type_t", "inpaint", VX_CONTROL_REPAINT},
        {"vx_control_type_t", "outpaint", VX_CONTROL_REPAINT},
        {"vx_cache_mode_t", "cache-dit", VX_CACHE_CACHE_DIT},
    };
    for (const Alias& alias : aliases) {
        const EnumNames& e = find_enum(alias.enumeration);
        EXPECT_EQ(e.parse(alias.text), alias.value) << alias.text;
        // Checks only that the alias itself does not come back; the main word is covered by the
        // table test above.
        EXPECT_STRNE(e.name(alias.value), alias.text);
    }
    // Aliases belong to their own enumeration only.
    EXPECT_EQ(vx_sample_method_from_name("normal"), VX_SAMPLE_METHOD_COUNT);
    // "seg" is an alias among the control types, but the prediction parser does not know it and
    // answers its count, 11.
    EXPECT_EQ(vx_prediction_from_name("seg"), VX_PREDICTION_COUNT);
}

// Parsers neither trim nor fold case nor accept part of a word; whatever is not an exact match is
// unknown.
TEST(EnumNames, ParsingIsExactAndCaseSensitive) {
    struct Unknown {
        const char* enumeration;
        const char* text;
    };
    // The rows try wrong case, a blank before or after, a cut-off word, a word with an extra
    // letter, and a hyphen for an underscore. "HED" and "Normal" show that aliases are
    // case-sensitive too.
    const Unknown unknown[] = {
        {"vx_sample_method_t", "Euler"},      {"vx_sample_method_t", " euler"},   {"vx_sample_method_t", "euler "},
        {"vx_sample_method_t", "eul"},        {"vx_sample_method_t", "euler_ax"}, {"vx_scheduler_t", "Discrete"},
        {"vx_scheduler_t", "Normal"},         {"vx_hires_upscaler_t", "none"}, {"vx_hires_upscaler_t", "latent"},
        {"vx_control_type_t", "Scribble"}, {"vx_control_type_t", "HED"},    {"vx_preview_t", "None"},
        {"vx_lora_apply_mode_t", "at-runtime"}, {"vx_rng_type_t", "CPU"},
    };
    for (const Unknown& u : unknown) {
        const EnumNames& e = find_enum(u.enumeration);
        // The list size stands for the count, the unknown answer of that enumeration.
        EXPECT_EQ(e.parse(u.text), (int)e.names.size()) << u.enumeration << " '" << u.text << "'";
    }
    // The same word in two enumerations parses in each to its own value.
    EXPECT_EQ(vx_sample_method_from_name("lcm"), VX_SAMPLE_METHOD_LCM);
    // "lcm" happens to stand at position 9 in both word lists, so equal numbers here do not make
    // the two enumerations interchangeable.
    EXPECT_EQ(vx_scheduler_from_name("lcm"), VX_SCHEDULER_LCM);
    EXPECT_EQ(vx_hires_upscaler_from_name("None"), VX_HIRES_UPSCALER_NONE);
    // "normal" is a main word among the control types, while for the scheduler it is an alias of
    // VX_SCHEDULER_DISCRETE.
    EXPECT_EQ(vx_control_type_from_name("normal"), VX_CONTROL_NORMAL);
}

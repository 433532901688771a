// The context parameters and their command-line table.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common.h"
#include "frontend_test_util.h"
#include "support/capture.h"

using fe_test::Args;
using fe_test::FrontendLogCapture;
using vx_test::read_file;

namespace {

// Runs one argument vector against the table of params. The table writes back into params, so
// callers read the results there, even after a false return, when options before the failure may
// already be stored.
bool parse(VXContextParams& params, const Args& args) {
    return parse_options(args.argc(), args.argv(), {params.get_options()});
}

} // namespace

// A new object must leave its optional settings empty, so that "not given" stays different from a
// chosen value. The second half pins the size of the table.
TEST(ContextParams, DefaultsAndTableMakeUp) {
    VXContextParams params;
    // For an optional, || asks whether it holds a value, not what the value is, so a default of 0
    // or false would fail here as well.
    EXPECT_FALSE(params.n_threads || params.conditioning_cache_size || params.ipa_cache_size);
    EXPECT_FALSE(params.vae_format || params.rng_type || params.sampler_rng_type || params.max_vram);
    EXPECT_FALSE(params.disable_prefetch || params.disable_segmented_compute || params.eager_load || params.batched_cfg);
    EXPECT_FALSE(params.backend || params.params_backend || params.split_mode || params.model_args || params.auto_fit);
    EXPECT_FALSE(params.rpc_servers || params.enable_mmap || params.flash_attn_mode || params.conv_direct_mode);
    EXPECT_FALSE(params.sage_attn || params.diffusion_conv_direct || params.vae_conv_direct || params.taesd_preview_only);
    EXPECT_FALSE(params.prediction || params.lora_apply_mode || params.force_sdxl_vae_conv_scale);
    EXPECT_FALSE(params.linear_scale || params.attn_scale);
    // RejectedValues checks the same number again to show that a refused --type leaves the default
    // in place.
    EXPECT_EQ(params.wtype, 45);
    EXPECT_EQ(params.lora_model_dir, ".");
    // The members in this check are plain bools, so here || looks at the values themselves.
    EXPECT_FALSE(params.offload_params_to_cpu || params.list_devices || params.control_net_cpu || params.clip_on_cpu ||
                 params.vae_on_cpu);
    EXPECT_TRUE(params.model_path.empty() && params.embedding_map.empty() && params.embedding_entries.empty());

    const ArgOptions options = params.get_options();
    // Adding or removing an option changes one of these counts. The lists in the tests below and
    // the usage fixture have to follow, because a count says nothing about where the new row
    // writes.
    EXPECT_EQ(options.string_options.size(), 36u);
    EXPECT_EQ(options.int_options.size(), 3u);
    // --linear-scale and --attn-scale are not float rows: they refuse "2x" and "big" with a logged
    // failure, where a float row would read the leading number or throw.
    EXPECT_EQ(options.float_options.size(), 0u);
    EXPECT_EQ(options.bool_options.size(), 12u);
    EXPECT_EQ(options.manual_options.size(), 15u);
}

// Every value and flag row writes the field it names.
TEST(ContextParams, EachOptionWritesItsField) {
    using Text = std::function<std::string(const VXContextParams&)>;
    // A pointer to member names the field once, and the returned function reads it from whichever
    // object the loop has made. An empty optional becomes "<unset>", which equals no expected
    // value, so a missed write fails the check.
    auto opt   = [](std::optional<std::string> VXContextParams::*m) {
        return Text([m](const VXContextParams& p) { return (p.*m).value_or("<unset>"); });
    };
    // Wrapping in Text gives both helpers the same type, so plain and optional fields can share
    // one list.
    auto txt = [](std::string VXContextParams::*m) { return Text([m](const VXContextParams& p) { return p.*m; }); };
    struct Case {
        std::string option;
        Text field;
    };
    // Some fields appear twice because two names lead to them, such as --llm and --qwen2vl.
    // Function options that store a text, such as --rng, are listed as well.
    const std::vector<Case> texts = {
        {"-m", txt(&VXContextParams::model_path)},
        {"--model", txt(&VXContextParams::model_path)},
        {"--clip_l", txt(&VXContextParams::clip_l_path)},
        {"--clip_g", txt(&VXContextParams::clip_g_path)},
        {"--clip_vision", txt(&VXContextParams::clip_vision_path)},
        {"--t5xxl", txt(&VXContextParams::t5xxl_path)},
        {"--llm", txt(&VXContextParams::llm_path)},
        {"--qwen2vl", txt(&VXContextParams::llm_path)},
        {"--tokenizer", txt(&VXContextParams::tokenizer)},
        {"--llm_vision", txt(&VXContextParams::llm_vision_path)},
        {"--qwen2vl_vision", txt(&VXContextParams::llm_vision_path)},
        {"--diffusion-model", txt(&VXContextParams::diffusion_model_path)},
        {"--high-noise-diffusion-model", txt(&VXContextParams::high_noise_diffusion_model_path)},
        {"--uncond-diffusion-model", txt(&VXContextParams::uncond_diffusion_model_path)},
        {"--embeddings-connectors", txt(&VXContextParams::embeddings_connectors_path)},
        {"--vae", txt(&VXContextParams::vae_path)},
        {"--vae-format", opt(&VXContextParams::vae_format)},
        {"--audio-vae", txt(&VXContextParams::audio_vae_path)},
        {"--audio-encoder", txt(&VXContextParams::audio_encoder_path)},
        {"--taesd", txt(&VXContextParams::taesd_path)},
        {"--tae", txt(&VXContextParams::taesd_path)},
        {"--control-net", txt(&VXContextParams::control_net_path)},
        {"--ip-adapter", txt(&VXContextParams::ip_adapter_path)},
        {"--motion-module", txt(&VXContextParams::motion_module_path)},
        {"--embd-dir", txt(&VXContextParams::embedding_dir)},
        {"--lora-model-dir", txt(&VXContextParams::lora_model_dir)},
        {"--hires-upscalers-dir", txt(&VXContextParams::hires_upscalers_dir)},
        {"--tensor-type-rules", txt(&VXContextParams::tensor_type_rules)},
        {"--model-args", opt(&VXContextParams::model_args)},
        {"--photo-maker", txt(&VXContextParams::photo_maker_path)},
        {"--pulid-weights", txt(&VXContextParams::pulid_weights_path)},
        {"--upscale-model", txt(&VXContextParams::esrgan_path)},
        {"--backend", opt(&VXContextParams::backend)},
        {"--params-backend", opt(&VXContextParams::params_backend)},
        {"--split-mode", opt(&VXContextParams::split_mode)},
        {"--rpc-servers", opt(&VXContextParams::rpc_servers)},
        {"--max-vram", opt(&VXContextParams::max_vram)},
        {"--rng", opt(&VXContextParams::rng_type)},
        {"--sampler-rng", opt(&VXContextParams::sampler_rng_type)},
        {"--prediction", opt(&VXContextParams::prediction)},
        {"--lora-apply-mode", opt(&VXContextParams::lora_apply_mode)},
        {"--conv-direct", opt(&VXContextParams::conv_direct_mode)},
        {"--flash-attn", opt(&VXContextParams::flash_attn_mode)},
    };
    for (const Case& c : texts) {
        SCOPED_TRACE(c.option);
        // A new object for each option: --tokenizer and --backend would otherwise join onto older
        // text, and an alias could pass on the value its twin left behind.
        VXContextParams params;
        // The value is made from the name, so --vae has to leave "value-of--vae" in vae_path. It
        // also shows that --rng, --split-mode and the other text options listed here take any
        // nonempty text at this stage; a parser that began to check their values would fail this
        // loop.
        ASSERT_TRUE(parse(params, Args{c.option, "value-of" + c.option}));
        EXPECT_EQ(c.field(params), "value-of" + c.option);
    }

    using Int = std::optional<int32_t> VXContextParams::*;
    const std::vector<std::pair<std::string, Int>> ints = {
        {"-t", &VXContextParams::n_threads},
        {"--threads", &VXContextParams::n_threads},
        {"--conditioning-cache-size", &VXContextParams::conditioning_cache_size},
        {"--ipa-cache-size", &VXContextParams::ipa_cache_size},
    };
    for (const auto& [option, field] : ints) {
        SCOPED_TRACE(option);
        VXContextParams params;
        // The leading dash does not turn the value into an option, and a negative count is
        // accepted, so the parse makes no range check for these three fields.
        ASSERT_TRUE(parse(params, Args{option, "-3"}));
        EXPECT_EQ(params.*field, -3);
    }

    using Flag = std::function<std::optional<bool>(const VXContextParams&)>;
    // A plain bool cannot say "not given", so false is turned into an empty optional. Both kinds
    // of field can then be compared with true in the same loop.
    auto plain = [](bool VXContextParams::*m) {
        return Flag([m](const VXContextParams& p) { return p.*m ? std::optional<bool>(true) : std::nullopt; });
    };
    auto optional = [](std::optional<bool> VXContextParams::*m) {
        return Flag([m](const VXContextParams& p) { return p.*m; });
    };
    const std::vector<std::pair<std::string, Flag>> flags = {
        {"--list-devices", plain(&VXContextParams::list_devices)},
        {"--disable-prefetch", optional(&VXContextParams::disable_prefetch)},
        {"--disable-segmented-compute", optional(&VXContextParams::disable_segmented_compute)},
        {"--eager-load", optional(&VXContextParams::eager_load)},
        {"--force-sdxl-vae-conv-scale", optional(&VXContextParams::force_sdxl_vae_conv_scale)},
        {"--offload-to-cpu", plain(&VXContextParams::offload_params_to_cpu)},
        {"--mmap", optional(&VXContextParams::enable_mmap)},
        {"--control-net-cpu", plain(&VXContextParams::control_net_cpu)},
        {"--clip-on-cpu", plain(&VXContextParams::clip_on_cpu)},
        {"--vae-on-cpu", plain(&VXContextParams::vae_on_cpu)},
        {"--sage-attn", optional(&VXContextParams::sage_attn)},
        {"--taesd-preview-only", optional(&VXContextParams::taesd_preview_only)},
        {"--diffusion-conv-direct", optional(&VXContextParams::diffusion_conv_direct)},
        {"--vae-conv-direct", optional(&VXContextParams::vae_conv_direct)},
    };
    for (const auto& [option, field] : flags) {
        SCOPED_TRACE(option);
        // --diffusion-conv-direct and --vae-conv-direct log a deprecation warning. The capture
        // keeps it out of the test output; the warnings themselves are checked in the next test.
        FrontendLogCapture log;
        VXContextParams params;
        ASSERT_TRUE(parse(params, Args{option}));
        // Fails both for an empty optional and for one that holds false.
        EXPECT_EQ(field(params), std::optional<bool>(true));
    }
}

// Covers what the one-option loops above cannot show: repeated options, two names for one field,
// and functions that convert a value or log a warning.
TEST(ContextParams, RepeatsAliasesAndFunctionOptions) {
    struct Case {
        const char* name;
        Args args;
        std::function<void(const VXContextParams&)> check;
        // The expected log texts in order; an empty list means the parse must be silent.
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {"aliases: the later one wins", Args{"--llm", "a", "--qwen2vl", "b", "--tae", "c", "--taesd", "d"},
         [](const VXContextParams& p) {
             // Both names write the same field and replace what is there, so the order on the
             // command line decides, not which name is used.
             EXPECT_EQ(p.llm_path, "b");
             EXPECT_EQ(p.taesd_path, "d");
         },
         {}},
        {"tokenizer joins, model replaces", Args{"--tokenizer", "t1", "--tokenizer", "t2", "-m", "m1", "--model", "m2"},
         [](const VXContextParams& p) {
             // The tokenizer collects its values with a comma, while -m and --model are one option
             // under two names and keep the last value.
             EXPECT_EQ(p.tokenizer, "t1,t2");
             EXPECT_EQ(p.model_path, "m2");
         },
         {}},
        {"optional texts join", Args{"--backend", "te=cpu", "--backend", "vae=cpu", "--max-vram", "6", "--max-vram", "4"},
         [](const VXContextParams& p) {
             // The option decides whether values join, not the type of its field: --backend
             // collects both texts, while --max-vram goes from "6" to "4".
             EXPECT_EQ(p.backend, std::optional<std::string>("te=cpu,vae=cpu"));
             EXPECT_EQ(p.max_vram, std::optional<std::string>("4"));
         },
         {}},
        {"--fa then --flash-attn", Args{"--fa", "--flash-attn", "off"},
         [](const VXContextParams& p) { EXPECT_EQ(p.flash_attn_mode, std::optional<std::string>("off")); },
         {"--fa is deprecated; use --flash-attn on instead."}},
        {"--flash-attn then --fa", Args{"--flash-attn", "off", "--fa"},
         [](const VXContextParams& p) { EXPECT_EQ(p.flash_attn_mode, std::optional<std::string>("on")); },
         {"--fa is deprecated; use --flash-attn on instead."}},
        {"deprecated switches warn", Args{"--diffusion-fa", "--diffusion-conv-direct", "--vae-conv-direct"},
         [](const VXContextParams& p) {
             // --diffusion-fa has no field of its own here: it writes a complete assignment into
             // the field of --flash-attn. The two convolution switches set their own flags. Each
             // of the three logs its warning as it is met, so the messages follow the command
             // line.
             EXPECT_EQ(p.flash_attn_mode, std::optional<std::string>("off,diffusion=on"));
             EXPECT_EQ(p.diffusion_conv_direct, true);
             EXPECT_EQ(p.vae_conv_direct, true);
         },
         {"--diffusion-fa is deprecated; use --flash-attn off,diffusion=on instead.",
          "--diffusion-conv-direct is deprecated; use --conv-direct auto,diffusion=on,controlnet=on instead.",
          "--vae-conv-direct is deprecated; use --conv-direct auto,vae=on instead."}},
        {"weight type", Args{"--type", "q8_0"}, [](const VXContextParams& p) { EXPECT_EQ(p.wtype, VX_TYPE_Q8_0); }, {}},
        {"scales and switches",
         Args{"--linear-scale", "0", "--attn-scale", "1.25", "--auto-fit", "off", "--batched-cfg", "on"},
         [](const VXContextParams& p) {
             // Zero is a valid scale and must be stored: an empty optional does not equal 0.0f, so
             // this would fail if 0 were treated as "not given". The limit lies below it, since -1
             // is refused in RejectedValues.
             EXPECT_EQ(p.linear_scale, 0.0f);
             EXPECT_EQ(p.attn_scale, 1.25f);
             // "off" stores false, which is not the same as the empty default, and an empty
             // optional would fail this comparison.
             EXPECT_EQ(p.auto_fit, false);
             EXPECT_EQ(p.batched_cfg, true);
         },
         {}},
        {"generator names are not checked here", Args{"--rng", "", "--prediction", "nonsense"},
         [](const VXContextParams& p) {
             // An empty text counts as a given value for --rng, although --flash-attn refuses one.
             // Unknown names pass too, so code that uses these fields cannot rely on the parser
             // having checked them.
             EXPECT_EQ(p.rng_type, std::optional<std::string>(""));
             EXPECT_EQ(p.prediction, std::optional<std::string>("nonsense"));
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrontendLogCapture log;
        VXContextParams params;
        EXPECT_TRUE(parse(params, c.args));
        c.check(params);
        // Compares the whole list, so a missing, additional or reordered message fails.
        EXPECT_EQ(log.messages(), c.messages);
        // A deprecated option must only warn; the same text logged as an error would fail here
        // even though the parse succeeds.
        for (const auto& line : log.lines()) EXPECT_EQ(line.level, VX_LOG_WARN);
    }
}

// When a function option refuses its value, the parser logs its general line. Options that explain
// the reason do so first, which is why some cases expect two messages and others only one.
TEST(ContextParams, RejectedValues) {
    // The start of the parser's general line. The option name follows twice, once as the argument
    // and once in the place of the value, because that is how a failing function row is reported.
    const std::string invalid = "error: invalid parameter for argument ";
    struct Case {
        Args args;
        std::vector<std::string> messages;
    };
    // The scales need the whole text to be a number, so "2x" fails although a float row would read
    // 2. Switch words are case-sensitive: "On" is refused. --conv-direct gives one message for
    // both a missing and an empty value, while --flash-attn has a separate one for each.
    const std::vector<Case> cases = {
        {Args{"--type", "q9_9"}, {"error: invalid weight format q9_9", invalid + "\"--type\": \"--type\""}},
        {Args{"--type"}, {invalid + "\"--type\": \"--type\""}},
        {Args{"--linear-scale", "-1"}, {invalid + "\"--linear-scale\": \"--linear-scale\""}},
        {Args{"--linear-scale", "2x"}, {invalid + "\"--linear-scale\": \"--linear-scale\""}},
        {Args{"--attn-scale", "big"}, {invalid + "\"--attn-scale\": \"--attn-scale\""}},
        {Args{"--auto-fit", "On"},
         {"invalid --auto-fit value 'On'; expected 'on' or 'off'", invalid + "\"--auto-fit\": \"--auto-fit\""}},
        {Args{"--batched-cfg"}, {"--batched-cfg requires 'on' or 'off'", invalid + "\"--batched-cfg\": \"--batched-cfg\""}},
        {Args{"--conv-direct", ""},
         {"--conv-direct requires on, off, auto, or module assignments", invalid + "\"--conv-direct\": \"--conv-direct\""}},
        {Args{"--conv-direct"},
         {"--conv-direct requires on, off, auto, or module assignments", invalid + "\"--conv-direct\": \"--conv-direct\""}},
        {Args{"--flash-attn", ""},
         {"--flash-attn requires a nonempty value", invalid + "\"--flash-attn\": \"--flash-attn\""}},
        {Args{"--flash-attn"}, {"--flash-attn requires on, off, or auto", invalid + "\"--flash-attn\": \"--flash-attn\""}},
        {Args{"--rng"}, {invalid + "\"--rng\": \"--rng\""}},
        {Args{"--lora-apply-mode"}, {invalid + "\"--lora-apply-mode\": \"--lora-apply-mode\""}},
    };
    for (const Case& c : cases) {
        // Entry 0 is the program path, so entry 1 is the option under test and names the case.
        SCOPED_TRACE(c.args.argv()[1]);
        FrontendLogCapture log;
        VXContextParams params;
        EXPECT_FALSE(parse(params, c.args));
        EXPECT_EQ(log.messages(), c.messages);
        // A refused value must not be stored even in part: each case, whichever option it uses,
        // has to leave all of these fields at their defaults.
        EXPECT_EQ(params.wtype, 45);
        EXPECT_FALSE(params.linear_scale || params.attn_scale || params.auto_fit || params.batched_cfg ||
                     params.conv_direct_mode || params.flash_attn_mode || params.rng_type);
    }
}

// Compares the whole help text exactly, blanks included. Changing an option's name, description or
// position, or the layout made by print(), means updating the fixture together with the code.
TEST(ContextParams, GoldenUsageText) {
    VXContextParams params;
    // print() writes to standard output, so the capture has to start before it and be read back
    // before the comparison.
    testing::internal::CaptureStdout();
    params.get_options().print();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, read_file(std::string(VX_TEST_FIXTURES_DIR) + "/frontend_params/context_usage.txt"));
}

// The context parameters' checks per run mode, the embeddings folder, the
// device list and the dump.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common.h"
#include "frontend_test_util.h"
#include "support/capture.h"

using fe_test::FrontendLogCapture;
namespace fs = std::filesystem;

namespace {

// The stream is a temporary, so the file is written and closed before the function returns, and a
// folder scan that follows sees it complete.
void touch(const fs::path& path) {
    std::ofstream(path) << "x";
}

} // namespace

TEST(ContextValidation, ModelPathsPerMode) {
    using Set = std::function<void(VXContextParams&)>;
    // One row of the mode table. The set function fills a fresh record. The message is compared
    // with the log only when ok is false; a passing row must log nothing at all.
    struct Case {
        VXMode mode;
        Set set;
        bool ok;
        const char* message; // logged on failure
    };
    const char* const kRequired = "error: the following arguments are required: model_path/diffusion_model";
    const char* const kConvert  = "error: convert mode needs at least one model input path";
    const char* const kUpscale  = "error: upscale mode needs an upscaler model (--upscale-model)";
    // Each mode counts different paths. The generation modes accept model_path or
    // diffusion_model_path, and a VAE or T5 path alone does not do. Convert accepts a VAE or
    // clip_g file but not clip_vision or llm. Upscale looks for esrgan_path and gets no help from
    // model_path. Metadata needs no path.
    const Case cases[] = {
        {VX_MODE_IMG_GEN, [](VXContextParams& p) { p.diffusion_model_path = "d.gguf"; }, true, ""},
        {VX_MODE_IMG_GEN, [](VXContextParams& p) { p.model_path = "m.gguf"; }, true, ""},
        {VX_MODE_IMG_GEN, [](VXContextParams& p) { p.vae_path = "v.gguf"; }, false, kRequired},
        {VX_MODE_ADETAILER, [](VXContextParams&) {}, false, kRequired},
        {VX_MODE_VID_GEN, [](VXContextParams& p) { p.t5xxl_path = "t.gguf"; }, false, kRequired},
        {VX_MODE_VID_UPSCALE, [](VXContextParams&) {}, false, kRequired},
        {VX_MODE_CONVERT, [](VXContextParams& p) { p.vae_path = "v.gguf"; }, true, ""},
        {VX_MODE_CONVERT, [](VXContextParams& p) { p.clip_g_path = "g.gguf"; }, true, ""},
        {VX_MODE_CONVERT, [](VXContextParams& p) { p.clip_vision_path = "cv.gguf"; }, false, kConvert},
        {VX_MODE_CONVERT, [](VXContextParams& p) { p.llm_path = "llm.gguf"; }, false, kConvert},
        {VX_MODE_UPSCALE, [](VXContextParams& p) { p.esrgan_path = "up.pth"; }, true, ""},
        {VX_MODE_UPSCALE, [](VXContextParams& p) { p.model_path = "m.gguf"; }, false, kUpscale},
        {VX_MODE_METADATA, [](VXContextParams&) {}, true, ""},
    };
    for (const Case& c : cases) {
        // Both the capture and the record are created anew for each row, so neither a path nor a
        // message from one row can satisfy the next.
        FrontendLogCapture capture;
        VXContextParams params;
        c.set(params);
        EXPECT_EQ(params.validate(c.mode), c.ok) << modes_str[c.mode] << " " << c.message;
        if (c.ok) {
            EXPECT_TRUE(capture.messages().empty());
        } else {
            // Comparing the whole vector requires exactly one message; a second, follow-up error
            // would fail the row too.
            EXPECT_EQ(capture.messages(), std::vector<std::string>{c.message}) << modes_str[c.mode];
        }
    }
}

TEST(ContextValidation, ValuesTheLibraryRefusesFailWithItsMessage) {
    FrontendLogCapture capture;
    VXContextParams params;
    // With the model path set, the missing-path check is satisfied and the bad rng_type is the
    // only thing left to refuse.
    params.model_path = "m.gguf";
    params.rng_type   = "dice";
    EXPECT_FALSE(params.validate(VX_MODE_IMG_GEN));
    // This has to be an ASSERT, because the next checks index element 0.
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].level, VX_LOG_ERROR);
    EXPECT_NE(capture.messages()[0].find("rng_type"), std::string::npos) << capture.messages()[0];

    // Even the metadata mode, which needs no path, has its values checked.
    VXContextParams metadata;
    // No path is set here, so the failure can only come from the value check.
    metadata.lora_apply_mode = "sometimes";
    EXPECT_FALSE(metadata.validate(VX_MODE_METADATA));
}

TEST(ContextValidation, EmbeddingFolder) {
    const fs::path dir = vx_test::temp_dir();
    touch(dir / "a.pt");
    // This file shares its stem with a.pt, so both compete for the single key "a".
    touch(dir / "a.gguf");
    touch(dir / "b.PT");           // extensions are case-sensitive
    touch(dir / "c.txt");
    touch(dir / "name.with.dots.safetensors");
    fs::create_directory(dir / "d.safetensors"); // not a regular file
    // A link to a regular file counts as a file. Key and extension come from the link's own name,
    // giving "e" and .ckpt, not from the c.txt it points to.
    fs::create_symlink(dir / "c.txt", dir / "e.ckpt");

    VXContextParams params;
    params.embedding_dir = dir.string();
    // "kept" has no file in the folder and must survive; "e" matches the link and must be
    // overwritten with the path found there.
    params.embedding_map = {{"kept", "/old/kept.pt"}, {"e", "/old/e.pt"}};
    params.build_embedding_map();
    // The four keys are kept, e, a and name.with.dots. The size is checked before the lookups
    // below, because operator[] on a map inserts a missing key and would change it.
    EXPECT_EQ(params.embedding_map.size(), 4u);
    EXPECT_EQ(params.embedding_map.count("b") + params.embedding_map.count("c") + params.embedding_map.count("d"), 0u);
    EXPECT_EQ(params.embedding_map["kept"], "/old/kept.pt"); // the map is not cleared
    EXPECT_EQ(params.embedding_map["e"], (dir / "e.ckpt").string());
    EXPECT_EQ(params.embedding_map["name.with.dots"], (dir / "name.with.dots.safetensors").string());
    const std::string a = params.embedding_map["a"];
    // Directory iteration has no specified order, so either of the two files may supply the entry.
    EXPECT_TRUE(a == (dir / "a.pt").string() || a == (dir / "a.gguf").string()) << a;

    // resolve_and_validate builds the map and hands it to the option object.
    VXContextParams fresh;
    fresh.model_path    = "m.gguf";
    fresh.embedding_dir = dir.string();
    ASSERT_TRUE(fresh.resolve_and_validate(VX_MODE_IMG_GEN));
    // Three entries this time: a, e and name.with.dots. This record had no "kept" entry
    // beforehand.
    EXPECT_EQ(fresh.embedding_entries.size(), 3u);

    // An empty, missing or non-folder path changes nothing.
    for (const std::string& path : {std::string(), (dir / "missing").string(), (dir / "c.txt").string()}) {
        FrontendLogCapture capture;
        VXContextParams none;
        none.embedding_dir = path;
        // An unusable folder is not an error: resolve still succeeds and logs nothing.
        EXPECT_TRUE(none.resolve(VX_MODE_IMG_GEN));
        EXPECT_TRUE(none.embedding_map.empty()) << path;
        EXPECT_TRUE(capture.lines().empty());
    }
}

// Pins the complete dump, so adding, renaming or reordering a printed field means updating the
// expected text here. Fields left alone show how each kind prints when unset: plain unset, "unset"
// in quotes, an empty string, or false.
TEST(ContextDump, GoldenText) {
    VXContextParams params;
    params.n_threads          = 8;
    params.model_path         = "/models/sd.safetensors";
    params.vae_format         = "flux";
    // Inserted as neg, then good, but the dump prints good first, so the output follows key order
    // and not insertion order.
    params.embedding_map      = {{"neg", "/e/neg.pt"}, {"good", "/e/good.gguf"}};
    params.wtype              = VX_TYPE_F16;
    params.lora_model_dir     = "/loras";
    params.rng_type           = "cpu";
    params.offload_params_to_cpu = true;
    params.eager_load         = false;
    params.backend            = "vae=cpu";
    params.clip_on_cpu        = true;
    params.flash_attn_mode    = "auto";
    // Floats print with six significant digits, so this becomes 0.333333, and the 2.0f below
    // prints as 2.
    params.linear_scale       = 0.333333333f;
    params.attn_scale         = 2.0f;
    params.force_sdxl_vae_conv_scale = true;
    // Not part of the dump.
    params.ip_adapter_path = "/ip.bin";
    params.rpc_servers     = "h:1";

    // Spaces and commas in the raw string count. The brace closing embeddings has no comma after
    // it, and the text ends at the last brace without a newline.
    const std::string expected = R"(VXContextParams {
  n_threads: 8,
  conditioning_cache_size: unset,
  ipa_cache_size: unset,
  model_path: "/models/sd.safetensors",
  clip_l_path: "",
  clip_g_path: "",
  clip_vision_path: "",
  t5xxl_path: "",
  llm_path: "",
  llm_vision_path: "",
  tokenizer: "",
  diffusion_model_path: "",
  high_noise_diffusion_model_path: "",
  uncond_diffusion_model_path: "",
  embeddings_connectors_path: "",
  vae_path: "",
  vae_format: "flux",
  audio_vae_path: "",
  audio_encoder_path: "",
  taesd_path: "",
  esrgan_path: "",
  control_net_path: "",
  embedding_dir: "",
  embeddings: {
    "good": "/e/good.gguf",
    "neg": "/e/neg.pt"
  }
  wtype: f16,
  tensor_type_rules: "",
  lora_model_dir: "/loras",
  hires_upscalers_dir: "",
  photo_maker_path: "",
  rng_type: cpu,
  sampler_rng_type: unset,
  offload_params_to_cpu: true,
  max_vram: "unset",
  disable_prefetch: unset,
  disable_segmented_compute: unset,
  batched_cfg: unset,
  eager_load: false,
  backend: "vae=cpu",
  params_backend: "unset",
  split_mode: "unset",
  model_args: "unset",
  auto_fit: unset,
  enable_mmap: unset,
  control_net_cpu: false,
  clip_on_cpu: true,
  vae_on_cpu: false,
  flash_attn_mode: auto,
  conv_direct_mode: unset,
  sage_attn: unset,
  linear_scale: 0.333333,
  attn_scale: 2,
  diffusion_conv_direct: unset,
  vae_conv_direct: unset,
  taesd_preview_only: unset,
  prediction: unset,
  lora_apply_mode: unset,
  force_sdxl_vae_conv_scale: true
})";
    EXPECT_EQ(params.to_string(), expected);

    VXContextParams empty;
    const std::string dump = empty.to_string();
    // An empty map still prints its opening and closing lines, and an untouched wtype prints as
    // NONE.
    EXPECT_NE(dump.find("  embedding_dir: \"\",\n  embeddings: {\n  }\n  wtype: NONE,\n"), std::string::npos) << dump;
}

TEST(DeviceList, PrintsTheCpuDevice) {
    VXContextParams params;
    vx_test::StdoutCapture out;
    ASSERT_TRUE(params.print_devices());
    const std::string text = out.text();
    // CPU must begin a line, either the first or a later one, since other devices may be listed
    // before it.
    EXPECT_TRUE(text.rfind("CPU\t", 0) == 0 || text.find("\nCPU\t") != std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
}

TEST(DeviceList, UnreachableRemoteServerPrintsNothing) {
    VXContextParams params;
    // Port 1 on the loopback address, where no server is expected to listen, so the connection
    // fails without leaving the machine.
    params.rpc_servers = "127.0.0.1:1";
    vx_test::StdoutCapture out;
    EXPECT_FALSE(params.print_devices());
    // The local devices must not be printed either: a failure leaves no partial list on stdout.
    EXPECT_EQ(out.text(), "");
}

// The capabilities document over HTTP, written out in full, without a model
// and with the tiny SD 1.x checkpoint; then one real image job on that model
// from POST to a PNG that PIL decodes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "examples/brelvik-server/server_routes/route_server.h"
#include "examples/common/frontend_media/media_test_support.h"
#include "media_io.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/tiny_checkpoint.h"

namespace {

using json = nlohmann::json;
using route_test::RouteServer;

// Both tests compare the whole capabilities body as one string, so a renamed, added or missing
// field fails just as a wrong value does. The constants below hold fragments of the expected
// documents, and each test joins them with its own parts. Keys stand in alphabetical order, as
// nlohmann::json sorts them by default, while arrays keep the order the server gives them. The
// model test sets the server's defaults, checks that they show up in the document, and then runs a
// job that relies on them.
const auto* const kCheckpoint = ::testing::AddGlobalTestEnvironment(new vx_test::TinySd1Files);

// The parts that do not depend on the model, in the document's own order.
const std::string kFeatures = R"J({"cancel_generating":false,"cancel_queued":true})J";
// Used only for the server without settings, where the queue size is 64; the model test spells out
// its own limits because it changes that value.
const std::string kLimits =
    R"J({"max_batch_count":8,"max_height":4096,"max_queue_size":64,"max_upscale_height":8192,)J"
    R"J("max_upscale_width":8192,"max_width":4096,"min_height":64,"min_width":64})J";
// Three neighbouring keys, ending in a comma so that supported_modes can follow directly. A new
// sampler or scheduler name, or a changed order, has to be entered here, and both tests then
// expect it.
const std::string kNames =
    R"J("preview_modes":["none","proj","tae","vae"],)J"
    R"J("samplers":["euler","euler_a","heun","dpm2","dpm++2s_a","dpm++2m","dpm++2mv2","ipndm","ipndm_v","lcm",)J"
    R"J("ddim_trailing","tcd","res_multistep","res_2s","er_sde","euler_cfg_pp","euler_a_cfg_pp","euler_ge",)J"
    R"J("dpm++2m_sde","dpm++2m_sde_bt","lms"],)J"
    R"J("schedulers":["discrete","normal","karras","exponential","ays","gits","sgm_uniform","simple","smoothstep",)J"
    R"J("kl_optimal","lcm","bong_tangent","ltx2","logit_normal","flux2","flux","beta","llada_image"],)J";
// The array entries without their brackets, so the model test can append the entry for an upscaler
// file before closing the list.
const std::string kBuiltinUpscalers =
    R"J({"image_upscale":false,"model":false,"name":"None"},{"image_upscale":false,"model":false,"name":"Lanczos"},)J"
    R"J({"image_upscale":false,"model":false,"name":"Nearest"},{"image_upscale":false,"model":false,"name":"Latent"},)J"
    R"J({"image_upscale":false,"model":false,"name":"Latent (nearest)"},)J"
    R"J({"image_upscale":false,"model":false,"name":"Latent (nearest-exact)"},)J"
    R"J({"image_upscale":false,"model":false,"name":"Latent (antialiased)"},)J"
    R"J({"image_upscale":false,"model":false,"name":"Latent (bicubic)"},)J"
    R"J({"image_upscale":false,"model":false,"name":"Latent (bicubic antialiased)"})J";

// With no configure callback the server keeps its initial settings, and the fields that depend on
// a model stay present but empty, as {}, [] or "".
TEST(Capabilities, WithoutAModel) {
    RouteServer rs;
    fe_test::FrontendLogCapture quiet;
    auto res = rs.client().Get("/veltrix/v1/capabilities");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    // Adjacent literals merge before + is applied, so each + has a std::string on one side; two
    // literals joined by + would not compile.
    const std::string expected = R"J({"current_mode":"","default_model":"","defaults":{},"defaults_by_mode":{},)J"
                                 R"J("features":)J" + kFeatures +
                                 R"J(,"features_by_mode":{},"limits":)J" + kLimits +
                                 R"J(,"loras":[],"model":{"name":"","path":"","stem":""},"models":[],"output_formats":[],)J"
                                 R"J("output_formats_by_mode":{},)J" +
                                 kNames + R"J("supported_modes":[],"upscale":false,"upscalers":[)J" +
                                 kBuiltinUpscalers + "]}";
    EXPECT_EQ(res->body, expected);
}

// The requirement sits in SetUp because a skip or fatal failure raised there also keeps the test
// body from running.
class TinyModelRoutes : public ::testing::Test {
protected:
    void SetUp() override { VX_REQUIRE_TINY_SD1(); }
};

TEST_F(TinyModelRoutes, CapabilitiesAndOneImageJob) {
    namespace fs = std::filesystem;
    const std::string dir = vx_test::temp_dir();
    fs::create_directories(dir + "/loras/styles");
    // The subfolder is part of the listed path, styles/ink.safetensors, while the name and
    // display_path are just ink. The job below names the LoRA by that path.
    fs::copy_file(vx_test::TinySd1Files::lora_path, dir + "/loras/styles/ink.safetensors");
    fs::create_directories(dir + "/upscalers");
    // The listing does not depend on usable contents: this text file still appears as
    // not-an-upscaler with model true. The temporary stream closes at the end of the statement, so
    // the file is complete before the server starts.
    std::ofstream(dir + "/upscalers/not-an-upscaler.pth") << "nothing";

    // The constructor calls this before it applies the job limits and starts the worker and
    // listener threads, so the settings need no lock and the limit of 5 pending jobs takes effect.
    RouteServer rs([&](VxServer& s) {
        s.ctx_params.model_path          = vx_test::TinySd1Files::path;
        s.ctx_params.n_threads           = vx_test::kComputeThreads;
        s.ctx_params.lora_model_dir      = dir + "/loras";
        s.ctx_params.hires_upscalers_dir = dir + "/upscalers";
        s.svr_params.max_pending_jobs    = 5;
        VXGenerationParams& g            = s.gen_params;
        g.width                          = 64;
        g.height                         = 64;
        g.seed                           = 3;
        g.strength                       = 1.0f;
        g.sample_params.sample_steps     = 2;
        g.sample_params.sample_method    = "euler";
        // JSON has no infinity, so this appears as null in the expected sample_params.
        g.sample_params.eta              = INFINITY;
        g.skip_layers                    = std::vector<int32_t>{7, 8};
        // 0.125 is exact in binary, so it prints the same after widening from float to double;
        // 0.1f would print as 0.10000000149011612.
        g.vae_tiling_params.target_overlap = 0.125f;
        g.extra_tiling_args              = "x=1";
    });
    auto res = rs.client().Get("/veltrix/v1/capabilities");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const std::string path = vx_test::TinySd1Files::path;
    const std::string sample =
        R"J({"custom_sigmas":null,"eta":null,"flow_shift":null,"guidance":{"distilled_guidance":null,"img_cfg":null,)J"
        R"J("slg":{"layer_end":null,"layer_start":null,"layers":[7,8],"scale":null},"txt_cfg":null},)J"
        R"J("sample_method":"euler","sample_steps":2,"scheduler":null,"shifted_timestep":null})J";
    const std::string hires =
        R"J({"custom_sigmas":null,"denoising_strength":null,"enabled":null,"scale":null,"steps":null,)J"
        R"J("target_height":null,"target_width":null,"upscale_tile_size":null,"upscaler":null})J";
    const std::string tiling =
        R"J({"enabled":null,"extra_tiling_args":"x=1","rel_size_h":null,"rel_size_w":null,"target_overlap":0.125,)J"
        R"J("temporal_tiling":null,"tile_size_h":null,"tile_size_w":null})J";
    // Fields set above appear with their values, the others as null, empty or a preset such as
    // output_compression 100. The text is used twice below, as defaults and as the img_gen entry
    // of defaults_by_mode.
    const std::string defaults =
        R"J({"batch_count":null,"cache_mode":"","cache_option":"","clip_skip":null,"control_strength":null,)J"
        R"J("control_type":null,"height":64,"hires":)J" +
        hires +
        R"J(,"image_preprocess":"","increase_ref_index":false,"ip_adapter_strength":null,"negative_prompt":"",)J"
        R"J("output_compression":100,"output_format":"png","prompt":"","qwen_image_layers":null,"ref_image_args":"",)J"
        R"J("sample_params":)J" +
        sample + R"J(,"scm_mask":"","scm_policy_dynamic":null,"seed":3,"strength":1.0,"vae_tiling_params":)J" + tiling +
        R"J(,"width":64})J";
    // Differs from kLimits in max_queue_size alone, which is 5 here, from max_pending_jobs.
    const std::string limits = R"J({"max_batch_count":8,"max_height":4096,"max_queue_size":5,"max_upscale_height":8192,)J"
                               R"J("max_upscale_width":8192,"max_width":4096,"min_height":64,"min_width":64})J";
    // The model path is inserted without escaping, so the comparison relies on a path free of
    // quotes and backslashes.
    const std::string expected =
        R"J({"current_mode":"img_gen","default_model":"","defaults":)J" + defaults +
        R"J(,"defaults_by_mode":{"img_gen":)J" + defaults +
        R"J(},"features":)J" + kFeatures + R"J(,"features_by_mode":{"img_gen":)J" + kFeatures + R"J(},"limits":)J" + limits +
        R"J(,"loras":[{"display_path":"ink","name":"ink","path":"styles/ink.safetensors"}],)J"
        R"J("model":{"name":"tiny-sd1.safetensors","path":")J" +
        path + R"J(","stem":"tiny-sd1"},"models":[],"output_formats":["png","jpeg"],)J"
        R"J("output_formats_by_mode":{"img_gen":["png","jpeg"]},)J" +
        kNames + R"J("supported_modes":["img_gen"],"upscale":false,"upscalers":[)J" + kBuiltinUpscalers +
        R"J(,{"image_upscale":false,"model":true,"name":"not-an-upscaler"}]})J";
    EXPECT_EQ(res->body, expected);

    // One job on the model with the listed LoRA: two PNGs with their text.
    // (The default eta shown as null above is no value the library takes.)
    res = rs.post(R"J({"prompt": "a red cube", "batch_count": 2, "sample_params": {"eta": 0},
                      "lora": [{"path": "styles/ink.safetensors", "multiplier": 0.5}]})J",
                  "tiny-1");
    ASSERT_TRUE(res);
    // 202 means the job was accepted, not finished; the id sent in the request header is the one
    // polled next. Width, height, seed and step count are absent from the request, so they come
    // from the defaults set above.
    ASSERT_EQ(res->status, 202) << res->body;
    const json done = rs.wait("tiny-1");
    // The finished document carries the images as base64, so the failure message is cut to 2000
    // characters.
    ASSERT_EQ(done["status"], "completed") << done.dump().substr(0, 2000);
    const json& images = done["result"]["images"];
    ASSERT_EQ(images.size(), 2u);
    std::vector<std::string> files;
    for (size_t i = 0; i < images.size(); ++i) {
        EXPECT_EQ(images[i]["index"], i);
        // The batch counts up from the default seed 3, so the two images report "3" and "4", as
        // strings.
        EXPECT_EQ(images[i]["generation_info"]["seed"], std::to_string(3 + i));
        files.push_back(dir + "/out" + std::to_string(i) + ".png");
        ASSERT_TRUE(write_binary_file_bytes(files.back(), decode_base64_bytes(images[i]["b64_json"])));
    }
    // The name in the generation info shows that the requested LoRA was carried through to the
    // image's record.
    EXPECT_NE(images[0]["generation_info"].dump().find("ink"), std::string::npos);
    const std::vector<json> read = media_test::run_script("pil_read.py", files);
    // Without this check an empty list would pass the loop below with nothing tested.
    ASSERT_EQ(read.size(), 2u);
    for (const json& image : read) {
        EXPECT_EQ(image["format"], "PNG");
        // An initializer list of plain numbers becomes a JSON array, here [64,64], the default
        // width and height.
        EXPECT_EQ(image["size"], json({64, 64}));
        EXPECT_TRUE(image.contains("parameters"));
    }
}

} // namespace

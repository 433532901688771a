// The server executable with the tiny Z-Image set as its default model: a
// generation through the image route comes back as a PNG, and model entries
// whose control-net file the model refuses fail their jobs while the server
// keeps serving. (The pixel-space Z-Image L2P set is served in
// test_family_servers.cpp.)
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "examples/brelvik-server/server_model/model_process_fixture.h"
#include "examples/brelvik-server/server_run/server_process.h"
#include "support/capture.h"
#include "support/tiny_models.h"

using json = nlohmann::json;
using model_process_test::pil_summary;
using model_process_test::post_job;
using model_process_test::TinySetFiles;
using model_process_test::wait_for_job;
using server_test::call;
using server_test::Running;
namespace fs = std::filesystem;

namespace {

// Four global environments write the model files before the test runs and leave their folders in
// these strings; the test skips if one is still empty. It gathers the files in one directory,
// builds a configuration with one plain entry and three that add a control file, and starts the
// server on it. The failing jobs run first and the plain generation last, so the final image also
// shows that the same process still works after three failures.
std::string g_z_image_set, g_bare_control, g_refiner_control, g_foreign_control;

// GoogleTest takes ownership of a registered environment, so the bare new needs no delete.
// Registration happens during static initialization, ahead of the test run, and the variable
// exists only to give that call a declaration to run from.
const auto* const kZImageSet = ::testing::AddGlobalTestEnvironment(
    new TinySetFiles("z-image-set", "--vae-channels 128 z-image", &g_z_image_set));
const auto* const kBare = ::testing::AddGlobalTestEnvironment(
    new TinySetFiles("z-image-bare", "--z-image-control-layers 0 z-image-control", &g_bare_control));
const auto* const kRefiner = ::testing::AddGlobalTestEnvironment(
    new TinySetFiles("z-image-refiner", "--z-image-control-refiners 1 z-image-control", &g_refiner_control));
const auto* const kForeign = ::testing::AddGlobalTestEnvironment(
    new TinySetFiles("z-image-foreign", "--z-image-control-no-embedder z-image-control", &g_foreign_control));

} // namespace

TEST(ServerProcessEndToEnd, TheZImageDefaultModelGeneratesAPngAndRefusedControlFilesKeepTheServerUp) {
    // An empty folder string would turn the copies below into paths such as
    // /tiny-z-image.safetensors, and copy_file throws when its source is missing, so this check
    // has to come first.
    if (g_z_image_set.empty() || g_bare_control.empty() || g_refiner_control.empty() || g_foreign_control.empty()) {
        GTEST_SKIP() << "the tiny Z-Image files could not be written";
    }
    const std::string dir = vx_test::temp_dir();
    for (const char* name : {"tiny-z-image", "tiny-qwen3", "tiny-flux-vae"}) {
        fs::copy_file(g_z_image_set + "/" + name + ".safetensors", dir + "/" + name + ".safetensors");
    }
    // The short name ties three things together: for bare, the file control-bare.safetensors, the
    // model entry z-image-bare and the job id refused-bare.
    const std::pair<const char*, const std::string*> controls[] = {
        {"bare", &g_bare_control}, {"refiner", &g_refiner_control}, {"foreign", &g_foreign_control}};
    json models = json::array();
    const json model = {{"diffusion-model", "tiny-z-image.safetensors"},
                        {"llm", "tiny-qwen3.safetensors"},
                        {"vae", "tiny-flux-vae.safetensors"}};
    // Copies the shared model object, so adding a name or a control-net to one entry leaves the
    // others alone.
    auto entry = [&](const std::string& name) {
        json e    = model;
        e["name"] = name;
        return e;
    };
    models.push_back(entry("z-image"));
    for (const auto& [name, folder] : controls) {
        // The source file has the same name in all three folders, so each copy needs its own name
        // to fit in one directory.
        const std::string file = std::string("control-") + name + ".safetensors";
        fs::copy_file(*folder + "/tiny-z-image-control.safetensors", dir + "/" + file);
        json e           = entry(std::string("z-image-") + name);
        e["control-net"] = file;
        models.push_back(e);
    }
    Running server(dir, json{{"server", {{"models-root-path", dir}, {"threads", 2}}},
                             {"default-model", "z-image"},
                             {"models", models}});
    ASSERT_TRUE(server.ready) << server.process->err();

    // Each refused control-net file fails its job; the server answers on.
    for (const auto& [name, folder] : controls) {
        SCOPED_TRACE(name);
        const std::string id = post_job(server.port, std::string("refused-") + name,
                                        json{{"prompt", "a lighthouse"},
                                             {"model-name", std::string("z-image-") + name},
                                             {"width", 64},
                                             {"height", 64},
                                             {"sample_params", {{"sample_steps", 2}}}});
        ASSERT_FALSE(id.empty());
        const json job = wait_for_job(server.port, id);
        EXPECT_EQ(job["status"], "failed") << job.dump();
        // Asked after each failure, so a server that went down is noticed at the job that caused
        // it.
        EXPECT_EQ(call(server.port, "GET", "/brelvik/v1/status").status, 200);
    }
    // Read after the last refused job has ended. Joining both streams makes the checks independent
    // of which one a message went to. The three texts follow the order of the controls: 0 control
    // layers, 1 refiner layer, no embedder.
    const std::string log = server.process->out() + server.process->err();
    EXPECT_NE(log.find("control_num_layers > 0"), std::string::npos);
    EXPECT_NE(log.find("control_num_refiner_layers == config.num_refiner_layers"), std::string::npos);
    EXPECT_NE(log.find("gives the diffusion model no control weights"), std::string::npos);

    // The default model generates.
    const std::string id = post_job(server.port, "z-image-1",
                                    json{{"prompt", "a lighthouse"},
                                         {"model-name", "z-image"},
                                         {"width", 64},
                                         {"height", 64},
                                         {"seed", 7},
                                         {"sample_params", {{"sample_steps", 4}}}});
    ASSERT_EQ(id, "z-image-1");
    const json job = wait_for_job(server.port, id);
    ASSERT_EQ(job["status"], "completed") << job.dump();
    // Fatal, because the last check indexes images[0].
    ASSERT_EQ(job["result"]["images"].size(), 1u);
    EXPECT_EQ(job["result"]["output_format"], "png");

    EXPECT_EQ(pil_summary(dir, job["result"]["images"][0]["b64_json"]), "PNG 64 64 RGB True\n");
}

// Switching between model entries and the life of the generation context,
// with the tiny SD 1.x checkpoint as the model.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "examples/common/frontend_params/frontend_test_util.h"
#include "runtime.h"
#include "support/capture.h"
#include "support/tiny_checkpoint.h"

using fe_test::Args;
using fe_test::FrontendLogCapture;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

const auto* const kSwitchCheckpoint = ::testing::AddGlobalTestEnvironment(new vx_test::TinySd1Files);

// A models root holding the tiny checkpoint and a configuration naming it.
struct ModelTree {
    explicit ModelTree(const json& models, const std::string& default_model = "a") {
        dir = vx_test::temp_dir();
        fs::copy_file(vx_test::TinySd1Files::path, dir + "/tiny.safetensors");
        config = dir + "/config.json";
        std::ofstream(config) << json{{"server", {{"models-root-path", dir}, {"steps", 3}}},
                                      {"default-model", default_model},
                                      {"models", models}}
                                     .dump();
    }
    std::string dir;
    std::string config;
};

} // namespace

TEST(ModelSwitch, AnEntryIsBuiltAsideAndCommittedWithTheCommandLine) {
    VX_REQUIRE_TINY_SD1();
    FrontendLogCapture log;
    ModelTree tree(json::parse(R"([
        {"name": "a", "model": "tiny.safetensors"},
        {"name": "b", "model": "tiny.safetensors", "steps": 7, "vae-tile-overlap": 0.5},
        {"name": "broken", "model": "tiny.safetensors", "steps": "seven"},
        {"name": "gone", "model": "missing.safetensors"}])"));
    Args args{"--cfg-scale", "3.5", "--flash-attn", "off"};
    std::vector<char*> argv;
    for (int i = 0; i < args.argc(); ++i) argv.push_back(const_cast<char*>(args.argv()[i]));
    VxServer server(args.argc(), argv.data(), tree.config.c_str());
    EXPECT_EQ(server.current_model, "a");
    EXPECT_EQ(server.gen_params.sample_params.sample_steps, 3);
    EXPECT_EQ(server.ctx_params.model_path, tree.dir + "/tiny.safetensors");
    EXPECT_TRUE(server.ctx_params.lora_model_dir.empty());

    ASSERT_TRUE(server.switch_to_model("b"));
    EXPECT_EQ(server.current_model, "b");
    EXPECT_TRUE(server.runtime.get_ctx());
    EXPECT_EQ(server.gen_params.sample_params.sample_steps, 7);
    EXPECT_EQ(server.gen_params.vae_tiling_params.target_overlap, 0.5f);
    // Given only on the command line, and still there after the switch.
    EXPECT_EQ(server.gen_params.sample_params.txt_cfg, 3.5f);
    EXPECT_EQ(server.ctx_params.flash_attn_mode, "off");
    // The same start-up rules: an unset seed is random, no LoRA folder.
    EXPECT_EQ(server.gen_params.seed, -1);
    EXPECT_TRUE(server.ctx_params.lora_model_dir.empty());
    EXPECT_EQ(server.svr_params.model_dirs, std::vector<std::string>{tree.dir});

    // The same model again changes nothing.
    const std::shared_ptr<vx_ctx_t> loaded = server.runtime.get_ctx();
    EXPECT_TRUE(server.switch_to_model("b"));
    EXPECT_EQ(server.runtime.get_ctx(), loaded);

    // A wrongly typed entry leaves settings, name and context as they were.
    EXPECT_THROW(server.switch_to_model("broken"), json::type_error);
    EXPECT_EQ(server.current_model, "b");
    EXPECT_EQ(server.gen_params.sample_params.sample_steps, 7);
    EXPECT_EQ(server.runtime.get_ctx(), loaded);

    EXPECT_FALSE(server.switch_to_model("nobody"));
    EXPECT_EQ(server.runtime.get_ctx(), loaded);

    // No model name: the "default-model" entry.
    EXPECT_TRUE(server.switch_to_model(""));
    EXPECT_EQ(server.current_model, "a");
    EXPECT_EQ(server.gen_params.sample_params.sample_steps, 3);

    // A missing model file: the settings are those of the entry, the
    // context cannot be made and the error names the key and the file.
    try {
        server.switch_to_model("gone");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Not loaded files:\nmodel: " + tree.dir + "/missing.safetensors (No such file or directory)");
    }
    EXPECT_EQ(server.current_model, "gone");
    EXPECT_FALSE(server.runtime.get_ctx());
}

TEST(ModelSwitch, WithoutModelEntriesOnlyTheDefaultNameIsServed) {
    VxServer server(0, nullptr, nullptr);
    EXPECT_TRUE(server.switch_to_model(""));
    EXPECT_TRUE(server.switch_to_model("Z-Image-Turbo"));
    EXPECT_FALSE(server.switch_to_model("a"));
    server.config_json = json::parse(R"({"models": {"a": {}}})");
    EXPECT_FALSE(server.switch_to_model("a"));
    EXPECT_TRUE(server.switch_to_model(""));
}

TEST(ContextLifecycle, CreationFailuresAndAPresentContext) {
    VX_REQUIRE_TINY_SD1();
    FrontendLogCapture log;
    VxServer server(0, nullptr, nullptr);
    std::lock_guard<std::mutex> lock(server.ctx_mutex);
    try {
        server.ensure_ctx();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "new_vx_ctx failed: no model file is configured (\"model\" or \"diffusion-model\")");
    }

    const std::string dir = vx_test::temp_dir();
    server.ctx_params.model_path = dir + "/m.safetensors";
    server.ctx_params.vae_path = dir + "/v.safetensors";
    server.ctx_params.clip_l_path = dir + "/te/clip.safetensors";
    server.ctx_params.tokenizer = "clip-l=" + dir + "/te/clip.json";
    try {
        server.ensure_ctx();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        // Every file the context would read, by the key that names it.
        const std::string none     = " (No such file or directory)";
        const std::string expected = "Not loaded files:\nmodel: " + dir + "/m.safetensors" + none + "\nclip_l: " + dir +
                                     "/te/clip.safetensors" + none + "\nvae: " + dir + "/v.safetensors" + none +
                                     "\ntokenizer: " + dir + "/te/clip.json" + none;
        EXPECT_EQ(e.what(), expected);
        EXPECT_EQ(log.messages().back(), expected);
    }

    fs::copy_file(vx_test::TinySd1Files::path, dir + "/m.safetensors");
    server.ctx_params.vae_path.clear();
    server.ctx_params.clip_l_path.clear();
    server.ctx_params.tokenizer.clear();
    server.idle_seconds = 30;
    server.ensure_ctx();
    ASSERT_TRUE(server.runtime.get_ctx());
    EXPECT_EQ(server.idle_seconds, 0);

    // A context that exists is kept, whatever happened to its files.
    const std::shared_ptr<vx_ctx_t> loaded = server.runtime.get_ctx();
    fs::remove(dir + "/m.safetensors");
    server.ensure_ctx();
    EXPECT_EQ(server.runtime.get_ctx(), loaded);
}

TEST(ContextLifecycle, BackgroundCreationsAreAwaitedBeforeTheContextIsFreed) {
    VX_REQUIRE_TINY_SD1();
    FrontendLogCapture log;
    VxServer server(0, nullptr, nullptr);
    server.ctx_params.model_path = vx_test::TinySd1Files::path;

    // Dropping right after starting a creation waits for it, then frees the
    // new context: nothing is left behind afterwards.
    server.initialize_ctx();
    server.drop_context();
    EXPECT_FALSE(server.runtime.get_ctx());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(server.runtime.get_ctx());

    // Two prepares in a row: the second finds the first still on its way and
    // starts no other; once it has ended the context is there.
    server.initialize_ctx();
    server.initialize_ctx();
    server.done_init();
    const std::shared_ptr<vx_ctx_t> loaded = server.runtime.get_ctx();
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(server.last_init_error().empty());

    // A failed creation is remembered until the next one succeeds.
    server.drop_context();
    server.ctx_params.model_path = "/no/such/model.safetensors";
    server.initialize_ctx();
    server.done_init();
    EXPECT_EQ(server.last_init_error(),
              "Not loaded files:\nmodel: /no/such/model.safetensors (No such file or directory)");
    server.ctx_params.model_path = vx_test::TinySd1Files::path;
    server.initialize_ctx();
    server.done_init();
    EXPECT_TRUE(server.last_init_error().empty());
    EXPECT_TRUE(server.runtime.get_ctx());
}

// The LoRA and upscaler caches over real folders.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "examples/common/frontend_params/frontend_test_util.h"
#include "runtime.h"
#include "support/tiny_upscalers.h"

namespace fs = std::filesystem;
using fe_test::FrontendLogCapture;

namespace {

// GoogleTest takes ownership of the environment, so nothing here deletes it. Registration happens
// during static initialisation, before the tests are run.
const auto* const kUpscalers = ::testing::AddGlobalTestEnvironment(new vx_test::TinyUpscalerFiles);

// Gives each test its own folder and a server whose upscaler probe is replaced by a counting fake,
// so tests can tell a cached entry from one that was probed again.
class ModelCacheTest : public ::testing::Test {
protected:
    ModelCacheTest() : server(0, nullptr, nullptr) {
        const char* tmp = std::getenv("VX_TEST_TMPDIR");
        // The folder carries the test's name, which keeps the tests of this fixture apart. It is
        // wiped first in case an earlier run left files behind.
        root = fs::path(tmp ? tmp : fs::temp_directory_path().string()) /
               ("model_caches_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(root);
        fs::create_directories(root);
        // Keyed by bare file name, so equal names in different folders would share a count. A file
        // with no entry in scales reports 0, which stands for an unknown scale in the tests below.
        server.upscaler_probe = [this](const std::string& path) {
            probes[fs::path(path).filename().string()]++;
            auto it = scales.find(fs::path(path).filename().string());
            return it == scales.end() ? 0 : it->second;
        };
    }
    ~ModelCacheTest() override { fs::remove_all(root); }

    // Replaces any existing content. The temporary stream closes at the end of the statement, so
    // the full size is on disk before the next refresh; by default that is one byte.
    static void write(const fs::path& path, const std::string& bytes = "x") {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // Keeps the cache's own order, so comparing the result also checks the sorting.
    std::vector<std::string> lora_paths() {
        std::vector<std::string> out;
        for (const LoraEntry& e : server.lora_cache) out.push_back(e.path);
        return out;
    }
    std::vector<std::string> upscaler_files() {
        std::vector<std::string> out;
        for (const UpscalerEntry& e : server.upscaler_cache) out.push_back(e.file_name);
        return out;
    }

    fs::path root;
    VxServer server;
    std::map<std::string, int> probes; // file name -> times probed
    std::map<std::string, int> scales; // file name -> scale the probe reports
};


TEST(ModelFileExtensions, LastExtensionLowerCased) {
    struct Case {
        const char* path;
        bool model;
    };
    // Only the last extension counts: a.tar.pt is accepted and a.safetensors.txt is not. A bare
    // word has no extension, and neither does .pth, whose leading dot is part of the name.
    const Case cases[] = {
        {"a.gguf", true},         {"a.pt", true},         {"dir/a.PTH", true},  {"a.SafeTensors", true},
        {"a.safetensors.txt", false}, {"a.bin", false},   {"notes.txt", false}, {"safetensors", false},
        {"a.tar.pt", true},       {".pth", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_supported_model_ext(c.path), c.model) << c.path;
    }
}

TEST_F(ModelCacheTest, LorasAreFoundInSubFoldersAndNamedByRelativePath) {
    const fs::path loras = root / "loras";
    write(loras / "people" / "Style.SafeTensors");
    write(loras / "b.gguf");
    write(loras / "deep" / "er" / "c.PTH");
    write(loras / "notes.txt");
    write(loras / "noext");
    // The trailing slash is deliberate input: root_dir is expected to repeat the configured text,
    // slash included.
    server.ctx_params.lora_model_dir = loras.string() + "/";
    refresh_lora_cache(&server.runtime);

    // The list is ordered by relative path and keeps the case found on disk. The text file and the
    // file without an extension are left out.
    EXPECT_EQ(lora_paths(), (std::vector<std::string>{"b.gguf", "deep/er/c.PTH", "people/Style.SafeTensors"}));
    const LoraEntry& style = server.lora_cache[2];
    EXPECT_EQ(style.name, "Style");
    EXPECT_EQ(style.display_path, "Style");
    EXPECT_EQ(style.root_dir, loras.string() + "/");
    // Compares the files themselves rather than the spelling of the paths, so both must exist.
    EXPECT_TRUE(fs::equivalent(style.full_path, loras / "people" / "Style.SafeTensors"));

    EXPECT_EQ(get_lora_full_path(&server.runtime, "people/Style.SafeTensors"), style.full_path);
    // Lookup wants the exact relative path. Neither the short name nor a path in different case
    // matches, and a miss gives an empty string.
    EXPECT_EQ(get_lora_full_path(&server.runtime, "Style"), "");
    EXPECT_EQ(get_lora_full_path(&server.runtime, "people/style.safetensors"), "");
}

TEST_F(ModelCacheTest, LoraFolderMissingEmptiesTheCacheAndAScanErrorKeepsIt) {
    const fs::path loras = root / "loras";
    write(loras / "a.safetensors");
    server.ctx_params.lora_model_dir = loras.string();
    refresh_lora_cache(&server.runtime);
    ASSERT_EQ(lora_paths().size(), 1u);

    // A folder whose status cannot be read (a name longer than the system allows).
    {
        FrontendLogCapture log;
        // 300 characters exceed the usual limit of 255 for one name, so the status query fails
        // with an error other than "not found". The entry from the earlier scan must survive that.
        server.ctx_params.lora_model_dir = (root / std::string(300, 'n')).string();
        refresh_lora_cache(&server.runtime);
        EXPECT_EQ(lora_paths().size(), 1u);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].level, VX_LOG_WARN);
        // rfind with position 0 is a prefix test. The message goes on with text after the colon
        // that the test leaves open.
        EXPECT_EQ(log.messages()[0].rfind("error while scanning lora directory '" + server.ctx_params.lora_model_dir +
                                              "': ",
                                          0),
                  0u)
            << log.messages()[0];
    }
    for (const std::string& gone : {(root / "nowhere").string(), (loras / "a.safetensors").string(), std::string()}) {
        // The cache is filled again in every round. Otherwise the second path would start from an
        // empty cache and prove nothing. The paths include a missing folder and one that names a
        // regular file.
        server.ctx_params.lora_model_dir = loras.string();
        refresh_lora_cache(&server.runtime);
        ASSERT_EQ(lora_paths().size(), 1u);
        server.ctx_params.lora_model_dir = gone;
        refresh_lora_cache(&server.runtime);
        EXPECT_TRUE(lora_paths().empty()) << gone;
    }
}

TEST_F(ModelCacheTest, UpscalersAreProbedOnceWhileUnchanged) {
    const fs::path ups = root / "upscalers";
    write(ups / "x2.pth");
    write(ups / "a.pth");
    write(ups / "a.safetensors");
    write(ups / "readme.md");
    write(ups / "nested" / "deep.pth"); // sub-folders are not searched
    // The other files have no scale here, so their probe answers 0.
    scales["x2.pth"] = 2;
    server.ctx_params.hires_upscalers_dir = ups.string();

    refresh_upscaler_cache(&server.runtime);
    std::vector<std::string> files = upscaler_files();
    // The two a files and x2.pth count; readme.md and the nested file do not.
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[2], "x2.pth");
    // a.pth and a.safetensors share the name "a", so either may come first. Only those two are
    // sorted, after x2.pth has been checked in its last place.
    std::sort(files.begin(), files.end() - 1); // equal names keep no defined order
    EXPECT_EQ(files, (std::vector<std::string>{"a.pth", "a.safetensors", "x2.pth"}));

    // This reference and the next point into the cache, so they are not used after the following
    // refresh, which may replace the entries.
    const UpscalerEntry& x2 = server.upscaler_cache[2];
    EXPECT_EQ(x2.name, "x2");
    EXPECT_EQ(x2.probed_scale, 2);
    EXPECT_EQ(x2.scale, 2);
    EXPECT_EQ(x2.label, "ESRGAN_2x");
    EXPECT_EQ(x2.file_size, 1u);
    EXPECT_TRUE(fs::path(x2.full_path).is_absolute());
    EXPECT_TRUE(fs::equivalent(x2.full_path, ups / "x2.pth"));
    // Either a file may be at index 0, and both probe as 0. The raw 0 stays in probed_scale while
    // scale and label fall back to 4.
    const UpscalerEntry& unknown = server.upscaler_cache[0];
    EXPECT_EQ(unknown.probed_scale, 0);
    EXPECT_EQ(unknown.scale, 4);
    EXPECT_EQ(unknown.label, "ESRGAN_4x");

    refresh_upscaler_cache(&server.runtime);
    // Comparing the whole map also shows that readme.md and deep.pth were never probed, as either
    // would have added a key.
    EXPECT_EQ(probes, (std::map<std::string, int>{{"a.pth", 1}, {"a.safetensors", 1}, {"x2.pth", 1}}));

    // Changed size, then a changed time: probed again.
    write(ups / "x2.pth", "longer");
    refresh_upscaler_cache(&server.runtime);
    EXPECT_EQ(probes["x2.pth"], 2);
    // The size stays at one byte, so the time alone must trigger the probe. Moving it back shows
    // that an older time counts as a change, and an hour is well beyond coarse file system
    // timestamps.
    fs::last_write_time(ups / "a.pth", fs::last_write_time(ups / "a.pth") - std::chrono::hours(1));
    refresh_upscaler_cache(&server.runtime);
    EXPECT_EQ(probes["a.pth"], 2);
    // Still one probe after four refreshes, so a change to one file does not cause its neighbours
    // to be probed again.
    EXPECT_EQ(probes["a.safetensors"], 1);

    // A folder that is gone empties the list; one that cannot be read keeps it.
    {
        FrontendLogCapture log;
        server.ctx_params.hires_upscalers_dir = (root / std::string(300, 'u')).string();
        refresh_upscaler_cache(&server.runtime);
        EXPECT_EQ(upscaler_files().size(), 3u);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.messages()[0].rfind("error while scanning upscalers directory '", 0), 0u);
    }
    server.ctx_params.hires_upscalers_dir = "";
    refresh_upscaler_cache(&server.runtime);
    EXPECT_TRUE(upscaler_files().empty());
}

// Runs without the fixture because the fixture replaces the probe, and this test needs the one the
// server is built with.
TEST(UpscalerCache, FilesAreListedWithTheScaleTheLibraryProbes) {
    VX_REQUIRE_TINY_UPSCALERS();
    const char* tmp = std::getenv("VX_TEST_TMPDIR");
    const fs::path ups = fs::path(tmp ? tmp : fs::temp_directory_path().string()) / "upscaler_cache_probe";
    // copy_file reports an error when its target exists, so leftovers from an earlier run have to
    // go first.
    fs::remove_all(ups);
    fs::create_directories(ups);
    fs::copy_file(vx_test::TinyUpscalerFiles::esrgan_path, ups / "tiny-esrgan.safetensors");
    fs::copy_file(vx_test::TinyUpscalerFiles::mosr_path, ups / "tiny-mosr.safetensors");
    std::ofstream(ups / "broken.pth") << "not a checkpoint";

    VxServer server(0, nullptr, nullptr); // the probe it starts with
    server.ctx_params.hires_upscalers_dir = ups.string();
    refresh_upscaler_cache(&server.runtime);
    // Keyed by file name, so the comparison does not depend on the order of the cache.
    std::map<std::string, std::pair<int32_t, std::string>> listed; // file -> probed scale, label
    for (const UpscalerEntry& e : server.upscaler_cache) {
        listed[e.file_name] = {e.probed_scale, e.label};
    }
    // The unreadable file is still listed, with a probed scale of 0 and the fallback label. That
    // label equals the one of the real 4x model, so only the probed scale tells the two apart.
    const std::map<std::string, std::pair<int32_t, std::string>> want = {
        {"broken.pth", {0, "ESRGAN_4x"}},
        {"tiny-esrgan.safetensors", {4, "ESRGAN_4x"}},
        {"tiny-mosr.safetensors", {2, "ESRGAN_2x"}},
    };
    EXPECT_EQ(listed, want);
    // Reached even when the comparison fails, since EXPECT_EQ does not leave the test.
    fs::remove_all(ups);
}

} // namespace

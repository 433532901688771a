// The library as a program outside the tree gets it: installed with
// `cmake --install` into a fresh prefix, the README's C program built with
// nothing but `pkg-config --cflags --libs veltrix`, run on the tiny SD 1.x
// checkpoint (its picture read back with PIL), and run on a file that is no
// model, where it reports the reason the library gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "support/capture.h"
#include "support/tiny_checkpoint.h"

namespace {

const auto* const kInstalledCheckpoint = ::testing::AddGlobalTestEnvironment(new vx_test::TinySd1Files);

// The first ```c block of the README's section on the C interface.
std::string readme_program() {
    const std::string readme = vx_test::read_file(std::string(VX_TEST_SOURCE_DIR) + "/README.md");
    const size_t section     = readme.find("## Using the library from C");
    const size_t start       = readme.find("```c\n", section);
    const size_t end         = readme.find("```\n", start + 5);
    if (section == std::string::npos || start == std::string::npos || end == std::string::npos) {
        return {};
    }
    return readme.substr(start + 5, end - start - 5);
}

int run(const std::string& command) { return std::system(command.c_str()); }

} // namespace

TEST(InstalledLibrary, TheReadmeProgramBuildsWithPkgConfigAndGenerates) {
    VX_REQUIRE_TINY_SD1();
    const std::string dir    = vx_test::temp_dir();
    const std::string prefix = dir + "/prefix";
    ASSERT_EQ(run("cmake --install '" VX_TEST_BUILD_DIR "' --prefix '" + prefix + "' > '" + dir + "/install.log' 2>&1"),
              0)
        << vx_test::read_file(dir + "/install.log");

    const std::string program = readme_program();
    ASSERT_FALSE(program.empty()) << "the README has no C program";
    std::ofstream(dir + "/generate.c") << program;
    const std::string pkg = "PKG_CONFIG_PATH='" + prefix + "/lib/pkgconfig' pkg-config";
    ASSERT_EQ(run("cd '" + dir + "' && cc -std=c11 -Wall -Wextra -Werror -o generate generate.c $(" + pkg +
                  " --cflags --libs veltrix) > build.log 2>&1"),
              0)
        << vx_test::read_file(dir + "/build.log");

    ASSERT_EQ(run("cd '" + dir + "' && ./generate '" + vx_test::TinySd1Files::path + "' out.ppm > run.log 2>&1"), 0)
        << vx_test::read_file(dir + "/run.log");
    ASSERT_EQ(run("/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); im.load(); "
                  "print(im.format, im.size[0], im.size[1], im.mode)\" '" +
                  dir + "/out.ppm' > '" + dir + "/pil.txt'"),
              0);
    EXPECT_EQ(vx_test::read_file(dir + "/pil.txt"), "PPM 64 64 RGB\n");

    // A file that is no model: the program prints the library's reason.
    std::ofstream(dir + "/broken.safetensors") << "no model";
    EXPECT_NE(run("cd '" + dir + "' && ./generate broken.safetensors out2.ppm > /dev/null 2> failed.log"), 0);
    const std::string failed = vx_test::read_file(dir + "/failed.log");
    const std::string reason = "vx_ctx_create: context creation failed; see log for details: ";
    EXPECT_EQ(failed.rfind(reason, 0), 0u) << failed;
    EXPECT_GT(failed.size(), reason.size() + 1) << failed;
}

// A program written against the names the header had before the vx_ prefix
// still builds, in C and in C++, and reaches the same values and functions;
// every use of a former function is reported as deprecated.
TEST(InstalledLibrary, FormerPublicNamesStillBuildAndWarn) {
    const std::string dir    = vx_test::temp_dir();
    const std::string prefix = dir + "/prefix";
    ASSERT_EQ(run("cmake --install '" VX_TEST_BUILD_DIR "' --prefix '" + prefix + "' > '" + dir + "/install.log' 2>&1"),
              0)
        << vx_test::read_file(dir + "/install.log");
    std::ofstream(dir + "/former.c") << R"(#include <veltrix.h>
int main(void) {
    sample_method_t method = str_to_sample_method("euler_a");
    scheduler_t scheduler  = str_to_scheduler("normal");
    prediction_t flow      = str_to_prediction("h3_av_flow");
    rng_type_t rng         = str_to_rng_type("cpu");
    preview_t preview      = str_to_preview("tae");
    lora_apply_mode_t mode = str_to_lora_apply_mode("at_runtime");
    int wrong = 0;
    wrong += method != EULER_A_SAMPLE_METHOD || method != VX_SAMPLE_METHOD_EULER_A;
    wrong += scheduler != DISCRETE_SCHEDULER || flow != H3_AV_FLOW_PRED || flow != VX_PRED_MINIMAX_H3_AV_FLOW;
    wrong += rng != CPU_RNG || preview != PREVIEW_TAE || mode != LORA_APPLY_AT_RUNTIME;
    wrong += str_to_vx_type("q8_0") != VX_TYPE_Q8_0 || str_to_vx_cache_mode("cache-dit") != VX_CACHE_CACHE_DIT;
    wrong += str_to_vx_hires_upscaler("Latent") != VX_HIRES_UPSCALER_LATENT;
    wrong += str_to_vx_control_type("seg") != VX_CONTROL_SEGMENT;
    wrong += load_imatrix("missing.dat");
    enable_imatrix_collection();
    disable_imatrix_collection();
    return wrong;
}
)";
    const std::string pkg   = "$(PKG_CONFIG_PATH='" + prefix + "/lib/pkgconfig' pkg-config --cflags --libs veltrix)";
    const std::string quiet = " -Wall -Wextra -Werror -Wno-deprecated-declarations ";
    for (const char* compiler : {"cc -std=c11 -x c", "c++ -std=c++17 -x c++"}) {
        SCOPED_TRACE(compiler);
        ASSERT_EQ(run("cd '" + dir + "' && " + compiler + quiet + "-o former former.c -x none " + pkg +
                      " > build.log 2>&1"),
                  0)
            << vx_test::read_file(dir + "/build.log");
        EXPECT_EQ(run("cd '" + dir + "' && ./former > run.log 2>&1"), 0) << vx_test::read_file(dir + "/run.log");
        EXPECT_NE(run("cd '" + dir + "' && " + compiler + " -Werror=deprecated-declarations -c former.c -o former.o " +
                      pkg + " > warned.log 2>&1"),
                  0);
        EXPECT_NE(vx_test::read_file(dir + "/warned.log").find("use vx_sample_method_from_name"), std::string::npos)
            << vx_test::read_file(dir + "/warned.log");
    }
}

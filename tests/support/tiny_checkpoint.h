// The tiny SD 1.x checkpoint of scripts/make_tiny_models.py and its LoRA,
// written once per test program into a temporary folder and removed at its
// end. Register it with
//   const auto* const kCheckpoint = ::testing::AddGlobalTestEnvironment(new vx_test::TinySd1Files);
// The paths stay empty when the files could not be written (no python with
// numpy): tests then skip with VX_REQUIRE_TINY_SD1().
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/capture.h"

namespace vx_test {

class TinySd1Files : public ::testing::Environment {
public:
    static constexpr const char* kPython = "/usr/bin/python3";
    inline static std::string path;
    inline static std::string lora_path;

    void SetUp() override {
        if (!std::filesystem::exists(kPython)) {
            return;
        }
        dir_ = vx_test::temp_dir();
        if (run("--clip-layers 12 --vae-channels 128 sd1")) {
            path = dir_ + "/tiny-sd1.safetensors";
        }
        if (run("sd1-lora")) {
            lora_path = dir_ + "/tiny-sd1-lora.safetensors";
        }
    }
    void TearDown() override {
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_);
        }
    }

private:
    bool run(const std::string& args) const {
        const std::string script = VX_TEST_FIXTURES_DIR "/../../scripts/make_tiny_models.py";
        const std::string cmd = std::string(kPython) + " '" + script + "' --out '" + dir_ + "' " + args + " > /dev/null";
        return std::system(cmd.c_str()) == 0;
    }

    std::string dir_;
};

} // namespace vx_test

#define VX_REQUIRE_TINY_SD1()                                                                            \
    if (vx_test::TinySd1Files::path.empty()) {                                                           \
        GTEST_SKIP() << "the tiny checkpoint could not be written (" << vx_test::TinySd1Files::kPython << ")"; \
    }

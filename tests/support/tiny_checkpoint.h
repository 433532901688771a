// The tiny SD 1.x checkpoint of scripts/make_tiny_models.py and its LoRA,
// written once per test program into a temporary folder and removed at its
// end. Register it with
//   const auto* const kCheckpoint = ::testing::AddGlobalTestEnvironment(new vx_test::TinySd1Files);
// The paths stay empty when the files could not be written (no python with
// numpy): tests then skip with VX_REQUIRE_TINY_SD1().
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/tiny_models.h"

namespace vx_test {

class TinySd1Files : public TinyModelFiles {
public:
    inline static std::string path;
    inline static std::string lora_path;

    TinySd1Files() : TinyModelFiles("tiny_sd1") {}

    void SetUp() override {
        if (write("--clip-layers 12 --vae-channels 128 sd1")) {
            path = dir() + "/tiny-sd1.safetensors";
        }
        if (write("sd1-lora")) {
            lora_path = dir() + "/tiny-sd1-lora.safetensors";
        }
    }
};

} // namespace vx_test

#define VX_REQUIRE_TINY_SD1()                                                                            \
    if (vx_test::TinySd1Files::path.empty()) {                                                           \
        GTEST_SKIP() << "the tiny checkpoint could not be written (" << vx_test::TinySd1Files::kPython << ")"; \
    }

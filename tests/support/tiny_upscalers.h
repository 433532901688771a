// The tiny image upscaler files of scripts/make_tiny_models.py (an ESRGAN-type
// x4 file with one block and a MoSR x2 file with two gated blocks), written
// once per test program. Register it with
//   const auto* const kUpscalers = ::testing::AddGlobalTestEnvironment(new vx_test::TinyUpscalerFiles);
// The paths stay empty when the files could not be written: tests then skip
// with VX_REQUIRE_TINY_UPSCALERS().
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/tiny_models.h"

namespace vx_test {

class TinyUpscalerFiles : public TinyModelFiles {
public:
    inline static std::string folder;
    inline static std::string esrgan_path; // scale 4
    inline static std::string mosr_path;   // scale 2

    TinyUpscalerFiles() : TinyModelFiles("tiny_upscalers") {}

    void SetUp() override {
        if (write("esrgan mosr")) {
            folder      = dir();
            esrgan_path = dir() + "/tiny-esrgan.safetensors";
            mosr_path   = dir() + "/tiny-mosr.safetensors";
        }
    }
};

} // namespace vx_test

#define VX_REQUIRE_TINY_UPSCALERS()                                                                      \
    if (vx_test::TinyUpscalerFiles::esrgan_path.empty()) {                                               \
        GTEST_SKIP() << "the tiny upscalers could not be written (" << vx_test::TinyModelFiles::kPython << ")"; \
    }

#include <gtest/gtest.h>

#include <thread>

#include "core/api_error.h"
#include "support/capture.h"

TEST(LastError, KeyAndMessage) {
    EXPECT_EQ(vx::api::error(VX_STATUS_INVALID_ARGUMENT, nullptr, "mode is required"), VX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(vx_get_last_error(), "mode is required");
    EXPECT_EQ(vx::api::error(VX_STATUS_INVALID_ARGUMENT, "preview.mode", "unknown preview mode"),
              VX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(vx_get_last_error(), "preview.mode: unknown preview mode");
    vx::api::clear_error();
    EXPECT_STREQ(vx_get_last_error(), "");
}

TEST(LastError, LongMessageIsCut) {
    const std::string message(600, 'm');
    vx::api::error(VX_STATUS_FAILED, nullptr, message.c_str());
    EXPECT_EQ(std::string(vx_get_last_error()), message.substr(0, 511));
    vx::api::error(VX_STATUS_FAILED, "key", message.c_str());
    EXPECT_EQ(std::string(vx_get_last_error()), ("key: " + message).substr(0, 511));
}

TEST(LastError, EachThreadHasItsOwn) {
    std::string seen[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
        threads[t] = std::thread([t, &seen] {
            for (int i = 0; i < 2000; ++i) {
                const std::string mine = "thread " + std::to_string(t) + " failure " + std::to_string(i);
                vx::api::error(VX_STATUS_FAILED, nullptr, mine.c_str());
                if (mine != vx_get_last_error()) {
                    seen[t] = "clobbered";
                    return;
                }
            }
            seen[t] = vx_get_last_error();
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(seen[0], "thread 0 failure 1999");
    EXPECT_EQ(seen[1], "thread 1 failure 1999");
}

TEST(WeightTypes, Names) {
    struct Case {
        int value;
        const char* name;
    } cases[] = {{0, "f32"}, {1, "f16"}, {8, "q8_0"}, {30, "bf16"}, {43, "f8_e4m3"},
                 {44, "f8_e5m2"}, {45, "NONE"}, {46, "NONE"}, {-1, "NONE"}, {1000, "NONE"}};
    for (const auto& c : cases) {
        EXPECT_STREQ(vx_type_name((vx_type_t)c.value), c.name) << c.value;
    }
}

TEST(WeightTypes, MappingAndValidation) {
    EXPECT_EQ(vx_type_to_ggml_type(VX_TYPE_Q4_K), GGML_TYPE_Q4_K);
    EXPECT_EQ(vx_type_to_ggml_type(VX_TYPE_F8_E4M3), GGML_TYPE_F8_E4M3);
    EXPECT_EQ((int)vx_type_to_ggml_type((vx_type_t)-1), 45);
    EXPECT_EQ((int)vx_type_to_ggml_type((vx_type_t)46), 45);

    vx_test::LogCapture capture;
    EXPECT_TRUE(validate_tensor_types(VX_TYPE_F32, nullptr));
    EXPECT_TRUE(validate_tensor_types(VX_TYPE_COUNT, "ignored"));
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_FALSE(validate_tensor_types((vx_type_t)46, nullptr));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, VX_LOG_ERROR);
    EXPECT_EQ(lines[0].text.rfind("weight type NONE is not supported by this ggml build --- ", 0), 0u) << lines[0].text;
}

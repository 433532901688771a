// The settings of a detailing pass: the extra-arguments text (letter case,
// empty pieces, the first bad piece, value forms, exact sampler names) and
// the range checks, including the bounds of request-controlled sizes.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "detailer/adetail_settings.h"
#include "support/capture.h"

namespace {

using vx::detailer::ADetailerParams;
using vx::detailer::MaskFilterMethod;
using vx::detailer::MaskSortBy;

struct Outcome {
    bool            ok = false;
    vx_status_t     status = VX_STATUS_FAILED; // preset: left alone on success
    ADetailerParams params;
    std::string     log; // error lines, one per line
};

Outcome read(const char* args, uint32_t width = 640, uint32_t height = 480, vx::ImageConfig config = {}) {
    vx::ADetailConfig detail;
    detail.prompt     = "face";
    detail.extra_args = args;
    Outcome                out;
    vx_test::LogCapture    log;
    out.ok = vx::detailer::read_adetail_settings(detail, config, width, height, out.params, out.status);
    for (const vx_test::LogLine& line : log.lines()) {
        if (line.level == VX_LOG_ERROR) {
            out.log += line.text.substr(0, line.text.find(" --- "));
        }
    }
    return out;
}

TEST(ADetailSettings, ExtraArgumentsTable) {
    const std::string range = "invalid --extra-ad-args parameter range";
    const struct Case {
        const char*                                  name;
        const char*                                  args;
        const char*                                  error; // "" accepted
        std::function<void(const ADetailerParams&)> check;
    } cases[] = {
        {"keys and words in any case", "Confidence=0.5, sort_by=Left-To-Right, MASK_MODE=merge", "",
         [](const ADetailerParams& p) {
             EXPECT_FLOAT_EQ(p.confidence, 0.5f);
             EXPECT_EQ(p.sort_by, MaskSortBy::LeftToRight);
             EXPECT_TRUE(p.merge_masks);
             EXPECT_FALSE(p.invert_mask);
         }},
        {"empty and blank pieces skipped", ",, \t ,nms=0.2,", "",
         [](const ADetailerParams& p) { EXPECT_FLOAT_EQ(p.nms_threshold, 0.2f); }},
        {"every form", "input_size=320,max_detections=7,mask_k_largest=2,mask_filter_method=CONFIDENCE,"
                       "mask_min_ratio=0.1,mask_max_ratio=0.9,dilate_erode=-8,x_offset=-5,y_offset=6,"
                       "invert_mask=yes,mask_blur=0,inpaint_padding=0,inpaint_only_masked=off,inpaint_width=64,"
                       "inpaint_height=96,denoising_strength=0.25,steps=12,cfg_scale=3.5,sample_method=euler,"
                       "scheduler=karras,sort_by=center-to-edge,nms_threshold=1e-1",
         "",
         [](const ADetailerParams& p) {
             EXPECT_EQ(p.input_size, 320);
             EXPECT_EQ(p.max_detections, 7);
             EXPECT_EQ(p.mask_k_largest, 2);
             EXPECT_EQ(p.mask_filter_method, MaskFilterMethod::Confidence);
             EXPECT_FLOAT_EQ(p.mask_min_ratio, 0.1f);
             EXPECT_FLOAT_EQ(p.mask_max_ratio, 0.9f);
             EXPECT_EQ(p.dilate_erode, -8);
             EXPECT_EQ(p.x_offset, -5);
             EXPECT_EQ(p.y_offset, 6);
             EXPECT_TRUE(p.invert_mask);
             EXPECT_EQ(p.mask_blur, 0);
             EXPECT_EQ(p.inpaint_padding, 0);
             EXPECT_FALSE(p.inpaint_only_masked);
             EXPECT_EQ(p.inpaint_width, 64);
             EXPECT_EQ(p.inpaint_height, 96);
             EXPECT_FLOAT_EQ(p.denoising_strength, 0.25f);
             EXPECT_EQ(p.steps, 12);
             EXPECT_FLOAT_EQ(p.cfg_scale, 3.5f);
             EXPECT_EQ(p.sample_method, EULER_SAMPLE_METHOD);
             EXPECT_EQ(p.scheduler, KARRAS_SCHEDULER);
             EXPECT_EQ(p.sort_by, MaskSortBy::CenterToEdge);
             EXPECT_FLOAT_EQ(p.nms_threshold, 0.1f);
         }},
        {"mask_mode merge-invert", "mask_mode=Merge-Invert", "",
         [](const ADetailerParams& p) { EXPECT_TRUE(p.merge_masks && p.invert_mask); }},
        {"no equals sign", "confidence=0.5, oops, unknown=1", "invalid --extra-ad-args item 'oops'; expected key=value",
         nullptr},
        {"integer with nothing after =", "steps=", "invalid --extra-ad-args value 'steps='", nullptr},
        {"unknown key stops the parse", "Bogus=1, steps=x", "unknown --extra-ad-args key 'bogus'", nullptr},
        {"number with letters", "confidence=0.5abc", "invalid --extra-ad-args value 'confidence=0.5abc'", nullptr},
        {"inf is no number", "cfg_scale=inf", "invalid --extra-ad-args value 'cfg_scale=inf'", nullptr},
        {"number beyond float", "cfg_scale=1e99", "invalid --extra-ad-args value 'cfg_scale=1e99'", nullptr},
        {"bad boolean", "merge_masks=maybe", "invalid --extra-ad-args value 'merge_masks=maybe'", nullptr},
        {"bad word", "sort_by=diagonal", "invalid --extra-ad-args value 'sort_by=diagonal'", nullptr},
        {"sampler names are case-sensitive", "sample_method=Euler",
         "invalid --extra-ad-args value 'sample_method=Euler'", nullptr},
        {"scheduler names are case-sensitive", "scheduler=Karras", "invalid --extra-ad-args value 'scheduler=Karras'",
         nullptr},
        {"confidence 1.5 parses, then fails the range", "confidence=1.5", range.c_str(), nullptr},
        {"input_size 48", "input_size=48", range.c_str(), nullptr},
        {"input_size 4128", "input_size=4128", range.c_str(), nullptr},
        {"max_detections 0", "max_detections=0", range.c_str(), nullptr},
        {"min ratio above max", "mask_min_ratio=0.5,mask_max_ratio=0.4", range.c_str(), nullptr},
        {"dilate_erode 256", "dilate_erode=-256", "", nullptr},
        {"dilate_erode 257", "dilate_erode=257", range.c_str(), nullptr},
        {"x_offset the larger side", "x_offset=-640,y_offset=640", "", nullptr},
        {"x_offset beyond it", "x_offset=641", range.c_str(), nullptr},
        {"y_offset beyond it", "y_offset=-2147483648", range.c_str(), nullptr},
        {"mask_blur 257", "mask_blur=257", range.c_str(), nullptr},
        {"inpaint_padding beyond the side", "inpaint_padding=641", range.c_str(), nullptr},
        {"canvas 4096", "inpaint_width=4096,inpaint_height=4096", "", nullptr},
        {"canvas 4097", "inpaint_height=4097", range.c_str(), nullptr},
        {"canvas 0", "inpaint_width=0", range.c_str(), nullptr},
        {"steps 101", "steps=101", range.c_str(), nullptr},
        {"negative steps", "steps=-1", range.c_str(), nullptr},
        {"strength above 1", "denoising_strength=1.01", range.c_str(), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out      = read(c.args);
        const bool    accepted = std::string(c.error).empty();
        EXPECT_EQ(out.ok, accepted);
        EXPECT_EQ(out.status, accepted ? VX_STATUS_FAILED : VX_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(out.log, c.error);
        if (c.check && out.ok) {
            c.check(out.params);
        }
    }
}

TEST(ADetailSettings, DefaultsFromTheImageConfiguration) {
    vx::ImageConfig config;
    config.width    = 320;
    config.height   = 192;
    config.strength = 0.6f;
    const Outcome out = read("", 640, 480, config);
    ASSERT_TRUE(out.ok);
    EXPECT_STREQ(out.params.prompt, "face");
    EXPECT_EQ(out.params.inpaint_width, 320);
    EXPECT_EQ(out.params.inpaint_height, 192);
    EXPECT_FLOAT_EQ(out.params.denoising_strength, 0.6f);
    EXPECT_EQ(out.params.input_size, 640);
    EXPECT_EQ(out.params.dilate_erode, 4);
    EXPECT_EQ(out.params.sample_method, SAMPLE_METHOD_COUNT);

    // Without extra arguments only the canvas and the strength are checked, silently.
    config.strength = 1.5f;
    const Outcome bad = read(nullptr, 640, 480, config);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.status, VX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(bad.log, "");
}

} // namespace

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

// What one reading of the settings gave back, gathered so that a test can compare the flag, the
// status, the values and the error text separately.
struct Outcome {
    bool            ok = false;
    vx_status_t     status = VX_STATUS_FAILED; // preset: left alone on success
    ADetailerParams params;
    std::string     log; // error lines, one per line
};

// Reads the arguments for an image of the given size. The default of 640 x 480 matters to the
// table below, because the offset limits follow the larger side, here 640.
Outcome read(const char* args, uint32_t width = 640, uint32_t height = 480, vx::ImageConfig config = {}) {
    vx::ADetailConfig detail;
    detail.prompt     = "face";
    detail.extra_args = args;
    Outcome                out;
    vx_test::LogCapture    log;
    out.ok = vx::detailer::read_adetail_settings(detail, config, width, height, out.params, out.status);
    for (const vx_test::LogLine& line : log.lines()) {
        // Lines of other levels are left out, so a warning or an information line does not disturb
        // the exact comparison of the error text.
        if (line.level == VX_LOG_ERROR) {
            out.log += line.text.substr(0, line.text.find(" --- "));
        }
    }
    return out;
}

TEST(ADetailSettings, ExtraArgumentsTable) {
    // Range errors share this prefix. Errors from splitting or converting a piece have wordings of
    // their own and are written out in full in the table.
    const std::string range = "invalid --extra-ad-args parameter range: ";
    const struct Case {
        const char*                                  name;
        const char*                                  args;
        std::string                                  error; // "" accepted
        // Looks at the parsed values of an accepted row; nullptr where the outcome alone matters.
        std::function<void(const ADetailerParams&)> check;
    } cases[] = {
        {"keys and words in any case", "Confidence=0.5, sort_by=Left-To-Right, MASK_MODE=merge", "",
         [](const ADetailerParams& p) {
             EXPECT_FLOAT_EQ(p.confidence, 0.5f);
             // The words may be joined with hyphens here, while other tests write left_to_right;
             // both select the same order.
             EXPECT_EQ(p.sort_by, MaskSortBy::LeftToRight);
             EXPECT_TRUE(p.merge_masks);
             // "merge" on its own must leave inversion off; merge-invert, in a later row, turns
             // both on.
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
             // 320 is ten times 32, so it meets the multiple-of-32 rule as well as the limits of
             // 32 and 4096.
             EXPECT_EQ(p.input_size, 320);
             EXPECT_EQ(p.max_detections, 7);
             EXPECT_EQ(p.mask_k_largest, 2);
             EXPECT_EQ(p.mask_filter_method, MaskFilterMethod::Confidence);
             EXPECT_FLOAT_EQ(p.mask_min_ratio, 0.1f);
             EXPECT_FLOAT_EQ(p.mask_max_ratio, 0.9f);
             // Negative values are allowed for the dilation and the offsets, whose ranges are
             // symmetric around zero.
             EXPECT_EQ(p.dilate_erode, -8);
             EXPECT_EQ(p.x_offset, -5);
             EXPECT_EQ(p.y_offset, 6);
             EXPECT_TRUE(p.invert_mask);
             // Zero is the lowest value allowed for the blur and for the padding below, so both
             // must be accepted and stored as given.
             EXPECT_EQ(p.mask_blur, 0);
             EXPECT_EQ(p.inpaint_padding, 0);
             // "off" is read as false, just as "yes" above is read as true; a word such as "maybe"
             // is an error and does not count as false.
             EXPECT_FALSE(p.inpaint_only_masked);
             EXPECT_EQ(p.inpaint_width, 64);
             EXPECT_EQ(p.inpaint_height, 96);
             EXPECT_FLOAT_EQ(p.denoising_strength, 0.25f);
             EXPECT_EQ(p.steps, 12);
             EXPECT_FLOAT_EQ(p.cfg_scale, 3.5f);
             // Written in lower case on purpose: sampler and scheduler names must match exactly,
             // unlike keys and the words for sorting, filtering and mask modes.
             EXPECT_EQ(p.sample_method, VX_SAMPLE_METHOD_EULER);
             EXPECT_EQ(p.scheduler, VX_SCHEDULER_KARRAS);
             EXPECT_EQ(p.sort_by, MaskSortBy::CenterToEdge);
             // Exponent notation is a valid number. The long key sets the same field that the
             // short "nms" sets in an earlier row.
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
        {"confidence 1.5 parses, then fails the range", "confidence=1.5", range + "confidence must be between 0 and 1",
         nullptr},
        {"input_size 48", "input_size=48", range + "input_size must be a multiple of 32", nullptr},
        {"input_size 4128", "input_size=4128", range + "input_size must be between 32 and 4096", nullptr},
        {"max_detections 0", "max_detections=0", range + "max_detections must be between 1 and 1000", nullptr},
        {"max_detections beyond the detector's cap", "confidence=0,nms=1,max_detections=1000000",
         range + "max_detections must be between 1 and 1000", nullptr},
        {"nms above 1", "nms=1.5", range + "nms_threshold must be between 0 and 1", nullptr},
        {"negative confidence", "confidence=-0.1", range + "confidence must be between 0 and 1", nullptr},
        {"mask_k_largest beyond the cap", "mask_k_largest=1001", range + "mask_k_largest must be between 0 and 1000",
         nullptr},
        {"min ratio above max", "mask_min_ratio=0.5,mask_max_ratio=0.4", range + "mask_min_ratio must not exceed mask_max_ratio",
         nullptr},
        {"dilate_erode 256", "dilate_erode=-256", "", nullptr},
        {"dilate_erode 257", "dilate_erode=257", range + "dilate_erode must be between -256 and 256", nullptr},
        {"x_offset the larger side", "x_offset=-640,y_offset=640", "", nullptr},
        {"x_offset beyond it", "x_offset=641", range + "x_offset must be between -640 and 640", nullptr},
        {"y_offset beyond it", "y_offset=-2147483648", range + "y_offset must be between -640 and 640", nullptr},
        {"mask_blur 257", "mask_blur=257", range + "mask_blur must be between 0 and 256", nullptr},
        {"inpaint_padding beyond the side", "inpaint_padding=641", "", nullptr},
        {"inpaint_padding 4097", "inpaint_padding=4097", range + "inpaint_padding must be between 0 and 4096", nullptr},
        {"canvas 4096", "inpaint_width=4096,inpaint_height=4096", "", nullptr},
        {"canvas 4097", "inpaint_height=4097", range + "inpaint_height must be between 1 and 4096", nullptr},
        {"canvas 0", "inpaint_width=0", range + "inpaint_width must be between 1 and 4096", nullptr},
        {"steps 101", "steps=101", range + "steps must be between 0 and 100", nullptr},
        {"negative steps", "steps=-1", range + "steps must be between 0 and 100", nullptr},
        {"strength above 1", "denoising_strength=1.01", range + "denoising_strength must be between 0 and 1", nullptr},
    };
    for (const Case& c : cases) {
        // Adds the row's name to any failure below, as the checks share the same lines for the
        // whole table.
        SCOPED_TRACE(c.name);
        // With 640 x 480, an offset of -640 or 640 passes for x and for y, though the image is
        // just 480 high, and 641 fails. The y_offset row with -2147483648 uses the lowest 32-bit
        // integer, which has no positive counterpart, so the limit must be compared without
        // negating the value.
        const Outcome out      = read(c.args);
        const bool    accepted = c.error.empty();
        EXPECT_EQ(out.ok, accepted);
        // On acceptance the status keeps its preset, so callers must go by the returned flag.
        EXPECT_EQ(out.status, accepted ? VX_STATUS_FAILED : VX_STATUS_INVALID_ARGUMENT);
        // The whole text must match, so exactly one problem may be logged, the first one.
        // "Bogus=1, steps=x" names only the key, in lower case, and says nothing of the bad number
        // after it.
        EXPECT_EQ(out.log, c.error);
        // An empty std::function throws when called, and the parameters of a refused row are not
        // worth checking.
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
    // The empty text names no key, so the canvas and the strength come from the configuration and
    // the rest from built-in defaults.
    const Outcome out = read("", 640, 480, config);
    ASSERT_TRUE(out.ok);
    EXPECT_STREQ(out.params.prompt, "face");
    // The canvas follows the configuration's 320 x 192, not the 640 x 480 of the image being
    // detailed.
    EXPECT_EQ(out.params.inpaint_width, 320);
    EXPECT_EQ(out.params.inpaint_height, 192);
    EXPECT_FLOAT_EQ(out.params.denoising_strength, 0.6f);
    EXPECT_EQ(out.params.input_size, 640);
    EXPECT_EQ(out.params.dilate_erode, 4);
    // VX_SAMPLE_METHOD_COUNT is what the field holds when no sample_method was named.
    EXPECT_EQ(out.params.sample_method, VX_SAMPLE_METHOD_COUNT);

    // Without extra arguments the defaults are checked as any value would be.
    config.strength = 1.5f;
    // Null arguments take the same path as empty ones. The strength of 1.5 comes from the
    // configuration, yet the message names the matching argument, denoising_strength.
    const Outcome bad = read(nullptr, 640, 480, config);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.status, VX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(bad.log, "invalid --extra-ad-args parameter range: denoising_strength must be between 0 and 1");
}

TEST(ADetailSettings, TheBoundsHoldWithAndWithoutArguments) {
    // An image smaller than the default padding: with any argument the pass
    // takes the defaults as it does without one.
    vx::ImageConfig config;
    // A canvas within its limits, so that the 16 x 16 image is the one unusual thing about the
    // next two readings.
    config.width = config.height = 64;
    EXPECT_TRUE(read(nullptr, 16, 16, config).ok);
    // Naming one key must not make the untouched defaults subject to stricter checks than they
    // meet without arguments.
    EXPECT_TRUE(read("confidence=0.3", 16, 16, config).ok);
    // A canvas the image configuration makes too large is refused without
    // arguments too.
    config.width = 5000;
    // The canvas limit is a fixed 4096 and does not depend on the 64 x 64 image. The height is
    // still 64, so the width is what gets reported.
    const Outcome wide = read(nullptr, 64, 64, config);
    EXPECT_FALSE(wide.ok);
    EXPECT_EQ(wide.log, "invalid --extra-ad-args parameter range: inpaint_width must be between 1 and 4096");
}

TEST(ADetailSettings, TheDetectionLimitCapsMaxDetections) {
    vx::ADetailConfig detail;
    detail.extra_args      = "max_detections=500";
    // A limit set beside the text of the arguments. It lowers a larger request quietly and does
    // not make it an error.
    detail.detection_limit = 32;
    ADetailerParams params;
    vx_status_t     status = VX_STATUS_FAILED;
    ASSERT_TRUE(vx::detailer::read_adetail_settings(detail, vx::ImageConfig{}, 64, 64, params, status));
    // The smaller of the two numbers wins: 500 against 32 gives 32, and 5 against 32 below stays
    // 5.
    EXPECT_EQ(params.max_detections, 32);
    detail.extra_args = "max_detections=5";
    ASSERT_TRUE(vx::detailer::read_adetail_settings(detail, vx::ImageConfig{}, 64, 64, params, status));
    EXPECT_EQ(params.max_detections, 5);
    detail.detection_limit = 0; // none: max_detections alone
    detail.extra_args      = "max_detections=500";
    ASSERT_TRUE(vx::detailer::read_adetail_settings(detail, vx::ImageConfig{}, 64, 64, params, status));
    // Zero means no limit; taken as a number it would have cut the request to 0, below the allowed
    // minimum of 1.
    EXPECT_EQ(params.max_detections, 500);
}

TEST(ADetailSettings, ArgumentsAreCheckedBeforeAnyImage) {
    const struct Case {
        const char* args;
        // Tells a value that was read but lies outside its limits from text that could not be read
        // at all, such as an unknown key or "many" for a number.
        bool        range;
        const char* message; // "" accepted
    } cases[] = {
        {"", false, ""},
        {"input_size=640, confidence=0.2, x_offset=4096", false, ""},
        {"x_offset=4097", true, "x_offset must be between -4096 and 4096"},
        {"max_detections=1000000", true, "max_detections must be between 1 and 1000"},
        {"bogus=1", false, "unknown --extra-ad-args key 'bogus'"},
        {"steps=many", false, "invalid --extra-ad-args value 'steps=many'"},
        {"steps", false, "invalid --extra-ad-args item 'steps'; expected key=value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // A fresh object for each row, so a message or flag from the row before cannot make this
        // one pass.
        vx::detailer::SettingsProblem problem;
        vx_test::LogCapture           log;
        // No image size is known at this stage, so offsets are held to 4096 either way.
        // x_offset=4096 passes here and can still be refused later for a 640 x 480 image, where
        // the limit is 640.
        EXPECT_EQ(vx::detailer::check_adetail_args(c.args, &problem), *c.message == '\0');
        // For range problems the message lacks the prefix that read_adetail_settings puts in its
        // log line; the flag checked next carries that distinction.
        EXPECT_EQ(problem.message, c.message);
        EXPECT_EQ(problem.range, c.range);
        // This check reports through problem and its return value alone; wording and logging are
        // left to the caller.
        EXPECT_TRUE(log.lines().empty());
    }
}

} // namespace

// Input-image preprocessing: the rule parser's refusals, the geometry of
// crops, resizes and padding (checked against coordinates encoded in the
// pixels), the mask following the init image, input validation, the single
// preparation, Canny by rule, and the reference-image size helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/image_preprocess.h"
#include "support/capture.h"

namespace {

// An image whose channel 0 holds x and channel 1 holds y (modulo 256) of each
// pixel, channel 2 a constant and channel 3 (if any) opaque.
struct TestImage {
    // The image member holds a raw pointer into this vector, so a TestImage has to outlive every
    // view copied from its image member. Copying a TestImage would leave the copy's view pointing
    // at the original's buffer.
    std::vector<uint8_t> pixels;
    vx::Image image;
    TestImage(int w, int h, int c = 3) : pixels(static_cast<size_t>(w) * h * c) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // Rows are packed without padding, the same layout that pixel() assumes when it
                // indexes.
                uint8_t* px = &pixels[(static_cast<size_t>(y) * w + x) * c];
                // There are four values here, so c may be at most 4. With c = 1, as the masks use,
                // just the x coordinate is stored. Coordinates past 255 wrap, so column 300 is
                // stored as 44, and expected values must go through the same uint8_t cast.
                const uint8_t v[4] = {static_cast<uint8_t>(x), static_cast<uint8_t>(y), 77, 255};
                for (int p = 0; p < c; ++p) {
                    px[p] = v[p];
                }
            }
        }
        image.width    = static_cast<uint32_t>(w);
        image.height   = static_cast<uint32_t>(h);
        image.channels = static_cast<uint32_t>(c);
        image.data     = pixels.data();
    }
};

// Does no bounds check, and the pointer lives only as long as the buffer behind image.data. For a
// prepared image that means the preprocessor must still exist.
const uint8_t* pixel(const vx::Image& image, int x, int y) {
    return image.data + (static_cast<size_t>(y) * image.width + x) * image.channels;
}

// The one error line of a failed operation, without its prefix.
std::string error_of(const vx_test::LogCapture& log) {
    // Stays empty when no line carries the prefix, which is what the accepted rule strings compare
    // against.
    std::string found;
    for (const vx_test::LogLine& line : log.lines()) {
        const size_t at = line.text.find("image preprocessing: ");
        if (at != std::string::npos) {
            // A second matching line fails the test but does not stop the loop, so the last one
            // found is what gets returned.
            EXPECT_TRUE(found.empty()) << "second error: " << line.text;
            // 21 is the length of the searched prefix including its trailing space; the two must
            // change together.
            found = line.text.substr(at + 21);
            // When the separator is absent, find returns npos and substr keeps the whole text.
            found = found.substr(0, found.find(" --- ")); // the source location the log appends
        }
    }
    return found;
}

TEST(ImagePreprocess, RuleParserRefusals) {
    struct Case {
        const char* rules;
        const char* message; // empty: accepted
    };
    // Errors about a single option quote that option, and errors about a rule as a whole quote the
    // full rule. For a repeated key it is the later occurrence that is quoted. Blank input is
    // accepted, yet a trailing semicolon is refused because it opens a rule with nothing in it.
    // Names are case-sensitive, and a number must be consumed entirely, so 12x is not read as 12.
    const Case cases[] = {
        {nullptr, ""},
        {"   ", ""},
        {"target=init,mode=crop; target=ref,index=2,filter=lanczos", ""},
        {" target = mask , filter = bilinear , pad_color = #A0b1C2d3 ", ""},
        {"target=init,mode=crop;", "empty rule"},
        {"target=init,,mode=crop", "expected key=value: "},
        {"target=init,mode", "expected key=value: mode"},
        {"target=init,mode=stretch,mode=crop", "invalid or duplicate option: mode=crop"},
        {"target=init,target=mask,mode=crop", "invalid or duplicate option: target=mask"},
        {"target=init,mode=Crop", "invalid or duplicate option: mode=Crop"},
        {"target=init,width=0,height=512", "invalid or duplicate option: width=0"},
        {"target=init,width=12x,height=512", "invalid or duplicate option: width=12x"},
        {"target=ref,index=-1,filter=bilinear", "invalid or duplicate option: index=-1"},
        {"target=init,mode=", "invalid or duplicate option: mode="},
        {"target=init,size=4", "invalid or duplicate option: size=4"},
        {"target=picture,mode=crop", "invalid or duplicate option: target=picture"},
        {"target=init,pad_color=#fff", "invalid or duplicate option: pad_color=#fff"},
        {"target=init,pad_color=#12345g", "invalid or duplicate option: pad_color=#12345g"},
        {"target=init,canny=yes", "invalid or duplicate option: canny=yes"},
        {"target=init,anchor=middle", "invalid or duplicate option: anchor=middle"},
        {"target=init", "invalid target, index, or incomplete dimensions: target=init"},
        {"target=ref,index=0", "invalid target, index, or incomplete dimensions: target=ref,index=0"},
        {"mode=crop", "invalid target, index, or incomplete dimensions: mode=crop"},
        {"target=init,width=768", "invalid target, index, or incomplete dimensions: target=init,width=768"},
        {"target=init,index=0,filter=bilinear",
         "invalid target, index, or incomplete dimensions: target=init,index=0,filter=bilinear"},
        {"target=init,filter=nearest,antialias=true", "antialias requires bilinear, bicubic, or lanczos"},
        // A general rule's filter and an index rule's anti-aliasing meet in one resolution.
        {"target=ref,filter=nearest-exact;target=ref,index=0,antialias=true",
         "antialias requires bilinear, bicubic, or lanczos"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.rules == nullptr ? "(null)" : k.rules);
        // The capture has to exist before the preprocessor, since parsing happens in the
        // constructor and its error is logged there.
        vx_test::LogCapture log;
        vx::ImagePreprocessor pre(k.rules);
        // Validity and the log are checked separately: an accepted string must be valid and also
        // log no error, while a refused one must be invalid and log exactly the listed message.
        EXPECT_EQ(pre.valid(), k.message[0] == '\0');
        EXPECT_EQ(error_of(log), k.message);
    }
}

// Runs the image record through a preprocessor for a 512 x 512 generation.
struct Prepared {
    // Members are initialised in declaration order, and this order matters: the capture starts
    // first, then the rules are parsed, then the inputs are prepared. Moving log below pre would
    // lose the parser's messages.
    vx_test::LogCapture log;
    vx::ImagePreprocessor pre;
    bool ok;
    // The config is rewritten in place. After success its image pointers lead to buffers held by
    // pre, so the Prepared object must stay alive while the config's pixels are read.
    Prepared(const char* rules, vx::ImageConfig& config, int w = 512, int h = 512)
        : pre(rules), ok(pre.prepare_inputs(config, w, h)) {}
};

TEST(ImagePreprocess, GeometryOfCropsResizesAndPadding) {
    {
        // No rules: the init image is crop-resized (480 x 480 at (80, 0), nearest);
        // the IP-Adapter image keeps its size.
        TestImage init(640, 480), ip(300, 200);
        vx::ImageConfig config;
        config.init_image       = init.image;
        config.ip_adapter_image = ip.image;
        Prepared p(nullptr, config);
        ASSERT_TRUE(p.ok);
        ASSERT_EQ(config.init_image.width, 512u);
        ASSERT_EQ(config.init_image.height, 512u);
        for (int y = 0; y < 512; y += 7) {
            for (int x = 0; x < 512; x += 5) {
                const uint8_t* px = pixel(config.init_image, x, y);
                // The largest centred square of a 640 x 480 source is 480 wide and starts at (640
                // - 480) / 2 = 80. For x = 300 the source column is 80 + 300 * 480 / 512 = 361,
                // which is stored as 105 after the wrap.
                ASSERT_EQ(px[0], static_cast<uint8_t>(80 + x * 480 / 512)) << x << "," << y;
                ASSERT_EQ(px[1], static_cast<uint8_t>(y * 480 / 512)) << x << "," << y;
            }
        }
        EXPECT_EQ(config.ip_adapter_image.width, 300u);
        EXPECT_EQ(config.ip_adapter_image.height, 200u);
        EXPECT_NE(config.ip_adapter_image.data, ip.image.data); // a copy the preprocessor owns
        EXPECT_EQ(init.pixels[(10 * 640 + 3) * 3], 3);             // the caller's pixels are untouched
    }
    {
        // Fit with white padding: 1000 x 500 -> a 512 x 256 resize at (0, 128).
        TestImage init(1000, 500, 4);
        vx::ImageConfig config;
        config.init_image = init.image;
        Prepared p("target=init,mode=fit-pad,pad_color=#ffffff", config);
        ASSERT_TRUE(p.ok);
        ASSERT_EQ(config.init_image.width, 512u);
        ASSERT_EQ(config.init_image.height, 512u);
        // The resized picture covers rows 128 to 383, so these are the first and last rows of the
        // two padding bands.
        for (int y : {0, 127, 384, 511}) {
            const uint8_t* px = pixel(config.init_image, 200, y);
            // The colour was given with six digits, and the fourth channel is still expected to be
            // opaque.
            EXPECT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{255, 255, 255, 255})) << y;
        }
        const uint8_t* inside = pixel(config.init_image, 256, 128);
        // Source column 500, stored as 500 - 256 = 244. Row 128 is the first row below the
        // padding, hence source row 0 in the next check.
        EXPECT_EQ(inside[0], static_cast<uint8_t>(256 * 1000 / 512));
        EXPECT_EQ(inside[1], 0);
        EXPECT_EQ(inside[2], 77);
        // Output row 383 is the last resized row, number 255, and comes from source row 255 * 500
        // / 256 = 498, stored as 242.
        EXPECT_EQ(pixel(config.init_image, 10, 383)[1], static_cast<uint8_t>(255 * 500 / 256));
    }
    {
        // An explicit size with anchored crop and a stretch.
        TestImage init(640, 480), ref(300, 200);
        vx::ImageConfig config;
        config.init_image      = init.image;
        config.ref_images      = &ref.image;
        config.ref_image_count = 1;
        // The first rule cuts a 100 x 50 window without scaling. The second names a size but no
        // mode, and the whole 300 x 200 source is stretched to it, ignoring the aspect ratio.
        Prepared p("target=init,mode=crop,anchor=right,width=100,height=50;target=ref,width=30,height=40", config);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(config.init_image.width, 100u);
        EXPECT_EQ(config.init_image.height, 50u);
        // The right anchor puts the window at column 640 - 100 = 540, stored as 28. Vertically it
        // stays centred, at row (480 - 50) / 2 = 215.
        EXPECT_EQ(pixel(config.init_image, 0, 0)[0], static_cast<uint8_t>(540));
        EXPECT_EQ(pixel(config.init_image, 0, 0)[1], 215);
        // The config must point at a new array, so the caller's own array of records is not
        // overwritten.
        ASSERT_NE(config.ref_images, &ref.image);
        EXPECT_EQ(config.ref_images[0].width, 30u);
        EXPECT_EQ(config.ref_images[0].height, 40u);
        EXPECT_EQ(pixel(config.ref_images[0], 3, 39)[0], 3 * 300 / 30);
        EXPECT_EQ(pixel(config.ref_images[0], 3, 39)[1], 39 * 200 / 40);
    }
    struct Failing {
        const char* rules;
        const char* message;
    };
    // These strings parse, and fail only once they meet an actual image, so the messages name the
    // image. The crop takes the 512 x 512 generation size, which is taller than the 480 source
    // rows. The second rule names no filter, so anti-aliasing collides with the nearest default.
    const Failing failing[] = {
        {"target=init,mode=crop,anchor=left", "init[0]: crop exceeds source dimensions"},
        {"target=init,antialias=true", "init[0]: antialias requires bilinear, bicubic, or lanczos"},
        {"target=init,mode=none,width=64,height=64", "init[0]: mode=none conflicts with requested dimensions"},
    };
    for (const Failing& k : failing) {
        SCOPED_TRACE(k.rules);
        TestImage init(640, 480);
        vx::ImageConfig config;
        config.init_image = init.image;
        Prepared p(k.rules, config);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(error_of(p.log), k.message);
        // A failed preparation must leave the caller's record pointing at its original pixels.
        EXPECT_EQ(config.init_image.data, init.image.data);
    }
}

TEST(ImagePreprocess, AntiAliasingFollowsShrinking) {
    const struct {
        int size;
        // The rule leaves anti-aliasing unset, so it is chosen by direction: 1024 to 512 shrinks
        // and turns it on, 256 to 512 enlarges and leaves it off.
        const char* expect;
    } cases[] = {{1024, "antialias=true"}, {256, "antialias=false"}};
    for (const auto& k : cases) {
        TestImage init(k.size, k.size);
        vx::ImageConfig config;
        config.init_image = init.image;
        Prepared p("target=init,filter=bicubic", config);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.log.count(k.expect), 1u) << k.size;
    }
}

TEST(ImagePreprocess, MaskFollowsInit) {
    {
        // A filter only: the mask gets exactly the init's crop and resize.
        TestImage init(640, 480), mask(640, 480, 1);
        vx::ImageConfig config;
        config.init_image = init.image;
        config.mask_image = mask.image;
        Prepared p("target=init,filter=bilinear;target=mask,filter=bilinear", config);
        ASSERT_TRUE(p.ok) << error_of(p.log);
        EXPECT_EQ(p.log.count("preprocess mask[0]: 640x480 crop=(80,0,480,480) resize=512x512"), 1u);
        EXPECT_EQ(config.mask_image.width, 512u);
    }
    {
        // A mask of another size is first brought to the init's source size, then follows it.
        TestImage init(640, 480), mask(320, 240, 1);
        vx::ImageConfig config;
        config.init_image = init.image;
        config.mask_image = mask.image;
        Prepared p("target=init,mode=fit-pad,width=200,height=100", config);
        ASSERT_TRUE(p.ok) << error_of(p.log);
        // The scale is the smaller of 200 / 640 and 100 / 480, giving 133 x 100. The 67 spare
        // columns are split with 33 on the left. The logged source size is 640x480 rather than
        // 320x240 because the mask has already been enlarged.
        EXPECT_EQ(p.log.count("preprocess mask[0]: 640x480 crop=(0,0,640,480) resize=133x100 pad=(33,0)"), 1u);
        EXPECT_EQ(config.mask_image.width, 200u);
        EXPECT_EQ(config.mask_image.height, 100u);
        EXPECT_EQ(config.mask_image.channels, 1u);
    }
    {
        // Geometry of its own that agrees with the init's is accepted.
        TestImage init(640, 480), mask(640, 480, 1);
        vx::ImageConfig config;
        config.init_image = init.image;
        config.mask_image = mask.image;
        // Without a rule the init is cropped around its centre at (80,0), and a centred anchor on
        // the mask leads to the same crop.
        Prepared p("target=mask,anchor=center", config);
        EXPECT_TRUE(p.ok) << error_of(p.log);
    }
    {
        TestImage init(640, 480), mask(640, 480, 1);
        vx::ImageConfig config;
        config.init_image = init.image;
        config.mask_image = mask.image;
        // A left anchor would start the mask's crop at column 0 while the init's starts at 80, so
        // the mask would no longer cover the same pixels.
        Prepared p("target=mask,anchor=left", config);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(error_of(p.log), "mask geometry conflicts with init; configure geometry on init and filter on mask");
    }
}

TEST(ImagePreprocess, ValidationAndSinglePreparation) {
    {
        TestImage ref(64, 64);
        vx::ImageConfig config;
        config.ref_images      = &ref.image;
        config.ref_image_count = 1;
        // Indices count from zero, so a single reference image offers only index 0.
        Prepared p("target=ref,index=1,filter=lanczos", config);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(error_of(p.log), "rule targets an unavailable image: ref");
    }
    {
        // "end" is not an input of an image generation, "control-frame" is one of a video.
        vx::ImageConfig image_config;
        Prepared p("target=end,mode=crop", image_config);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(error_of(p.log), "rule targets an unavailable image: end");

        TestImage frames[2] = {TestImage(64, 48), TestImage(64, 48)};
        vx::Image list[2]   = {frames[0].image, frames[1].image};
        vx::VideoConfig video;
        video.control_frames      = list;
        video.control_frame_count = 2;
        video.image_preprocess.rules = "target=control-frame,index=1,canny=true";
        // Prepared accepts only an ImageConfig, so the video case builds the same sequence by
        // hand, again with the capture first.
        vx_test::LogCapture log;
        vx::ImagePreprocessor pre(video.image_preprocess.rules);
        ASSERT_TRUE(pre.prepare_inputs(video, 32, 32)) << error_of(log);
        // Preparation clears the rules in the record once they have been applied.
        EXPECT_EQ(video.image_preprocess.rules, nullptr);
        ASSERT_NE(video.control_frames, list);
        EXPECT_EQ(video.control_frames[0].width, 32u); // every frame brought to size
        EXPECT_EQ(video.control_frames[1].width, 32u);
        EXPECT_EQ(pixel(video.control_frames[1], 0, 0)[0], 0); // the edge map clears its border
        // The rule names index 1 only, so frame 0 is resized but keeps its constant 77 in channel
        // 2 instead of becoming an edge map.
        EXPECT_NE(pixel(video.control_frames[0], 10, 10)[2], 0);
        // A preprocessor works once; a second call is refused even with the same record and size.
        EXPECT_FALSE(pre.prepare_inputs(video, 32, 32));
        EXPECT_EQ(log.count("image preprocessing: inputs have already been prepared"), 1u);

        vx::VideoConfig no_end;
        vx_test::LogCapture video_log;
        vx::ImagePreprocessor video_pre("target=ip-adapter,filter=bilinear");
        EXPECT_FALSE(video_pre.prepare_inputs(no_end, 32, 32));
        EXPECT_EQ(error_of(video_log), "rule targets an unavailable video input: ip-adapter");
    }
    {
        // Array records that cannot be read.
        TestImage ref(8, 8);
        // The second entry is a default record without pixels. One such entry fails the whole
        // array, even with no rules given.
        vx::Image list[2] = {ref.image, vx::Image()};
        vx::ImageConfig config;
        config.ref_images      = list;
        config.ref_image_count = 2;
        Prepared p(nullptr, config);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(error_of(p.log), "empty image in array: ref");

        vx::ImageConfig negative;
        negative.ref_images      = list;
        negative.ref_image_count = -1;
        Prepared q(nullptr, negative);
        EXPECT_FALSE(q.ok);
        EXPECT_EQ(error_of(q.log), "invalid image array: ref");
    }
    {
        // A 5-channel image is refused, not converted.
        std::vector<uint8_t> pixels(4 * 4 * 5, 9);
        vx::ImageConfig config;
        config.control_image = vx::Image{4, 4, 5, pixels.data()};
        Prepared p(nullptr, config);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(error_of(p.log), "control: invalid input image");
    }
}

TEST(ImagePreprocess, ReferenceImageSizeHelpers) {
    struct Case {
        int w, h, budget, step;
        std::pair<int32_t, int32_t> expect;
    };
    // The result keeps the aspect ratio, with both sides multiples of step and the area within
    // budget. For 1000 x 500, 1440 x 720 is 1036800 pixels, and the next 2:1 size on the 16 grid,
    // 1472 x 736, exceeds 1048576. A budget of 100 cannot hold even one 16 x 16 block, so the
    // fallback 512 x 512 passed last is returned. The final case meets the budget exactly, which
    // shows that the limit is inclusive.
    const Case cases[] = {
        {1000, 500, 1048576, 16, {1440, 720}},
        {1024, 768, 1048576, 32, {1152, 864}},
        {1000, 500, 100, 16, {512, 512}},
        {512, 512, 1048576, 64, {1024, 1024}},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(vx::select_image_size_bucket(k.w, k.h, k.budget, k.step, 512, 512), k.expect) << k.w << "x" << k.h;
    }

    // 300 x 200 to 100 x 100: resized to 150 x 100, columns 25 to 124 kept.
    vx::Tensor<float> t({300, 200, 2, 1});
    for (int c = 0; c < 2; ++c) {
        for (int y = 0; y < 200; ++y) {
            for (int x = 0; x < 300; ++x) {
                // The shape lists width first, so x varies fastest, then y, then the channel. The
                // values are floats and do not wrap as the byte images do.
                t.values()[(static_cast<size_t>(c) * 200 + y) * 300 + x] = static_cast<float>(c == 0 ? x : y);
            }
        }
    }
    const vx::Tensor<float> out = vx::resize_and_center_crop(t, 100, 100, vx::ops::InterpolateMode::Nearest);
    ASSERT_EQ(out.shape(), (vx::TensorShape{100, 100, 2, 1}));
    for (int x = 0; x < 100; x += 9) {
        // For x = 9 the resized column is 34, which comes from source column 34 * 300 / 150 = 68.
        EXPECT_EQ(out.values()[x], static_cast<float>((x + 25) * 300 / 150)) << x;
        // Skips the first 100 x 100 channel and reads the last row of the second, where y was
        // stored: 99 * 200 / 100 = 198 in each sampled column.
        EXPECT_EQ(out.values()[100 * 100 + 99 * 100 + x], static_cast<float>(99 * 200 / 100)) << x;
    }
}

} // namespace

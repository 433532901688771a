// Detections to masks: area filter, k best and orders; mask geometry under
// growth, shrinking and offsets; merging and inversion; the crop region of a
// mask and the mask resampled over it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detailer/detection_masks.h"

namespace {

using vx::detailer::ADetailerDetection;
using vx::detailer::ADetailerParams;
using vx::detailer::CropRegion;
using vx::detailer::Mask;
using vx::detailer::MaskFilterMethod;
using vx::detailer::MaskSortBy;

ADetailerDetection box(float x1, float y1, float x2, float y2, float confidence = 0.5f) {
    ADetailerDetection d;
    d.x1 = x1, d.y1 = y1, d.x2 = x2, d.y2 = y2, d.confidence = confidence;
    return d;
}

// The half-open bounding box of the non-zero pixels of the w x h image, or all -1.
CropRegion extent(const Mask& m, int32_t w, int32_t h) {
    CropRegion r{-1, -1, -1, -1};
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            if (vx::detailer::mask_at(m, x, y) != 0) {
                if (r.x0 < 0 || x < r.x0) r.x0 = x;
                if (r.y0 < 0) r.y0 = y;
                r.x1 = std::max(r.x1, x + 1);
                r.y1 = y + 1;
            }
        }
    }
    return r;
}

// The pixels of the w x h image the mask holds at 255.
size_t filled(const Mask& m, int32_t w, int32_t h) {
    size_t n = 0;
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            n += vx::detailer::mask_at(m, x, y) == 255 ? 1 : 0;
        }
    }
    return n;
}

std::vector<float> lefts(const std::vector<ADetailerDetection>& ds) {
    std::vector<float> out;
    for (const auto& d : ds) {
        out.push_back(d.x1);
    }
    return out;
}

TEST(DetectionMasks, FilterKBestAndOrder) {
    // 100 x 100 image; areas 100, 400, 2500, 900 (ratios .01, .04, .25, .09).
    const std::vector<ADetailerDetection> found = {box(80, 80, 90, 90, 0.9f), box(0, 0, 20, 20, 0.8f),
                                                   box(40, 40, 90, 90, 0.7f), box(10, 60, 40, 90, 0.6f)};
    ADetailerParams p;
    EXPECT_EQ(lefts(filter_and_sort_detections(found, p, 100, 100)), (std::vector<float>{80, 0, 40, 10}));
    p.mask_min_ratio = 0.04f; // equal is kept
    p.mask_max_ratio = 0.09f;
    EXPECT_EQ(lefts(filter_and_sort_detections(found, p, 100, 100)), (std::vector<float>{0, 10}));

    ADetailerParams k;
    k.mask_k_largest = 2; // by area, best first
    EXPECT_EQ(lefts(filter_and_sort_detections(found, k, 100, 100)), (std::vector<float>{40, 10}));
    k.mask_filter_method = MaskFilterMethod::Confidence;
    EXPECT_EQ(lefts(filter_and_sort_detections(found, k, 100, 100)), (std::vector<float>{80, 0}));
    k.mask_k_largest = 4; // not fewer than the detections: nothing cut
    EXPECT_EQ(filter_and_sort_detections(found, k, 100, 100).size(), 4u);

    ADetailerParams s;
    s.sort_by = MaskSortBy::LeftToRight;
    EXPECT_EQ(lefts(filter_and_sort_detections(found, s, 100, 100)), (std::vector<float>{0, 10, 40, 80}));
    s.sort_by = MaskSortBy::CenterToEdge; // centres (85,85) (10,10) (65,65) (25,75) from (50,50)
    EXPECT_EQ(lefts(filter_and_sort_detections(found, s, 100, 100)), (std::vector<float>{40, 10, 80, 0}));
    s.sort_by = MaskSortBy::Area;
    EXPECT_EQ(lefts(filter_and_sort_detections(found, s, 100, 100)), (std::vector<float>{40, 10, 0, 80}));
}

TEST(DetectionMasks, Geometry) {
    const struct Case {
        const char*        name;
        ADetailerDetection d;
        int32_t            dilate_erode, x_offset, y_offset;
        CropRegion         want; // all -1: no mask
    } cases[] = {
        {"fractional box covers its pixels", box(10.5f, 20.2f, 19.5f, 29.9f), 0, 0, 0, {10, 20, 20, 30}},
        {"dilate 4", box(10, 20, 20, 30), 4, 0, 0, {9, 19, 22, 32}},
        {"erode 4", box(10, 20, 20, 30), -4, 0, 0, {12, 22, 19, 29}},
        {"dilate 3 is symmetric", box(10, 20, 20, 30), 3, 0, 0, {9, 19, 21, 31}},
        {"erode eats the border", box(0, 0, 20, 30), -4, 0, 0, {2, 2, 19, 29}},
        {"dilate stops at the border", box(0, 0, 64, 10), 4, 0, 0, {0, 0, 64, 12}},
        {"offsets move right and up", box(10, 20, 20, 30), 0, 5, 7, {15, 13, 25, 23}},
        {"negative offsets move left and down", box(10, 20, 20, 30), 0, -3, -4, {7, 24, 17, 34}},
        {"cut at the edge", box(50, 0, 60, 10), 0, 10, 0, {60, 0, 64, 10}},
        {"shifted out of the image", box(10, 20, 20, 30), 0, 60, 0, {-1, -1, -1, -1}},
        {"shifted beyond int32 in sum", box(10, 20, 20, 30), 0, 2147483647, -2147483647 - 1, {-1, -1, -1, -1}},
        {"eroded away", box(10, 20, 12, 22), -4, 0, 0, {-1, -1, -1, -1}},
        {"empty box", box(10, 20, 10, 30), 0, 0, 0, {-1, -1, -1, -1}},
        {"box outside clamped", box(-5, -5, 100, 3), 0, 0, 0, {0, 0, 64, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ADetailerParams p;
        p.dilate_erode = c.dilate_erode, p.x_offset = c.x_offset, p.y_offset = c.y_offset;
        const std::vector<Mask> masks = detection_masks({c.d}, p, 64, 48);
        if (c.want.x0 < 0) {
            EXPECT_TRUE(masks.empty());
            continue;
        }
        ASSERT_EQ(masks.size(), 1u);
        const CropRegion got = extent(masks[0], 64, 48);
        EXPECT_EQ(std::vector<int>({got.x0, got.y0, got.x1, got.y1}),
                  std::vector<int>({c.want.x0, c.want.y0, c.want.x1, c.want.y1}));
        // Still a filled rectangle of 0 and 255.
        EXPECT_EQ(filled(masks[0], 64, 48), static_cast<size_t>((got.x1 - got.x0) * (got.y1 - got.y0)));
    }
}

TEST(DetectionMasks, MergeAndInvert) {
    const std::vector<ADetailerDetection> two = {box(0, 0, 10, 10), box(5, 5, 20, 20)};
    ADetailerParams p;
    p.dilate_erode = 0;
    EXPECT_EQ(detection_masks(two, p, 32, 32).size(), 2u);
    p.merge_masks = true;
    std::vector<Mask> merged = detection_masks(two, p, 32, 32);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(filled(merged[0], 32, 32), 100u + 225u - 25u);
    p.invert_mask = true;
    std::vector<Mask> inverted = detection_masks(two, p, 32, 32);
    ASSERT_EQ(inverted.size(), 1u);
    EXPECT_EQ(filled(inverted[0], 32, 32), 32u * 32u - 300u);
    EXPECT_EQ(vx::detailer::mask_at(inverted[0], 0, 0), 0);
    p.merge_masks = false; // each mask inverted on its own
    std::vector<Mask> each = detection_masks(two, p, 32, 32);
    ASSERT_EQ(each.size(), 2u);
    EXPECT_EQ(filled(each[0], 32, 32), 32u * 32u - 100u);
    EXPECT_EQ(filled(each[1], 32, 32), 32u * 32u - 225u);
    EXPECT_TRUE(detection_masks({}, p, 32, 32).empty());
}

// A pass over a large image with many detections holds, per mask, only the
// block its pixels lie in, whatever the image size.
TEST(DetectionMasks, MasksHoldTheirBlockNotTheImage) {
    std::vector<ADetailerDetection> found;
    for (int i = 0; i < 32; ++i) {
        found.push_back(box(100.0f * (i + 1), 50, 100.0f * (i + 1) + 20, 70));
    }
    ADetailerParams p; // dilation 4
    const std::vector<Mask> masks = detection_masks(found, p, 4096, 4096);
    ASSERT_EQ(masks.size(), 32u);
    for (const Mask& m : masks) {
        EXPECT_EQ(m.bytes.size(), 23u * 23u);
    }
    EXPECT_EQ(std::vector<int>({masks[5].x, masks[5].y, masks[5].width, masks[5].height}),
              std::vector<int>({599, 49, 23, 23}));

    // Merged: one block over all of them; inverted: 255 around it.
    p.merge_masks = p.invert_mask = true;
    const std::vector<Mask> one = detection_masks(found, p, 4096, 4096);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].bytes.size(), static_cast<size_t>(3123 * 23));
    EXPECT_EQ(vx::detailer::mask_at(one[0], 4000, 4000), 255);
    EXPECT_EQ(vx::detailer::mask_at(one[0], 510, 60), 0);
    EXPECT_EQ(vx::detailer::mask_at(one[0], 550, 60), 255);
}

// The extent of an inverted mask (255 beside the block it holds) as the
// crop of a whole-image region sees it.
TEST(DetectionMasks, InvertedMasksReachAroundTheirBlock) {
    ADetailerParams p;
    p.dilate_erode = 0, p.invert_mask = true, p.inpaint_only_masked = true, p.inpaint_padding = 0;
    p.inpaint_width = 30, p.inpaint_height = 40;
    auto crop_of = [&](const ADetailerDetection& d, int32_t w, int32_t h) {
        const std::vector<Mask> masks = detection_masks({d}, p, w, h);
        CropRegion              r{-1, -1, -1, -1};
        const bool              found = !masks.empty() && inpaint_crop_region(masks[0], p, w, h, &r);
        return found ? std::vector<int>({r.x0, r.y0, r.x1, r.y1}) : std::vector<int>{};
    };
    // A block of full height on the left: only the columns right of it remain.
    EXPECT_EQ(crop_of(box(0, 0, 10, 40), 40, 40), (std::vector<int>{10, 0, 40, 40}));
    // A block inside the image: the inverted mask spans the image.
    EXPECT_EQ(crop_of(box(10, 10, 20, 20), 40, 40), (std::vector<int>{0, 0, 40, 40}));
    // A block covering the image leaves nothing.
    EXPECT_EQ(crop_of(box(0, 0, 40, 40), 40, 40), std::vector<int>{});
}

TEST(DetectionMasks, CropRegionAndMaskCrop) {
    auto region = [](const ADetailerDetection& d, const ADetailerParams& p, int32_t w, int32_t h) {
        ADetailerParams no_growth = p;
        no_growth.dilate_erode    = 0;
        const std::vector<Mask> masks = detection_masks({d}, no_growth, w, h);
        CropRegion r{-1, -1, -1, -1};
        EXPECT_TRUE(!masks.empty() && inpaint_crop_region(masks[0], p, w, h, &r));
        return std::vector<int>({r.x0, r.y0, r.x1, r.y1});
    };
    ADetailerParams p; // padding 32, 512 x 512 canvas
    // A 10-pixel box near the left edge: padded to [0, 47) x [68, 142), squared to 74, kept inside.
    EXPECT_EQ(region(box(5, 100, 15, 110), p, 640, 480), (std::vector<int>{0, 68, 74, 142}));
    // Wider canvas: the width follows the aspect (ceil of 1.5 x 74), centred.
    p.inpaint_width = 768, p.inpaint_height = 512;
    EXPECT_EQ(region(box(100, 100, 110, 110), p, 640, 480), (std::vector<int>{50, 68, 161, 142}));
    // A region larger than the image is cut to it and moved inside.
    p.inpaint_padding = 400;
    EXPECT_EQ(region(box(600, 400, 610, 410), p, 640, 480), (std::vector<int>{0, 0, 640, 480}));
    ADetailerParams whole;
    whole.inpaint_only_masked = false;
    whole.inpaint_width = 64, whole.inpaint_height = 256;
    EXPECT_EQ(region(box(5, 5, 6, 6), whole, 100, 50), (std::vector<int>{0, 0, 100, 50}));

    Mask empty;
    empty.width = 4, empty.height = 4;
    empty.bytes.assign(16, 0);
    CropRegion unused;
    EXPECT_FALSE(inpaint_crop_region(empty, p, 4, 4, &unused));

    // Nearest pixel: a 4 x 2 mask over [1, 3) x [0, 2) doubled to 4 x 4.
    Mask m;
    m.width = 4, m.height = 2;
    m.bytes = {0, 10, 20, 30, 40, 50, 60, 70};
    const Mask c = crop_mask(m, {1, 0, 3, 2}, 4, 4);
    EXPECT_EQ(c.bytes, (std::vector<uint8_t>{10, 10, 20, 20, 10, 10, 20, 20, 50, 50, 60, 60, 50, 50, 60, 60}));
}

} // namespace

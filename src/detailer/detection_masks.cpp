/*
 * Decides which detections are redrawn, builds a mask for each and works out the image region to
 * repaint around it. The order left by filter_and_sort_detections carries over to the masks of
 * detection_masks, unless they are merged into one. A mask holds bytes just for its own block, and
 * one value, outside, stands for all other pixels. Code that reads or changes a mask therefore has
 * to deal with both parts, which is why mask_extent treats the uncovered pixels separately and
 * inversion flips the two together.
 */
#include "detailer/detection_masks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace vx::detailer {

namespace {

float box_area(const ADetailerDetection& d) { return std::max(d.x2 - d.x1, 0.0f) * std::max(d.y2 - d.y1, 0.0f); }

// A box bound as a pixel index in [0, limit]; NaN reads as 0.
int32_t pixel_bound(double v, int32_t limit) {
    // The negated test also catches NaN. Bounds are compared as doubles before the cast, because
    // casting a value that int32_t cannot hold is undefined.
    if (!(v > 0.0)) {
        return 0;
    }
    return v >= static_cast<double>(limit) ? limit : static_cast<int32_t>(v);
}

// The mask of one detection: its box filled, moved by the offsets and grown
// or shrunk, as the rectangle it stays (pixels outside the image count as
// 0, so shrinking eats in from the border). Empty when nothing is left.
Mask detection_mask(const ADetailerDetection& d, const ADetailerParams& params, int32_t width, int32_t height) {
    // Rounding outward includes every pixel the box touches: 10.3 to 20.2 becomes the half-open
    // range [10, 21).
    int64_t x0 = pixel_bound(std::floor(static_cast<double>(d.x1)), width);
    int64_t x1 = pixel_bound(std::ceil(static_cast<double>(d.x2)), width);
    int64_t y0 = pixel_bound(std::floor(static_cast<double>(d.y1)), height);
    int64_t y1 = pixel_bound(std::ceil(static_cast<double>(d.y2)), height);
    // Clamps the rectangle to the image and tells whether anything is left. It runs after each
    // step, so a part shifted off the image is lost for good and the later growth starts from the
    // clipped edge.
    auto clip  = [&] {
        x0 = std::clamp<int64_t>(x0, 0, width), x1 = std::clamp<int64_t>(x1, 0, width);
        y0 = std::clamp<int64_t>(y0, 0, height), y1 = std::clamp<int64_t>(y1, 0, height);
        return x0 < x1 && y0 < y1;
    };
    if (!clip()) {
        return {};
    }
    x0 += params.x_offset, x1 += params.x_offset;
    // Rows count downward while a positive y_offset means up, hence the subtraction.
    y0 -= params.y_offset, y1 -= params.y_offset;
    if (!clip()) {
        return {};
    }
    if (params.dilate_erode != 0) {
        // A pixel takes the maximum (dilation) or minimum (erosion) over the
        // window of offsets [-lo, hi].
        const int64_t k  = std::abs(static_cast<int64_t>(params.dilate_erode));
        // An even side makes the window lopsided. For 4, lo is 2 and hi is 1: dilation turns [10,
        // 20) into [9, 22), and erosion turns it into [12, 19). A side of 1 changes nothing.
        const int64_t lo = k / 2;
        const int64_t hi = k - 1 - lo;
        if (params.dilate_erode > 0) {
            x0 -= hi, y0 -= hi, x1 += lo, y1 += lo;
        } else {
            x0 += lo, y0 += lo, x1 -= hi, y1 -= hi;
        }
        if (!clip()) {
            return {};
        }
    }
    Mask mask;
    mask.x      = static_cast<int32_t>(x0);
    mask.y      = static_cast<int32_t>(y0);
    mask.width  = static_cast<int32_t>(x1 - x0);
    mask.height = static_cast<int32_t>(y1 - y0);
    mask.bytes.assign(static_cast<size_t>(mask.width) * static_cast<size_t>(mask.height), 255);
    return mask;
}

// All masks as one: the pixel-wise maximum over the block that covers them.
Mask merged(const std::vector<Mask>& masks) {
    // The extremes let the first mask set all four bounds. The list must not be empty, since
    // masks[0] is read below.
    int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
    for (const Mask& m : masks) {
        x0 = std::min<int64_t>(x0, m.x), y0 = std::min<int64_t>(y0, m.y);
        x1 = std::max<int64_t>(x1, int64_t(m.x) + m.width), y1 = std::max<int64_t>(y1, int64_t(m.y) + m.height);
    }
    const CropRegion block{static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1),
                           static_cast<int32_t>(y1)};
    // Starts from the first mask spread over the whole block, so the loop only has to fold in the
    // others.
    Mask out = mask_window(masks[0], block);
    for (size_t i = 1; i < masks.size(); ++i) {
        const Mask& m = masks[i];
        for (int64_t y = 0; y < m.height; ++y) {
            for (int64_t x = 0; x < m.width; ++x) {
                // Shifts the mask's own coordinates to those of the block: a mask at x = 25 in a
                // block starting at 10 writes from column 15.
                uint8_t& v = out.bytes[static_cast<size_t>((m.y - y0 + y) * out.width + (m.x - x0 + x))];
                v          = std::max(v, m.bytes[static_cast<size_t>(y * m.width + x)]);
            }
        }
    }
    return out;
}

// The half-open box of the image pixels where the mask is not 0; false when
// there are none.
bool mask_extent(const Mask& mask, int32_t width, int32_t height, CropRegion* box) {
    // The bounds start inverted, so x_max is still -1 at the end if no pixel was taken.
    int64_t x_min = width, y_min = height, x_max = -1, y_max = -1;
    auto    take  = [&](int64_t ax, int64_t ay, int64_t bx, int64_t by) { // inclusive corners
        x_min = std::min(x_min, ax), y_min = std::min(y_min, ay);
        x_max = std::max(x_max, bx), y_max = std::max(y_max, by);
    };
    // Starts at the first row inside the image; a mask at y = -3 begins with its row 3.
    for (int64_t y = std::max<int64_t>(0, -int64_t(mask.y)); y < mask.height && mask.y + y < height; ++y) {
        const uint8_t* row = mask.bytes.data() + static_cast<size_t>(y) * mask.width;
        for (int64_t x = std::max<int64_t>(0, -int64_t(mask.x)); x < mask.width && mask.x + x < width; ++x) {
            if (row[x] != 0) {
                take(mask.x + x, mask.y + y, mask.x + x, mask.y + y);
            }
        }
    }
    if (mask.outside != 0) {
        // The image pixels the bytes leave out: whole rows or columns when
        // the covered block spans the image the other way, else the image.
        const int64_t cx0 = std::clamp<int64_t>(mask.x, 0, width);
        const int64_t cx1 = std::clamp<int64_t>(int64_t(mask.x) + mask.width, 0, width);
        const int64_t cy0 = std::clamp<int64_t>(mask.y, 0, height);
        const int64_t cy1 = std::clamp<int64_t>(int64_t(mask.y) + mask.height, 0, height);
        const bool    all_rows = cy0 == 0 && cy1 == height;
        const bool    all_cols = cx0 == 0 && cx1 == width;
        // When the block covers the whole image, no pixel reads the outside value, so it must not
        // widen the box.
        if (!(all_rows && all_cols && cx0 < cx1 && cy0 < cy1)) {
            int64_t ox0 = 0, ox1 = width, oy0 = 0, oy1 = height;
            if (all_rows && cx0 < cx1) {
                // For width 100, a block over columns [0, 30) leaves [30, 100) uncovered. A block
                // over [20, 60) leaves pixels on both sides, so the range becomes the full width.
                ox0 = cx0 > 0 ? 0 : cx1, ox1 = cx1 < width ? width : cx0;
            } else if (all_cols && cy0 < cy1) {
                oy0 = cy0 > 0 ? 0 : cy1, oy1 = cy1 < height ? height : cy0;
            }
            // The ranges are half-open and take expects inclusive corners.
            take(ox0, oy0, ox1 - 1, oy1 - 1);
        }
    }
    if (x_max < 0) {
        return false;
    }
    *box = {static_cast<int32_t>(x_min), static_cast<int32_t>(y_min), static_cast<int32_t>(x_max + 1),
            static_cast<int32_t>(y_max + 1)};
    return true;
}

} // namespace

std::vector<ADetailerDetection> filter_and_sort_detections(std::vector<ADetailerDetection> detections,
                                                           const ADetailerParams& params, uint32_t width,
                                                           uint32_t height) {
    const float image_area = static_cast<float>(width) * static_cast<float>(height);
    std::vector<ADetailerDetection> kept;
    for (const ADetailerDetection& d : detections) {
        const float ratio = box_area(d) / image_area;
        // Both limits are inclusive: a box exactly at either ratio stays.
        if (!(ratio < params.mask_min_ratio) && !(ratio > params.mask_max_ratio)) {
            kept.push_back(d);
        }
    }
    // A negative count reads as 0 and keeps all. A count that reaches the number of boxes also
    // skips the ranking, so they stay in the order they came in.
    const size_t k = static_cast<size_t>(std::max(params.mask_k_largest, 0));
    if (k >= 1 && k < kept.size()) {
        auto better = [&](const ADetailerDetection& a, const ADetailerDetection& b) {
            return params.mask_filter_method == MaskFilterMethod::Confidence ? a.confidence > b.confidence
                                                                             : box_area(a) > box_area(b);
        };
        // Only the first k places are put in order, best first, and that order is final when
        // sort_by is None. Ties may fall either way, since partial_sort is not stable.
        std::partial_sort(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(k), kept.end(), better);
        kept.resize(k);
    }
    const float cx = static_cast<float>(width) / 2.0f;
    const float cy = static_cast<float>(height) / 2.0f;
    // Runs after the cut, so it changes the order of the survivors but not which boxes survive.
    switch (params.sort_by) {
        case MaskSortBy::LeftToRight:
            std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.x1 < b.x1; });
            break;
        case MaskSortBy::CenterToEdge: {
            // The squared distance sorts the same way as the distance and needs no square root.
            auto distance = [&](const ADetailerDetection& d) {
                const float dx = (d.x1 + d.x2) / 2.0f - cx;
                const float dy = (d.y1 + d.y2) / 2.0f - cy;
                return dx * dx + dy * dy;
            };
            std::sort(kept.begin(), kept.end(), [&](const auto& a, const auto& b) { return distance(a) < distance(b); });
            break;
        }
        case MaskSortBy::Area:
            std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return box_area(a) > box_area(b); });
            break;
        case MaskSortBy::None:
            break;
    }
    return kept;
}

std::vector<Mask> detection_masks(const std::vector<ADetailerDetection>& detections, const ADetailerParams& params,
                                  int32_t width, int32_t height) {
    std::vector<Mask> masks;
    for (const ADetailerDetection& d : detections) {
        Mask mask = detection_mask(d, params, width, height);
        if (!mask.bytes.empty()) {
            masks.push_back(std::move(mask));
        }
    }
    // Merging has to come before inversion. Inverting two separate boxes first and then taking the
    // maximum would give 255 everywhere, while this order leaves both boxes at 0.
    if (params.merge_masks && !masks.empty()) {
        Mask one = merged(masks);
        masks.clear();
        masks.push_back(std::move(one));
    }
    if (params.invert_mask) {
        for (Mask& mask : masks) {
            for (uint8_t& v : mask.bytes) {
                v = static_cast<uint8_t>(255 - v);
            }
            // The uncovered pixels must flip with the bytes, or the image around the box would
            // keep its old value.
            mask.outside = static_cast<uint8_t>(255 - mask.outside);
        }
    }
    return masks;
}

bool inpaint_crop_region(const Mask& mask, const ADetailerParams& params, int32_t W, int32_t H, CropRegion* crop) {
    CropRegion box;
    // Tested before the whole-image case, so an empty mask gives false in both modes.
    if (!mask_extent(mask, W, H, &box)) {
        return false;
    }
    if (!params.inpaint_only_masked) {
        *crop = {0, 0, W, H};
        return true;
    }
    const int64_t p  = params.inpaint_padding;
    int64_t       x0 = std::max<int64_t>(box.x0 - p, 0);
    int64_t       y0 = std::max<int64_t>(box.y0 - p, 0);
    const int64_t x1 = std::min<int64_t>(box.x1 + p, W);
    const int64_t y1 = std::min<int64_t>(box.y1 + p, H);

    // The shorter side is extended to reach the canvas aspect and the longer one is kept. A padded
    // box of 100 x 200 with a 512 x 512 canvas has ratio 0.5, below 1, so its width grows to 200.
    const float aspect = static_cast<float>(params.inpaint_width) / static_cast<float>(params.inpaint_height);
    int64_t     cw     = x1 - x0;
    int64_t     ch     = y1 - y0;
    if (static_cast<float>(cw) / static_cast<float>(ch) >= aspect) {
        ch = static_cast<int64_t>(std::ceil(static_cast<float>(cw) / aspect));
    } else {
        cw = static_cast<int64_t>(std::ceil(aspect * static_cast<float>(ch)));
    }
    // If the image is too small for the extended side, the crop is cut to the image and no longer
    // has the canvas aspect.
    cw = std::min<int64_t>(cw, W);
    ch = std::min<int64_t>(ch, H);

    const int64_t cx = (x0 + x1) / 2;
    const int64_t cy = (y0 + y1) / 2;
    // Moves the crop inward instead of trimming it. With W = 1000, a padded range of 900 to 1000
    // and cw = 200, the centre is 950; the start of 850 is pulled back to 800, giving 800 to 1000.
    x0               = std::max<int64_t>(std::min<int64_t>(cx - cw / 2, W - cw), 0);
    y0               = std::max<int64_t>(std::min<int64_t>(cy - ch / 2, H - ch), 0);
    *crop = {static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x0 + cw),
             static_cast<int32_t>(y0 + ch)};
    return true;
}

Mask crop_mask(const Mask& mask, const CropRegion& crop, int32_t out_width, int32_t out_height) {
    Mask out;
    out.width  = out_width;
    out.height = out_height;
    try {
        out.bytes.resize(static_cast<size_t>(out_width) * static_cast<size_t>(out_height));
    } catch (const std::bad_alloc&) {
        // Width and height stay set on this path, so a caller has to look at the bytes to notice
        // the failure.
        out.bytes.clear();
        return out;
    }
    const float sx = static_cast<float>(crop.x1 - crop.x0) / static_cast<float>(out_width);
    const float sy = static_cast<float>(crop.y1 - crop.y0) / static_cast<float>(out_height);
    for (int32_t y = 0; y < out_height; ++y) {
        // Takes the source pixel under the centre of the output pixel. A crop 100 high resampled
        // to 50 has a step of 2, so rows 0 and 1 read crop rows 1 and 3. No blending takes place,
        // so a mask of 0 and 255 stays one.
        const int64_t my = static_cast<int64_t>((static_cast<float>(y) + 0.5f) * sy) + crop.y0;
        for (int32_t x = 0; x < out_width; ++x) {
            const int64_t mx = static_cast<int64_t>((static_cast<float>(x) + 0.5f) * sx) + crop.x0;
            out.bytes[static_cast<size_t>(y) * out_width + x] = mask_at(mask, mx, my);
        }
    }
    return out;
}

Mask mask_window(const Mask& mask, const CropRegion& window) {
    Mask out;
    out.x       = window.x0;
    out.y       = window.y0;
    // A reversed window gives an empty mask instead of a negative size.
    out.width   = std::max(window.x1 - window.x0, 0);
    out.height  = std::max(window.y1 - window.y0, 0);
    // Beyond the window the result reads as this value, even where the source mask had bytes of
    // its own.
    out.outside = mask.outside;
    out.bytes.resize(static_cast<size_t>(out.width) * static_cast<size_t>(out.height));
    for (int64_t y = 0; y < out.height; ++y) {
        for (int64_t x = 0; x < out.width; ++x) {
            out.bytes[static_cast<size_t>(y * out.width + x)] = mask_at(mask, window.x0 + x, window.y0 + y);
        }
    }
    return out;
}

} // namespace vx::detailer

#include "detailer/detection_masks.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace vx::detailer {

namespace {

float box_area(const ADetailerDetection& d) { return std::max(d.x2 - d.x1, 0.0f) * std::max(d.y2 - d.y1, 0.0f); }

// A box bound as a pixel index in [0, limit]; NaN reads as 0.
int32_t pixel_bound(double v, int32_t limit) {
    if (!(v > 0.0)) {
        return 0;
    }
    return v >= static_cast<double>(limit) ? limit : static_cast<int32_t>(v);
}

// One line of a 0/255 mask through the max (dilate) or min (erode) filter
// over the window [i - lo, i + hi]; pixels outside the line count as 0.
void morph_line(const uint8_t* in, uint8_t* out, int32_t n, ptrdiff_t step, int32_t lo, int32_t hi, bool dilate,
                std::vector<int32_t>& prefix) {
    prefix.assign(static_cast<size_t>(n) + 1, 0);
    for (int32_t i = 0; i < n; ++i) {
        prefix[i + 1] = prefix[i] + (in[i * step] != 0 ? 1 : 0);
    }
    const int32_t k = lo + hi + 1;
    for (int32_t i = 0; i < n; ++i) {
        const int64_t first = std::max<int64_t>(static_cast<int64_t>(i) - lo, 0);
        const int64_t last  = std::min<int64_t>(static_cast<int64_t>(i) + hi, n - 1);
        const int32_t count = prefix[last + 1] - prefix[first];
        out[i * step]       = (dilate ? count > 0 : count == k) ? 255 : 0;
    }
}

void dilate_erode(Mask& mask, int32_t amount) {
    const int32_t k      = amount < 0 ? -amount : amount;
    const int32_t lo     = k / 2;
    const int32_t hi     = k - 1 - lo;
    const bool    dilate = amount > 0;
    const int32_t w = mask.width, h = mask.height;
    std::vector<uint8_t> rows(mask.bytes.size());
    std::vector<int32_t> prefix;
    for (int32_t y = 0; y < h; ++y) {
        morph_line(mask.bytes.data() + static_cast<size_t>(y) * w, rows.data() + static_cast<size_t>(y) * w, w, 1, lo,
                   hi, dilate, prefix);
    }
    for (int32_t x = 0; x < w; ++x) {
        morph_line(rows.data() + x, mask.bytes.data() + x, h, w, lo, hi, dilate, prefix);
    }
}

void shift(Mask& mask, int32_t x_offset, int32_t y_offset) {
    std::vector<uint8_t> moved(mask.bytes.size(), 0);
    const int64_t w = mask.width, h = mask.height;
    for (int64_t y = 0; y < h; ++y) {
        const int64_t ny = y - static_cast<int64_t>(y_offset);
        if (ny < 0 || ny >= h) {
            continue;
        }
        for (int64_t x = 0; x < w; ++x) {
            const int64_t nx = x + static_cast<int64_t>(x_offset);
            if (nx >= 0 && nx < w) {
                moved[ny * w + nx] = mask.bytes[y * w + x];
            }
        }
    }
    mask.bytes.swap(moved);
}

} // namespace

std::vector<ADetailerDetection> filter_and_sort_detections(std::vector<ADetailerDetection> detections,
                                                           const ADetailerParams& params, uint32_t width,
                                                           uint32_t height) {
    const float image_area = static_cast<float>(width) * static_cast<float>(height);
    std::vector<ADetailerDetection> kept;
    for (const ADetailerDetection& d : detections) {
        const float ratio = box_area(d) / image_area;
        if (!(ratio < params.mask_min_ratio) && !(ratio > params.mask_max_ratio)) {
            kept.push_back(d);
        }
    }
    const size_t k = static_cast<size_t>(std::max(params.mask_k_largest, 0));
    if (k >= 1 && k < kept.size()) {
        auto better = [&](const ADetailerDetection& a, const ADetailerDetection& b) {
            return params.mask_filter_method == MaskFilterMethod::Confidence ? a.confidence > b.confidence
                                                                             : box_area(a) > box_area(b);
        };
        std::partial_sort(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(k), kept.end(), better);
        kept.resize(k);
    }
    const float cx = static_cast<float>(width) / 2.0f;
    const float cy = static_cast<float>(height) / 2.0f;
    switch (params.sort_by) {
        case MaskSortBy::LeftToRight:
            std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.x1 < b.x1; });
            break;
        case MaskSortBy::CenterToEdge: {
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
        Mask mask;
        mask.width  = width;
        mask.height = height;
        mask.bytes.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
        const int32_t x0 = pixel_bound(std::floor(static_cast<double>(d.x1)), width);
        const int32_t x1 = pixel_bound(std::ceil(static_cast<double>(d.x2)), width);
        const int32_t y0 = pixel_bound(std::floor(static_cast<double>(d.y1)), height);
        const int32_t y1 = pixel_bound(std::ceil(static_cast<double>(d.y2)), height);
        for (int32_t y = y0; y < y1; ++y) {
            std::fill_n(mask.bytes.begin() + static_cast<ptrdiff_t>(y) * width + x0, std::max(x1 - x0, 0), 255);
        }
        if (params.x_offset != 0 || params.y_offset != 0) {
            shift(mask, params.x_offset, params.y_offset);
        }
        if (params.dilate_erode != 0) {
            dilate_erode(mask, params.dilate_erode);
        }
        if (std::any_of(mask.bytes.begin(), mask.bytes.end(), [](uint8_t v) { return v != 0; })) {
            masks.push_back(std::move(mask));
        }
    }
    if (params.merge_masks && !masks.empty()) {
        Mask merged = std::move(masks[0]);
        for (size_t i = 1; i < masks.size(); ++i) {
            for (size_t p = 0; p < merged.bytes.size(); ++p) {
                merged.bytes[p] = std::max(merged.bytes[p], masks[i].bytes[p]);
            }
        }
        masks.clear();
        masks.push_back(std::move(merged));
    }
    if (params.invert_mask) {
        for (Mask& mask : masks) {
            for (uint8_t& v : mask.bytes) {
                v = static_cast<uint8_t>(255 - v);
            }
        }
    }
    return masks;
}

bool inpaint_crop_region(const Mask& mask, const ADetailerParams& params, CropRegion* crop) {
    const int32_t W = mask.width, H = mask.height;
    int32_t x_min = W, y_min = H, x_max = -1, y_max = -1;
    for (int32_t y = 0; y < H; ++y) {
        const uint8_t* row = mask.bytes.data() + static_cast<size_t>(y) * W;
        for (int32_t x = 0; x < W; ++x) {
            if (row[x] != 0) {
                x_min = std::min(x_min, x), x_max = std::max(x_max, x);
                y_min = std::min(y_min, y), y_max = std::max(y_max, y);
            }
        }
    }
    if (x_max < 0) {
        return false;
    }
    if (!params.inpaint_only_masked) {
        *crop = {0, 0, W, H};
        return true;
    }
    const int64_t p  = params.inpaint_padding;
    int64_t       x0 = std::max<int64_t>(x_min - p, 0);
    int64_t       y0 = std::max<int64_t>(y_min - p, 0);
    const int64_t x1 = std::min<int64_t>(x_max + 1 + p, W);
    const int64_t y1 = std::min<int64_t>(y_max + 1 + p, H);

    const float aspect = static_cast<float>(params.inpaint_width) / static_cast<float>(params.inpaint_height);
    int64_t     cw     = x1 - x0;
    int64_t     ch     = y1 - y0;
    if (static_cast<float>(cw) / static_cast<float>(ch) >= aspect) {
        ch = static_cast<int64_t>(std::ceil(static_cast<float>(cw) / aspect));
    } else {
        cw = static_cast<int64_t>(std::ceil(aspect * static_cast<float>(ch)));
    }
    cw = std::min<int64_t>(cw, W);
    ch = std::min<int64_t>(ch, H);

    const int64_t cx = (x0 + x1) / 2;
    const int64_t cy = (y0 + y1) / 2;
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
        out.bytes.clear();
        return out;
    }
    const float sx = static_cast<float>(crop.x1 - crop.x0) / static_cast<float>(out_width);
    const float sy = static_cast<float>(crop.y1 - crop.y0) / static_cast<float>(out_height);
    for (int32_t y = 0; y < out_height; ++y) {
        const int32_t my = std::clamp(static_cast<int32_t>((static_cast<float>(y) + 0.5f) * sy) + crop.y0, 0,
                                      mask.height - 1);
        for (int32_t x = 0; x < out_width; ++x) {
            const int32_t mx = std::clamp(static_cast<int32_t>((static_cast<float>(x) + 0.5f) * sx) + crop.x0, 0,
                                          mask.width - 1);
            out.bytes[static_cast<size_t>(y) * out_width + x] = mask.bytes[static_cast<size_t>(my) * mask.width + mx];
        }
    }
    return out;
}

} // namespace vx::detailer

/*
 * Prepares the detector's square input and turns its raw output back into boxes on the source
 * image. letterbox_image stores the scale and padding it used, and decode_detections undoes them,
 * so both calls need the same input side and the same source image. Decoding walks the anchors
 * grid by grid, drops weak scores before it computes a box, then sorts what is left and suppresses
 * overlaps. The suppression relies on that sort, because a box is compared only with stronger ones
 * already kept.
 */
#include "detailer/detection_decoding.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "detailer/image_ops.h"

namespace vx::detailer {

namespace {

// The output lists the anchors grid by grid in this order, so reordering the strides would pair
// anchors with wrong cell positions.
constexpr int kStrides[] = {8, 16, 32};

// Each branch calls exp on a value that is not positive. With a single formula, x = 100 would
// overflow float in exp(x) and give infinity over infinity, a NaN.
float logistic(float x) {
    if (x >= 0.0f) {
        return 1.0f / (1.0f + std::exp(-x));
    }
    const float e = std::exp(x);
    return e / (1.0f + e);
}

// The expected bin index under a softmax over `count` bins spaced `stride`
// floats apart; 0 when the weights do not sum to a positive value.
float expected_bin(const float* bins, int64_t stride, int32_t count) {
    // Subtracting the largest weight keeps every exponent at or below 0, so exp cannot overflow.
    // The quotient is unchanged, since the common factor cancels.
    float high = bins[0];
    for (int32_t i = 1; i < count; ++i) {
        high = std::max(high, bins[i * stride]);
    }
    float sum      = 0.0f;
    float weighted = 0.0f;
    for (int32_t i = 0; i < count; ++i) {
        const float e = std::exp(bins[i * stride] - high);
        sum += e;
        weighted += e * static_cast<float>(i);
    }
    return sum > 0.0f ? weighted / sum : 0.0f;
}

// NaN fails both comparisons and passes through; the size test in decode_detections then drops the
// box.
float clamp_to(float v, float bound) {
    if (v < 0.0f) {
        return 0.0f;
    }
    return v > bound ? bound : v;
}

} // namespace

LetterboxInput letterbox_image(const Image& image, int32_t input_size) {
    const int64_t  S = input_size;
    LetterboxInput out;
    out.tensor = vx::Tensor<float>::full({S, S, 3, 1}, 114.0f / 255.0f);
    // The smaller ratio makes both sides fit. A 1280 x 720 image at side 640 gets min(0.5, 0.889)
    // = 0.5, so it becomes 640 x 360 with pad_x 0 and pad_y 140.
    out.scale  = std::min(static_cast<float>(S) / static_cast<float>(image.width),
                          static_cast<float>(S) / static_cast<float>(image.height));
    // The lower bound of 1 keeps very thin images visible: 10000 x 4 at side 640 would otherwise
    // round to a height of 0.
    const int64_t new_w =
        std::clamp<int64_t>(std::lround(static_cast<float>(image.width) * out.scale), 1, S);
    const int64_t new_h =
        std::clamp<int64_t>(std::lround(static_cast<float>(image.height) * out.scale), 1, S);
    out.pad_x = static_cast<int32_t>((S - new_w) / 2);
    out.pad_y = static_cast<int32_t>((S - new_h) / 2);
    float* data = out.tensor.values().data();
    for (int64_t i = 0; i < new_h; ++i) {
        // Maps pixel centres to pixel centres. At scale 0.5, row 0 samples source row 0.5, midway
        // between rows 0 and 1.
        const float sy = (static_cast<float>(i) + 0.5f) / out.scale - 0.5f;
        for (int64_t j = 0; j < new_w; ++j) {
            const float   sx  = (static_cast<float>(j) + 0.5f) / out.scale - 0.5f;
            const int64_t at  = (i + out.pad_y) * S + j + out.pad_x;
            for (int c = 0; c < 3; ++c) {
                // The tensor is planar: each channel fills its own block of S * S floats, with x
                // running fastest.
                data[c * S * S + at] = bilinear_channel(image, sx, sy, c);
            }
        }
    }
    return out;
}

// Two 10 x 10 boxes shifted by 5 along one axis share 50 of 150 pixels, which gives 1/3.
float box_iou(const ADetailerDetection& a, const ADetailerDetection& b) {
    const float iw    = std::max(std::min(a.x2, b.x2) - std::max(a.x1, b.x1), 0.0f);
    const float ih    = std::max(std::min(a.y2, b.y2) - std::max(a.y1, b.y1), 0.0f);
    const float inter = iw * ih;
    const float area_a = std::max(a.x2 - a.x1, 0.0f) * std::max(a.y2 - a.y1, 0.0f);
    const float area_b = std::max(b.x2 - b.x1, 0.0f) * std::max(b.y2 - b.y1, 0.0f);
    const float uni    = area_a + area_b - inter;
    return uni > 0.0f ? inter / uni : 0.0f;
}

std::vector<ADetailerDetection> decode_detections(const vx::Tensor<float>& output, const LetterboxInput& letterbox,
                                                  uint32_t width, uint32_t height, int32_t reg_max,
                                                  int32_t num_classes, const ADetailerParams& params) {
    if (output.dim() < 2 || output.empty()) {
        return {};
    }
    const int64_t A = output.shape()[0];
    const int64_t C = output.shape()[1];
    if (C != 4 * static_cast<int64_t>(reg_max) + num_classes) {
        LOG_ERROR("unexpected YOLOv8 output channels: %lld", (long long)C);
        return {};
    }
    const int64_t S        = params.input_size;
    // One anchor per cell of the three grids: side 640 gives 6400 + 1600 + 400 = 8400.
    const int64_t expected = (S / 8) * (S / 8) + (S / 16) * (S / 16) + (S / 32) * (S / 32);
    if (A != expected || output.numel() < A * C) {
        LOG_ERROR("unexpected YOLOv8 anchor count: %lld (expected %lld)", (long long)A, (long long)expected);
        return {};
    }
    const float* v = output.values().data();
    const float  w = static_cast<float>(width);
    const float  h = static_cast<float>(height);

    std::vector<ADetailerDetection> candidates;
    int64_t                         first = 0; // first anchor of the grid
    for (int stride : kStrides) {
        const int64_t grid = S / stride;
        for (int64_t local = 0; local < grid * grid; ++local) {
            const int64_t a     = first + local;
            float         best  = 0.0f;
            int32_t       label = 0;
            for (int32_t k = 0; k < num_classes; ++k) {
                // The class channels follow the 4 * reg_max box channels.
                const float p = logistic(v[(4 * static_cast<int64_t>(reg_max) + k) * A + a]);
                // The strict comparison gives a tie to the lower class index.
                if (p > best) {
                    best  = p;
                    label = k;
                }
            }
            if (!(best >= params.confidence)) {
                continue;
            }
            float side[4];
            for (int s = 0; s < 4; ++s) {
                // Sides come in the order left, top, right, bottom, as distances from the cell
                // centre in units of the stride. Neighbouring bins of one anchor lie A floats
                // apart.
                side[s] = expected_bin(v + static_cast<int64_t>(s) * reg_max * A + a, A, reg_max);
            }
            const int64_t row = local / grid;
            const int64_t col = local - row * grid;
            const float   fs  = static_cast<float>(stride);
            const float   cx  = (static_cast<float>(col) + 0.5f) * fs;
            const float   cy  = (static_cast<float>(row) + 0.5f) * fs;
            ADetailerDetection d;
            // With stride 8, column 10 has its centre at 84; a left distance of 2 gives 68, and
            // with no padding and scale 0.5 the source x is 136.
            d.x1         = clamp_to((cx - side[0] * fs - letterbox.pad_x) / letterbox.scale, w);
            d.y1         = clamp_to((cy - side[1] * fs - letterbox.pad_y) / letterbox.scale, h);
            d.x2         = clamp_to((cx + side[2] * fs - letterbox.pad_x) / letterbox.scale, w);
            d.y2         = clamp_to((cy + side[3] * fs - letterbox.pad_y) / letterbox.scale, h);
            d.confidence = best;
            d.class_id   = label;
            // A box lying wholly in the padding collapses to zero width or height when clamped,
            // and is dropped here.
            if (d.x2 > d.x1 && d.y2 > d.y1) {
                candidates.push_back(d);
            }
        }
        first += grid * grid;
    }

    // The stable sort keeps equal scores in anchor order, so the same output gives the same result
    // each time.
    std::stable_sort(candidates.begin(), candidates.end(), [](const ADetailerDetection& a, const ADetailerDetection& b) {
        return a.confidence > b.confidence;
    });
    std::vector<ADetailerDetection> kept;
    for (const ADetailerDetection& candidate : candidates) {
        if (static_cast<int64_t>(kept.size()) >= params.max_detections) {
            break;
        }
        // Only kept boxes suppress others; a box that was itself suppressed has no effect on later
        // ones.
        const bool suppressed = std::any_of(kept.begin(), kept.end(), [&](const ADetailerDetection& k) {
            return k.class_id == candidate.class_id && box_iou(k, candidate) > params.nms_threshold;
        });
        if (!suppressed) {
            kept.push_back(candidate);
        }
    }
    return kept;
}

std::string object_name(const std::vector<std::string>& class_names, int32_t class_id) {
    if (class_id >= 0 && static_cast<size_t>(class_id) < class_names.size() && !class_names[class_id].empty()) {
        return class_names[class_id];
    }
    return "class_" + std::to_string(class_id);
}

} // namespace vx::detailer

/*
 * Computes position tables on the host as flat float vectors, token after token, with each token's
 * values side by side. Both image tables walk the grid row by row with x running fastest, so token
 * t means the same cell in each, and both first refuse a width that cannot be cut into quarters.
 * The rotary tables write each angle through put_rotation, which fixes the order of the four
 * matrix entries. The functions share no state.
 */
#include "model/diffusion/minit2i/minit2i_tables.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace MiniT2I {

namespace {

void put_rotation(std::vector<float>& out, float angle) {
    const float c = std::cos(angle), s = std::sin(angle);
    out.push_back(c);
    out.push_back(-s);
    out.push_back(s);
    out.push_back(c);
}

// Zero needs its own test because 0 % 4 is also 0; a width of 6 fails on the remainder.
void require_quarters(int64_t width, const char* what) {
    if (width <= 0 || width % 4 != 0) {
        throw std::invalid_argument(std::string("MiniT2I: ") + what + " " + std::to_string(width) +
                                    " is not a positive multiple of 4");
    }
}

} // namespace

std::vector<float> make_2d_sincos_pos_embed(int64_t grid, int64_t dim) {
    require_quarters(dim, "position embedding width");
    const int64_t q = dim / 4;
    std::vector<float> omega(static_cast<size_t>(q));
    // A width of 8 gives q = 2 and omega 1 and 0.01, so the token at x = 1, y = 0 gets sin 1, sin
    // 0.01, cos 1, cos 0.01, 0, 0, 1, 1.
    for (int64_t k = 0; k < q; ++k) {
        omega[k] = 1.0f / std::pow(10000.0f, static_cast<float>(k) / static_cast<float>(q));
    }
    std::vector<float> out;
    out.reserve(static_cast<size_t>(grid * grid * dim));
    for (int64_t y = 0; y < grid; ++y) {
        for (int64_t x = 0; x < grid; ++x) {
            for (int64_t k = 0; k < q; ++k) out.push_back(std::sin(omega[k] * static_cast<float>(x)));
            for (int64_t k = 0; k < q; ++k) out.push_back(std::cos(omega[k] * static_cast<float>(x)));
            for (int64_t k = 0; k < q; ++k) out.push_back(std::sin(omega[k] * static_cast<float>(y)));
            for (int64_t k = 0; k < q; ++k) out.push_back(std::cos(omega[k] * static_cast<float>(y)));
        }
    }
    return out;
}

std::vector<float> make_text_rope(int64_t length, int64_t head_dim) {
    const int64_t half = head_dim / 2;
    std::vector<float> inv(static_cast<size_t>(half > 0 ? half : 0));
    for (int64_t k = 0; k < half; ++k) {
        // With a single frequency the divisor half - 1 is zero and the exponent would be NaN, so
        // it is set to 0. Otherwise a head width of 8 gives (6/8)/3 = 0.25 per k, hence the
        // frequencies 1, 0.1, 0.01 and 0.001.
        const float e = half == 1 ? 0.0f
                                  : static_cast<float>(k) * ((static_cast<float>(head_dim - 2) / static_cast<float>(head_dim)) /
                                                             static_cast<float>(half - 1));
        inv[k] = 1.0f / std::pow(10000.0f, e);
    }
    // The quotient is exactly 1 for two or more tokens, so positions are whole numbers; a single
    // token takes the other branch, which avoids 0/0.
    const float step =
        length > 1 ? static_cast<float>(length - 1) / static_cast<float>(length - 1) : 0.0f;
    std::vector<float> out;
    out.reserve(static_cast<size_t>((length > 0 ? length : 0) * (half > 0 ? half : 0) * 4));
    for (int64_t i = 0; i < length; ++i) {
        const float pos = static_cast<float>(i) * step;
        for (int64_t k = 0; k < half; ++k) {
            put_rotation(out, pos * inv[k]);
        }
    }
    return out;
}

Rope::Embedding make_vision_rope(int64_t grid, int64_t head_dim) {
    require_quarters(head_dim, "head width");
    const int64_t q = head_dim / 4;
    std::vector<float> inv(static_cast<size_t>(q));
    for (int64_t k = 0; k < q; ++k) {
        inv[k] = 1.0f / std::pow(10000.0f, static_cast<float>(2 * k) / static_cast<float>(head_dim / 2));
    }
    Rope::Embedding e;
    e.values.reserve(static_cast<size_t>(grid * grid * q * 8));
    for (int64_t y = 0; y < grid; ++y) {
        for (int64_t x = 0; x < grid; ++x) {
            for (int64_t k = 0; k < q; ++k) put_rotation(e.values, static_cast<float>(y) * inv[k]);
            for (int64_t k = 0; k < q; ++k) put_rotation(e.values, static_cast<float>(x) * inv[k]);
            // Entries 1 and 2 hold the row and the column; y_axis, x_axis and the axis numbers in
            // the frequency list below index into this triple.
            e.ids.push_back({0.0f, static_cast<float>(y), static_cast<float>(x)});
        }
    }
    Rope::SpatialRegion region;
    region.begin  = 0;
    region.count  = static_cast<size_t>(grid * grid);
    region.height = static_cast<float>(grid);
    region.width  = static_cast<float>(grid);
    region.y_axis = 1;
    region.x_axis = 2;
    e.positions.regions.push_back(region);
    e.positions.token_count = static_cast<size_t>(grid * grid);
    // The list follows the order in which the rotations were written, row pairs before column
    // pairs; changing one order without the other would pair a rotation with the wrong axis.
    for (int64_t k = 0; k < q; ++k) e.frequencies.push_back({1, inv[k]});
    for (int64_t k = 0; k < q; ++k) e.frequencies.push_back({2, inv[k]});
    e.batch_size = 1;
    return e;
}

} // namespace MiniT2I

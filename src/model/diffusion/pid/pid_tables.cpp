// The positional tables of the pixel-space transformers.

#include "model/diffusion/pid/pid_tables.h"

#include <algorithm>
#include <cmath>

#include "core/tensor/timestep_embedding.h"
#include "ggml.h"

namespace {

// Takes the angle in double and narrows to float after the sine and cosine, so large position and
// frequency products keep their precision. Each call adds four floats in the order of a 2 x 2
// matrix read row by row; the three rotary tables below share this order, and their reserve sizes
// count on four floats a call.
void append_rotation(std::vector<float>& out, double angle) {
    const float c = static_cast<float>(std::cos(angle));
    const float s = static_cast<float>(std::sin(angle));
    out.insert(out.end(), {c, -s, s, c});
}

} // namespace

namespace Pid {

std::vector<float> make_rope_1d(int n, int dim, float theta) {
    GGML_ASSERT(dim % 2 == 0);
    const int pairs = dim / 2;
    std::vector<double> omega(static_cast<size_t>(pairs));
    // The exponent equals 2i/dim. With dim 8 there are 4 pairs and the exponents are 0, 0.25, 0.5
    // and 0.75, which for theta 10000 give frequencies 1, 0.1, 0.01 and 0.001. A single pair takes
    // exponent 0, since pairs - 1 would divide by zero.
    for (int i = 0; i < pairs; i++) {
        // exponents evenly spaced from 0 to (dim - 2) / dim
        const double exponent = pairs > 1 ? (static_cast<double>(dim - 2) / dim) * i / (pairs - 1) : 0.0;
        omega[static_cast<size_t>(i)] = 1.0 / std::pow(static_cast<double>(theta), exponent);
    }
    std::vector<float> out;
    // A negative n would turn into a huge size_t here; clamped to 0 it reserves nothing, and the
    // loop below then returns an empty table.
    out.reserve(static_cast<size_t>(std::max(n, 0)) * pairs * 4);
    for (int t = 0; t < n; t++) {
        for (double w : omega) {
            append_rotation(out, t * w);
        }
    }
    return out;
}

std::vector<float> make_pixel_abs_pos(int H, int W, int dim) {
    GGML_ASSERT(dim % 4 == 0);
    const int half = dim / 2;
    std::vector<float> columns, rows;
    for (int j = 0; j < W; j++) {
        columns.push_back(static_cast<float>(j));
    }
    for (int i = 0; i < H; i++) {
        rows.push_back(static_cast<float>(i));
    }
    // The sine and cosine work is done once per column and once per row, W + H embeddings in all;
    // the pixel loop only copies slices of half floats out of them.
    const std::vector<float> col_emb = timestep_embedding(columns, half, 10000, false, 1.0f); // [half, W]
    const std::vector<float> row_emb = timestep_embedding(rows, half, 10000, false, 1.0f);    // [half, H]
    std::vector<float> out;
    out.reserve(static_cast<size_t>(H) * W * dim);
    for (int i = 0; i < H; i++) {
        for (int j = 0; j < W; j++) {
            // Column half first, row half second. With dim 8, pixel (i 1, j 2) takes
            // col_emb[8..11] and then row_emb[4..7].
            out.insert(out.end(), col_emb.begin() + static_cast<ptrdiff_t>(j) * half,
                       col_emb.begin() + static_cast<ptrdiff_t>(j + 1) * half);
            out.insert(out.end(), row_emb.begin() + static_cast<ptrdiff_t>(i) * half,
                       row_emb.begin() + static_cast<ptrdiff_t>(i + 1) * half);
        }
    }
    return out;
}

Rope::Embedding make_rope_2d(int64_t h, int64_t w, int64_t dim, float theta, float extent, int64_t ref_h,
                             int64_t ref_w) {
    GGML_ASSERT(dim % 4 == 0);
    const int64_t pairs  = dim / 2;
    const int64_t per_ax = dim / 4;

    float row_scale = 1.0f;
    float col_scale = 1.0f;
    // The bound on dim keeps pairs - 2 above zero: dim 4 has 2 pairs and would divide by zero in
    // q. For dim 64, q is 32/30, so a grid twice as high as ref_h gets a row_scale of about 2.09.
    if (dim >= 6 && ref_h >= 1 && ref_w >= 1) {
        const float q = static_cast<float>(pairs) / static_cast<float>(pairs - 2);
        row_scale     = std::pow(static_cast<float>(h) / static_cast<float>(ref_h), q);
        col_scale     = std::pow(static_cast<float>(w) / static_cast<float>(ref_w), q);
    }
    // The step is used for the region extents at the end, not for the positions. A lone row or
    // column has no spacing to measure and counts as 1 wide, so its region does not collapse to 0.
    const float row_step = h > 1 ? extent / static_cast<float>(h - 1) : 1.0f;
    const float col_step = w > 1 ? extent / static_cast<float>(w - 1) : 1.0f;

    Rope::Embedding e;
    e.batch_size = 1;
    e.layout     = Rope::EmbedNDLayout::RotationMatrix;
    std::vector<float> col_freq(static_cast<size_t>(per_ax));
    std::vector<float> row_freq(static_cast<size_t>(per_ax));
    for (int64_t k = 0; k < per_ax; k++) {
        const double exponent =
            per_ax > 1 ? static_cast<double>(k) * (static_cast<double>(pairs - 2) / pairs) / (per_ax - 1) : 0.0;
        // The scale multiplies theta before the power is taken, so the pair with exponent 0 turns
        // at frequency 1 for any grid size, and the scaling grows with k.
        col_freq[k] = static_cast<float>(1.0 / std::pow(static_cast<double>(theta) * col_scale, exponent));
        row_freq[k] = static_cast<float>(1.0 / std::pow(static_cast<double>(theta) * row_scale, exponent));
        // Axes 2 and 1 are the column and row slots of the ids pushed below. The push order,
        // column then row for each k, has to stay the same as that of the append_rotation calls,
        // so that frequency m describes pair m of a row.
        e.frequencies.push_back({2, col_freq[k]});
        e.frequencies.push_back({1, row_freq[k]});
    }

    // Each side is clamped on its own, so two negative sides cannot multiply to a positive token
    // count.
    const size_t tokens = static_cast<size_t>(std::max<int64_t>(h, 0) * std::max<int64_t>(w, 0));
    e.values.reserve(tokens * static_cast<size_t>(pairs) * 4);
    e.ids.reserve(tokens);
    for (int64_t r = 0; r < h; r++) {
        // With h 5 and extent 16 the rows sit at 0, 4, 8, 12 and 16; a finer grid packs more rows
        // into the same span.
        const float row_pos = h > 1 ? extent * static_cast<float>(r) / static_cast<float>(h - 1) : 0.0f;
        for (int64_t c = 0; c < w; c++) {
            const float col_pos = w > 1 ? extent * static_cast<float>(c) / static_cast<float>(w - 1) : 0.0f;
            e.ids.push_back({0.0f, row_pos, col_pos});
            for (int64_t k = 0; k < per_ax; k++) {
                append_rotation(e.values, static_cast<double>(col_pos) * col_freq[k]);
                append_rotation(e.values, static_cast<double>(row_pos) * row_freq[k]);
            }
        }
    }
    Rope::SpatialRegion region;
    region.begin  = 0;
    region.count  = tokens;
    // The height is one step more than the distance from first to last row, as each row covers a
    // full step: 5 rows at step 4 give 20.
    region.height = row_step * static_cast<float>(h);
    region.width  = col_step * static_cast<float>(w);
    region.y_axis = 1;
    region.x_axis = 2;
    e.positions.regions.push_back(region);
    e.positions.token_count = tokens;
    return e;
}

} // namespace Pid

namespace Iris {

std::vector<float> image_rope(int64_t h, int64_t w, int64_t d) {
    std::vector<float> out;
    if (h < 1 || w < 1 || d < 4) {
        return out;
    }
    // Both axes share one step, so the shorter side keeps its proportion: a 3 x 5 grid has step 4,
    // columns 0 to 16 and rows 0 to 8. The 2 in the maximum keeps the divisor at 1 or more for a 1
    // x 1 grid.
    const double  step   = 16.0 / static_cast<double>(std::max<int64_t>({h, w, 2}) - 1);
    // Floors when d is not a multiple of 4: d 6 gives one group, hence two pairs that cover four
    // of the six features.
    const int64_t groups = d / 4;
    std::vector<double> f(static_cast<size_t>(groups));
    for (int64_t k = 0; k < groups; k++) {
        f[static_cast<size_t>(k)] = std::pow(10000.0, -4.0 * static_cast<double>(k) / static_cast<double>(d));
    }
    out.reserve(static_cast<size_t>(h * w * groups * 8));
    for (int64_t i = 0; i < h; i++) {
        for (int64_t j = 0; j < w; j++) {
            for (double fk : f) {
                append_rotation(out, static_cast<double>(j) * step * fk);
                append_rotation(out, static_cast<double>(i) * step * fk);
            }
        }
    }
    return out;
}

} // namespace Iris

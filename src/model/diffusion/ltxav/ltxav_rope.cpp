// The LTX audio-video rotary tables.

#include "model/diffusion/ltxav/ltxav_rope.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace LTXAV {

namespace {

// Builds rotary tables as flat lists of 2x2 rotation matrices, one per token, head and feature
// pair. Coordinates are taken from the latent grid, from explicit start and end positions or from
// plain token indices, mapped to a fraction of a maximum position and multiplied by a geometric
// range of frequencies. The resulting angle rows are cut into one slice per head and expanded into
// cosines and sines. Token order must match the flattening of the latents in the network, as
// nothing in a table records which token a row belongs to.
constexpr float kHalfPi = 1.5707964f;
constexpr double kHalfPiDouble = 1.57079632679489661923;

void require_rope(bool ok, const char* condition) {
    if (!ok) {
        throw std::invalid_argument(std::string("ltxav rotary table: ") + condition);
    }
}

// f_i = theta^(i / (F - 1))·pi/2, in single precision.
std::vector<float> frequency_grid(int64_t count, float theta) {
    std::vector<float> f(static_cast<size_t>(std::max<int64_t>(count, 0)));
    // A single frequency is handled apart because the general formula divides by count - 1.
    if (count == 1) {
        f[0] = kHalfPi;
    }
    const float log_theta = std::log(theta);
    // Spaces the factors evenly on a logarithmic scale: theta = 10000 and count = 5 give 1, 10,
    // 100, 1000 and 10000, each times pi/2. A count of 0 leaves the list empty.
    for (int64_t i = 0; count > 1 && i < count; i++) {
        const float e = log_theta * (static_cast<float>(i) / static_cast<float>(count - 1));
        f[i]          = std::exp(e) * kHalfPi;
    }
    return f;
}

// Fractional position in [-1, 1].
float fraction(float coordinate, float max_pos) { return 2.0f * (coordinate / max_pos) - 1.0f; }

// One pair covers two features of a head: 3840 wide with 30 heads gives 128 / 2 = 64 pairs. Fewer
// than two heads means the full width is one head.
int64_t pair_count(int dim, int num_heads) { return num_heads >= 2 ? (dim / num_heads) / 2 : dim / 2; }

// Angle rows (one per token, dim / 2 entries) -> flat table data.
std::vector<float> to_table(const std::vector<std::vector<float>>& token_rows, int dim, int num_heads) {
    const std::vector<std::vector<float>> rows =
        num_heads >= 2 ? split_frequencies_by_heads(token_rows, dim, num_heads) : token_rows;
    const int64_t pairs = pair_count(dim, num_heads);
    std::vector<float> out(rows.size() * static_cast<size_t>(pairs) * 4);
    float* p = out.data();
    for (const std::vector<float>& row : rows) {
        for (int64_t j = 0; j < pairs; j++, p += 4) {
            // A missing angle counts as 0, which yields the identity matrix and leaves its pair
            // unrotated.
            const float a = j < static_cast<int64_t>(row.size()) ? row[j] : 0.0f;
            const float c = std::cos(a), s = std::sin(a);
            // The four values are the rotation matrix row by row; an angle of pi/2 gives about 0,
            // -1, 1, 0.
            p[0] = c;
            p[1] = -s;
            p[2] = s;
            p[3] = c;
        }
    }
    return out;
}

vx::Tensor<float> wrap(std::vector<float> data, int dim, int num_heads, int64_t tokens) {
    const int64_t pairs = pair_count(dim, num_heads);
    // Rows are grouped by token, so head h of token t is row t * heads + h. A head count of 0 is
    // counted as one, matching the unsplit rows of to_table.
    const int64_t rows  = tokens * std::max(num_heads, 1);
    return vx::Tensor<float>({2, 2, pairs, rows}, std::move(data));
}

// Seconds at which latent frame f starts.
float frame_start(const LTXAVConfig& config, int64_t f, float fps) {
    const float s = static_cast<float>(config.vae_temporal_scale);
    const float frame = static_cast<float>(f);
    if (config.causal_temporal_positions) {
        // With a temporal scale of 8, frames 0, 1 and 2 start at pixel frames 0, 1 and 9: the
        // first spans one pixel frame and later ones eight. The clamp keeps frame 0 from starting
        // at -7. Being a divisor, fps must already be positive here.
        return std::max(s * frame + 1.0f - s, 0.0f) / fps;
    }
    return s * frame / fps;
}

// Checks explicit positions and returns their token count.
int64_t position_tokens(const vx::Tensor<float>& positions, int64_t axes) {
    const int64_t rank = positions.dim();
    require_rope(rank == 3 || rank == 4, "positions.dim() == 3 || positions.dim() == 4");
    require_rope(positions.shape()[0] == 2, "positions.shape()[0] == 2");
    // Three axes are required exactly, while a caller that needs only time accepts any count from
    // one up and must step by the real count.
    require_rope(positions.shape()[1] >= axes, axes == 3 ? "positions.shape()[1] == 3" : "positions.shape()[1] >= 1");
    require_rope(axes != 3 || positions.shape()[1] == 3, "positions.shape()[1] == 3");
    require_rope(rank == 3 || positions.shape()[3] == 1, "positions.shape()[3] == 1");
    return positions.shape()[2];
}

// An empty tensor counts as absent, so the coordinates are then derived from the grid.
bool given(const vx::Tensor<float>* positions) { return positions != nullptr && !positions->empty(); }

} // namespace

std::vector<std::vector<float>> split_frequencies_by_heads(const std::vector<std::vector<float>>& frequencies,
                                                           int inner_dim, int num_heads) {
    require_rope(num_heads > 0 && inner_dim % num_heads == 0, "inner_dim % num_heads == 0");
    const int inner_half_dim = inner_dim / 2;
    // Stricter than the check above: width 6 with 2 heads passes that one but leaves 3 angles for
    // 2 heads. It amounts to requiring an even head width.
    require_rope(inner_half_dim % num_heads == 0, "inner_half_dim % num_heads == 0");
    const int w = inner_half_dim / num_heads;
    std::vector<std::vector<float>> out;
    out.reserve(frequencies.size() * static_cast<size_t>(num_heads));
    for (const std::vector<float>& row : frequencies) {
        require_rope(static_cast<int>(row.size()) == inner_half_dim,
                "static_cast<int>(frequencies[token].size()) == inner_half_dim");
        for (int h = 0; h < num_heads; h++) {
            // Heads take consecutive slices, so they do not share frequencies: with 1920 angles
            // and 30 heads, head 0 gets angles 0 to 63 and head 1 gets 64 to 127.
            out.emplace_back(row.begin() + h * w, row.begin() + (h + 1) * w);
        }
    }
    return out;
}

std::vector<float> build_1d_rope_matrix_from_coords(const std::vector<float>& coords, int dim, int num_heads,
                                                    float theta, float max_pos) {
    require_rope(num_heads <= 0 || dim % num_heads == 0, "dim % num_heads == 0");
    const std::vector<float> f = frequency_grid(dim / 2, theta);
    std::vector<std::vector<float>> rows(coords.size(), std::vector<float>(f.size()));
    for (size_t t = 0; t < coords.size(); t++) {
        // Maps 0 to -1, half of max_pos to 0 and max_pos to 1, so 5 out of 20 gives -0.5.
        // Coordinates beyond max_pos are not clamped and exceed 1.
        const float x = fraction(coords[t], max_pos);
        for (size_t i = 0; i < f.size(); i++) {
            rows[t][i] = f[i] * x;
        }
    }
    return to_table(rows, dim, num_heads);
}

std::vector<float> build_audio_rope_matrix(int64_t frames, int dim, int num_heads, float theta, int max_pos,
                                           bool middle) {
    // The start is max(4i + 1 - 4, 0) * 160 / 16000, so steps 0, 1 and 2 start at 0, 0.01 and
    // 0.05. The first step is shorter than the rest; with middles, steps 0 and 1 sit at 0.005 and
    // 0.03.
    auto step_start = [](int64_t i) {
        float v = 4.0f * static_cast<float>(i);
        v       = v + 1.0f;
        v       = v - 4.0f;
        v       = std::max(v, 0.0f);
        v       = v * 160.0f;
        return v / 16000.0f;
    };
    std::vector<float> coords(static_cast<size_t>(std::max<int64_t>(frames, 0)));
    for (int64_t i = 0; i < frames; i++) {
        const float s = step_start(i), e = step_start(i + 1);
        coords[i]     = middle ? (s + e) / 2.0f : s;
    }
    return build_1d_rope_matrix_from_coords(coords, dim, num_heads, theta, static_cast<float>(max_pos));
}

// The position is the token index itself, with a fixed extent of 4096 and a fixed theta of 10000
// instead of configured values. Index 0 maps to -1 and 2048 to 0. Angles are computed in double
// precision and narrowed only after the product.
std::vector<float> build_1d_rope_matrix(int64_t tokens, int dim, int num_heads) {
    require_rope(num_heads <= 0 || dim % num_heads == 0, "dim % num_heads == 0");
    const int64_t count = dim / 2;
    std::vector<double> f(static_cast<size_t>(std::max<int64_t>(count, 0)));
    for (int64_t i = 0; i < count; i++) {
        f[i] = count == 1 ? kHalfPiDouble
                          : std::exp(std::log(10000.0) * static_cast<double>(i) / static_cast<double>(count - 1)) *
                                kHalfPiDouble;
    }
    std::vector<std::vector<float>> rows(static_cast<size_t>(std::max<int64_t>(tokens, 0)),
                                         std::vector<float>(f.size()));
    for (int64_t t = 0; t < tokens; t++) {
        const double x = 2.0 * (static_cast<double>(t) / 4096.0) - 1.0;
        for (size_t i = 0; i < f.size(); i++) {
            rows[t][i] = static_cast<float>(f[i] * x);
        }
    }
    return to_table(rows, dim, num_heads);
}

std::vector<std::array<float, 3>> video_coordinates(const LTXAVConfig& config, int64_t W, int64_t H, int64_t T,
                                                    float fps, const vx::Tensor<float>* positions) {
    const int64_t tokens = W * H * T;
    const bool middle    = config.use_middle_positions;
    std::vector<std::array<float, 3>> c(static_cast<size_t>(std::max<int64_t>(tokens, 0)));
    if (given(positions)) {
        require_rope(position_tokens(*positions, 3) == tokens, "video_positions_tensor.shape()[2] == video_token_count");
        const float* p = positions->values().data();
        for (int64_t t = 0; t < tokens; t++) {
            for (int k = 0; k < 3; k++) {
                // The start and end of an interval are adjacent, then come the axes, then the
                // tokens: axis 1 of token 2 is read from (2 * 3 + 1) * 2 = 14 and 15. Explicit
                // positions are used as given, without fps or the latent scales.
                const float start = p[(t * 3 + k) * 2], end = p[(t * 3 + k) * 2 + 1];
                c[t][k]           = middle ? (start + end) / 2.0f : start;
            }
        }
        return c;
    }
    // Rows and columns are measured in pixels, time in seconds. With a scale of 32, rows 0 and 1
    // have their middles at 16 and 48.
    const float hs = static_cast<float>(config.vae_height_scale), ws = static_cast<float>(config.vae_width_scale);
    for (int64_t f = 0; f < T; f++) {
        const float start = frame_start(config, f, fps), end = frame_start(config, f + 1, fps);
        const float time  = middle ? (start + end) / 2.0f : start;
        for (int64_t y = 0; y < H; y++) {
            const float row = hs * static_cast<float>(y) + (middle ? hs / 2.0f : 0.0f);
            for (int64_t x = 0; x < W; x++) {
                const float column = ws * static_cast<float>(x) + (middle ? ws / 2.0f : 0.0f);
                c[(f * H + y) * W + x] = {time, row, column};
            }
        }
    }
    return c;
}

vx::Tensor<float> build_video_rope_table(const LTXAVConfig& config, int64_t W, int64_t H, int64_t T, float fps,
                                         const vx::Tensor<float>* positions) {
    const int dim       = static_cast<int>(config.hidden_size);
    const int num_heads = static_cast<int>(config.num_attention_heads);
    require_rope(config.max_positions.size() == 3, "max_pos.size() == 3");
    require_rope(num_heads > 0 && dim % num_heads == 0, "dim % num_heads == 0");
    const std::vector<std::array<float, 3>> coords = video_coordinates(config, W, H, T, fps, positions);

    const int64_t F    = dim / 6;
    // What three equal axes cannot fill stays at angle 0 at the front of the row. Width 3840 gives
    // F = 640 and no remainder; width 2048 gives F = 341, and 1024 - 1023 = 1 angle remains.
    const int64_t fill = dim / 2 - 3 * F;
    const std::vector<float> f = frequency_grid(F, config.rope_theta);
    std::vector<std::vector<float>> rows(coords.size(), std::vector<float>(static_cast<size_t>(dim / 2), 0.0f));
    for (size_t t = 0; t < coords.size(); t++) {
        for (int64_t i = 0; i < F; i++) {
            for (int k = 0; k < 3; k++) {
                // Time, height and width alternate within each frequency, so the slice a head
                // receives mixes all three axes.
                rows[t][fill + 3 * i + k] = f[i] * fraction(coords[t][k], static_cast<float>(config.max_positions[k]));
            }
        }
    }
    return wrap(to_table(rows, dim, num_heads), dim, num_heads, static_cast<int64_t>(coords.size()));
}

vx::Tensor<float> build_video_cross_rope_table(const LTXAVConfig& config, int64_t W, int64_t H, int64_t T, float fps,
                                               const vx::Tensor<float>* positions) {
    const int dim       = static_cast<int>(config.audio_cross_attention_dim);
    const int num_heads = static_cast<int>(config.audio_num_attention_heads);
    require_rope(!config.max_positions.empty() && !config.audio_max_positions.empty(), "max_pos.size() >= 1");
    // The larger time extent of the two streams is the divisor; with both at 20, a time of 10 maps
    // to 0.
    const float max_cross = static_cast<float>(std::max(config.max_positions[0], config.audio_max_positions[0]));
    const int64_t tokens  = W * H * T;
    std::vector<float> coords(static_cast<size_t>(std::max<int64_t>(tokens, 0)));
    if (given(positions)) {
        require_rope(position_tokens(*positions, 1) == tokens, "video_positions_tensor.shape()[2] == video_token_count");
        const int64_t axes = positions->shape()[1];
        const float* p     = positions->values().data();
        for (int64_t t = 0; t < tokens; t++) {
            // Only axis 0, time, is read, but the stride spans all axes: with three axes, token 2
            // starts at value 12. The middle is used here whatever use_middle_positions says.
            coords[t] = (p[t * axes * 2] + p[t * axes * 2 + 1]) / 2.0f;
        }
    } else {
        for (int64_t f = 0; f < T; f++) {
            const float time = (frame_start(config, f, fps) + frame_start(config, f + 1, fps)) / 2.0f;
            // All H * W tokens of a latent frame share one time, so they get identical rows.
            std::fill(coords.begin() + f * H * W, coords.begin() + (f + 1) * H * W, time);
        }
    }
    return wrap(build_1d_rope_matrix_from_coords(coords, dim, num_heads, config.rope_theta, max_cross), dim, num_heads,
                tokens);
}

} // namespace LTXAV

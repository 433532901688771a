// Rotary-table figures for a ~4,200-token sequence: 104 text tokens and a
// 64 x 64 token grid (a 128 x 128 latent in 2 x 2 patches), ids (index, row,
// column), axis widths 16/56/56, theta 10000 (64 columns, 4,200 x 64 x 4
// floats). Medians of 30 builds, in ms:
// - ids: text ids, the grid ids with their region, joined;
// - embed_nd in each value order;
// - the wrap-around adjustment with both axes wrapped;
// - the whole generator (ids + embed_nd + finish) without and with wrapping.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "model/common/rope.h"
#include "model/common/rope_circular.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kText = 104, kLatent = 128, kPatch = 2;
constexpr float kTheta = 10000.0f;
const std::vector<int> kAxes{16, 56, 56};

double median_ms(const std::function<void()>& run, int repeats = 30) {
    std::vector<double> ms;
    for (int i = 0; i < repeats; ++i) {
        const auto start = Clock::now();
        run();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

Rope::Embedding with_ids(Rope::EmbedNDLayout layout) {
    Rope::Embedding e;
    e.batch_size            = 1;
    e.layout                = layout;
    e.positions.token_count = kText;
    e.ids = Rope::concat_ids(std::vector<std::vector<float>>(kText, std::vector<float>(kAxes.size(), 0.0f)),
                             Rope::gen_flux_img_ids(kLatent, kLatent, kPatch, 1, static_cast<int>(kAxes.size()), 0,
                                                    0, 0, &e.positions),
                             1);
    return e;
}

Rope::Embedding built(Rope::EmbedNDLayout layout) {
    Rope::Embedding e = with_ids(layout);
    e.values          = Rope::embed_nd(e.ids, 1, kTheta, kAxes, layout, &e.frequencies);
    return e;
}

} // namespace

int main() {
    using Rope::EmbedNDLayout;
    volatile float sink = 0.0f;
    const Rope::Embedding reference = built(EmbedNDLayout::RotationMatrix);

    const double ids_ms = median_ms([&] { sink = sink + with_ids(EmbedNDLayout::RotationMatrix).ids.back()[2]; });
    const double rm_ms  = median_ms([&] {
        sink = sink + Rope::embed_nd(reference.ids, 1, kTheta, kAxes, EmbedNDLayout::RotationMatrix).back();
    });
    const double split_ms = median_ms([&] {
        sink = sink + Rope::embed_nd(reference.ids, 1, kTheta, kAxes, EmbedNDLayout::SplitCosSin).back();
    });
    const double wrap_ms = median_ms([&] {
        Rope::Embedding copy = reference; // the copy is part of the figure
        sink                 = sink + Rope::apply_circular(std::move(copy), true, true).back();
    });
    const double copy_ms = median_ms([&] {
        Rope::Embedding copy = reference;
        sink                 = sink + copy.values.back();
    });
    auto generator = [&](EmbedNDLayout layout, bool wrap) {
        return median_ms([&, layout, wrap] {
            sink = sink + Rope::apply_circular(built(layout), wrap, wrap).back();
        });
    };

    std::printf("rotary table, %zu tokens (%d text + %d x %d grid), %zu columns, %zu floats (%.1f MB)\n",
                reference.ids.size(), kText, kLatent / kPatch, kLatent / kPatch, reference.frequencies.size(),
                reference.values.size(), reference.values.size() * 4.0 / 1e6);
    std::printf("  ids (text + grid, joined):          %8.3f ms\n", ids_ms);
    std::printf("  embed_nd, rotation matrices:        %8.3f ms\n", rm_ms);
    std::printf("  embed_nd, split cos/sin:            %8.3f ms\n", split_ms);
    std::printf("  wrap both axes (minus record copy): %8.3f ms\n", std::max(wrap_ms - copy_ms, 0.0));
    std::printf("  whole table, rotation matrices:     %8.3f ms\n", generator(EmbedNDLayout::RotationMatrix, false));
    std::printf("  whole table, split cos/sin:         %8.3f ms\n", generator(EmbedNDLayout::SplitCosSin, false));
    std::printf("  whole table, both axes wrapped:     %8.3f ms\n", generator(EmbedNDLayout::RotationMatrix, true));
    return 0;
}

// What the families' latent-to-RGB preview tables are made of
// (families/<family>/latent_preview.cpp): rows of RGB shares, the wide
// tables of which only the first row is measured, and the LatentProjection
// record over a table.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "registry/latent_projection.h"

template <size_t R>
using RgbRows = std::array<std::array<float, 3>, R>;

// Of the wide tables only the first row is measured. The other channels are
// spread around the colour wheel (golden-angle steps) at the strength of the
// first row, so that every channel shows in a preview in a colour of its own.
template <size_t R>
RgbRows<R> wide_table(std::array<float, 3> first) {
    RgbRows<R> rows{};
    rows[0]             = first;
    const double kPi    = 3.14159265358979323846;
    const double length = std::sqrt(double(first[0]) * first[0] + double(first[1]) * first[1] +
                                    double(first[2]) * first[2]);
    // (cos a, cos(a - 2pi/3), cos(a + 2pi/3)) has length sqrt(3/2).
    const double scale = length * std::sqrt(2.0 / 3.0);
    for (size_t l = 1; l < R; ++l) {
        const double a = 2.0 * kPi * 0.6180339887498949 * double(l);
        rows[l]        = {float(scale * std::cos(a)), float(scale * std::cos(a - 2.0 * kPi / 3.0)),
                          float(scale * std::cos(a + 2.0 * kPi / 3.0))};
    }
    return rows;
}

// The projection over `rows` (R latent channels per patch sub-position).
template <size_t R>
LatentProjection latent_projection_of(const char* name, const RgbRows<R>& rows, const float* bias,
                                      int32_t patch_size = 1, const float* alpha = nullptr,
                                      float alpha_offset = 0.0f) {
    return {name, reinterpret_cast<const float(*)[3]>(rows.data()), int32_t(R), bias, patch_size, alpha,
            alpha_offset};
}

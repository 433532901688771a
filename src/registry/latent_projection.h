// The fixed linear projection of a latent space's channels to RGB that makes
// the previews of its latents while sampling (no network runs). A family
// keeps its latent space's projection in its own folder
// (src/families/<family>/latent_preview.cpp) and points its records at it
// (ModelDefinition::latent_projection); the previews code reads only this.
#pragma once

#include <cstdint>

// `rows` rows of the red, green and blue share of a latent channel (null
// rows: channels 0 to 2 are the colours), a bias (null: none), the patch size
// p (each latent cell becomes p x p pixels, sub-position s reading channels
// s, s + p², ...), and optionally an alpha row per channel with its offset
// (images then have four channels).
struct LatentProjection {
    const char* name;
    const float (*rgb)[3];
    int32_t rows;
    const float* bias;
    int32_t patch_size;
    const float* alpha;
    float alpha_offset;

    // The latent channels it reads: rows · p².
    int32_t channels() const { return rows * patch_size * patch_size; }
};

// Preview modes of the sampling loop.
#pragma once

enum preview_t {
    PREVIEW_NONE    = 0,
    PREVIEW_PROJ    = 1,
    PREVIEW_TAE     = 2,
    PREVIEW_VAE     = 3,
    PREVIEW_UNKNOWN = 4,
};

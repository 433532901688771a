// The family records that more than one family's network reads. A record of
// one family lives beside its network (model/diffusion/<family>/); every
// pointer is const and non-owning, and null when its source is empty.
#pragma once

#include <vector>

// SD3.x (the MMDiT) and MOSS-Image: transformer blocks to skip in this evaluation.
struct SkipLayerExtra {
    const std::vector<int>* skip_layers = nullptr;
};

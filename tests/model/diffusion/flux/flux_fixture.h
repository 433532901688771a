// Metadata-only catalogues of tiny Flux-family networks, from which the
// runner detects a network of hidden width 128 in one head (the rotary
// table's width), one double and one single block and a 32-wide text context.
#pragma once

#include <map>
#include <string>

#include "ggml.h"
#include "model/diffusion/flux_model.h"

namespace flux_test {

inline const std::string kPrefix = "model.diffusion_model";

inline TensorStorageMap tiny_catalogue(VXVersion version) {
    Flux::FluxConfig c    = Flux::FluxConfig::preset(version);
    c.hidden_size         = 128;
    c.num_heads           = 1;
    c.depth               = 1;
    c.depth_single_blocks = 1;
    c.context_in_dim      = 32;
    c.guidance_embed      = version == VERSION_FLUX;
    ggml_context* scratch = ggml_init({ggml_tensor_overhead() * 4096, nullptr, true});
    Flux::Flux network(c);
    network.init(scratch, TensorStorageMap{}, kPrefix);
    std::map<std::string, ggml_tensor*> all;
    network.get_param_tensors(all, kPrefix);
    TensorStorageMap out;
    for (const auto& [name, t] : all) {
        out[name] = TensorStorage(name, GGML_TYPE_F32, t->ne, ggml_n_dims(t), 0);
    }
    ggml_free(scratch);
    return out;
}


} // namespace flux_test

// The inputs of one diffusion-network evaluation: pointers to the step's host
// tensors and the condition's members, a copy of the reference-image settings
// and one family record selected by its alternative number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/tensor/tensor.h"
#include "model/diffusion/model_extras.h"
#include "registry/ref_image_presets.h"
#include "registry/vx_version.h"

// The family record of an evaluation; the alternative number is the record
// number (0 none).
using DiffusionExtra = std::variant<std::monostate,    // 0
                                    UNetExtra,         // 1
                                    SkipLayerExtra,    // 2
                                    FluxExtra,         // 3
                                    Flux3Extra,        // 4
                                    AnimaExtra,        // 5
                                    QwenImage21Extra,  // 6
                                    WanExtra,          // 7
                                    HiDreamO1Extra,    // 8
                                    LTXAVExtra,        // 9
                                    MiniMaxH3Extra,    // 10
                                    MiniT2IExtra,      // 11
                                    SenseNovaU1Extra,  // 12
                                    HunyuanVideoExtra, // 13
                                    LLaDAImageExtra,   // 14
                                    MingImageExtra,    // 15
                                    ZImageExtra>;      // 16

namespace vx::detail {
template <typename T, typename Variant> struct AlternativeIndex;
template <typename T, typename... Ts> struct AlternativeIndex<T, std::variant<Ts...>> {
    static constexpr int32_t find() {
        constexpr bool matches[] = {std::is_same_v<T, Ts>...};
        for (int32_t i = 0; i < (int32_t)sizeof...(Ts); i++) {
            if (matches[i]) {
                return i;
            }
        }
        return -1;
    }
    static constexpr int32_t value = find();
    static_assert(value >= 0, "not a family record");
};
} // namespace vx::detail

// The record number of a family record type.
template <typename T>
inline constexpr int32_t diffusion_extra_index_of = vx::detail::AlternativeIndex<T, DiffusionExtra>::value;

struct DiffusionParams {
    const vx::Tensor<float>* x                        = nullptr; // the sampler's latent times the input scaling
    const vx::Tensor<float>* timesteps                = nullptr;
    const vx::Tensor<float>* context                  = nullptr; // text features
    const vx::Tensor<float>* c_concat                 = nullptr; // joined to the input channels
    const vx::Tensor<float>* y                        = nullptr; // vector conditioning
    const std::vector<vx::Tensor<float>>* ref_latents = nullptr;
    RefImageParams ref_image_params;
    DiffusionExtra extra;

    int32_t extra_index() const { return (int32_t)extra.index(); }

    // The current record when it is a T, else null.
    template <typename T> const T* get_extra() const { return std::get_if<T>(&extra); }
    template <typename T> T* get_extra() { return std::get_if<T>(&extra); }
};

// The record number a model version's evaluations carry, as its registry
// record states it (Z-Image's is stored only with a control latent): 0 for
// versions without a record, and -1 for an id outside 0 to 60.
int32_t diffusion_extra_index(VXVersion version);

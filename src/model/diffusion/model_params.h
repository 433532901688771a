// The inputs of one diffusion-network evaluation: pointers to the step's host
// tensors and the condition's members, a copy of the reference-image settings
// and the family record of the version's network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/tensor/tensor.h"
#include "registry/ref_image_presets.h"

// What a record holder knows of one family-record type; the object's address
// is the type's identity (diffusion_extra_kind<T>).
struct DiffusionExtraKind {
    void (*copy)(void* to, const void* from);
    // For a record that numbers its cached prompt prefix: the record's number
    // and the token list the prefix is made of. Null for other records.
    uint64_t* (*prefix_cache_slot)(void* record, const void** tokens);
};

namespace vx::detail {
template <typename T, typename = void> struct HasPrefixCacheSlot : std::false_type {};
template <typename T>
struct HasPrefixCacheSlot<T, std::void_t<decltype(std::declval<T&>().prefix_cache_slot(std::declval<const void**>()))>>
    : std::true_type {};

template <typename T> void copy_extra(void* to, const void* from) { ::new (to) T(*static_cast<const T*>(from)); }

template <typename T> uint64_t* extra_prefix_cache_slot(void* record, const void** tokens) {
    return static_cast<T*>(record)->prefix_cache_slot(tokens);
}

template <typename T> constexpr auto prefix_cache_slot_of() -> uint64_t* (*)(void*, const void**) {
    if constexpr (HasPrefixCacheSlot<T>::value) {
        return extra_prefix_cache_slot<T>;
    } else {
        return nullptr;
    }
}
} // namespace vx::detail

// The kind of a family-record type. A record type that numbers a cached
// prompt prefix has a member `uint64_t* prefix_cache_slot(const void** tokens)`
// answering where its number goes and which token list the prefix holds.
template <typename T>
inline constexpr DiffusionExtraKind diffusion_extra_kind{vx::detail::copy_extra<T>,
                                                         vx::detail::prefix_cache_slot_of<T>()};

// The family record of one evaluation, or none. A family defines its record
// type beside its network (model/diffusion/<family>/), its step-fill hook
// stores one here, and its runner asks for it by type. A record is a plain
// value of pointers and numbers that fits kCapacity bytes; it is kept in
// place, so copying the params allocates nothing.
class DiffusionExtra {
public:
    static constexpr size_t kCapacity = 64;

    DiffusionExtra() = default;
    DiffusionExtra(const DiffusionExtra& other) { copy_from(other); }
    DiffusionExtra& operator=(const DiffusionExtra& other) {
        if (this != &other) {
            copy_from(other);
        }
        return *this;
    }

    // Stores a copy of the record in place of the current one.
    template <typename T, typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, DiffusionExtra>>>
    DiffusionExtra& operator=(const T& record) {
        static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                      "a family record holds pointers and numbers only");
        static_assert(sizeof(T) <= kCapacity && alignof(T) <= alignof(std::max_align_t),
                      "the family record does not fit the holder: raise kCapacity");
        const T copy = record; // the record may live in this holder
        ::new (static_cast<void*>(storage_)) T(copy);
        kind_ = &diffusion_extra_kind<T>;
        return *this;
    }

    void reset() { kind_ = nullptr; }
    bool empty() const { return kind_ == nullptr; }
    // The current record's kind; null when there is none.
    const DiffusionExtraKind* kind() const { return kind_; }

    // The current record when it is a T, else null.
    template <typename T> const T* get() const {
        return kind_ == &diffusion_extra_kind<T> ? std::launder(reinterpret_cast<const T*>(storage_)) : nullptr;
    }
    template <typename T> T* get() {
        return kind_ == &diffusion_extra_kind<T> ? std::launder(reinterpret_cast<T*>(storage_)) : nullptr;
    }

    // Where the current record keeps its prefix-cache number, with *tokens
    // set to the token list of its prefix; null when the record numbers no
    // prefix (or there is none).
    uint64_t* prefix_cache_slot(const void** tokens) {
        return kind_ != nullptr && kind_->prefix_cache_slot != nullptr ? kind_->prefix_cache_slot(storage_, tokens)
                                                                      : nullptr;
    }

private:
    void copy_from(const DiffusionExtra& other) {
        kind_ = other.kind_;
        if (kind_ != nullptr) {
            kind_->copy(storage_, other.storage_);
        }
    }

    const DiffusionExtraKind* kind_ = nullptr;
    alignas(std::max_align_t) unsigned char storage_[kCapacity];
};

struct DiffusionParams {
    const vx::Tensor<float>* x                        = nullptr; // the sampler's latent times the input scaling
    const vx::Tensor<float>* timesteps                = nullptr;
    const vx::Tensor<float>* context                  = nullptr; // text features
    const vx::Tensor<float>* c_concat                 = nullptr; // joined to the input channels
    const vx::Tensor<float>* y                        = nullptr; // vector conditioning
    const std::vector<vx::Tensor<float>>* ref_latents = nullptr;
    RefImageParams ref_image_params;
    DiffusionExtra extra;

    // The current record when it is a T, else null.
    template <typename T> const T* get_extra() const { return extra.get<T>(); }
    template <typename T> T* get_extra() { return extra.get<T>(); }
};

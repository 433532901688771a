// The digest-keyed conditioning cache.
#include "pipeline/vx_cond_cache.h"

#include <algorithm>
#include <cstring>

#include "core/hash_sha256.h"
#include "core/log.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

void put_u8(hash_sha256& sha, bool value) {
    const uint8_t byte = value ? 1 : 0;
    sha.update(&byte, 1);
}

// Shifts fix the byte order on every host: 0x01020304 is hashed as 04 03 02 01.
void put_u32(hash_sha256& sha, uint32_t value) {
    const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    sha.update(bytes, sizeof(bytes));
}

// The cast keeps negative values distinct: -1 is hashed as four FF bytes.
void put_i32(hash_sha256& sha, int32_t value) { put_u32(sha, static_cast<uint32_t>(value)); }

// Hashes the exact bit patterns, so 0.0 and -0.0 give different digests although they compare
// equal. No element count is written.
void put_floats(hash_sha256& sha, const std::vector<float>& values) {
    for (float v : values) {
        uint32_t bits = 0;
        std::memcpy(&bits, &v, sizeof(bits));
        put_u32(sha, bits);
    }
}

// Moves entry i to the front, keeping the order of the others.
template <typename Entries>
void to_front(Entries& entries, size_t i) {
    // With entries A, B, C and i = 2 the result is C, A, B. The index must be below the entry
    // count.
    std::rotate(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(i),
                entries.begin() + static_cast<std::ptrdiff_t>(i) + 1);
}

} // namespace

void VXCondCache::set_size(int32_t size) {
    capacity_ = std::max<int32_t>(size, 0);
    if (entries_.size() > static_cast<size_t>(capacity_)) {
        // The list runs from most to least recently used, so cutting its tail drops the oldest
        // uses.
        entries_.resize(static_cast<size_t>(capacity_));
    }
    entries_.reserve(static_cast<size_t>(capacity_));
}

std::string VXCondCache::hash(const ConditionerParams& params) {
    hash_sha256 sha;
    sha.update(params.text);
    put_i32(sha, params.clip_skip);
    put_i32(sha, params.width);
    put_i32(sha, params.height);
    put_u8(sha, params.force_zero_embeddings);
    // A null list adds nothing, while an empty list still adds the settings below, so the two give
    // different digests.
    if (params.ref_images != nullptr) {
        for (const vx::Tensor<float>& image : *params.ref_images) {
            put_floats(sha, image.values());
        }
        const RefImageParams& ref = params.ref_image_params;
        put_u8(sha, ref.pass_to_vlm);
        put_u8(sha, ref.pass_to_dit);
        put_i32(sha, static_cast<int32_t>(ref.ref_index_mode));
        put_u8(sha, ref.force_ref_timestep_zero);
        put_u8(sha, ref.resize_before_vae);
        put_i32(sha, ref.vae_input_max_pixels);
        put_i32(sha, static_cast<int32_t>(ref.vlm_resize_mode));
        put_i32(sha, ref.vlm_min_size);
        put_i32(sha, ref.vlm_max_size);
        put_u8(sha, ref.resize_vae_to_target);
    }
    return sha.sha256_final();
}

VXCondition VXCondCache::get_learned_condition(VeltrixGGML& context, const ConditionerParams& params) {
    // Holding a shared pointer keeps the conditioner alive until this call returns.
    const std::shared_ptr<Conditioner> conditioner = EngineInternals::runners(context).cond_stage_model;
    if (conditioner == nullptr) {
        LOG_ERROR("no conditioner is loaded");
        return {};
    }
    if (capacity_ < 1) {
        LOG_DEBUG("VXCondCache: cache disabled");
        return conditioner->get_learned_condition(EngineInternals::compute(context).n_threads, params);
    }
    // An expired or never set owner locks to null and so differs from the live conditioner. The
    // weak pointer lets a replaced conditioner be freed, and results from it are dropped before
    // any lookup.
    if (owner_.lock() != conditioner) {
        entries_.clear();
        owner_ = conditioner;
    }
    const std::string key = hash(params);
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].first == key) {
            LOG_DEBUG("VXCondCache: hit");
            to_front(entries_, i);
            return entries_.front().second;
        }
    }
    LOG_DEBUG("VXCondCache: miss");
    VXCondition condition = conditioner->get_learned_condition(EngineInternals::compute(context).n_threads, params);
    // Capacity is at least 1 here, so a full list has a last entry to overwrite. With capacity 2
    // and entries A, B, a new C replaces B and then moves to the front, giving C, A.
    if (entries_.size() < static_cast<size_t>(capacity_)) {
        entries_.emplace_back(key, condition);
    } else {
        entries_.back() = {key, condition};
    }
    to_front(entries_, entries_.size() - 1);
    return condition;
}

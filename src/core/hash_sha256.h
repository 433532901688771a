// SHA-256 (FIPS 180-4) over bytes appended in any number of pieces; the
// digest keys the engine's caches of image-derived results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class hash_sha256 {
public:
    hash_sha256();
    virtual ~hash_sha256() = default;

    void update(const void* data, size_t size);
    void update(const std::string& text) { update(text.data(), text.size()); }
    // Pads the message and returns the 32 raw digest bytes (big-endian words).
    // The object then starts a new message.
    std::string sha256_final();

    // The digest of one buffer.
    static std::string digest(const void* data, size_t size);

protected:
    // Compresses the full block buffer into the chaining words.
    void sha256_transform();

private:
    void reset();
    void compress(const uint8_t* blocks, size_t count);

    uint8_t buffer_[64] = {};
    int32_t buffered_   = 0; // bytes in buffer_
    uint64_t bit_count_ = 0; // bits of the full blocks compressed so far
    uint32_t state_[8]  = {};
};

namespace vx::detail {
// Whether the processor's SHA instructions may be used where present (on by
// default). Tests switch it off to check the portable rounds.
extern bool sha256_use_cpu_extensions;
} // namespace vx::detail

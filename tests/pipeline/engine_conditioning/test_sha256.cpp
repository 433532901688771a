// SHA-256 against published digests, over the portable rounds and the
// processor's instructions, whole and in pieces.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/hash_sha256.h"
#include "support/hex_digest.h"

namespace {

using vx_test::hex;

struct Vector {
    // A std::string carries its length, which matters because the counting message begins with a
    // zero byte and a C string would end there.
    std::string message;
    const char* digest;
};

std::vector<Vector> vectors() {
    std::string counting;
    for (int i = 0; i < 1000; ++i) {
        // The pattern repeats every 251 bytes, which is no multiple of the 64-byte block, so
        // mixed-up blocks would change the digest.
        counting += static_cast<char>(i % 251);
    }
    // Padding needs one marker byte and eight length bytes: 55 + 9 = 64 still fits one block,
    // while 56 spills into a second. 63, 64 and 65 surround the block size itself.
    return {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // Lengths around the padding boundary.
        {std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
        {std::string(56, 'x'), "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
        {std::string(63, 'x'), "75220b47218278e656f2013bb8f0c455a25eaf01e86c64924e9d48d89776d6f2"},
        {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
        {std::string(65, 'x'), "9537c5fdf120482f7d58d25e9ed583f52c02b4e304ea814db1633ad565aed7e9"},
        {counting, "4e4c294b331f7a2099a379bec34b9f9fc03dc46ab465d998f4d683da53487e6d"},
    };
}

class Sha256 : public testing::TestWithParam<bool> {
protected:
    // The switch is global to the process, so it is set before each test and both parameter values
    // run the same checks.
    void SetUp() override { vx::detail::sha256_use_cpu_extensions = GetParam(); }
    // Put back to true, so tests that run later in this program do not stay on the portable
    // rounds.
    void TearDown() override { vx::detail::sha256_use_cpu_extensions = true; }
};

TEST_P(Sha256, PublishedDigests) {
    for (const Vector& v : vectors()) {
        SCOPED_TRACE(v.message.size());
        EXPECT_EQ(hex(hash_sha256::digest(v.message.data(), v.message.size())), v.digest);
    }
}

TEST_P(Sha256, PiecesGiveTheDigestOfTheWhole) {
    for (const Vector& v : vectors()) {
        // Leaves out the message of a million bytes, which would need a million updates in pieces
        // of one; the 1000-byte message stays in.
        if (v.message.size() > 5000) {
            continue;
        }
        // Sizes below, at and just above the 64-byte block, and 200 to pass several blocks in one
        // update.
        for (size_t piece : {1, 3, 63, 64, 65, 200}) {
            SCOPED_TRACE(std::to_string(v.message.size()) + " in pieces of " + std::to_string(piece));
            hash_sha256 sha;
            // For the empty message the loop does not run, so the digest is taken without a single
            // update.
            for (size_t at = 0; at < v.message.size(); at += piece) {
                // The last piece may be short: 65 bytes in pieces of 64 arrive as 64 and then 1.
                sha.update(v.message.data() + at, std::min(piece, v.message.size() - at));
            }
            EXPECT_EQ(hex(sha.sha256_final()), v.digest);
            // The object starts over after the digest.
            sha.update("abc");
            // Leftover state or length from the first message would show up here as a wrong digest
            // for "abc".
            EXPECT_EQ(hex(sha.sha256_final()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rounds, Sha256, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Cpu" : "Portable"; });

} // namespace

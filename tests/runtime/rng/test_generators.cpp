#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/cpu/kernel_fixture.h"
#include "core/graph/graph_helpers/helper_graph.h"
#include "core/tensor/host_tensor/helpers.h"
#include "runtime/rng_mt19937.h"
#include "runtime/rng_philox.h"
#include "runtime/rng_std_default.h"

namespace {

uint32_t bits(float x) {
    uint32_t u;
    std::memcpy(&u, &x, 4);
    return u;
}

// Bitwise equality, so that a signed zero or a last-bit difference shows.
void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    size_t differ = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        if (bits(got[i]) != bits(want[i]) && differ++ < 3) {
            ADD_FAILURE() << what << " [" << i << "]: " << got[i] << " != " << want[i];
        }
    }
    EXPECT_EQ(differ, 0u) << what << ": " << differ << " of " << got.size() << " values differ";
}

std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Maker {
    const char* name;
    std::function<std::shared_ptr<RNG>()> make;
};

const std::vector<Maker>& makers() {
    static const std::vector<Maker> all = {
        {"std_default", [] { return std::make_shared<STDDefaultRNG>(); }},
        {"philox", [] { return std::make_shared<PhiloxRNG>(); }},
        {"mt19937", [] { return std::make_shared<MT19937RNG>(); }},
    };
    return all;
}

TEST(RandomGenerators, RawOutputsAreTheStandardSequences) {
    for (uint64_t seed : {uint64_t(0), uint64_t(5489), uint64_t(4294967295u), (uint64_t(7) << 32) | 19u}) {
        SCOPED_TRACE(seed);
        MT19937RNG mt(seed);
        std::mt19937 mt_ref(static_cast<uint32_t>(seed));
        // Several regenerations of the 624-word block.
        for (int i = 0; i < 2000; ++i) {
            ASSERT_EQ(mt.rand_uint32(), mt_ref()) << "output " << i;
        }
        STDDefaultRNG lehmer;
        lehmer.manual_seed(seed);
        std::minstd_rand lehmer_ref(static_cast<uint32_t>(seed));
        for (int i = 0; i < 2000; ++i) {
            ASSERT_EQ(lehmer.rand_uint32(), lehmer_ref()) << "output " << i;
        }
    }
    // Seeds whose low 32 bits are 0 or a multiple of the modulus start from 1.
    for (uint64_t seed : {uint64_t(0), uint64_t(2147483647u), uint64_t(4294967296u)}) {
        STDDefaultRNG lehmer;
        lehmer.manual_seed(seed);
        EXPECT_EQ(lehmer.rand_uint32(), 48271u) << seed;
    }
}

// Known-answer vectors of Philox4x32-10 (counter, key -> output).
TEST(RandomGenerators, PhiloxKnownAnswers) {
    struct Case {
        uint32_t counter[4];
        uint32_t key[2];
        uint32_t want[4];
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, {0, 0}, {0x6627e8d5u, 0xe169c58du, 0xbc57ac4cu, 0x9b00dbd8u}},
        {{0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu},
         {0xffffffffu, 0xffffffffu},
         {0x408f276du, 0x41c83b0eu, 0xa20bc7c6u, 0x6d5451fdu}},
        {{0x243f6a88u, 0x85a308d3u, 0x13198a2eu, 0x03707344u},
         {0xa4093822u, 0x299f31d0u},
         {0xd16cfe09u, 0x94fdccebu, 0x5001e420u, 0x24126ea1u}},
    };
    for (const Case& c : cases) {
        uint32_t ctr[4] = {c.counter[0], c.counter[1], c.counter[2], c.counter[3]};
        PhiloxRNG::philox4x32_10(ctr, c.key[0], c.key[1]);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(ctr[k], c.want[k]) << std::hex << "counter " << c.counter[0] << " word " << k;
        }
    }
}

// Value i of the c-th call is the Box-Muller value of the first two words of
// the block for counter (c, 0, i, 0) under the key (low, high half of the seed).
TEST(RandomGenerators, PhiloxValuesComeFromTheirOwnCounter) {
    const uint64_t seed = 0x299f31d0a4093822ull;
    PhiloxRNG rng(seed);
    rng.randn(3);
    const std::vector<float> second = rng.randn(600); // crosses the internal blocks of elements
    for (uint32_t i : {0u, 3u, 255u, 256u, 599u}) {
        uint32_t ctr[4] = {1, 0, i, 0};
        PhiloxRNG::philox4x32_10(ctr, static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32));
        const double u = (ctr[0] + 0.5) * std::ldexp(1.0, -32);
        const double v = (ctr[1] + 0.5) * std::ldexp(2 * M_PI, -32);
        EXPECT_NEAR(second[i], std::sin(v) * std::sqrt(-2.0 * std::log(u)), 2e-6) << i;
    }
}

// Spread over a thread pool, a large call gives the same bits as drawn inline.
TEST(RandomGenerators, PhiloxDrawsAlikeOnAThreadPool) {
    const std::vector<float> inline_values = PhiloxRNG(99).randn(70001);
    vx::ParallelExecutor pool(4);
    vx_test::PoolScope scope(&pool);
    PhiloxRNG rng(99);
    EXPECT_EQ(rng.randn(70001), inline_values);
    rng.randn(1);
    PhiloxRNG third(99);
    third.randn(5);
    third.randn(5);
    EXPECT_EQ(rng.randn(40000), third.randn(40000)) << "the call offset moves on once per call";
}

// The polar method pairs of the Lehmer generator are those of libstdc++'s
// normal distribution over the same engine, in the other order within a pair.
#ifdef __GLIBCXX__
TEST(RandomGenerators, LehmerPairsAreThePolarMethodPairs) {
    STDDefaultRNG rng;
    rng.manual_seed(2024);
    const std::vector<float> ours = rng.randn(2000);
    std::minstd_rand engine(2024);
    std::normal_distribution<float> normal;
    for (size_t i = 0; i < ours.size(); i += 2) {
        const float second = normal(engine);
        const float first  = normal(engine);
        ASSERT_NEAR(ours[i], first, 1e-5f * (1 + std::fabs(first))) << i;
        ASSERT_NEAR(ours[i + 1], second, 1e-5f * (1 + std::fabs(second))) << i;
    }
}
#endif

// What a request draws: Lehmer pairs do not outlive a call; Philox calls
// depend only on their position since seeding; MT19937 requests below 16
// values share pairs across calls, larger ones take the 24-bit path.
TEST(RandomGenerators, StreamsAcrossCalls) {
    STDDefaultRNG lehmer;
    lehmer.manual_seed(11);
    const std::vector<float> six = lehmer.randn(6);
    lehmer.manual_seed(11);
    std::vector<float> pairs;
    for (int k = 0; k < 3; ++k) {
        pairs = concat(pairs, lehmer.randn(2));
    }
    expect_same_bits(pairs, six, "lehmer: three pairs");
    lehmer.manual_seed(11);
    std::vector<float> singles;
    for (int k = 0; k < 3; ++k) {
        singles = concat(singles, lehmer.randn(1));
    }
    expect_same_bits(singles, {six[0], six[2], six[4]}, "lehmer: three singles");

    PhiloxRNG philox(77);
    const std::vector<float> whole = philox.randn(10);
    const std::vector<float> after10 = philox.randn(5);
    expect_same_bits(std::vector<float>(whole.begin(), whole.begin() + 5), PhiloxRNG(77).randn(5),
                     "philox: prefix of a longer call");
    for (uint32_t first : {0u, 3u, 1000u}) {
        PhiloxRNG other(77);
        other.randn(first);
        expect_same_bits(other.randn(5), after10, "philox: second call after " + std::to_string(first));
    }
    EXPECT_NE(bits(PhiloxRNG(77).randn(1)[0]), bits(PhiloxRNG(77 + (uint64_t(1) << 32)).randn(1)[0]));

    MT19937RNG mt(3);
    std::vector<float> small;
    for (int k = 0; k < 7; ++k) {
        small = concat(small, mt.randn(2));
    }
    expect_same_bits(small, MT19937RNG(3).randn(14), "mt19937: small requests");
    expect_same_bits(MT19937RNG(3).randn(9), MT19937RNG(3 + (uint64_t(1) << 32)).randn(9), "mt19937: high seed bits");
    EXPECT_NE(bits(MT19937RNG(3).randn(16)[0]), bits(MT19937RNG(3).randn(8)[0]));
}

// Outputs drawn from the raw stream by the MT19937 paths: 17 values take 33
// words (the refilled last block), 15 values take 32 (eight pairs, the last
// value kept for the next request, which then draws nothing).
TEST(RandomGenerators, MersenneTwisterWordsPerRequest) {
    struct Case {
        std::vector<uint32_t> requests;
        int words;
    };
    const Case cases[] = {{{17}, 33}, {{16}, 16}, {{15}, 32}, {{15, 1}, 32}, {{1}, 4}, {{1, 1}, 4}, {{0}, 0}, {{32}, 32}};
    for (const Case& c : cases) {
        MT19937RNG rng(9);
        for (uint32_t n : c.requests) {
            rng.randn(n);
        }
        MT19937RNG ref(9);
        for (int i = 0; i < c.words; ++i) {
            ref.rand_uint32();
        }
        EXPECT_EQ(rng.rand_uint32(), ref.rand_uint32()) << c.requests.size() << " requests, first " << c.requests[0];
    }
}

// Every generator: zero-length requests, reseeding, and clones that continue
// the stream independently of their source.
TEST(RandomGenerators, SeedingCloningAndEmptyRequests) {
    for (const Maker& m : makers()) {
        SCOPED_TRACE(m.name);
        std::shared_ptr<RNG> rng = m.make();
        rng->manual_seed(123);
        const std::vector<float> fresh = rng->randn(21);
        rng->randn(5);
        rng->manual_seed(123);
        expect_same_bits(rng->randn(21), fresh, "reseeded");

        rng->manual_seed(123);
        rng->randn(1); // leaves a pending pair value in the MT19937 generator
        std::shared_ptr<RNG> copy = rng->clone();
        const std::vector<float> source_next = rng->randn(3);
        rng->randn(40);
        expect_same_bits(copy->randn(3), source_next, "clone");

        rng->manual_seed(123);
        EXPECT_TRUE(rng->randn(0).empty());
        const std::vector<float> after_empty = rng->randn(4);
        std::shared_ptr<RNG> plain = m.make();
        plain->manual_seed(123);
        if (std::string(m.name) == "philox") {
            plain->randn(7); // an empty call still moves the call offset on
        }
        expect_same_bits(plain->randn(4), after_empty, "after an empty request");
    }
}

// Mean, variance and tails of long streams; for Lehmer and MT19937 in chunks
// of odd size, so that both pair values and refilled blocks take part.
TEST(RandomGenerators, StandardNormalMoments) {
    for (const Maker& m : makers()) {
        SCOPED_TRACE(m.name);
        std::shared_ptr<RNG> rng = m.make();
        rng->manual_seed(31337);
        double sum = 0, sum2 = 0, beyond2 = 0;
        int64_t count = 0;
        for (int chunk = 0; chunk < 40; ++chunk) {
            for (float v : rng->randn(chunk % 2 ? 10007 : 7)) {
                ASSERT_TRUE(std::isfinite(v));
                sum += v;
                sum2 += double(v) * v;
                beyond2 += std::fabs(v) > 2.0f;
                ++count;
            }
        }
        const double mean = sum / count;
        EXPECT_NEAR(mean, 0.0, 0.01);
        EXPECT_NEAR(sum2 / count - mean * mean, 1.0, 0.02);
        EXPECT_NEAR(beyond2 / count, 0.0455, 0.004);
    }
}

// torch.randn of the CPU generator, on every instruction set of the machine.
class TorchStream : public vx_test::IsaTest {};

TEST_P(TorchStream, MersenneTwisterMatchesTorchRandnBitForBit) {
    static const auto refs = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/rng/refs.bin");
    ASSERT_FALSE(refs.empty()) << "missing rng/refs.bin";
    size_t compared = 0;
    for (const auto& [name, want] : refs) {
        SCOPED_TRACE(name);
        const size_t dot    = name.find('.');
        const size_t dot2   = name.find('.', dot + 1);
        const uint64_t seed = std::stoull(name.substr(dot + 1, dot2 - dot - 1));
        MT19937RNG rng(seed);
        std::vector<float> got;
        if (name.rfind("randn.", 0) == 0) {
            got = rng.randn(static_cast<uint32_t>(want.size()));
        } else {
            for (uint32_t n : {5u, 20u, 3u, 1u}) {
                got = concat(got, rng.randn(n));
            }
        }
        expect_same_bits(got, want, name);
        compared += want.size();
    }
    EXPECT_GT(compared, 9000u);
}

VX_INSTANTIATE_ISA_TESTS(TorchStream);

// The buffer form with a mean and a deviation: the small path keeps its spare
// already scaled (a later unit request returns it as it is), the 16-value
// path scales each value with one multiply-add and leaves no spare.
TEST(RandomGenerators, MersenneTwisterMeanAndDeviation) {
    struct Case {
        int64_t n;
        bool spare_left;
    };
    for (const Case c : {Case{3, true}, Case{35, false}}) {
        SCOPED_TRACE(c.n);
        std::vector<float> unit(c.n + 1), scaled(c.n + 1);
        MT19937RNG a(8), b(8);
        a.randn(unit.data(), c.n, 0.0f, 1.0f);
        b.randn(scaled.data(), c.n, 2.0f, 0.5f);
        a.randn(unit.data() + c.n, 1, 0.0f, 1.0f);
        b.randn(scaled.data() + c.n, 1, 0.0f, 1.0f);
        for (int64_t i = 0; i <= c.n; ++i) {
            const bool was_scaled = i < c.n || c.spare_left;
            EXPECT_NEAR(scaled[i], was_scaled ? unit[i] * 0.5f + 2.0f : unit[i], 1e-6f) << i;
        }
    }
}

} // namespace

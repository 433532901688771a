// The positional-table cache: the exact key bytes, the per-name
// most-recently-used lists, and generators that fail.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/execution/pe_cache.h"
#include "ggml.h"

namespace {

// Expected encodings, written independently of the key's own code.
std::string le64(uint64_t bits) {
    // Byte i takes bits 8i to 8i+7, so the lowest byte comes first whatever the host's byte order.
    // For -2 that gives one fe byte followed by seven ff bytes.
    std::string out;
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
    }
    return out;
}
// Ints of every width and bools share this tag and an eight-byte payload, so a value must be
// widened before it is encoded; the cast to unsigned keeps the sign bits.
std::string I(int64_t v) { return "i" + le64(static_cast<uint64_t>(v)); }
std::string F(double v) {
    // memcpy takes the bit pattern without converting the number, so two doubles encode alike only
    // when all 64 bits agree.
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return "f" + le64(bits);
}
// Marks the start of a set, a list or a tensor. The next item is the element count, or for a
// tensor the rank.
std::string V() { return "v"; }

struct KeyCase {
    const char* what;
    // The context is there for the shape cases, which have to create tensors; the other cases
    // ignore it.
    std::function<void(vx::PECacheKey&, ggml_context*)> append;
    std::string expected;
};

TEST(PECacheKey, EncodesEveryItemKindByteForByte) {
    // With no_alloc set the context holds tensor headers only, which is enough because a shape is
    // read from the extents. Two of the cases create a tensor here, within the room for four.
    ggml_context* ctx = ggml_init({ggml_tensor_overhead() * 4, nullptr, true});
    ASSERT_NE(ctx, nullptr);
    // Unused extents of a ggml tensor are 1, so the shape list case expects seven integers: count
    // 2, then 1 5 1 1 1 for the one-dimensional tensor, then 0 for the null entry. The unsigned
    // case passes length 8 explicitly because its bytes include zeros.
    const std::vector<KeyCase> cases = {
        {"negative int is sign-extended", [](auto& k, auto*) { k.add(int32_t{-2}); }, I(-2)},
        {"unsigned 32-bit is not sign-extended", [](auto& k, auto*) { k.add(std::numeric_limits<uint32_t>::max()); },
         "i" + std::string("\xff\xff\xff\xff\0\0\0\0", 8)},
        {"bools are 0 and 1", [](auto& k, auto*) { k.add(true).add(false); }, I(1) + I(0)},
        {"float widened to double", [](auto& k, auto*) { k.add(0.1f); }, F(static_cast<double>(0.1f))},
        {"double kept", [](auto& k, auto*) { k.add(10000.5); }, F(10000.5)},
        {"int set ascending", [](auto& k, auto*) { k.add(std::set<int>{7, -1, 3}); }, V() + I(3) + I(-1) + I(3) + I(7)},
        {"float list", [](auto& k, auto*) { k.add(std::vector<float>{1.5f, -2.f}); }, V() + I(2) + F(1.5) + F(-2.0)},
        {"empty list keeps marker and count", [](auto& k, auto*) { k.add(std::vector<float>{}); }, V() + I(0)},
        {"int list", [](auto& k, auto*) { k.add(std::vector<int>{16, 56}); }, V() + I(2) + I(16) + I(56)},
        {"tensor: rank, extents, elements, no count",
         [](auto& k, auto*) { k.add(vx::Tensor<float>({2, 1}, {0.5f, -1.f})); },
         V() + I(2) + I(2) + I(1) + F(0.5) + F(-1.0)},
        {"missing shape is a lone 0", [](auto& k, auto*) { k.add_shape(nullptr); }, I(0)},
        {"present shape: 1 and ne[0..3]",
         [](auto& k, auto* c) { k.add_shape(ggml_new_tensor_3d(c, GGML_TYPE_F32, 4, 3, 2)); },
         I(1) + I(4) + I(3) + I(2) + I(1)},
        {"shape list: count then each",
         [](auto& k, auto* c) { k.add_shapes({ggml_new_tensor_1d(c, GGML_TYPE_F32, 5), nullptr}); },
         I(2) + I(1) + I(5) + I(1) + I(1) + I(1) + I(0)},
        {"chained appends concatenate", [](auto& k, auto*) { k.add(10000.f).add(int64_t{64}).add(false); },
         F(10000.0) + I(64) + I(0)},
    };
    for (const KeyCase& c : cases) {
        vx::PECacheKey key("t.pe");
        c.append(key, ctx);
        // The name stays out of the value bytes, so it is compared on its own.
        EXPECT_EQ(key.name, "t.pe") << c.what;
        EXPECT_EQ(key.values, c.expected) << c.what;
    }
    ggml_free(ctx);
}

TEST(PECacheKey, KeysDifferWhenAnyInputOrTheNameDiffers) {
    auto key = [](const char* name, const std::function<void(vx::PECacheKey&)>& append) {
        vx::PECacheKey k(name);
        append(k);
        return k;
    };
    // Only the value counts, not the width of the C++ type. In the next check the value is again
    // 1, but the float carries a different tag.
    EXPECT_EQ(key("a", [](auto& k) { k.add(1); }), key("a", [](auto& k) { k.add(int64_t{1}); }));
    EXPECT_NE(key("a", [](auto& k) { k.add(1); }), key("a", [](auto& k) { k.add(1.0f); }));
    EXPECT_NE(key("a", [](auto& k) { k.add(10000.f); }), key("a", [](auto& k) { k.add(10000.5f); }));
    EXPECT_NE(key("a", [](auto& k) { k.add(1); }), key("b", [](auto& k) { k.add(1); }));
    // A list's count keeps [1],[2] apart from [1,2],[] in a concatenation.
    EXPECT_NE(key("a", [](auto& k) { k.add(std::vector<int>{1}).add(std::vector<int>{2}); }),
              key("a", [](auto& k) { k.add(std::vector<int>{1, 2}).add(std::vector<int>{}); }));
}

// A generator that counts its calls and tags its table with the call number.
struct CountingGenerator {
    int calls = 0;
    std::function<vx::Tensor<float>()> fn() {
        // The lambda captures this, so the generator object must outlive the function it returns.
        // Functions from several fn() calls share one counter.
        return [this] {
            ++calls;
            return vx::Tensor<float>({1}, {static_cast<float>(calls)});
        };
    }
};

vx::PECacheKey key_of(const std::string& name, int value) {
    vx::PECacheKey key(name);
    key.add(value);
    return key;
}

// Lists the value bytes from the front of the list, the most recent entry, to the back. at()
// throws for a name that was never looked up.
std::vector<std::string> order(const vx::PECache& cache, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& entry : cache.entries.at(name)) {
        out.push_back(entry.values);
    }
    return out;
}

TEST(PECache, SameKeyTwiceGeneratesOnceAndReturnsTheSameTable) {
    vx::PECache cache(1);
    CountingGenerator gen;
    vx::Tensor<float>& first  = cache.get_or_create(key_of("p", 1), gen.fn());
    vx::Tensor<float>& second = cache.get_or_create(key_of("p", 1), gen.fn());
    EXPECT_EQ(gen.calls, 1);
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(first.values(), std::vector<float>{1.f});
}

TEST(PECache, KeepsTheMostRecentlyUsedTablesOfEachName) {
    struct Case {
        uint64_t capacity;
        std::vector<int> sequence;
        int expected_calls;
        std::vector<int> expected_order; // most recent first
    };
    // With capacity 1 the sequence 1, 2, 1 misses three times, since each table pushes out the one
    // before. With capacity 0 the second 1 must still hit: a cache that kept nothing would call
    // the generator three times instead of two.
    const std::vector<Case> cases = {
        {1, {1, 2, 1}, 3, {1}},
        {2, {1, 2, 1}, 2, {1, 2}},
        {2, {1, 2, 1, 3, 2}, 4, {2, 3}}, // 3 evicts 2 (least recent), so 2 is generated again
        {3, {1, 2, 3, 1, 2, 3}, 3, {3, 2, 1}},
        {0, {1, 1, 2}, 2, {2}}, // a capacity below 1 counts as 1
    };
    for (const Case& c : cases) {
        vx::PECache cache(c.capacity);
        CountingGenerator gen;
        for (int value : c.sequence) {
            // The table is checked inside the loop because a later miss may evict it and leave the
            // reference dangling.
            const vx::Tensor<float>& table = cache.get_or_create(key_of("p", value), gen.fn());
            ASSERT_FALSE(table.empty());
        }
        std::vector<std::string> expected;
        for (int value : c.expected_order) {
            expected.push_back(key_of("p", value).values);
        }
        EXPECT_EQ(gen.calls, c.expected_calls) << "capacity " << c.capacity;
        EXPECT_EQ(order(cache, "p"), expected) << "capacity " << c.capacity;
    }
}

TEST(PECache, NamesNeverEvictEachOther) {
    vx::PECache cache(1);
    CountingGenerator gen;
    // The same value bytes under two names are two tables.
    for (int round = 0; round < 3; ++round) {
        // The tables carry call numbers 1 and 2, and rounds two and three must find them again. If
        // both names shared one list of capacity 1, each lookup would evict the other table and
        // the generator would run six times.
        EXPECT_EQ(cache.get_or_create(key_of("a", 1), gen.fn()).values()[0], 1.f);
        EXPECT_EQ(cache.get_or_create(key_of("b", 1), gen.fn()).values()[0], 2.f);
    }
    EXPECT_EQ(gen.calls, 2);
    EXPECT_EQ(cache.entries.size(), 2u);
}

TEST(PECache, AHitKeepsTheTableWhereItIs) {
    vx::PECache cache(2);
    CountingGenerator gen;
    // This reference is taken before the second table is inserted, so it has to survive that
    // insertion as well as the later move to the front.
    vx::Tensor<float>& a = cache.get_or_create(key_of("p", 1), gen.fn());
    cache.get_or_create(key_of("p", 2), gen.fn());
    // Moving A to the front must not move its tensor: callers hold the reference.
    vx::Tensor<float>& again = cache.get_or_create(key_of("p", 1), gen.fn());
    EXPECT_EQ(&a, &again);
    EXPECT_EQ(a.values(), std::vector<float>{1.f});
}

TEST(PECache, AFailedGeneratorLeavesTheCacheAsItWas) {
    // The list is filled to its capacity first, so that storing key 3 would need an eviction. If
    // the cache evicted before the generator had returned, a table would be missing from the order
    // checked below.
    vx::PECache cache(2);
    CountingGenerator gen;
    cache.get_or_create(key_of("p", 1), gen.fn());
    cache.get_or_create(key_of("p", 2), gen.fn());

    EXPECT_THROW(cache.get_or_create(key_of("p", 3), [] () -> vx::Tensor<float> { throw std::runtime_error("no"); }),
                 std::runtime_error);
    // An empty std::function throws bad_function_call when it is invoked, so this failure comes
    // from the call itself and not from a generator body.
    EXPECT_THROW(cache.get_or_create(key_of("p", 3), std::function<vx::Tensor<float>()>{}), std::bad_function_call);
    EXPECT_EQ(order(cache, "p"), (std::vector<std::string>{key_of("p", 2).values, key_of("p", 1).values}));

    // A new name may stay behind as an empty list; it holds nothing.
    EXPECT_THROW(cache.get_or_create(key_of("q", 1), std::function<vx::Tensor<float>()>{}), std::bad_function_call);
    EXPECT_TRUE(cache.entries.count("q") == 0 || cache.entries.at("q").empty());

    // Both names work afterwards.
    EXPECT_EQ(cache.get_or_create(key_of("q", 1), gen.fn()).values()[0], 3.f);
    // This is a hit on the table from the first call. The failed lookups never used the counting
    // generator, so the new table for q was call 3 and the count stays there.
    EXPECT_EQ(cache.get_or_create(key_of("p", 1), gen.fn()).values()[0], 1.f);
    EXPECT_EQ(gen.calls, 3);
}

} // namespace

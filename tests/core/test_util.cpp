/*
 * Checks the string, path, file-mapping and system helpers against literal inputs and results,
 * with weight on the edges: empty strings, malformed UTF-8, out-of-range copies, buffers too
 * small. The file cases build their own data in a temporary directory, then read it through a
 * mapping and again through a stream. The system cases can't know the machine, so they pin a
 * thread to one CPU, feed quota text in directly, or compare two calls with each other.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <fstream>
#include <thread>

#include "core/util.h"
#include "support/capture.h"

TEST(Text, Predicates) {
    EXPECT_TRUE(ends_with("model.safetensors", ".safetensors"));
    EXPECT_TRUE(ends_with("abc", ""));
    EXPECT_FALSE(ends_with("a", "ab"));
    EXPECT_TRUE(starts_with("model.diffusion", "model."));
    EXPECT_TRUE(starts_with("x", ""));
    EXPECT_FALSE(starts_with("amodel.", "model."));
    EXPECT_TRUE(contains("abc", "b"));
    EXPECT_TRUE(contains("", ""));
    EXPECT_FALSE(contains("abc", "d"));
}

TEST(Text, Transformations) {
    std::string s = "a/b/c";
    replace_all_chars(s, '/', '.');
    EXPECT_EQ(s, "a.b.c");
    EXPECT_EQ(escape_newlines("a\r\nb\n"), "a\\r\\nb\\n");
    EXPECT_EQ(trim(" \t\n\v\f\r x y \t"), "x y");
    EXPECT_EQ(trim(" \t \t"), "");
    EXPECT_EQ(ltrim("  x  "), "x  ");
    EXPECT_EQ(rtrim("  x  "), "  x");
    // A UTF-8 non-breaking space is not whitespace.
    EXPECT_EQ(trim("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
}

TEST(Text, Split) {
    using V = std::vector<std::string>;
    // Empty fields are kept, so n separators give n + 1 fields: two commas give three empty
    // strings, and an empty input gives one.
    EXPECT_EQ(split_string("", ','), V{""});
    EXPECT_EQ(split_string(",,", ','), (V{"", "", ""}));
    EXPECT_EQ(split_string("a,b,", ','), (V{"a", "b", ""}));
    EXPECT_EQ(split_string("abc", ','), V{"abc"});
}

TEST(Text, Utf) {
    EXPECT_EQ(utf8_to_utf32("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), (std::u32string{U'a', 0xE9, 0x20AC, 0x1F600}));
    EXPECT_EQ(utf32_to_utf8(std::u32string{U'a', 0xE9, 0x20AC, 0x1F600}), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_THROW(utf8_to_utf32("\xFF"), std::range_error);
    // 0x10FFFF is the highest Unicode code point, so 0x110000 is the first value with no UTF-8
    // form.
    EXPECT_THROW(utf32_to_utf8(std::u32string{(char32_t)0x110000}), std::range_error);
    EXPECT_EQ(unicode_value_to_utf32(0x263A), std::u32string{(char32_t)0x263A});
}

// Malformed input is refused whole, also where the standard converter would
// quietly drop a cut-off sequence or pass a surrogate.
TEST(Text, InvalidUtf8) {
    // The list covers a byte UTF-8 never uses, sequences cut short, a lone continuation byte,
    // overlong forms of '/', the surrogate U+D800, a value above U+10FFFF, and a lead byte
    // followed by plain '('.
    const char* invalid[] = {"\xFF",          "a\xC3",          "\xE2\x82",     "\x80",         "\xC0\xAF",
                             "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3\x28"};
    for (const char* text : invalid) {
        EXPECT_FALSE(is_valid_utf8(text)) << text;
        EXPECT_THROW(utf8_to_utf32(text), std::range_error) << text;
    }
    EXPECT_TRUE(is_valid_utf8(""));
    // Ends with U+10FFFF and U+E000, the last code point and the first one after the surrogates,
    // so a range check that is one too strict fails here.
    EXPECT_TRUE(is_valid_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xEE\x80\x80"));
}

TEST(Paths, RoundUpAndJoin) {
    EXPECT_EQ(round_up_to(10, 8), 16);
    EXPECT_EQ(round_up_to(16, 8), 16);
    // A multiple of 0 returns the value unchanged instead of dividing by it, and a negative value
    // gives 0, not the nearer multiple -4.
    EXPECT_EQ(round_up_to(10, 0), 10);
    EXPECT_EQ(round_up_to(-5, 4), 0);
    EXPECT_EQ(path_join("models", "a.gguf"), "models/a.gguf");
    EXPECT_EQ(path_join("models/", "a.gguf"), "models/a.gguf");
    // A trailing backslash counts as a separator too, so no slash is added after it.
    EXPECT_EQ(path_join("models\\", "a.gguf"), "models\\a.gguf");
    EXPECT_EQ(path_join("", "a.gguf"), "a.gguf");
    EXPECT_EQ(path_join("models", ""), "models");
}

TEST(Files, ExistsAndMmap) {
    const std::string dir = vx_test::temp_dir();
    const std::string path = dir + "/data.bin";
    {
        // The inner scope closes the stream, so all ten bytes are in the file before it is mapped.
        std::ofstream f(path, std::ios::binary);
        f << "0123456789";
    }
    const std::string empty = dir + "/empty.bin";
    std::ofstream(empty).close();

    EXPECT_TRUE(file_exists(path));
    EXPECT_FALSE(file_exists(dir));
    EXPECT_TRUE(is_directory(dir));
    EXPECT_FALSE(is_directory(path));
    EXPECT_FALSE(file_exists(dir + "/missing"));

    EXPECT_EQ(MmapWrapper::create(empty), nullptr);
    EXPECT_EQ(MmapWrapper::create(dir), nullptr);
    EXPECT_EQ(MmapWrapper::create(dir + "/missing"), nullptr);

    auto map = MmapWrapper::create(path);
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(map->size, 10u);
    EXPECT_EQ(memcmp(map->data, "0123456789", 10), 0);

    char out[16];
    // The '#' fill shows whether a refused copy wrote anything: 11 bytes from a 10-byte file must
    // leave the buffer untouched.
    memset(out, '#', sizeof(out));
    EXPECT_TRUE(map->copy_data(out, 10, 0));
    EXPECT_EQ(std::string(out, 10), "0123456789");
    memset(out, '#', sizeof(out));
    EXPECT_FALSE(map->copy_data(out, 11, 0));
    EXPECT_EQ(out[0], '#');
    EXPECT_TRUE(map->copy_data(out, 3, 7));
    EXPECT_EQ(std::string(out, 3), "789");
    // An offset equal to the size is refused even for zero bytes.
    EXPECT_FALSE(map->copy_data(out, 0, 10));
    EXPECT_FALSE(map->copy_data(out, 4, 7));
    // UINT64_MAX + 1 wraps to 0, so a bounds check that simply adds offset and length would let
    // this through.
    EXPECT_FALSE(map->copy_data(out, 1, UINT64_MAX));

    // A writable mapping is private: writes never reach the file.
    auto writable = MmapWrapper::create(path, true);
    ASSERT_NE(writable, nullptr);
    static_cast<char*>(writable->data)[0] = 'X';
    writable.reset();
    std::ifstream f(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "0123456789");
}

// The count covers only the CPUs the caller may run on: a thread pinned to
// one CPU (as under taskset) counts one core, whatever the machine has.
TEST(System, CoresCountOnlyTheAllowedCpus) {
    int pinned = -1;
    int cpu    = -1;
    // Pid 0 means the calling thread, so the pinning ends with this thread and the test runner
    // keeps its own mask. The join comes before the captured locals are read.
    std::thread([&] {
        cpu_set_t mask;
        CPU_ZERO(&mask);
        if (sched_getaffinity(0, sizeof mask, &mask) != 0) {
            return;
        }
        for (int i = 0; i < CPU_SETSIZE && cpu < 0; ++i) {
            if (CPU_ISSET(i, &mask)) {
                cpu = i;
            }
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0) {
            pinned = vx_get_num_physical_cores();
        }
    }).join();
    ASSERT_GE(cpu, 0) << "no CPU in the affinity mask";
    EXPECT_EQ(pinned, 1);
}

// A control group's CPU quota caps the count: quota over period, rounded up;
// no quota, or text of another form, sets no cap.
TEST(System, CgroupQuotaCapsTheCores) {
    // 150000 over 100000 is 1.5 and gives 2; 50000 over 100000 is 0.5 and gives 1. An expected 0
    // means no cap.
    const struct {
        const char* cpu_max;
        int         cpus;
    } cases[] = {
        {"400000 100000", 4}, {"150000 100000\n", 2}, {"50000 100000", 1}, {"max 100000", 0},
        {"-1 100000", 0},     {"", 0},                 {"100000", 0},       {"200000 100000 junk", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cgroup_cpu_limit(c.cpu_max), c.cpus) << '"' << c.cpu_max << '"';
    }
}

TEST(System, CoresAndDevices) {
    EXPECT_GE(vx_get_num_physical_cores(), 1);
    // A null buffer of size 0 only asks for the length, which leaves out the terminator; hence the
    // buffer of length + 1.
    const size_t length = vx_list_devices(nullptr, 0);
    ASSERT_GT(length, 0u);
    std::string full(length + 1, '\0');
    EXPECT_EQ(vx_list_devices(&full[0], full.size()), length);
    full.resize(length);
    EXPECT_NE(full.find("CPU\t"), std::string::npos) << full;
    EXPECT_EQ(full.back(), '\n');

    char one = 'x';
    EXPECT_EQ(vx_list_devices(&one, 1), length);
    EXPECT_EQ(one, '\0');
    // Four bytes hold three characters and the terminator, while the return value is still the
    // full length.
    char small[4];
    EXPECT_EQ(vx_list_devices(small, sizeof(small)), length);
    EXPECT_EQ(std::string(small), full.substr(0, 3));
}

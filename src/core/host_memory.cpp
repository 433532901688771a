/*
 * Reads memory figures from /proc/meminfo and passes huge-page advice to the kernel. The parsers
 * take the text as an argument, so they work without the real file; the two query functions feed
 * them a fresh read on each call. An unreadable file gives empty text, which the parsers report as
 * -1.
 */
#include "core/host_memory.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

// Value of the line "<key> <n> kB" in bytes; false when absent or malformed.
bool meminfo_field(const std::string& meminfo, const std::string& key, int64_t* bytes) {
    std::istringstream in(meminfo);
    std::string        line;
    while (std::getline(in, line)) {
        // The key must start the line and includes its colon, so "Inactive:" does not match
        // "Inactive(anon):".
        if (line.compare(0, key.size(), key) != 0) {
            continue;
        }
        const char* start = line.c_str() + key.size();
        char*       end   = nullptr;
        errno             = 0;
        const long long kib = std::strtoll(start, &end, 10);
        // Rejects a missing number, a negative one, and one whose conversion to bytes would
        // overflow.
        if (end == start || errno == ERANGE || kib < 0 ||
            kib > std::numeric_limits<int64_t>::max() / 1024) {
            return false;
        }
        *bytes = static_cast<int64_t>(kib) * 1024;
        return true;
    }
    return false;
}

} // namespace

int64_t vx_parse_meminfo_available_bytes(const std::string& meminfo) {
    int64_t free_bytes     = 0;
    int64_t inactive_bytes = 0;
    if (!meminfo_field(meminfo, "MemFree:", &free_bytes) || !meminfo_field(meminfo, "Inactive:", &inactive_bytes) ||
        free_bytes > std::numeric_limits<int64_t>::max() - inactive_bytes) {
        return -1;
    }
    return free_bytes + inactive_bytes;
}

int64_t vx_parse_meminfo_allocatable_bytes(const std::string& meminfo) {
    int64_t bytes = 0;
    return meminfo_field(meminfo, "MemAvailable:", &bytes) ? bytes : -1;
}

namespace {

// A negative value means no override; 0 is a valid figure and is returned as such.
std::atomic<int64_t> g_allocatable_for_tests{-1};

// The text of /proc/meminfo; empty when it cannot be read (every figure is then unknown).
std::string read_meminfo() {
    std::ifstream file("/proc/meminfo");
    std::ostringstream text;
    if (file) {
        text << file.rdbuf();
    }
    return text.str();
}

} // namespace

// Declared for test code only (tests/support/host_memory_override.h).
void vx_set_allocatable_ram_for_tests(int64_t bytes) { g_allocatable_for_tests = bytes; }

int64_t vx_allocatable_ram_bytes() {
    const int64_t set = g_allocatable_for_tests;
    return set >= 0 ? set : vx_parse_meminfo_allocatable_bytes(read_meminfo());
}

int64_t vx_available_ram_bytes() { return vx_parse_meminfo_available_bytes(read_meminfo()); }

void vx_advise_huge_pages(void* data, size_t size) {
#if defined(MADV_HUGEPAGE)
    constexpr uintptr_t huge = uintptr_t(2) << 20;
    // The start rounds up and the end down, so no page partly outside the range is advised. For 6
    // MiB at address 3 MiB this gives 4 to 8 MiB; a range without a whole 2 MiB page leaves end <=
    // start.
    const uintptr_t start    = ((uintptr_t)data + huge - 1) & ~(huge - 1);
    const uintptr_t end      = ((uintptr_t)data + size) & ~(huge - 1);
    if (data != nullptr && end > start) {
        madvise((void*)start, end - start, MADV_HUGEPAGE);
    }
#else
    (void)data;
    (void)size;
#endif
}

/*
 * Provides text handling, path checks, file mappings, a count of usable CPU cores and a listing of
 * compute devices, mostly as functions independent of each other. The UTF-8 check runs ahead of
 * the conversion to UTF-32, and resolving a name below a folder compares canonical paths component
 * by component. The core count combines the affinity mask, the kernel's CPU topology and the
 * control group's quota, and falls back to an estimate when the topology cannot be read. File and
 * mapping problems are reported through return values, while converting invalid UTF-8 throws.
 */
#include "core/util.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <codecvt>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <locale>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/graph/ggml_extend_backend.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "veltrix.h"

// ---- text ------------------------------------------------------------------------

bool ends_with(const std::string& text, const std::string& suffix) {
    // The length test comes first because the unsigned subtraction would wrap for a text shorter
    // than the suffix. An empty suffix matches every text.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Compares the prefix only: a search would scan the whole text on a miss.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// An empty list gives false, whereas an empty string among the parts gives true, since find
// locates it at offset 0.
bool contains_any(const std::string& text, std::initializer_list<const char*> parts) {
    for (const char* part : parts) {
        if (text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

void replace_all_chars(std::string& text, char from, char to) { std::replace(text.begin(), text.end(), from, to); }

// Makes a text fit on one line: a CR LF pair becomes the four characters \r\n. Backslashes already
// present are copied unchanged.
std::string escape_newlines(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Bytes from 0x80 up are never spaces here, so trimming cannot cut into a multi-byte UTF-8
// character whatever the locale says. The unsigned cast matters because isspace is undefined for
// negative values.
static bool is_space(char c) {
    const unsigned char u = (unsigned char)c;
    return u < 0x80 && std::isspace(u);
}

std::string to_lower(std::string text) {
    for (char& c : text) {
        c = (char)std::tolower((unsigned char)c);
    }
    return text;
}

std::string ltrim(const std::string& text) {
    size_t start = 0;
    while (start < text.size() && is_space(text[start])) {
        ++start;
    }
    return text.substr(start);
}

std::string rtrim(const std::string& text) {
    size_t end = text.size();
    while (end > 0 && is_space(text[end - 1])) {
        --end;
    }
    return text.substr(0, end);
}

std::string trim(const std::string& text) { return ltrim(rtrim(text)); }

// Gives one piece more than there are separators and keeps empty ones: "a,,b" split at ',' yields
// "a", "" and "b", and an empty text yields one empty piece.
std::vector<std::string> split_string(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t pos = text.find(separator, start);
        if (pos == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, pos - start));
        // May equal the text's size after a trailing separator; substr accepts that position and
        // yields the final empty piece.
        start = pos + 1;
    }
}

bool is_valid_utf8(const std::string& text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n    = text.size();
    size_t i          = 0;
    while (i < n) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t extra;
        uint32_t code;
        uint32_t minimum;
        // C0 and C1 could only begin overlong forms, and F5 upwards would exceed U+10FFFF, so
        // these leads fall through to the rejection along with stray continuation bytes.
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1, code = lead & 0x1F, minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2, code = lead & 0x0F, minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3, code = lead & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read. Since i < n, the subtraction cannot
        // wrap.
        if (n - i - 1 < extra) {
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char c = bytes[i + k];
            if (c < 0x80 || c > 0xBF) {
                return false;
            }
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the
            // euro sign.
            code = (code << 6) | (c & 0x3F);
        }
        // The lead byte alone cannot rule out everything: E0 80 80 decodes to 0, below the
        // three-byte minimum 0x800, and ED A0 80 decodes to the surrogate 0xD800.
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::u32string utf8_to_utf32(const std::string& text) {
    // The standard converter drops a sequence cut off at the end of the text
    // and lets surrogates through.
    if (!is_valid_utf8(text)) {
        throw std::range_error("invalid UTF-8");
    }
    std::wstring_convert<std::codecvt_utf8<char32_t>, char32_t> converter;
    return converter.from_bytes(text);
}

std::string utf32_to_utf8(const std::u32string& text) {
    std::wstring_convert<std::codecvt_utf8<char32_t>, char32_t> converter;
    return converter.to_bytes(text);
}
#pragma GCC diagnostic pop

std::u32string unicode_value_to_utf32(int value) { return std::u32string(1, (char32_t)value); }

// ---- numbers, paths and files -----------------------------------------------------

int round_up_to(int value, int multiple) {
    // A multiple below 1 returns the value unchanged, which also avoids dividing by zero.
    // Otherwise 8 with multiple 4 stays 8, and 10 becomes 2 * 4 + 4 = 12.
    if (multiple < 1 || value % multiple == 0) {
        return value;
    }
    return (value / multiple) * multiple + multiple;
}

// An empty side returns the other one untouched; adding the slash anyway would turn a relative
// second part into an absolute path.
std::string path_join(const std::string& first, const std::string& second) {
    if (first.empty()) {
        return second;
    }
    if (second.empty()) {
        return first;
    }
    if (first.back() == '/' || first.back() == '\\') {
        return first + second;
    }
    return first + "/" + second;
}

// stat follows symbolic links, so a link to a regular file counts, while a dangling link or any
// other stat error gives false.
bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// Whether `inner` lies strictly below `root` (both canonical).
bool is_inside(const std::filesystem::path& root, const std::filesystem::path& inner) {
    // Comparing whole components keeps "/a/bc" from passing as inside "/a/b", which a plain string
    // prefix test would allow. The root itself is not inside, because nothing is left of `inner`
    // after the loop.
    auto r = root.begin();
    auto i = inner.begin();
    for (; r != root.end(); ++r, ++i) {
        if (i == inner.end() || *r != *i) {
            return false;
        }
    }
    return i != inner.end();
}

} // namespace

FolderFile resolve_in_folder(const std::string& folder, const std::string& name, std::string* path) {
    namespace fs = std::filesystem;
    const fs::path relative(name);
    // An absolute name has to be refused here, because the path operator / would discard the root
    // in favour of it.
    if (name.empty() || relative.has_root_path()) {
        return FolderFile::bad_name;
    }
    // Any ".." part is refused, even one that would stay inside the folder such as "a/../b". This
    // happens before the file system is touched.
    for (const fs::path& part : relative) {
        if (part == "..") {
            return FolderFile::bad_name;
        }
    }
    std::error_code error;
    const fs::path root = folder.empty() ? fs::path() : fs::canonical(folder, error);
    if (folder.empty() || error || !fs::is_directory(root, error)) {
        return FolderFile::no_folder;
    }
    const fs::path candidate = root / relative;
    // symlink_status does not follow a final link, so a dangling link is not reported as absent;
    // canonical then fails on it and the result is `outside`.
    if (!fs::exists(fs::symlink_status(candidate, error))) {
        return FolderFile::absent;
    }
    // The containment test needs the path with all links resolved; `candidate` always looks as if
    // it were below the root.
    const fs::path target = fs::canonical(candidate, error);
    if (error || !is_inside(root, target)) {
        return FolderFile::outside;
    }
    if (!fs::is_regular_file(target, error)) {
        return FolderFile::not_regular;
    }
    if (path) {
        *path = target.string();
    }
    return FolderFile::regular;
}

// ---- memory mapping ------------------------------------------------------------------

namespace {

// Owns both the mapping and the descriptor. The destructor unmaps with the public `data` and
// `size`, so neither may be changed by a user of the object.
class MmapWrapperImpl : public MmapWrapper {
public:
    MmapWrapperImpl(void* start, uint64_t length, int fd) : fd_(fd) {
        data = start;
        size = length;
    }
    ~MmapWrapperImpl() override {
        munmap(data, (size_t)size);
        close(fd_);
    }

private:
    int fd_;
};

} // namespace

std::unique_ptr<MmapWrapper> MmapWrapper::create(const std::string& path, bool writable) {
    // Read-only access is enough even for a writable mapping, because private pages are copied on
    // write. O_CLOEXEC keeps the descriptor from leaking into programs started later.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st;
    // Mapping zero bytes is an error for mmap, so an empty file is turned away here together with
    // anything that is not a regular file.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        close(fd);
        return nullptr;
    }
    const int prot = writable ? (PROT_READ | PROT_WRITE) : PROT_READ;
    void* start    = mmap(nullptr, (size_t)st.st_size, prot, MAP_PRIVATE, fd, 0);
    if (start == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    // From here the wrapper closes the descriptor; each earlier failure path has to close it
    // itself.
    return std::make_unique<MmapWrapperImpl>(start, (uint64_t)st.st_size, fd);
}

bool MmapWrapper::copy_data(void* destination, uint64_t length, uint64_t offset) const {
    // Written as a subtraction because offset + length could overflow. With size 100 and offset
    // 90, length 10 passes and 11 fails. An offset equal to the size is refused even for length 0.
    if (offset >= size || length > size - offset) {
        return false;
    }
    memcpy(destination, (const uint8_t*)data + offset, (size_t)length);
    return true;
}

// ---- system ------------------------------------------------------------------------------

// Physical cores this process may run on: distinct (package, core) pairs of
// the kernel's CPU topology among the CPUs of the affinity mask (a process
// started with taskset or in a CPU-limited container does not count the
// cores it cannot use).
static int physical_cores_from_sysfs(const cpu_set_t* allowed) {
    // Hardware threads of one core share the same pair and count once. The package belongs in the
    // key because core ids repeat from one package to the next.
    std::set<std::pair<std::string, std::string>> cores;
    for (int cpu = 0;; ++cpu) {
        const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        std::ifstream core_file(base + "core_id");
        // Counting ends at the first CPU number without a core_id file. If not even cpu0 has one
        // the result is 0, which the caller treats as unknown.
        if (!core_file) {
            break;
        }
        // The range test must precede CPU_ISSET, as the mask has only CPU_SETSIZE bits. A null
        // mask admits every CPU.
        if (allowed != nullptr && (cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, allowed))) {
            continue;
        }
        std::ifstream package_file(base + "physical_package_id");
        std::string core, package;
        std::getline(core_file, core);
        std::getline(package_file, package);
        cores.emplace(package, core);
    }
    return (int)cores.size();
}

int cgroup_cpu_limit(const std::string& cpu_max) {
    long long quota = 0, period = 0;
    char      tail  = 0;
    // Exactly two conversions must succeed: "max 100000" yields none, and the trailing %c makes a
    // third when anything but whitespace follows the period.
    if (std::sscanf(cpu_max.c_str(), "%lld %lld %c", &quota, &period, &tail) != 2 || quota <= 0 || period <= 0) {
        return 0; // "max <period>", or not a quota
    }
    // Rounds up, so a fraction of a CPU still counts as one: 150000 over 100000 gives 249999 /
    // 100000 = 2. The cap keeps the result within int.
    return static_cast<int>(std::min<long long>((quota + period - 1) / period, 1 << 20));
}

// The CPU quota of the process's control group (version 2's cpu.max, else
// version 1's quota and period files), 0 without one.
static int cgroup_cpu_limit_here() {
    std::ifstream v2("/sys/fs/cgroup/cpu.max");
    std::string   text;
    // Once a line of cpu.max is read its answer is final; even "max" returns 0 without consulting
    // the version 1 files.
    if (v2 && std::getline(v2, text)) {
        return cgroup_cpu_limit(text);
    }
    std::ifstream quota("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
    std::ifstream period("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
    std::string   q, p;
    if (quota && period && std::getline(quota, q) && std::getline(period, p)) {
        return cgroup_cpu_limit(q + " " + p); // an unlimited quota is -1
    }
    return 0;
}

// Physical cores this process may use: those of its affinity mask, no more
// than its control group's CPU quota allows (a container limited to four
// CPUs of a large machine runs four threads, not one per core it sees).
extern "C" int vx_get_num_physical_cores(void) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // If the call fails, the mask is treated as unknown and no CPU is filtered out by it.
    const bool masked = sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0;
    const int  limit  = cgroup_cpu_limit_here();
    const int  cores  = physical_cores_from_sysfs(masked ? &allowed : nullptr);
    if (cores > 0) {
        return limit > 0 ? std::min(cores, limit) : cores;
    }
    // Reached when the topology yields no cores. hardware_concurrency may itself return 0, in
    // which case 4 is assumed, still subject to the quota.
    const unsigned n = masked ? (unsigned)CPU_COUNT(&allowed) : std::thread::hardware_concurrency();
    if (n == 0) {
        return limit > 0 ? std::min(limit, 4) : 4;
    }
    // Above four logical CPUs, two threads per core are assumed: 16 gives 8 and 6 gives 3, while 4
    // stays 4.
    const int guess = n > 4 ? (int)(n / 2) : (int)n;
    return limit > 0 ? std::min(guess, limit) : guess;
}

// Writes one "name<TAB>description" line per device and returns the full length without the
// terminator. A caller can pass a null buffer to learn the length, then allocate one byte more; a
// result of at least `size` means the text was cut.
extern "C" size_t vx_list_devices(char* buf, size_t size) {
    // Has to come before the enumeration, which lists only devices of backends already registered.
    vx_backend_load_all_once();
    std::string text;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev  = ggml_backend_dev_get(i);
        const char* name        = ggml_backend_dev_name(dev);
        const char* description = ggml_backend_dev_description(dev);
        // Appending a null pointer to a string is undefined, so a missing name or description
        // becomes an empty field.
        text += name ? name : "";
        text += '\t';
        text += description ? description : "";
        text += '\n';
    }
    if (buf != nullptr && size != 0) {
        // One byte is reserved for the terminator: with size 10 and 25 bytes of text, 9 are
        // copied. The size != 0 test keeps size - 1 from wrapping.
        const size_t n = std::min(size - 1, text.size());
        memcpy(buf, text.data(), n);
        buf[n] = '\0';
    }
    return text.size();
}

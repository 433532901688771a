// Small text, path, file, memory-mapping and system helpers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// ---- text ------------------------------------------------------------------------
bool ends_with(const std::string& text, const std::string& suffix);
bool starts_with(const std::string& text, const std::string& prefix);
bool contains(const std::string& text, const std::string& part);
// Whether the text contains one of the parts.
bool contains_any(const std::string& text, std::initializer_list<const char*> parts);
void replace_all_chars(std::string& text, char from, char to);
std::string escape_newlines(const std::string& text);
// Byte-wise lower case (C locale).
std::string to_lower(std::string text);
std::string trim(const std::string& text);
std::string ltrim(const std::string& text);
std::string rtrim(const std::string& text);
std::vector<std::string> split_string(const std::string& text, char separator);

// Strict UTF-8: no stray continuation bytes, no cut-off or overlong
// sequences, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(const std::string& text);
// UTF-8 <-> UTF-32; invalid input (in the sense above) raises std::range_error.
std::u32string utf8_to_utf32(const std::string& text);
std::string utf32_to_utf8(const std::u32string& text);
std::u32string unicode_value_to_utf32(int value);

// ---- numbers, paths and files -----------------------------------------------------
int round_up_to(int value, int multiple);
std::string path_join(const std::string& first, const std::string& second);
bool file_exists(const std::string& path);
bool is_directory(const std::string& path);

// What a name below a folder leads to.
enum class FolderFile {
    regular,     // a regular file inside the folder
    absent,      // nothing of that name
    bad_name,    // empty, absolute, or with a ".." part
    outside,     // leads out of the folder through a symbolic link (or a link that leads nowhere)
    not_regular, // inside the folder, but a folder, device, FIFO or socket
    no_folder,   // the folder cannot be read
};
// Resolves a relative `name` below `folder` through every symbolic link; only
// a regular file whose canonical path stays inside the folder's canonical
// path is taken, its canonical path then written to `path` (when given). The
// check for every file read from a folder by name: links to /proc, to devices
// or anywhere else outside are refused.
FolderFile resolve_in_folder(const std::string& folder, const std::string& name, std::string* path = nullptr);

// ---- system --------------------------------------------------------------------------
// CPUs that a control group's CPU quota allows, rounded up, from the text of
// its cpu.max ("<quota> <period>" in microseconds, or "max <period>"); 0
// when it sets no limit or is not of that form.
int cgroup_cpu_limit(const std::string& cpu_max);

// ---- memory mapping ------------------------------------------------------------------
// A read-only (or private writable) mapping of a whole file. `data` and `size`
// are read directly by the model loader.
class MmapWrapper {
public:
    void* data    = nullptr;
    uint64_t size = 0;

    MmapWrapper()                              = default;
    MmapWrapper(const MmapWrapper&)            = delete;
    MmapWrapper& operator=(const MmapWrapper&) = delete;
    virtual ~MmapWrapper()                     = default;

    // Null when the file cannot be opened, is empty or cannot be mapped.
    // Writes to a writable mapping never reach the file.
    static std::unique_ptr<MmapWrapper> create(const std::string& path, bool writable = false);

    // Copies length bytes at offset; false (nothing copied) when the range
    // does not lie inside the mapping.
    bool copy_data(void* destination, uint64_t length, uint64_t offset) const;
};

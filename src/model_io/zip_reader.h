// Reading entries of a zip archive (PyTorch zip checkpoints): open the
// archive, list its entries, open an entry by index, read it into a caller's
// buffer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct zip;
struct zip_file;

namespace vx {

class ZipReader {
public:
    ZipReader() = default;
    ~ZipReader();
    ZipReader(const ZipReader&)            = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    // Opens the archive for reading; false when it cannot be opened.
    bool open(const std::string& path);
    void close();

    // Number of entries in the open archive (0 when none is open).
    int64_t entries_total() const;
    // Name and uncompressed size of entry `index`, without opening it; false
    // when there is no such entry.
    bool entry_info(int64_t index, std::string& name, uint64_t& size) const;

    // Opens entry `index` (closing any open entry); false when there is none.
    bool open_entry(int64_t index);
    // Uncompressed size of the open entry.
    uint64_t entry_size() const { return entry_size_; }
    // Reads up to `size` bytes of the open entry, continuing where the last
    // read ended; the count read (short at the entry's end), or -1 on failure.
    int64_t read_entry(void* buffer, uint64_t size);
    // Reads exactly `size` bytes of the open entry into `out` (replacing its
    // content). The buffer grows chunk by chunk with the bytes the entry
    // really holds, so a declared size larger than the data costs no memory;
    // false when the entry ends early or cannot be read.
    bool read_entry_bytes(std::vector<uint8_t>& out, uint64_t size);
    // Reads and drops the next `size` bytes of the open entry; false when the
    // entry ends early or cannot be read.
    bool skip_entry(uint64_t size);
    void close_entry();

private:
    ::zip* archive_    = nullptr;
    ::zip_file* entry_ = nullptr;
    uint64_t entry_size_    = 0;
};

} // namespace vx

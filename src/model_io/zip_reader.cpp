/*
 * Wraps a read-only libzip archive and at most one open entry, whose bytes are read strictly
 * forward. An entry must be opened by index before it is read; the bulk read and the skip both go
 * through the same partial-read loop, so they share one position. Opening another entry or archive
 * first closes what was open.
 */
#include "model_io/zip_reader.h"

#include <zip.h>

#include <algorithm>

namespace vx {

namespace {

// Entries are read in pieces of this size where their declared size decides
// how much to read.
constexpr uint64_t kChunkBytes = 1ull << 20;

} // namespace

ZipReader::~ZipReader() { close(); }

bool ZipReader::open(const std::string& path) {
    close();
    int error = 0;
    archive_  = zip_open(path.c_str(), ZIP_RDONLY, &error);
    return archive_ != nullptr;
}

void ZipReader::close() {
    // The entry handle belongs to the archive, so it is closed while the archive still exists.
    close_entry();
    if (archive_ != nullptr) {
        zip_discard(archive_); // read-only: nothing to write back
        archive_ = nullptr;
    }
}

int64_t ZipReader::entries_total() const {
    if (archive_ == nullptr) {
        return 0;
    }
    const zip_int64_t n = zip_get_num_entries(archive_, 0);
    return n < 0 ? 0 : (int64_t)n;
}

bool ZipReader::entry_info(int64_t index, std::string& name, uint64_t& size) const {
    if (archive_ == nullptr || index < 0) {
        return false;
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    // libzip flags the fields it filled in; both outputs stay unchanged unless name and size are
    // present.
    if (zip_stat_index(archive_, (zip_uint64_t)index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME) ||
        !(stat.valid & ZIP_STAT_SIZE)) {
        return false;
    }
    name = stat.name;
    size = stat.size;
    return true;
}

bool ZipReader::open_entry(int64_t index) {
    close_entry();
    if (archive_ == nullptr || index < 0) {
        return false;
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_, (zip_uint64_t)index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)) {
        return false;
    }
    entry_ = zip_fopen_index(archive_, (zip_uint64_t)index, 0);
    if (entry_ == nullptr) {
        return false;
    }
    // Set only once the entry is open, so a failed open leaves the size at 0.
    entry_size_ = stat.size;
    return true;
}

int64_t ZipReader::read_entry(void* buffer, uint64_t size) {
    if (entry_ == nullptr) {
        return -1;
    }
    uint64_t done = 0;
    while (done < size) {
        // One call may deliver fewer bytes than asked, hence the loop; 0 means the entry's end.
        const zip_int64_t n = zip_fread(entry_, (char*)buffer + done, size - done);
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += (uint64_t)n;
    }
    return (int64_t)done;
}

bool ZipReader::read_entry_bytes(std::vector<uint8_t>& out, uint64_t size) {
    out.clear();
    while (out.size() < size) {
        const size_t at = out.size();
        // For 2.5 MiB the steps are 1, 1 and 0.5 MiB; a short step empties the output.
        const size_t n  = (size_t)std::min<uint64_t>(kChunkBytes, size - at);
        out.resize(at + n);
        if (read_entry(out.data() + at, n) != (int64_t)n) {
            out.clear();
            return false;
        }
    }
    return true;
}

bool ZipReader::skip_entry(uint64_t size) {
    // A size of 0 gives an empty buffer, but the loop then never runs and the skip succeeds.
    std::vector<uint8_t> chunk((size_t)std::min<uint64_t>(kChunkBytes, size));
    while (size > 0) {
        const uint64_t n = std::min<uint64_t>(chunk.size(), size);
        if (read_entry(chunk.data(), n) != (int64_t)n) {
            return false;
        }
        size -= n;
    }
    return true;
}

void ZipReader::close_entry() {
    if (entry_ != nullptr) {
        zip_fclose(entry_);
        entry_ = nullptr;
    }
    entry_size_ = 0;
}

} // namespace vx

#include "model_io/zip_reader.h"

#include <zip.h>

namespace vx {

ZipReader::~ZipReader() { close(); }

bool ZipReader::open(const std::string& path) {
    close();
    int error = 0;
    archive_  = zip_open(path.c_str(), ZIP_RDONLY, &error);
    return archive_ != nullptr;
}

void ZipReader::close() {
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
    entry_size_ = stat.size;
    return true;
}

int64_t ZipReader::read_entry(void* buffer, uint64_t size) {
    if (entry_ == nullptr) {
        return -1;
    }
    uint64_t done = 0;
    while (done < size) {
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

void ZipReader::close_entry() {
    if (entry_ != nullptr) {
        zip_fclose(entry_);
        entry_ = nullptr;
    }
    entry_size_ = 0;
}

} // namespace vx

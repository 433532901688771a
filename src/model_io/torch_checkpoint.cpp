/*
 * Turns a PyTorch checkpoint into tensor records that say where each tensor's bytes lie; tensor
 * values are not decoded here. Both readers hand the state-dictionary pickle to
 * parse_torch_state_dict_pickle, which gives each record a storage key and a byte offset inside
 * that storage, and then replace the key with a place. In a zip archive the place is the index of
 * the storage's entry, and the offset stays relative to that entry. In a legacy stream the offset
 * becomes absolute in the file. A tensor's extent is checked against its storage before the key is
 * cleared.
 */
#include "model_io/torch_checkpoint.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <unordered_map>

#include "core/util.h"
#include "model_io/torch_pickle.h"
#include "model_io/zip_reader.h"

namespace {

// A state-dictionary pickle larger than this is not read into memory.
constexpr uint64_t MAX_PICKLE_ENTRY_BYTES = 1ull << 30;

bool set_error(std::string* error, const std::string& message) {
    // The result is false with or without a message, so a reader can report and return in one
    // statement.
    if (error != nullptr) {
        *error = message;
    }
    return false;
}

// Reads the entry wholly; false for an empty, oversized or unreadable entry,
// or one that holds fewer bytes than it declares.
bool read_whole_entry(vx::ZipReader& zip, int64_t index, std::vector<uint8_t>& bytes) {
    if (!zip.open_entry(index) || zip.entry_size() == 0 || zip.entry_size() > MAX_PICKLE_ENTRY_BYTES) {
        return false;
    }
    const bool ok = zip.read_entry_bytes(bytes, zip.entry_size());
    zip.close_entry();
    return ok;
}

// True when `n` bytes starting `offset` bytes into a region of `size` bytes lie inside it.
bool fits_after(uint64_t size, uint64_t offset, uint64_t n) { return size >= offset && size - offset >= n; }

// Places the storages of a legacy stream whose state-dictionary pickle lies
// at [offset, offset + length); false without a message on a shortfall.
bool place_legacy_storages(const std::vector<uint8_t>& data, size_t offset, size_t length,
                           std::vector<TensorStorage>& tensors, std::string* error) {
    tensors.clear();
    std::unordered_map<std::string, uint64_t> sizes;
    // The parser appends records whose offsets are still relative to their storage, and fills
    // sizes with the byte count of each storage the pickle names.
    if (!parse_torch_state_dict_pickle(data.data() + offset, length, tensors, sizes, error)) {
        return false;
    }
    const size_t keys_at = offset + length;
    size_t keys_length   = 0;
    // Another pickle follows the dictionary. Only its length is used, to find where the raw
    // storages begin; the keys come from sizes.
    if (keys_at > data.size() || !skip_pickle_object(data.data() + keys_at, data.size() - keys_at, keys_length)) {
        return false;
    }
    uint64_t pos = keys_at + keys_length;

    std::vector<std::string> keys;
    keys.reserve(sizes.size());
    for (const auto& entry : sizes) {
        keys.push_back(entry.first);
    }
    // A storage is matched to its key by position alone, and the map's iteration order is
    // unspecified. Any other order here would give tensors each other's bytes.
    std::sort(keys.begin(), keys.end()); // byte order: "10" before "9"
    std::unordered_map<std::string, uint64_t> data_offsets;
    for (const std::string& key : keys) {
        const uint64_t nbytes = sizes[key];
        // fits_after subtracts instead of adding, so a huge count cannot wrap round: with 100
        // bytes and pos 96, 100 - 96 = 4 is less than 8 and the stream is refused.
        if (!fits_after(data.size(), pos, 8)) {
            return false;
        }
        pos += 8; // element count, not read
        if (!fits_after(data.size(), pos, nbytes)) {
            return false;
        }
        // With pos at 1000 and storages "0" of 16 bytes and "1" of 8, "0" starts at 1008, pos
        // moves to 1024 and "1" starts at 1032.
        data_offsets[key] = pos;
        pos += nbytes;
    }
    for (TensorStorage& t : tensors) {
        if (t.storage_key.empty()) {
            continue;
        }
        auto at   = data_offsets.find(t.storage_key);
        auto size = sizes.find(t.storage_key);
        // The tensor must fit its own storage, not just the file, or it could run on into the next
        // storage.
        if (at == data_offsets.end() || size == sizes.end() ||
            !fits_after(size->second, t.offset, t.nbytes_to_read())) {
            return false;
        }
        // From storage-relative to absolute: a tensor 8 bytes into a storage at 1008 gets offset
        // 1016.
        t.offset = at->second + t.offset;
        t.storage_key.clear();
    }
    return true;
}

// Bytes 80 02 8A give "80-02-8A"; data shorter than count gives a shorter text.
std::string hex_bytes(const std::vector<uint8_t>& data, size_t count) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < count && i < data.size(); i++) {
        if (i > 0) {
            text += '-';
        }
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

} // namespace

bool is_torch_zip_file(const std::string& path) {
    if (!file_exists(path)) { // regular files only
        return false;
    }
    vx::ZipReader zip;
    return zip.open(path);
}

bool read_torch_zip_file(const std::string& path, std::vector<TensorStorage>& tensors, std::string* error) {
    vx::ZipReader zip;
    if (!file_exists(path) || !zip.open(path)) {
        return set_error(error, "failed to open '" + path + "'");
    }
    tensors.clear();

    // Every entry's name and size, and the first index of each name.
    const int64_t total = zip.entries_total();
    std::vector<std::pair<std::string, uint64_t>> entries((size_t)total);
    std::unordered_map<std::string, int64_t> first_index;
    for (int64_t i = 0; i < total; i++) {
        if (!zip.entry_info(i, entries[(size_t)i].first, entries[(size_t)i].second)) {
            // The blank slot keeps positions in entries equal to zip indices, which the pickle
            // loop and index_in_zip rely on.
            entries[(size_t)i] = {std::string(), 0};
            continue;
        }
        // emplace leaves an existing key alone, so the first of two entries with the same name is
        // the one used.
        first_index.emplace(entries[(size_t)i].first, i);
    }

    bool found_pickle = false;
    for (int64_t i = 0; i < total; i++) {
        const std::string& name = entries[(size_t)i].first;
        const size_t at         = name.find("data.pkl");
        if (at == std::string::npos) {
            continue;
        }
        found_pickle             = true;
        // Storages are looked up beside their pickle: "archive/data.pkl" gives the prefix
        // "archive/", and storage "0" is then expected at "archive/data/0". Each matching pickle
        // adds its tensors to the result.
        const std::string prefix = name.substr(0, at);
        std::vector<uint8_t> bytes;
        if (!read_whole_entry(zip, i, bytes)) {
            return set_error(error, "failed to read '" + name + "' from '" + path + "'");
        }
        std::vector<TensorStorage> records;
        std::unordered_map<std::string, uint64_t> sizes;
        std::string message;
        if (!parse_torch_state_dict_pickle(bytes.data(), bytes.size(), records, sizes, &message)) {
            return set_error(error, message.empty() ? "failed to parse torch zip pickle metadata" : message);
        }
        for (TensorStorage& t : records) {
            if (t.storage_key.empty()) {
                return set_error(error, "tensor '" + t.name + "' has no storage key");
            }
            const std::string entry = prefix + "data/" + t.storage_key;
            auto found              = first_index.find(entry);
            if (found == first_index.end()) {
                return set_error(error, "storage entry '" + entry + "' was not found");
            }
            const uint64_t entry_size = entries[(size_t)found->second].second;
            // An entry may be larger than the pickle declares, but not smaller.
            if (entry_size < sizes[t.storage_key]) {
                return set_error(error, "storage entry '" + entry + "' is smaller than pickle metadata");
            }
            if (!fits_after(entry_size, t.offset, t.nbytes_to_read())) {
                return set_error(error, "tensor '" + t.name + "' exceeds storage entry '" + entry + "'");
            }
            // The offset needs no change, since it already counts from the start of this entry's
            // data.
            t.index_in_zip = (int32_t)found->second;
            t.storage_key.clear();
            tensors.push_back(std::move(t));
        }
    }
    if (!found_pickle) {
        return set_error(error, "data.pkl was not found in '" + path + "'");
    }
    return true;
}

bool read_torch_legacy_file(const std::string& path, std::vector<TensorStorage>& tensors, std::string* error) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!file_exists(path) || !in) {
        return set_error(error, "failed to open '" + path + "'");
    }
    const std::streamoff size = in.tellg();
    if (size == 0) {
        return set_error(error, "empty file '" + path + "'");
    }
    std::vector<uint8_t> data;
    in.seekg(0);
    try {
        data.resize((size_t)size);
    } catch (const std::bad_alloc&) {
        return set_error(error, "failed to read '" + path + "'");
    }
    if (size < 0 || !in.read((char*)data.data(), size)) {
        return set_error(error, "failed to read '" + path + "'");
    }
    tensors.clear();

    size_t first = 0;
    // The first pickle decides the layout. If it is the magic number, a version, the system
    // information and the dictionary follow as separate pickles; otherwise it is taken as the
    // dictionary itself.
    const bool scanned = skip_pickle_object(data.data(), data.size(), first);
    if (scanned && pickle_object_is_torch_magic_number(data.data(), first)) {
        size_t pos = first;
        size_t n   = 0;
        uint32_t version = 0;
        // Each step starts where the last pickle ended, so one that cannot be skipped ends the
        // chain: the later positions would be unknown.
        bool ok = skip_pickle_object(data.data() + pos, data.size() - pos, n) &&
                  parse_pickle_uint32_object(data.data() + pos, n, version) && version == 1001;
        if (ok) {
            pos += n;
            ok = skip_pickle_object(data.data() + pos, data.size() - pos, n); // system information
        }
        size_t dict_at = 0;
        if (ok) {
            pos += n;
            dict_at = pos;
            ok      = skip_pickle_object(data.data() + pos, data.size() - pos, n);
        }
        if (!ok) {
            return set_error(error, torch_legacy_diagnostics(path, data));
        }
        std::string message;
        if (!place_legacy_storages(data, dict_at, n, tensors, &message)) {
            return set_error(error, message.empty() ? torch_legacy_diagnostics(path, data) : message);
        }
        return true;
    }
    std::string message;
    // The parser's own message wins; the diagnostics text is the fallback for failures that left
    // none. That text is empty for paths not ending in .pt or .pth.
    if (!scanned || !place_legacy_storages(data, 0, first, tensors, &message)) {
        return set_error(error, message.empty() ? torch_legacy_diagnostics(path, data) : message);
    }
    return true;
}

std::string torch_legacy_diagnostics(const std::string& path, const std::vector<uint8_t>& data) {
    if (!ends_with(path, ".pt") && !ends_with(path, ".pth")) {
        return std::string();
    }
    if (data.empty()) {
        return "unsupported PyTorch file '" + path + "': empty file";
    }
    const bool raw_pickle = data[0] == 0x80;
    // A tar header has "ustar" at bytes 257 to 261, so at least 262 bytes are needed before
    // comparing.
    const bool tar        = data.size() > 261 && std::equal(data.begin() + 257, data.begin() + 262, "ustar");
    std::string text      = "unsupported PyTorch file '" + path + "': first bytes " + hex_bytes(data, 32) +
                       ", raw_pickle=" + (raw_pickle ? "true" : "false") + ", tar=" + (tar ? "true" : "false");
    if (raw_pickle) {
        text += "; raw pickle did not match the restricted state_dict layouts currently supported";
    } else if (tar) {
        text += "; legacy tar PyTorch checkpoints are not supported yet";
    }
    return text;
}

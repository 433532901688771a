// Model sources of the loader: file records, their stamps on disk, change
// detection and refresh, and the catalogue built from the records.
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "core/tensor/tensor_extents.h"
#include "model_io/model_loader.h"
#include "name_conversion/name_conversion.h"
#include "veltrix.h"

namespace fs = std::filesystem;

namespace {

// Upper bound for element and byte counts in check_tensor_record, so that the counts of an
// accepted record fit in int64_t.
constexpr uint64_t MAX_SIGNED_64 = (uint64_t)std::numeric_limits<int64_t>::max();

// Missing is kept apart from Failed because files_changed takes a missing file as a change, but a
// path it cannot inspect as an error.
enum class StampStatus { Ok, Missing, Failed };

// Stamps a path without logging; `error` receives the system's text.
StampStatus stamp_path(const std::string& path, ModelLoader::FileStamp& stamp, std::string& error) {
    stamp       = ModelLoader::FileStamp();
    stamp.path  = path;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // Tested before `ec`, because status() may set `ec` for an absent path as well; the other
    // order could turn Missing into Failed.
    if (status.type() == fs::file_type::not_found) {
        error = ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message();
        return StampStatus::Missing;
    }
    if (ec) {
        error = ec.message();
        return StampStatus::Failed;
    }
    // file_size is defined for regular files; another kind, such as a directory, keeps the size of
    // a fresh stamp and is told apart by its time alone.
    if (status.type() == fs::file_type::regular) {
        const uintmax_t size = fs::file_size(path, ec);
        if (ec) {
            error = ec.message();
            return StampStatus::Failed;
        }
        stamp.size = (uint64_t)size;
    }
    const fs::file_time_type time = fs::last_write_time(path, ec);
    if (ec) {
        error = ec.message();
        return StampStatus::Failed;
    }
    stamp.mtime = (__int128)std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    return StampStatus::Ok;
}

} // namespace

// Returns nullptr for a usable record, otherwise a log format whose single %s takes the tensor
// name. `file_sizes` is indexed by file_index, so it needs an entry for each of the `n_paths`
// files.
const char* check_tensor_record(const TensorStorage& t, size_t n_paths, const std::vector<uint64_t>& file_sizes) {
    // A record with n_dims 0 is checked as one-dimensional: ne[0] may be any valid extent and the
    // rest must be 1.
    const int n_dims = t.n_dims == 0 ? 1 : t.n_dims;
    if (n_dims < 1 || n_dims > TensorStorage::MAX_DIMS || (int)t.type < 0 || (int)t.type >= (int)GGML_TYPE_COUNT ||
        t.file_index >= n_paths) {
        return "invalid tensor metadata for '%s'";
    }

    // 128 bits hold every product here: the running value is at most 2^63-1 before it is
    // multiplied by an extent below 2^63. Extents of 2^32 and 2^32 give 2^64 and are rejected,
    // where 64-bit arithmetic would wrap to 0. A zero extent is allowed and makes the count 0.
    __int128 elements = 1;
    for (int i = 0; i < TensorStorage::MAX_DIMS; i++) {
        const int64_t extent = t.ne[i];
        // Extents past n_dims take part in every byte count, so they must be 1.
        if (extent < 0 || (i >= n_dims && extent != 1)) {
            return "invalid tensor dimensions for '%s'";
        }
        elements *= extent;
        if (elements > (__int128)MAX_SIGNED_64) {
            return "invalid tensor dimensions for '%s'";
        }
    }

    if (!vx::extents_fit_tensor_library(t.ne, TensorStorage::MAX_DIMS)) {
        return "invalid tensor dimensions for '%s'";
    }

    const int64_t block      = ggml_blck_size(t.type);
    // With is_f64 or is_i64 set, elements take twice the size of `type` in the file: 10 elements
    // of a 4-byte type count as 80 bytes.
    const uint64_t elem_size = (uint64_t)ggml_type_size(t.type) * ((t.is_f64 || t.is_i64) ? 2 : 1);
    // The block test comes first so that the remainder is never taken by zero. A count that does
    // not fill whole blocks has no valid byte size.
    if (block <= 0 || elem_size == 0 || elements % block != 0) {
        return "invalid tensor storage size for '%s'";
    }
    // For Q4_0, with blocks of 32 elements in 18 bytes, 4096 elements make 128 blocks and 2304
    // bytes.
    const __int128 bytes = elements / block * (__int128)elem_size;
    if (bytes > (__int128)MAX_SIGNED_64) {
        return "invalid tensor storage size for '%s'";
    }

    // A record without bytes reads nothing, wherever its offset points (a
    // writer may place it at the aligned end of the data, past the file).
    if (t.index_in_zip < 0 && bytes > 0) {
        const uint64_t size = file_sizes[t.file_index];
        // Subtracts instead of adding offset and bytes, since that sum could wrap. With size 1000
        // and offset 900, 100 bytes fit and 101 do not. The first test keeps the subtraction from
        // going below zero.
        if (size < t.offset || size - t.offset < (uint64_t)bytes) {
            return "tensor '%s' extends beyond its model file";
        }
    }
    return nullptr;
}

// One counter serves all loaders of the process, so copies of a loader never hand out the same
// number for different reads. It starts at 1, which leaves 0 free as the "no such source" answer
// of file_revision.
uint64_t next_source_revision() {
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1) + 1;
}

ModelLoader::ModelLoader() : n_threads(vx_get_num_physical_cores()) {}

void ModelLoader::set_n_threads(int n) {
    if (n <= 0) {
        n = vx_get_num_physical_cores();
    }
    n_threads = n;
    LOG_VERBOSE("using %d threads for model loading", n_threads);
}

// ---- stamps ---------------------------------------------------------------------------

bool ModelLoader::read_file_stamp(const std::string& path, FileStamp& stamp) {
    std::string error;
    if (stamp_path(path, stamp, error) != StampStatus::Ok) {
        LOG_ERROR("cannot inspect model source '%s': %s", path.c_str(), error.c_str());
        return false;
    }
    return true;
}

// Compares size and modification time, not contents. A path that is missing or cannot be inspected
// counts as changed, and nothing is logged; callers report it themselves.
bool ModelLoader::file_unchanged(const FileStamp& stamp) {
    FileStamp now;
    std::string error;
    if (stamp_path(stamp.path, now, error) != StampStatus::Ok) {
        return false;
    }
    return now.size == stamp.size && now.mtime == stamp.mtime;
}

// ---- adding and removing sources ------------------------------------------------------

ModelLoader::FileRecord* ModelLoader::find_record(uint64_t id) {
    for (FileRecord& record : file_records) {
        if (record.id == id) {
            // Points into file_records, so it is valid only until a record is added or erased.
            return &record;
        }
    }
    return nullptr;
}

const ModelLoader::FileRecord* ModelLoader::find_record(uint64_t id) const {
    for (const FileRecord& record : file_records) {
        if (record.id == id) {
            return &record;
        }
    }
    return nullptr;
}

bool ModelLoader::add_file(const std::string& path, const std::string& prefix, uint64_t* id, bool force,
                           FileScope scope) {
    // The work is done on a copy that replaces this loader only on success; after a failure the
    // records, paths and catalogue are as before, and `id` is not written.
    ModelLoader copy(*this);
    uint64_t added_id = 0;
    if (!copy.add_file_impl(path, prefix, &added_id, force, scope)) {
        return false;
    }
    *this = std::move(copy);
    if (id) {
        *id = added_id;
    }
    return true;
}

// Changes the loader step by step: add_file_path runs before the later checks, so a failure can
// leave paths behind. Call it on a copy that is dropped on failure, as add_file,
// init_from_file_and_convert_name and refresh_files do.
bool ModelLoader::add_file_impl(const std::string& path, const std::string& prefix, uint64_t* id, bool force,
                                FileScope scope) {
    FileStamp source_stamp;
    if (!read_file_stamp(path, source_stamp)) {
        return false;
    }

    // The value file_records.size() means "not found". Path, prefix and scope together form the
    // key, so one file may be held several times under different prefixes or scopes.
    size_t found = file_records.size();
    for (size_t i = 0; i < file_records.size(); i++) {
        const FileRecord& record = file_records[i];
        if (record.path == path && record.prefix == prefix && record.scope == scope) {
            found = i;
            break;
        }
    }
    // A known source whose stamps all still match is reused without parsing, and keeps its id and
    // revision. `force` skips this and reads it again.
    if (found < file_records.size() && !force) {
        bool unchanged = true;
        for (const FileStamp& stamp : file_records[found].stamps) {
            if (!file_unchanged(stamp)) {
                unchanged = false;
                break;
            }
        }
        if (unchanged) {
            if (id) {
                *id = file_records[found].id;
            }
            return true;
        }
    }

    // Parsing goes into an empty loader, so its file_index values count from 0 in its own
    // file_paths until they are translated below.
    ModelLoader fresh;
    try {
        if (!fresh.parse_file(path, prefix)) {
            return false;
        }
    } catch (const std::exception& e) {
        LOG_ERROR("invalid model source '%s': %s", path.c_str(), e.what());
        return false;
    }

    // Stamp every data file after reading and map its index into this loader.
    std::vector<size_t> index_map;
    std::vector<uint64_t> file_sizes;
    for (const std::string& file : fresh.file_paths) {
        FileStamp stamp;
        if (!read_file_stamp(file, stamp)) {
            return false;
        }
        fresh.file_stamps.push_back(stamp);
        index_map.push_back(add_file_path(file));
        file_sizes.push_back(stamp.size);
    }

    // Runs before the indices are translated, because `file_sizes` follows the numbering of
    // `fresh`.
    for (const auto& item : fresh.tensor_storage_map) {
        const char* problem = check_tensor_record(item.second, fresh.file_paths.size(), file_sizes);
        if (problem) {
            LOG_ERROR(problem, item.first.c_str());
            return false;
        }
    }

    // A file that has changed since its stamp was taken fails the add, so the sizes checked above
    // and the stamps stored below describe the same state.
    for (const FileStamp& stamp : fresh.file_stamps) {
        if (!file_unchanged(stamp)) {
            LOG_ERROR("model source changed while reading metadata: '%s'", path.c_str());
            return false;
        }
    }

    FileRecord record;
    const bool replacing = found < file_records.size();
    record.revision      = next_source_revision();
    // A replaced source keeps its id, so ids held by callers stay valid, while the new revision
    // tells that it was read again. A new source takes its first revision as its id.
    record.id            = replacing ? file_records[found].id : record.revision;
    // rebuild_catalog raises this again through set_wtype_override, so one add advances it by more
    // than one; compare versions for difference, not distance.
    catalog_version++;
    record.path   = path;
    record.prefix = prefix;
    record.scope  = scope;
    // file_paths may name a file more than once; one stamp per path is enough for change
    // detection.
    std::set<std::string> stamped;
    for (const FileStamp& stamp : fresh.file_stamps) {
        if (stamped.insert(stamp.path).second) {
            record.stamps.push_back(stamp);
        }
    }
    record.metadata = std::move(fresh.metadata);
    for (const auto& item : fresh.tensor_storage_map) {
        TensorStorage tensor = item.second;
        // If files 0 and 1 of `fresh` became 4 and 5 here, a tensor with file_index 1 now gets 5.
        tensor.file_index    = index_map[tensor.file_index];
        tensor.file_id       = record.id;
        tensor.file_revision = record.revision;
        record.tensors.insert({item.first, std::move(tensor)});
    }

    if (id) {
        *id = record.id;
    }
    if (replacing) {
        // Replaces in place, because the order of the records decides which source wins an equal
        // tensor name in rebuild_catalog.
        file_records[found] = std::move(record);
    } else {
        file_records.push_back(std::move(record));
    }
    rebuild_catalog();
    return true;
}

bool ModelLoader::init_from_file(const std::string& path, const std::string& prefix) {
    return add_file(path, prefix, nullptr, false, FileScope::Model);
}

bool ModelLoader::init_from_file_and_convert_name(const std::string& path, const std::string& prefix,
                                                  VXVersion version) {
    // The version and the conversion are part of the same change: on failure
    // the loader keeps its old version too.
    ModelLoader copy(*this);
    // A given version fills in an undecided one but never overrides one already set. It must be in
    // place before the names are converted, since rebuild_catalog reads it.
    if (version != VERSION_COUNT && copy.version == VERSION_COUNT) {
        copy.version = version;
    }
    if (!copy.add_file_impl(path, prefix, nullptr, false, FileScope::Model)) {
        return false;
    }
    // Does nothing when names were converted earlier; the rebuild inside add_file_impl has then
    // converted the new source too.
    copy.convert_tensors_name();
    *this = std::move(copy);
    return true;
}

void ModelLoader::convert_tensors_name() {
    if (names_converted) {
        return;
    }
    // Stays set, so later rebuilds convert as well. The records keep the names as read, and each
    // rebuild starts from those, so no name is converted twice.
    names_converted = true;
    rebuild_catalog();
}

bool ModelLoader::del_file(uint64_t id) {
    for (size_t i = 0; i < file_records.size(); i++) {
        if (file_records[i].id == id) {
            file_records.erase(file_records.begin() + (std::ptrdiff_t)i);
            catalog_version++;
            rebuild_catalog();
            return true;
        }
    }
    return false;
}

// ---- the catalogue --------------------------------------------------------------------

void ModelLoader::rebuild_catalog() {
    tensor_storage_map.clear();
    metadata.clear();
    for (const FileRecord& record : file_records) {
        // Lora sources stay out of the catalogue and are reached by id, through file_tensors or
        // file_reader.
        if (record.scope == FileScope::Lora) {
            continue;
        }
        // A later source replaces an equal name in its first position.
        for (const auto& item : record.tensors) {
            tensor_storage_map[item.first] = item.second;
        }
        for (const auto& entry : record.metadata) {
            metadata[entry.first] = entry.second;
        }
    }

    if (names_converted) {
        // The version is settled while the map still holds the unconverted names; only then is the
        // map cleared and filled again.
        const VXVersion use_version = version != VERSION_COUNT ? version : get_vx_version();
        tensor_storage_map.clear();
        for (const FileRecord& record : file_records) {
            if (record.scope == FileScope::Lora) {
                continue;
            }
            for (const auto& item : record.tensors) {
                TensorStorage tensor        = item.second;
                tensor.name                 = convert_tensor_name(item.first, use_version);
                tensor.transposed           = stored_as_transpose(item.first, use_version);
                // Two stored names may convert to the same name; the later one then replaces the
                // earlier.
                tensor_storage_map[tensor.name] = tensor;
            }
        }
    }

    // Lora records count here too, since their tensors also refer to file_paths.
    std::set<uint64_t> used;
    for (const FileRecord& record : file_records) {
        for (const auto& item : record.tensors) {
            used.insert(item.second.file_index);
        }
    }
    for (size_t i = 0; i < file_paths.size(); i++) {
        if (!used.count(i)) {
            // Emptied, not erased: file_index is a position. If files 0 and 2 are in use, entry 1
            // becomes empty and 2 stays where it is.
            file_paths[i].clear();
        }
    }

    // The rebuilt entries need their target types computed again; the call also drops the cached
    // file data. It passes the loader's own settings, so the assignments there change nothing.
    set_wtype_override(wtype, tensor_type_rules);
}

void ModelLoader::invalidate_file_data() {
    file_data.clear();
    file_data_ready = false;
    writable_file_data.clear();
    writable_file_data_ready = false;
}

// ---- change detection ---------------------------------------------------------------

bool ModelLoader::files_changed(bool& changed, bool include_lora) const {
    changed = false;
    for (const FileRecord& record : file_records) {
        if (record.scope == FileScope::Lora && !include_lora) {
            continue;
        }
        for (const FileStamp& stamp : record.stamps) {
            FileStamp now;
            std::string error;
            const StampStatus status = stamp_path(stamp.path, now, error);
            if (status == StampStatus::Missing) {
                changed = true;
                // Goes on after finding a change, so that a later path that cannot be inspected
                // still makes the call fail. `changed` means something only when the result is
                // true.
                continue;
            }
            if (status == StampStatus::Failed) {
                LOG_ERROR("cannot inspect model source '%s': %s", stamp.path.c_str(), error.c_str());
                return false;
            }
            if (now.size != stamp.size || now.mtime != stamp.mtime) {
                changed = true;
            }
        }
    }
    return true;
}

bool ModelLoader::refresh_files(bool include_lora) {
    bool changed = false;
    if (!files_changed(changed, include_lora)) {
        return false;
    }
    if (!changed) {
        return true;
    }
    ModelLoader copy(*this);
    for (size_t i = 0; i < copy.file_records.size(); i++) {
        if (copy.file_records[i].scope == FileScope::Lora && !include_lora) {
            continue;
        }
        // add_file_impl may replace the record in place: take its keys first.
        const std::string path   = copy.file_records[i].path;
        const std::string prefix = copy.file_records[i].prefix;
        const FileScope scope    = copy.file_records[i].scope;
        // Unchanged sources return early in there, so only changed ones are parsed. A missing file
        // counts as a change but cannot be added, so the refresh fails and this loader keeps its
        // old records.
        if (!copy.add_file_impl(path, prefix, nullptr, false, scope)) {
            return false;
        }
    }
    *this = std::move(copy);
    return true;
}

// Without `names`, every source is checked, Lora ones included. With them, only sources that
// supply those catalogue entries are; unknown names are ignored, and an empty set checks nothing
// and succeeds.
bool ModelLoader::validate_sources(const std::set<std::string>* names) const {
    std::set<uint64_t> ids;
    if (names) {
        for (const std::string& name : *names) {
            auto found = tensor_storage_map.find(name);
            if (found != tensor_storage_map.end()) {
                ids.insert(found->second.file_id);
            }
        }
    }
    for (const FileRecord& record : file_records) {
        if (names && !ids.count(record.id)) {
            continue;
        }
        for (const FileStamp& stamp : record.stamps) {
            if (!file_unchanged(stamp)) {
                LOG_ERROR("model source changed; refresh it before execution: '%s'", record.path.c_str());
                return false;
            }
        }
    }
    return true;
}

// ---- per source -----------------------------------------------------------------------

uint64_t ModelLoader::file_revision(uint64_t id) const {
    const FileRecord* record = find_record(id);
    return record ? record->revision : 0;
}

std::string ModelLoader::file_path(uint64_t id) const {
    const FileRecord* record = find_record(id);
    return record ? record->path : std::string();
}

// An empty prefix list selects the whole catalogue. A source appears only if it supplies a
// selected entry, so one whose names were all replaced by later sources is absent. Tensors of one
// source share a revision, so repeated writes agree.
std::map<uint64_t, uint64_t> ModelLoader::file_versions(const std::vector<std::string>& prefixes) const {
    std::map<uint64_t, uint64_t> versions;
    for (const auto& item : tensor_storage_map) {
        bool selected = prefixes.empty();
        for (const std::string& prefix : prefixes) {
            if (starts_with(item.first, prefix)) {
                selected = true;
                break;
            }
        }
        if (selected) {
            versions[item.second.file_id] = item.second.file_revision;
        }
    }
    return versions;
}

std::map<std::string, std::string> ModelLoader::file_metadata(uint64_t id) const {
    const FileRecord* record = find_record(id);
    return record ? record->metadata : std::map<std::string, std::string>();
}

// Returns a copy with the names as read from the source, before any conversion; an unknown id
// gives an empty map.
TensorStorageMap ModelLoader::file_tensors(uint64_t id) const {
    const FileRecord* record = find_record(id);
    return record ? record->tensors : TensorStorageMap();
}

TensorStorageMap ModelLoader::file_tensors(uint64_t id, VXVersion version) const {
    return file_reader(id, version).tensor_storage_map;
}

ModelLoader ModelLoader::file_reader(uint64_t id, VXVersion version) const {
    ModelLoader reader;
    // The whole list is copied because the record's file_index values refer to it; rebuild_catalog
    // then empties the entries this source does not use.
    reader.file_paths      = file_paths;
    reader.n_threads       = n_threads;
    reader.version         = version;
    // Set directly, so that the one rebuild below already converts the names. The weight type and
    // rules of this loader are not carried over.
    reader.names_converted = true;
    if (const FileRecord* record = find_record(id)) {
        FileRecord copy = *record;
        // As a Lora source the record would be skipped by rebuild_catalog and the reader would
        // come out empty, as it does for an unknown id.
        copy.scope      = FileScope::Model;
        reader.file_records.push_back(std::move(copy));
    }
    reader.rebuild_catalog();
    return reader;
}

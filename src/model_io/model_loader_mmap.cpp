// Per-file loading data: the catalogue grouped by data file, each file mapped
// once, and tensors pointed straight into a mapping where the stored bytes
// can be used as they are.

#include <algorithm>

#include "core/execution/execution_engine.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "model_io/model_loader.h"

namespace {

// Groups the catalogue's records by data file on first use, maps the files that can be mapped, and
// points tensors at their bytes inside a mapping. One list serves read-only mappings and another
// writable ones, and mmap_tensors walks the one asked for. A tensor that can't use the stored
// bytes as they are is left untouched for the caller to load. Buffers free themselves with their
// last shared pointer, and a returned store shares mapping and buffer with the list, so tensor
// data lives as long as either.
std::shared_ptr<ggml_backend_buffer> own_buffer(ggml_backend_buffer_t buffer) {
    return std::shared_ptr<ggml_backend_buffer>(buffer, ggml_backend_buffer_free);
}

} // namespace

// Builds the chosen list once. Until its ready flag is cleared elsewhere, later calls return at
// once and use_mmap no longer has a say, so the first call decides whether that list holds
// mappings.
void ModelLoader::process_model_files(bool use_mmap, bool writable) {
    std::vector<ModelFileData>& files = writable ? writable_file_data : file_data;
    bool& ready                       = writable ? writable_file_data_ready : file_data_ready;
    if (ready) {
        return;
    }
    files.clear();

    std::vector<std::vector<TensorStorage>> by_file(file_paths.size());
    for (const auto& item : tensor_storage_map) {
        if (item.second.file_index < by_file.size()) {
            by_file[item.second.file_index].push_back(item.second);
        }
    }

    for (size_t i = 0; i < file_paths.size(); i++) {
        // A file without records gets no entry, so a position in the finished list is not a
        // file_index.
        if (by_file[i].empty()) {
            continue;
        }
        ModelFileData entry;
        entry.path    = file_paths[i];
        entry.tensors = std::move(by_file[i]);
        // One record with an index_in_zip of 0 or more marks the whole file as a zip, which is
        // never mapped.
        entry.is_zip  = std::any_of(entry.tensors.begin(), entry.tensors.end(),
                                    [](const TensorStorage& t) { return t.index_in_zip >= 0; });
        if (!entry.is_zip && use_mmap) {
            LOG_VERBOSE("using mmap for I/O");
            entry.mmap = MmapWrapper::create(entry.path, writable);
            if (entry.mmap) {
                ggml_backend_buffer_t buffer = ggml_backend_cpu_buffer_from_ptr(entry.mmap->data, entry.mmap->size);
                if (buffer != nullptr) {
                    LOG_INFO("using mmap for '%s'", entry.path.c_str());
                    entry.host_buffer = own_buffer(buffer);
                } else {
                    // The mapping stays in the entry even without a host buffer: mmap_tensors can
                    // still wrap it for a device, and skips the file only when no device is given.
                    LOG_WARN("mmap: failed to create backend buffer for file %s", entry.path.c_str());
                }
            } else {
                LOG_WARN("failed to memory-map '%s' (falling back to read())", entry.path.c_str());
            }
        }
        files.push_back(std::move(entry));
    }
    ready = true;
}

namespace {

// The alignment kernels expect of a tensor's data: its element size for plain
// types, that of the widest scale field (2 or 4 bytes) for block types.
size_t mapped_data_alignment(ggml_type type) {
    // Q4_0 blocks take 18 bytes, and 18 % 4 is 2, so they need 2-byte alignment; Q4_K blocks take
    // 144 bytes and need 4. F32 has a block size of 1 and needs its own 4 bytes.
    const size_t size = ggml_type_size(type);
    if (ggml_blck_size(type) == 1) {
        return size;
    }
    return size % 4 == 0 ? 4 : 2;
}

} // namespace

// Returns one store per file that at least one tensor now points into. The caller must keep the
// stores for as long as it uses the tensors, because a tensor holds only raw pointers. An empty
// result also covers sources that fail validation.
std::vector<MmapTensorStore> ModelLoader::mmap_tensors(const std::map<std::string, ggml_tensor*>& tensors,
                                                       const std::set<std::string>& ignore_prefixes, bool writable,
                                                       ggml_backend_dev_t device) {
    std::set<std::string> names;
    for (const auto& item : tensors) {
        names.insert(item.first);
    }
    if (!validate_sources(&names)) {
        return {};
    }
    process_model_files(true, writable);
    std::vector<ModelFileData>& files = writable ? writable_file_data : file_data;

    LOG_VERBOSE("memory-mapping tensors...");
    const int64_t start = ggml_time_ms();
    std::vector<MmapTensorStore> stores;
    uint64_t total_bytes = 0;
    size_t total_count   = 0;

    for (ModelFileData& file : files) {
        if (!file.mmap) {
            continue; // a zip checkpoint or a failed mapping: its tensors are loaded
        }
        // Without a device the file's CPU buffer is used. With one, buffer starts out null and is
        // made or found at the first tensor that qualifies, so a file with no usable tensor costs
        // no device mapping.
        std::shared_ptr<ggml_backend_buffer> buffer = device == nullptr ? file.host_buffer : nullptr;
        if (device == nullptr && !buffer) {
            continue;
        }
        uint64_t file_bytes = 0;
        size_t file_count   = 0;
        for (const TensorStorage& record : file.tensors) {
            bool ignored = false;
            for (const std::string& prefix : ignore_prefixes) {
                if (starts_with(record.name, prefix)) {
                    ignored = true;
                    break;
                }
            }
            auto found = tensors.find(record.name);
            if (ignored || found == tensors.end() || found->second == nullptr) {
                continue;
            }
            ggml_tensor* tensor = found->second;
            // Nothing is converted in a mapping, so type, shape and byte count must all match the
            // tensor exactly.
            if (record.is_f64 || record.is_i64 || record.type != tensor->type) {
                continue;
            }
            bool same_shape = true;
            for (int d = 0; d < GGML_MAX_DIMS; d++) {
                same_shape = same_shape && record.ne[d] == tensor->ne[d];
            }
            if (!same_shape || ggml_nbytes(tensor) != record.nbytes()) {
                continue;
            }
            // At offset 4098 a Q4_0 tensor can stay in the mapping (4098 % 2 is 0), while an F32
            // tensor can't (4098 % 4 is 2).
            if (record.offset % mapped_data_alignment(tensor->type) != 0) {
                continue; // kernels would read it misaligned: loaded into aligned memory instead
            }

            if (!buffer) {
                auto existing = file.device_buffers.find(device);
                if (existing != file.device_buffers.end()) {
                    buffer = existing->second;
                } else {
                    uint64_t largest = 0;
                    // Taken over all records of the file, not just the wanted ones, since the
                    // buffer is kept in device_buffers and serves later calls with other tensors.
                    for (const TensorStorage& t : file.tensors) {
                        largest = std::max(largest, t.nbytes());
                    }
                    // A device without the capability has no such entry point at all.
                    ggml_backend_dev_props props;
                    ggml_backend_dev_get_props(device, &props);
                    ggml_backend_buffer_t made =
                        props.caps.buffer_from_host_ptr
                            ? vx::vx_backend_dev_buffer_from_host_ptr(device, file.mmap->data,
                                                                      (size_t)file.mmap->size, (size_t)largest)
                            : nullptr;
                    if (made == nullptr) {
                        LOG_WARN("mmap: %s cannot map '%s', loading it instead", ggml_backend_dev_name(device),
                                 file.path.c_str());
                        // No tensor of this file has been pointed anywhere yet, so file_bytes is
                        // still 0 and the file yields no store.
                        break;
                    }
                    LOG_INFO("mmap: mapped '%s' for %s", file.path.c_str(), ggml_backend_dev_name(device));
                    buffer                       = own_buffer(made);
                    file.device_buffers[device] = buffer;
                }
            }

            tensor->buffer = buffer.get();
            tensor->data   = (char*)ggml_backend_buffer_get_base(buffer.get()) + record.offset;
            file_bytes += record.nbytes();
            file_count++;
        }
        if (file_bytes > 0) {
            stores.push_back({file.mmap, buffer});
            total_bytes += file_bytes;
            total_count += file_count;
        }
    }

    LOG_INFO("memory-mapped %zu tensors in %zu files (%.2f MB), taking %.2fs", total_count, stores.size(),
             (double)total_bytes / 1048576.0, (double)(ggml_time_ms() - start) / 1000.0);
    return stores;
}

// The pointers are borrowed: the loader's lists and the stores own the buffers. CPU host buffers
// are not included.
std::vector<ggml_backend_buffer_t> ModelLoader::get_device_mmap_buffers() const {
    std::vector<ggml_backend_buffer_t> buffers;
    for (const std::vector<ModelFileData>* files : {&file_data, &writable_file_data}) {
        for (const ModelFileData& file : *files) {
            for (const auto& item : file.device_buffers) {
                buffers.push_back(item.second.get());
            }
        }
    }
    return buffers;
}

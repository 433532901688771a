// The model loader: model sources (single files, sharded safetensors, diffusers
// folders) become file records, and the records become one insertion-ordered
// tensor catalogue. Every change of sources is made on a copy of the loader and
// committed only when it succeeded, so a failed addition or refresh leaves the
// loader as it was.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/util.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model_io/ordered_map.h"
#include "model_io/tensor_storage.h"
#include "model/vx_version.h"

// The tensor catalogue: tensor name -> record, in insertion order.
using TensorStorageMap = OrderedMap<std::string, TensorStorage>;

// Per-file loading data: the catalogue records held by one file and, when the
// file is memory-mapped, its mapping and the buffers made over it. Copies
// share the mapping and the buffers.
struct ModelFileData {
    std::string path;
    std::vector<TensorStorage> tensors;
    std::shared_ptr<MmapWrapper> mmap;
    std::shared_ptr<ggml_backend_buffer> host_buffer;
    std::map<ggml_backend_dev_t, std::shared_ptr<ggml_backend_buffer>> device_buffers;
    bool is_zip = false;
};

// Ids and revisions of model sources: one process-wide counter; the first
// value handed out is 1, so 0 never names a source.
uint64_t next_source_revision();

class ModelLoader {
public:
    enum class FileScope : int {
        Model = 0, // model files: enter the catalogue
        Lora  = 1, // LoRA files of the model manager: kept apart from the catalogue
    };

    struct FileStamp {
        std::string path;
        uint64_t size = 0;   // file size of a regular file, 0 for anything else
        __int128 mtime = 0;  // last write time in nanoseconds
    };

    // One model source.
    struct FileRecord {
        uint64_t id       = 0; // stable while the source is re-read
        uint64_t revision = 0; // new on every read
        std::string path;
        std::string prefix;
        FileScope scope = FileScope::Model;
        std::vector<FileStamp> stamps;              // first stamp of every path read
        TensorStorageMap tensors;                   // prefixed, unconverted names
        std::map<std::string, std::string> metadata; // "__metadata__" of the last safetensors file read
    };

    std::vector<FileRecord> file_records;
    uint64_t catalog_version = 0;
    bool names_converted     = false;
    ggml_type wtype          = GGML_TYPE_COUNT;
    std::string tensor_type_rules;
    // Every path read while parsing a source (in the fresh loader that parses it).
    std::vector<FileStamp> file_stamps;
    // Tensor names of every safetensors file read while parsing, by path.
    std::map<std::string, std::set<std::string>> safetensors_names;
    VXVersion version = VERSION_COUNT;
    // Files holding tensor data; a path no record uses any more becomes "".
    std::vector<std::string> file_paths;
    std::vector<ModelFileData> file_data;
    bool file_data_ready = false;
    TensorStorageMap tensor_storage_map;
    std::map<std::string, std::string> metadata;
    int32_t n_threads = 1;

    ModelLoader();
    ModelLoader(const ModelLoader&)            = default;
    ModelLoader& operator=(const ModelLoader&) = default;
    ModelLoader(ModelLoader&&)                 = default;
    ModelLoader& operator=(ModelLoader&&)      = default;

    // n <= 0: the number of physical cores.
    void set_n_threads(int n);

    // ---- sources ----
    // Adds or re-reads a source. An unchanged source already added with the
    // same path, prefix and scope is not read again unless `force` is set.
    bool add_file(const std::string& path, const std::string& prefix = "", uint64_t* id = nullptr,
                  bool force = false, FileScope scope = FileScope::Model);
    bool init_from_file(const std::string& path, const std::string& prefix = "");
    bool init_from_file_and_convert_name(const std::string& path, const std::string& prefix = "",
                                         VXVersion version = VERSION_COUNT);
    void convert_tensors_name();
    bool del_file(uint64_t id);

    // ---- change detection ----
    // `changed` tells whether any source changed on disk; false only when a
    // path could not be inspected.
    bool files_changed(bool& changed, bool include_lora = false) const;
    // Re-reads changed sources; on failure the loader stays unchanged.
    bool refresh_files(bool include_lora = false);
    // True when none of the sources of the named catalogue tensors (all
    // sources without a set) changed on disk.
    bool validate_sources(const std::set<std::string>* names = nullptr) const;

    // ---- per source, by record id ----
    uint64_t file_revision(uint64_t id) const;
    std::string file_path(uint64_t id) const;
    // file_id -> file_revision over the catalogue records whose name starts
    // with one of the prefixes (all records for an empty list).
    std::map<uint64_t, uint64_t> file_versions(const std::vector<std::string>& prefixes = {}) const;
    std::map<std::string, std::string> file_metadata(uint64_t id) const;
    TensorStorageMap file_tensors(uint64_t id) const;
    TensorStorageMap file_tensors(uint64_t id, VXVersion version) const;
    // A loader holding only that source, with converted names.
    ModelLoader file_reader(uint64_t id, VXVersion version) const;

    // ---- version and weight-type statistics ----
    // The model version the catalogue holds, from characteristic names and
    // extents (stored or converted names); VERSION_COUNT when none matches.
    VXVersion get_vx_version() const;
    // Catalogue entries per stored type: all of them, and those of the text
    // encoders, the diffusion network and the autoencoder.
    std::map<ggml_type, uint32_t> get_wtype_stat() const;
    std::map<ggml_type, uint32_t> get_conditioner_wtype_stat() const;
    std::map<ggml_type, uint32_t> get_diffusion_model_wtype_stat() const;
    std::map<ggml_type, uint32_t> get_vae_wtype_stat() const;

    // ---- type overrides ----
    void set_wtype_override(ggml_type wtype, const std::string& tensor_type_rules = "");
    // Whether loading may convert the stored tensor to `type`; quantisation
    // companions, biases, scales, embedders, input and output layers keep
    // their stored type. Reads nothing of a loader.
    static bool tensor_should_be_converted(const TensorStorage& tensor_storage, ggml_type type);

    // ---- reading sources (on a fresh loader) ----
    bool parse_file(const std::string& path, const std::string& prefix);
    bool init_from_diffusers_file(const std::string& path, const std::string& prefix);
    bool init_from_gguf_file(const std::string& path, const std::string& prefix);
    bool init_from_safetensors_index_file(const std::string& path, const std::string& prefix);
    bool init_from_safetensors_file(const std::string& path, const std::string& prefix);
    bool init_from_torch_zip_file(const std::string& path, const std::string& prefix);
    bool init_from_torch_legacy_file(const std::string& path, const std::string& prefix);
    size_t add_file_path(const std::string& path);
    // Throws std::runtime_error for a name already in the catalogue.
    void add_tensor_storage(TensorStorage record);

    void invalidate_file_data();

    static bool read_file_stamp(const std::string& path, FileStamp& stamp);
    static bool file_unchanged(const FileStamp& stamp);

private:
    bool add_file_impl(const std::string& path, const std::string& prefix, uint64_t* id, bool force,
                       FileScope scope);
    void rebuild_catalog();
    FileRecord* find_record(uint64_t id);
    const FileRecord* find_record(uint64_t id) const;
};

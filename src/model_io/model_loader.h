// The model loader: model sources (single files, sharded safetensors, diffusers
// folders) become file records, and the records become one insertion-ordered
// tensor catalogue. Every change of sources is made on a copy of the loader and
// committed only when it succeeded, so a failed addition or refresh leaves the
// loader as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/ordered_map.h"
#include "core/records/tensor_storage.h"
#include "core/text/regex_wrapper.h"
#include "core/util.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "registry/vx_version.h"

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

// A file mapping and the back-end buffer over it that mapped tensors point
// into; holding it keeps both alive.
struct MmapTensorStore {
    std::shared_ptr<MmapWrapper> mmap;
    std::shared_ptr<ggml_backend_buffer> buffer;
};

// Asked once per selected record, on a loading worker and without any lock
// held: set *dst to the tensor to fill (leave it null to skip the record) and
// return true; false fails the whole load.
using TensorLoadCallback = std::function<bool(const TensorStorage& tensor_storage, ggml_tensor** dst)>;

// The longest tensor name a model file may hold, far above any real one:
// names are searched with the type rules' patterns and stored in every
// catalogue, so a file of absurd names is refused when it is read.
constexpr size_t kMaxTensorNameBytes = 4096;

// One per-tensor type rule: tensors whose name contains a match of the
// pattern (a regular expression searched anywhere in the name) take the type.
// The names come from model files, so matching is bounded: a search that
// exceeds its budget counts as no match and is warned about.
struct TensorTypeRule {
    std::string pattern;
    ggml_type type = GGML_TYPE_COUNT;
    vx::Regex regex;
};

// Parses "pattern=type,pattern=type,...". Items without "=", with an unknown
// type name or with a pattern that does not compile are warned about and
// skipped.
std::vector<TensorTypeRule> parse_tensor_type_rules(const std::string& text);

// Types that loading can convert into: F32, and every type with a
// dequantisation routine and a non-zero size (F16, BF16, the 8-bit floats and
// the quantised types). These are also the type names rules accept.
bool is_conversion_target_type(ggml_type type);

// Converts nrows rows of n_per_row elements from src_type to dst_type,
// quantising with the importance values (resized to the row length, new
// entries 1.0). Raises std::runtime_error for a source type without a
// dequantisation routine or a target type that cannot be produced.
void convert_tensor(const void* src, ggml_type src_type, void* dst, ggml_type dst_type, int64_t nrows,
                    int64_t n_per_row, std::vector<float> imatrix = {});

// Element narrowing; source and destination may be the same buffer (each
// element is written after it has been read). count <= 0 does nothing.
void f64_to_f32_vec(const double* src, float* dst, int64_t count);
// Keeps the low 32 bits of every value.
void i64_to_i32_vec(const int64_t* src, int32_t* dst, int64_t count);

// Checks one freshly read catalogue record against the tensor library's
// limits and the sizes of the files it may lie in (file_sizes, by
// file_index); returns the failure message format ("...'%s'..." for the
// name) or nullptr when the record is sound.
const char* check_tensor_record(const TensorStorage& record, size_t n_paths, const std::vector<uint64_t>& file_sizes);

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
    // Per-file data over read-only mappings (loading, read-only mapped tensors).
    std::vector<ModelFileData> file_data;
    bool file_data_ready = false;
    // Per-file data over private writable mappings, kept apart so that a
    // tensor asked for writable is never pointed into a read-only mapping and
    // loads never read pages someone wrote to.
    std::vector<ModelFileData> writable_file_data;
    bool writable_file_data_ready = false;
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
    // Loads the named tensors (all without a set) of one source through
    // file_reader; false for an unknown id.
    bool load_file_tensors(uint64_t id, VXVersion version, const TensorLoadCallback& on_tensor,
                           const std::set<std::string>* names = nullptr, bool use_mmap = false);

    // ---- per-file data and memory mapping ----
    // Groups the catalogue by data file and, with use_mmap, maps every file
    // that is not a zip once; built once per writability until the catalogue
    // changes.
    void process_model_files(bool use_mmap, bool writable);
    // Points every tensor of the map whose record can be used as stored into
    // its file's mapping (a buffer made for `device`, or the host buffer when
    // none is given). Tensors that need narrowing or conversion are left.
    std::vector<MmapTensorStore> mmap_tensors(const std::map<std::string, ggml_tensor*>& tensors,
                                              const std::set<std::string>& ignore_prefixes, bool writable,
                                              ggml_backend_dev_t device = nullptr);
    // Every device buffer made over a mapping, file by file.
    std::vector<ggml_backend_buffer_t> get_device_mmap_buffers() const;

    // ---- loading tensor data ----
    // Loads every catalogue record (those named in the set, when given) into
    // the destinations the callback chooses, file by file on worker threads.
    bool load_tensors(const TensorLoadCallback& on_tensor, bool use_mmap, const std::set<std::string>* names = nullptr,
                      bool progress = true);
    bool load_tensor(const TensorStorage& tensor_storage, ggml_tensor* tensor);
    // One named tensor as 32-bit floats; n_threads > 0 replaces the loader's count.
    bool load_float_tensor(const std::string& name, std::vector<float>& data, int n_threads = 0,
                           bool use_mmap = false);
    // Every tensor of a name-to-tensor map; names under an ignored prefix are
    // skipped, other unknown names reported.
    bool load_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::set<std::string>& ignore_prefixes = {},
                      bool use_mmap = false);
    // Bytes all catalogue tensors need at `type` (where they may be converted
    // to it), each with the back-end's alignment (128 without a back-end).
    uint64_t get_params_mem_size(ggml_backend_t backend, ggml_type type = GGML_TYPE_COUNT) const;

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
    // Adds one file's records read by a format reader: each gets the prefix
    // (unless its name has it already) and the file's index. A file with a
    // tensor name longer than kMaxTensorNameBytes adds nothing: false with an
    // error line.
    bool add_records(const std::string& path, const std::string& prefix, std::vector<TensorStorage>& records);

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

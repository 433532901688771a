#include "model_io/gguf_io.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>

#include "core/log.h"
#include "core/util.h"
#include "ggml.h"
#include "gguf.h"
#include "model_io/gguf_reader_ext.h"

namespace {

bool fail(std::string* error, const std::string& message) {
    if (error) {
        *error = message;
    }
    return false;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// True when the tensor library has a size for the type (withdrawn numbers have none).
bool known_type(uint64_t type) {
    return type < (uint64_t)GGML_TYPE_COUNT && ggml_type_size((ggml_type)type) != 0 &&
           ggml_blck_size((ggml_type)type) != 0;
}

// The dimensions a tensor has in the file: up to its last extent other than
// 1 (ggml_n_dims stops at the last extent above 1, dropping a trailing 0).
int stored_dims(const ggml_tensor* t) {
    for (int i = GGML_MAX_DIMS - 1; i >= 1; i--) {
        if (t->ne[i] != 1) {
            return i + 1;
        }
    }
    return 1;
}

// Records from the library's parser; false (with `error`) when the library
// refuses the file or a tensor's size disagrees with its record. `parsed`
// tells whether the library read the file at all.
bool read_with_library(const std::string& path, std::vector<TensorStorage>& tensors, bool& parsed,
                       std::string* error) {
    ggml_context* meta = nullptr;
    gguf_init_params params{true, &meta};
    gguf_context* gguf = gguf_init_from_file(path.c_str(), params);
    parsed             = gguf != nullptr;
    if (!gguf) {
        return false;
    }
    const uint64_t data_offset = gguf_get_data_offset(gguf);
    const int64_t count        = gguf_get_n_tensors(gguf);
    bool ok                    = true;
    for (int64_t i = 0; i < count && ok; i++) {
        const std::string name = gguf_get_tensor_name(gguf, i);
        const ggml_tensor* t   = ggml_get_tensor(meta, name.c_str());
        if (!t) {
            ok = fail(error, "size mismatch for tensor " + quoted(name));
            break;
        }
        TensorStorage record(name, t->type, t->ne, stored_dims(t), 0, data_offset + gguf_get_tensor_offset(gguf, i));
        if ((uint64_t)ggml_nbytes(t) != record.nbytes()) {
            ok = fail(error, "size mismatch for tensor " + quoted(name));
            break;
        }
        tensors.push_back(std::move(record));
    }
    gguf_free(gguf);
    ggml_free(meta);
    return ok;
}

// Records from our own reader (tensors of more than four dimensions come folded).
bool read_with_reader(const GGUFReader& reader, std::vector<TensorStorage>& tensors, std::string* error) {
    for (const GGUFTensorInfo& info : reader.tensor_infos()) {
        if (!known_type(info.type)) {
            return fail(error, "unsupported GGUF tensor type (tensor " + quoted(info.name) + ")");
        }
        int64_t ne[4] = {1, 1, 1, 1};
        for (size_t i = 0; i < info.ne.size(); i++) {
            // An extent beyond the signed range turns negative and is refused
            // by the loader's checks.
            ne[i] = (int64_t)info.ne[i];
        }
        // An offset that would wrap lies beyond every file.
        const uint64_t base   = reader.data_offset();
        const uint64_t offset = info.offset > std::numeric_limits<uint64_t>::max() - base
                                    ? std::numeric_limits<uint64_t>::max()
                                    : base + info.offset;
        tensors.emplace_back(info.name, (ggml_type)info.type, ne, (int)info.ne.size(), 0, offset);
    }
    return true;
}

// A tensor the library can describe in a GGUF header: a known type, at most
// four dimensions, non-negative extents, whole blocks per row and a name
// that fits without truncation.
bool describable(const std::string& name, ggml_type type, const int64_t* ne, int n_dims) {
    if (!known_type((uint64_t)type) || n_dims > GGML_MAX_DIMS || name.size() >= GGML_MAX_NAME) {
        return false;
    }
    for (int i = 0; i < TensorStorage::MAX_DIMS; i++) {
        if (ne[i] < 0 || (i >= std::max(n_dims, 1) && ne[i] != 1)) {
            return false;
        }
    }
    return ne[0] % ggml_blck_size(type) == 0;
}

} // namespace

bool is_gguf_file(const std::string& path) {
    if (!file_exists(path)) { // regular files only: never block on a pipe or device
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    in.read(magic, 4);
    return in && in.gcount() == 4 && std::memcmp(magic, "GGUF", 4) == 0;
}

bool read_gguf_file(const std::string& path, std::vector<TensorStorage>& tensors, std::string* error) {
    tensors.clear();
    GGUFReader reader(32);
    bool loaded = reader.load(path);
    if (!(loaded && reader.has_folded_tensor())) {
        bool parsed = false;
        if (read_with_library(path, tensors, parsed, error)) {
            return true;
        }
        tensors.clear();
        if (parsed) {
            return false;
        }
        if (!loaded && !reader.load(path)) {
            return fail(error, "failed to open " + quoted(path) + " with GGUFReader");
        }
    }
    return read_with_reader(reader, tensors, error);
}

bool write_gguf_file(const std::string& path, const std::vector<TensorWriteInfo>& tensors, std::string* error) {
    gguf_context* gguf = gguf_init_empty();
    if (!gguf) {
        return fail(error, "gguf_init_empty failed");
    }
    for (const TensorWriteInfo& info : tensors) {
        if (!info.tensor) {
            gguf_free(gguf);
            return fail(error, "null tensor cannot be written to GGUF");
        }
        const ggml_tensor* t = info.tensor;
        // The library writes from the tensor's memory: it must exist (even
        // for no bytes) and be contiguous, and names must stay unique.
        if (!t->data || !ggml_is_contiguous(t) || gguf_find_tensor(gguf, t->name) >= 0) {
            gguf_free(gguf);
            return fail(error, "failed to write GGUF file " + quoted(path));
        }
        gguf_add_tensor(gguf, t);
    }
    LOG_INFO("trying to save tensors to %s", path.c_str());
    const bool written = gguf_write_to_file(gguf, path.c_str(), false);
    gguf_free(gguf);
    if (!written) {
        return fail(error, "failed to write GGUF file " + quoted(path));
    }
    return true;
}

GGUFStreamingWriter::~GGUFStreamingWriter() { close(); }

void GGUFStreamingWriter::close() {
    plans_.clear();
    offsets_.clear();
    file_size_ = 0;
    if (gguf_) {
        gguf_free(gguf_);
        gguf_ = nullptr;
    }
    if (ctx_) {
        ggml_free(ctx_);
        ctx_ = nullptr;
    }
}

bool GGUFStreamingWriter::write_metadata(const std::string& path, const std::vector<TensorWritePlan>& plans,
                                         std::string* error) {
    close();
    plans_ = plans;
    ggml_init_params params{1024 * 1024 + plans.size() * ggml_tensor_overhead(), nullptr, true};
    ctx_ = ggml_init(params);
    if (!ctx_) {
        close();
        return fail(error, "ggml_init failed for GGUF metadata");
    }
    gguf_ = gguf_init_empty();
    if (!gguf_) {
        close();
        return fail(error, "gguf_init_empty failed");
    }
    std::set<std::string> names;
    for (const TensorWritePlan& plan : plans) {
        const int n_dims = std::max(plan.n_dims, 1);
        if (!describable(plan.name, plan.type, plan.ne, plan.n_dims)) {
            close();
            return fail(error, "ggml_new_tensor failed for tensor " + quoted(plan.name));
        }
        if (!names.insert(plan.name).second) {
            close();
            return fail(error, "duplicate tensor " + quoted(plan.name) + " cannot be written to GGUF");
        }
        ggml_tensor* t = ggml_new_tensor(ctx_, plan.type, n_dims, plan.ne);
        if (!t) {
            close();
            return fail(error, "ggml_new_tensor failed for tensor " + quoted(plan.name));
        }
        ggml_set_name(t, plan.name.c_str());
        gguf_add_tensor(gguf_, t);
    }

    LOG_INFO("trying to save tensors to %s", path.c_str());
    FILE* file = ggml_fopen(path.c_str(), "wb+");
    if (!file) {
        close();
        return fail(error, "failed to open output file " + quoted(path));
    }
    const bool written = gguf_write_to_file_ptr(gguf_, file, true);
    const bool closed  = std::fclose(file) == 0;
    if (!written || !closed) {
        close();
        return fail(error, "failed to write GGUF metadata to " + quoted(path));
    }

    const uint64_t meta_size = gguf_get_meta_size(gguf_);
    uint64_t size            = meta_size;
    for (size_t i = 0; i < plans.size(); i++) {
        const uint64_t offset = meta_size + gguf_get_tensor_offset(gguf_, (int64_t)i);
        offsets_.push_back(offset);
        if (plans[i].nbytes() > 0) { // an empty tensor adds nothing to the file, wherever it sits
            size = std::max(size, offset + plans[i].nbytes());
        }
    }
    file_size_ = size;
    return true;
}

bool GGUFStreamingWriter::write_tensor(std::ostream& out, size_t index, const void* data, uint64_t nbytes,
                                       std::string* error) const {
    if (index >= plans_.size() || index >= offsets_.size()) {
        return fail(error, "invalid GGUF tensor index");
    }
    const TensorWritePlan& plan = plans_[index];
    if (nbytes != plan.nbytes()) {
        return fail(error, "size mismatch while writing tensor " + quoted(plan.name));
    }
    out.seekp((std::streamoff)offsets_[index]);
    if (!out) {
        return fail(error, "failed to seek output for tensor " + quoted(plan.name));
    }
    if (nbytes == 0) {
        return true;
    }
    if (!data) {
        return fail(error, "failed to write tensor " + quoted(plan.name));
    }
    out.write((const char*)data, (std::streamsize)nbytes);
    if (!out) {
        return fail(error, "failed to write tensor " + quoted(plan.name));
    }
    return true;
}

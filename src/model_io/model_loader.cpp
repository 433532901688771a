// Reading model sources into a fresh loader: the kind of a path decides the
// reader; every record gets the source's name prefix and its file index.
#include "model_io/model_loader.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>


#include "core/log.h"
#include "model_io/gguf_io.h"
#include "model_io/safetensors_io.h"
#include "model_io/torch_checkpoint.h"

namespace fs = std::filesystem;

// ---- choosing the reader ----------------------------------------------------------------

bool ModelLoader::parse_file(const std::string& path, const std::string& prefix) {
    // The stamp is taken before the content is read, so a write that lands during parsing leaves
    // the stamp older than the file.
    FileStamp stamp;
    if (!read_file_stamp(path, stamp)) {
        return false;
    }
    file_stamps.push_back(stamp);

    if (is_directory(path)) {
        // The root index is used only when it exists and neither of the two diffusers files does.
        // A folder with none of the three also counts as diffusers and then fails on the missing
        // unet file.
        const bool diffusers = file_exists(path_join(path, "model_index.json")) ||
                               file_exists(path_join(path, "unet/diffusion_pytorch_model.safetensors")) ||
                               !file_exists(path_join(path, "model.safetensors.index.json"));
        if (diffusers) {
            LOG_INFO("load %s using diffusers format", path.c_str());
            return init_from_diffusers_file(path, prefix);
        }
        LOG_INFO("load %s using root safetensors index", path.c_str());
        // Going through parse_file again gives the index file its own stamp, next to the one of
        // the folder.
        return parse_file(path_join(path, "model.safetensors.index.json"), prefix);
    }
    if (is_gguf_file(path)) {
        LOG_INFO("load %s using gguf format", path.c_str());
        return init_from_gguf_file(path, prefix);
    }
    if (ends_with(path, ".json")) {
        LOG_INFO("load %s using safetensors index format", path.c_str());
        return init_from_safetensors_index_file(path, prefix);
    }
    if (is_safetensors_file(path)) {
        LOG_INFO("load %s using safetensors format", path.c_str());
        return init_from_safetensors_file(path, prefix);
    }
    if (is_torch_zip_file(path)) {
        LOG_INFO("load %s using torch zip format", path.c_str());
        return init_from_torch_zip_file(path, prefix);
    }
    // Tried last because there is no separate check for this format: the file is simply parsed,
    // and failure is taken to mean that the format is unknown.
    if (init_from_torch_legacy_file(path, prefix)) {
        LOG_INFO("load %s using torch legacy format", path.c_str());
        return true;
    }
    if (file_exists(path)) {
        LOG_WARN("unknown format %s", path.c_str());
    } else {
        LOG_WARN("file %s not found", path.c_str());
    }
    return false;
}

// ---- readers --------------------------------------------------------------------------------

bool ModelLoader::init_from_diffusers_file(const std::string& path, const std::string& prefix) {
    // The unet is required, while the autoencoder and text encoders are skipped when absent. One
    // that is present but cannot be read still fails the whole folder. Each part extends the
    // caller's prefix, so its tensors stay apart in the shared catalogue.
    if (!parse_file(path_join(path, "unet/diffusion_pytorch_model.safetensors"), prefix + "unet.")) {
        return false;
    }
    const std::string vae = path_join(path, "vae/diffusion_pytorch_model.safetensors");
    if (file_exists(vae) && !parse_file(vae, prefix + "vae.")) {
        return false;
    }
    const std::string te = path_join(path, "text_encoder/model.safetensors");
    if (file_exists(te) && !parse_file(te, prefix + "te.")) {
        return false;
    }
    const std::string te2 = path_join(path, "text_encoder_2/model.safetensors");
    if (file_exists(te2)) {
        return parse_file(te2, prefix + "te.1.");
    }
    return true;
}

bool ModelLoader::init_from_gguf_file(const std::string& path, const std::string& prefix) {
    LOG_VERBOSE("init from '%s'", path.c_str());
    std::vector<TensorStorage> records;
    std::string error;
    // Records are gathered in a local list and reach the catalogue only once the whole file has
    // been read, so a read error adds nothing. The other format readers below work the same way.
    if (!read_gguf_file(path, records, &error)) {
        LOG_ERROR("%s", error.c_str());
        return false;
    }
    return add_records(path, prefix, records);
}

bool ModelLoader::init_from_torch_zip_file(const std::string& path, const std::string& prefix) {
    LOG_VERBOSE("init from '%s'", path.c_str());
    std::vector<TensorStorage> records;
    std::string error;
    if (!read_torch_zip_file(path, records, &error)) {
        LOG_ERROR("%s", error.c_str());
        return false;
    }
    return add_records(path, prefix, records);
}

bool ModelLoader::init_from_torch_legacy_file(const std::string& path, const std::string& prefix) {
    LOG_VERBOSE("init from torch legacy '%s'", path.c_str());
    std::vector<TensorStorage> records;
    std::string error;
    if (!read_torch_legacy_file(path, records, &error)) {
        // Files of any kind can arrive here, so the parser's message is shown only for the usual
        // torch extensions; for the rest parse_file gives its own warning.
        if (!error.empty() && (ends_with(path, ".pt") || ends_with(path, ".pth"))) {
            LOG_WARN("%s", error.c_str());
        }
        return false;
    }
    return add_records(path, prefix, records);
}

bool ModelLoader::init_from_safetensors_file(const std::string& path, const std::string& prefix) {
    LOG_VERBOSE("init from '%s', prefix = '%s'", path.c_str(), prefix.c_str());
    std::vector<TensorStorage> records;
    std::string error;
    // Indexing the map creates the entry for this path, which the reader fills with names before
    // add_records puts the prefix on them. The index check relies on these unprefixed names. The
    // metadata map is shared by all files of the source.
    if (!read_safetensors_file(path, records, &error, &metadata, &safetensors_names[path])) {
        LOG_ERROR("%s", error.c_str());
        return false;
    }
    return add_records(path, prefix, records);
}

bool ModelLoader::init_from_safetensors_index_file(const std::string& path, const std::string& prefix) {
    LOG_VERBOSE("init from safetensors index '%s', prefix = '%s'", path.c_str(), prefix.c_str());
    std::vector<std::string> shards;
    std::vector<std::pair<std::string, std::string>> declared;
    std::string error;
    if (!read_safetensors_index_file(path, shards, &error, &declared)) {
        LOG_ERROR("%s", error.c_str());
        return false;
    }
    for (const std::string& shard : shards) {
        // Shards go straight to the safetensors reader and bypass parse_file, so their stamps have
        // to be recorded here.
        FileStamp stamp;
        if (!read_file_stamp(shard, stamp)) {
            return false;
        }
        file_stamps.push_back(stamp);
        LOG_INFO("load %s using safetensors format", shard.c_str());
        if (!init_from_safetensors_file(shard, prefix)) {
            return false;
        }
    }

    // Every tensor the index declares must be in the shard it names.
    std::map<std::string, const std::set<std::string>*> shard_names;
    for (const auto& entry : safetensors_names) {
        // Keys are normalised so that spellings such as "a/./b" and "a/b" meet; a declared shard
        // path must be in that form to be found. The pointers stay valid because safetensors_names
        // is not changed again in this function.
        shard_names[fs::path(entry.first).lexically_normal().string()] = &entry.second;
    }
    // The check runs one way: a tensor that a shard holds but the index does not declare is
    // accepted and stays in the catalogue.
    for (const auto& [tensor, shard] : declared) {
        auto found = shard_names.find(shard);
        if (found == shard_names.end() || !found->second->count(tensor)) {
            LOG_ERROR("safetensors index tensor '%s' is missing from its declared shard", tensor.c_str());
            return false;
        }
    }
    return true;
}

size_t ModelLoader::add_file_path(const std::string& path) {
    // A known path keeps its index, because records refer to their file by position in this list.
    for (size_t i = 0; i < file_paths.size(); i++) {
        if (file_paths[i] == path) {
            return i;
        }
    }
    // Per-file data is grouped by the files of this list, so it is dropped before a new path
    // joins; a path already listed leaves it alone.
    invalidate_file_data();
    file_paths.push_back(path);
    return file_paths.size() - 1;
}

bool ModelLoader::add_records(const std::string& path, const std::string& prefix,
                              std::vector<TensorStorage>& records) {
    // All names are checked before the path list or catalogue is touched, so a refusal changes
    // neither. The limit applies to the name as stored in the file: 4096 bytes pass, and the
    // prefix "unet." may then make it 4101.
    for (const TensorStorage& record : records) {
        if (record.name.size() > kMaxTensorNameBytes) {
            LOG_ERROR("'%s' holds a tensor name of %zu bytes, more than %zu", path.c_str(), record.name.size(),
                      kMaxTensorNameBytes);
            return false;
        }
    }
    const size_t index = add_file_path(path);
    for (TensorStorage& record : records) {
        // With the prefix "unet.", "conv.weight" becomes "unet.conv.weight", while a name that
        // already starts with "unet." is kept and not prefixed twice.
        if (!starts_with(record.name, prefix)) {
            record.name = prefix + record.name;
        }
        record.file_index = index;
        // The records are moved out, so the caller's list must not be used afterwards. A duplicate
        // name throws here with the earlier records already added, which is why sources are parsed
        // into a fresh loader.
        add_tensor_storage(std::move(record));
    }
    return true;
}

void ModelLoader::add_tensor_storage(TensorStorage record) {
    // Names must be unique over the whole source, so the same tensor in two shards also ends here;
    // the first record is not overwritten.
    if (tensor_storage_map.find(record.name) != tensor_storage_map.end()) {
        throw std::runtime_error("duplicate tensor in model source: " + record.name);
    }
    // The key is copied out first because the record, with its name, is moved in the same
    // insertion.
    std::string name = record.name;
    tensor_storage_map.insert({std::move(name), std::move(record)});
}

// PyTorch checkpoints: the zip archive of current versions and the older
// legacy stream of pickles followed by raw storages. Both keep the tensor
// index as a pickle (torch_pickle.h); these readers find it, place each
// storage's bytes and return catalogue records whose data the loader reads
// directly (from a zip entry, or from the file at an absolute offset).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/records/tensor_storage.h"

// True when the path opens as a zip archive.
bool is_torch_zip_file(const std::string& path);

// Both readers clear `tensors` first; on failure they return false with the
// message in `error` (when given) and never log.
bool read_torch_zip_file(const std::string& path, std::vector<TensorStorage>& tensors, std::string* error = nullptr);
bool read_torch_legacy_file(const std::string& path, std::vector<TensorStorage>& tensors,
                            std::string* error = nullptr);

// What kind of file a ".pt" / ".pth" path that no reader accepted holds;
// empty for other paths.
std::string torch_legacy_diagnostics(const std::string& path, const std::vector<uint8_t>& data);

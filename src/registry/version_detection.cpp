#include "registry/version_detection.h"

#include "core/util.h"

namespace {

bool is_any(const std::string& name, std::initializer_list<const char*> names) {
    for (const char* candidate : names) {
        if (name == candidate) {
            return true;
        }
    }
    return false;
}

} // namespace

bool DetectionInput::entry_contains(std::initializer_list<const char*> parts) const {
    return entry_ != nullptr && contains_any(entry_->name, parts);
}

bool DetectionInput::entry_is(const char* name) const { return entry_ != nullptr && entry_->name == name; }

const TensorStorage* DetectionInput::find(const char* name) const {
    const auto found = tensors_.find(name);
    return found == tensors_.end() ? nullptr : &found->second;
}

bool DetectionInput::any_contains(std::initializer_list<const char*> parts) const {
    for (const auto& item : tensors_) {
        if (contains_any(item.second.name, parts)) {
            return true;
        }
    }
    return false;
}

const TensorStorage* DetectionInput::last_containing(std::initializer_list<const char*> parts) const {
    const TensorStorage* last = nullptr;
    for (const auto& item : tensors_) {
        if (contains_any(item.second.name, parts)) {
            last = &item.second;
        }
    }
    return last;
}

const TensorStorage* DetectionInput::last_named(std::initializer_list<const char*> names) const {
    const TensorStorage* last = nullptr;
    for (const auto& item : tensors_) {
        if (is_any(item.second.name, names)) {
            last = &item.second;
        }
    }
    return last;
}

int64_t DetectionInput::width_of(const TensorStorage* tensor, int64_t absent) {
    if (tensor == nullptr) {
        return absent;
    }
    return tensor->w4_convrot_kind != 0 ? tensor->ne[0] * 2 : tensor->ne[0];
}

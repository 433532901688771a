#include "registry/version_record.h"

#include "registry/model_registry.h"

VersionRecord::VersionRecord(VXVersion id) : id_(id), record_(find_model_definition(id)) {}

VersionRecord& VersionRecord::operator=(VXVersion id) {
    id_     = id;
    record_ = find_model_definition(id);
    return *this;
}

const ModelTraits& VersionRecord::traits() const {
    static const ModelTraits none{};
    return record_ != nullptr ? record_->traits : none;
}

const char* VersionRecord::name() const { return record_ != nullptr ? record_->name : "Unknown"; }

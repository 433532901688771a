// A model version id with its registry record, looked up once when the id is
// set: the engine and the builder context hold one, and read the record and
// its traits through it instead of looking the id up again. It reads as the
// id wherever a VXVersion is expected.
#pragma once

#include "registry/vx_version.h"

struct ModelDefinition;
struct ModelTraits;

class VersionRecord {
public:
    // Looks the id up (a null record for an unknown id: VERSION_COUNT and any
    // id above 60 read as unsigned).
    VersionRecord(VXVersion id = VERSION_COUNT); // NOLINT(google-explicit-constructor): stands for the id
    VersionRecord& operator=(VXVersion id);

    operator VXVersion() const { return id_; } // NOLINT(google-explicit-constructor)
    VXVersion id() const { return id_; }

    // The registry record in force when the id was set; null for an unknown id.
    const ModelDefinition* record() const { return record_; }
    // The record's traits; the neutral ModelTraits{} for an unknown id.
    const ModelTraits& traits() const;
    // The record's display name; "Unknown" for an unknown id.
    const char* name() const;

private:
    VXVersion id_                  = VERSION_COUNT;
    const ModelDefinition* record_ = nullptr;
};

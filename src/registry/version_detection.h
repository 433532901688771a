// How the model loader tells which model version a tensor catalogue holds.
// Every record that files can be detected as carries one rule, which its
// family sets (src/families/<family>.cpp); the loader
// (model_io/model_loader_version.cpp) asks the rules of every record in three
// passes, and the first rule that matches decides:
//
//   1. Catalogue rules, asked of the whole catalogue before anything else:
//      markers that decide wherever they stand in the file.
//   2. Entry rules, asked entry by entry in catalogue order: the first entry
//      that some rule claims decides, and of the rules that claim one entry,
//      the first asked.
//   3. After-scan rules, asked of the whole catalogue when no entry decided:
//      versions told apart only by what the catalogue holds as a whole (the
//      blocks present, the widths of a few tensors).
//
// Within a pass the rules are asked in increasing rank (VersionDetection::rank,
// distinct within a pass). A rule may count on every rule ranked before it in
// its pass having declined: a variant whose files also carry its base
// version's marker ranks before the base (Lens before Mage Flow before Qwen
// Image, the SDXL inpainting UNet before SDXL), and a family told apart after
// the scan ranks before the families whose markers its files also carry (Flux
// before the SD UNets). Ranks are spaced by ten, so that a new variant takes
// a free rank between its neighbours.
//
// Detection sees stored names (with the loader's per-file prefixes) while the
// catalogue is rebuilt, and converted names afterwards, so rules accept both
// forms of several names ("unet.down_blocks.", "te.1").
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "core/ordered_map.h"
#include "core/records/tensor_storage.h"

enum class DetectionPass : uint8_t {
    None,      // the version is never detected (the caller names it)
    Catalogue, // asked first, of the whole catalogue
    Entry,     // asked of each entry in catalogue order
    AfterScan, // asked of the whole catalogue when no entry decided
};

// What a rule is asked about: the catalogue and, in the entry pass, one of its
// entries.
class DetectionInput {
public:
    using Catalogue = OrderedMap<std::string, TensorStorage>;

    DetectionInput(const Catalogue& tensors, const TensorStorage* entry) : tensors_(tensors), entry_(entry) {}

    const Catalogue& tensors() const { return tensors_; }
    // The entry asked about; null outside the entry pass.
    const TensorStorage* entry() const { return entry_; }

    // Whether the entry's name contains one of `parts` (false outside the entry pass).
    bool entry_contains(std::initializer_list<const char*> parts) const;
    // Whether the entry's name is `name` (false outside the entry pass).
    bool entry_is(const char* name) const;

    // The catalogue's entry of that name, or null.
    const TensorStorage* find(const char* name) const;
    bool has(const char* name) const { return find(name) != nullptr; }
    // Whether some entry's name contains one of `parts`.
    bool any_contains(std::initializer_list<const char*> parts) const;
    // The last entry, in catalogue order, whose name contains one of `parts`
    // (or is one of `names`); null when none does.
    const TensorStorage* last_containing(std::initializer_list<const char*> parts) const;
    const TensorStorage* last_named(std::initializer_list<const char*> names) const;

    // An entry's first extent in values (packed 4-bit weights hold two a
    // byte), and any extent; `absent` for a null entry.
    static int64_t width_of(const TensorStorage* tensor, int64_t absent = 1);
    static int64_t extent_of(const TensorStorage* tensor, int axis, int64_t absent = 1) {
        return tensor != nullptr ? tensor->ne[axis] : absent;
    }

private:
    const Catalogue& tensors_;
    const TensorStorage* entry_;
};

// True when the input shows a file of the record's version.
using DetectVersionFn = bool (*)(const DetectionInput& input);

// The detection rule of a record.
struct VersionDetection {
    DetectionPass pass      = DetectionPass::None;
    int32_t rank            = 0; // the rule's place in its pass: lower ranks are asked first
    DetectVersionFn matches = nullptr; // set unless pass is None
};


// Model versions given to model files, for tests. A small test file cannot
// carry the extents by which detection tells some versions apart (the
// released widths of a network); a test registers the version its file stands
// for under the file's path, and the loader's version detection returns it
// for a catalogue read from that file. Entries are registered only by test
// code: the registration is declared in tests/support/version_override.h, and
// nothing a user sets (options, model arguments, the environment, the public
// interface) reaches this table. Without an entry, detection decides.
#pragma once

#include <optional>
#include <string>

#include "registry/vx_version.h"

namespace vx {

// The version registered for the model file at this path (as the loader was
// given it), if any.
std::optional<VXVersion> model_version_override(const std::string& path);

} // namespace vx

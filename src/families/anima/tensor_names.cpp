/*
 * Puts transformer tensor names under "net.", leaving names already there unchanged.
 */
#include "families/anima/tensor_names.h"

#include <string>

#include "core/util.h"

namespace Anima {

std::string convert_dit_name(std::string name) {
    return starts_with(name, "net.") ? name : "net." + name;
}

} // namespace Anima

#include "name_conversion.h"

// No naming scheme is rewritten yet: every stored name is already internal.
std::string convert_tensor_name(std::string name, VXVersion version) {
    (void)version;
    return name;
}

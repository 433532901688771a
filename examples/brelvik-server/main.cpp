// brelvik-server: the local generation server. The HTTP server, its job queue
// and the generation pipeline are not built yet; for now the program reports
// the library version and the compute devices it finds.
#include <cstdio>
#include <string>
#include <vector>

#include "veltrix.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--version") {
        printf("brelvik-server %s\n", VX_VERSION_STRING);
        return 0;
    }
    printf("brelvik-server %s\n", VX_VERSION_STRING);
    printf("physical cores: %d\n", vx_get_num_physical_cores());
    const size_t length = vx_list_devices(nullptr, 0);
    std::vector<char> devices(length + 1);
    vx_list_devices(devices.data(), devices.size());
    printf("compute devices:\n%s", devices.data());
    printf("not there yet: the HTTP server, the job queue and image generation.\n");
    return 0;
}

// brelvik-server: the local generation server. It reads its configuration
// file and command line, loads the configured model and answers image
// generation jobs over HTTP until SIGINT or SIGTERM.
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "crash_reporter.h"
#include "runtime.h"

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // Request bodies, decoded inputs and encoded results are large and short
    // lived. Blocks from 1 MiB up are mapped and go back to the system when
    // freed; left alone, the allocator raises this threshold after the first
    // large free and keeps what every later request frees.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        printf("%s\n", version_string().c_str());
        return 0;
    }
    CrashReporter crash_reporter;
    const std::optional<std::string> config_path = extract_config_from_args(argc, argv);
    try {
        VxServer server(argc, argv, config_path ? config_path->c_str() : nullptr);
        server.run();
    } catch (const std::exception& e) {
        EX_LOG_ERROR("Exception caught: %s", e.what());
        return 1;
    } catch (...) {
        EX_LOG_ERROR("Unknown exception caught");
        return 1;
    }
    return 0;
}

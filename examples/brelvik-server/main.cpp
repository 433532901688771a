// brelvik-server: the local generation server. It reads its configuration
// file and command line, loads the configured model and answers image
// generation jobs over HTTP until SIGINT or SIGTERM.
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "crash_reporter.h"
#include "runtime.h"

int main(int argc, char** argv) {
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

// Helpers of the tests that run the server executable with a model: posting
// an image job and reading a returned image with PIL.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "examples/brelvik-server/server_run/server_process.h"
#include "support/capture.h"

namespace model_process_test {

// POSTs an image job; the job id, or empty when it was not accepted.
inline std::string post_job(int port, const std::string& id, const nlohmann::json& body) {
    const server_test::Reply reply =
        server_test::call(port, "POST", "/veltrix/v1/img_gen", {{"Brelvik-Request-ID", id}}, body.dump());
    EXPECT_EQ(reply.status, 202) << reply.body;
    return reply.status == 202 ? reply.json().value("id", "") : "";
}

// What PIL reads from a base64 image, written into `dir`: format, width,
// height, mode and whether it carries the "parameters" text.
inline std::string pil_summary(const std::string& dir, const std::string& b64) {
    const std::string png      = dir + "/out.png";
    const std::string b64_file = dir + "/out.b64";
    std::ofstream(b64_file) << b64;
    const std::string command = "/usr/bin/python3 -c \"import base64, sys; from PIL import Image; "
                                "open(sys.argv[2], 'wb').write(base64.b64decode(open(sys.argv[1]).read())); "
                                "im = Image.open(sys.argv[2]); im.load(); "
                                "print(im.format, im.size[0], im.size[1], im.mode, 'parameters' in im.info)\" '" +
                                b64_file + "' '" + png + "' > '" + dir + "/pil.txt'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return vx_test::read_file(dir + "/pil.txt");
}

} // namespace model_process_test

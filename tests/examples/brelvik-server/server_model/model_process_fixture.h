// Helpers of the tests that run the server executable with a model: the tiny
// model files, posting an image job, waiting for its end and reading a
// returned image with PIL.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "examples/brelvik-server/server_run/server_process.h"
#include "support/capture.h"
#include "support/tiny_models.h"

namespace model_process_test {

// The files of one run of the tiny-model script with `args`, in a folder of
// their own named after `tag`; `*folder` is that folder once they are
// written, and stays empty when they could not be.
class TinySetFiles : public vx_test::TinyModelFiles {
public:
    TinySetFiles(const std::string& tag, std::string args, std::string* folder)
        : TinyModelFiles(tag), args_(std::move(args)), folder_(folder) {}

    void SetUp() override {
        if (write(args_)) {
            *folder_ = dir();
        }
    }

private:
    std::string  args_;
    std::string* folder_;
};

// The job document once the job left the queue and the generation (or the
// last one seen within `seconds`, five minutes unless given).
inline nlohmann::json wait_for_job(int port, const std::string& id, double seconds = 300) {
    nlohmann::json job;
    const auto     until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        job = server_test::call(port, "GET", "/veltrix/v1/jobs/" + id).json();
        if (job["status"] != "queued" && job["status"] != "generating") {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return job;
}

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

// What PIL writes for the image of a base64 text: `python` is a Python
// expression over the opened image `im` whose text is returned; the files go
// into `dir`.
inline std::string pil_text(const std::string& dir, const std::string& b64, const std::string& python) {
    const std::string b64_file = dir + "/pil-in.b64";
    std::ofstream(b64_file) << b64;
    const std::string command = "/usr/bin/python3 -c \"import base64, io, sys; from PIL import Image; "
                                "im = Image.open(io.BytesIO(base64.b64decode(open(sys.argv[1]).read()))); "
                                "sys.stdout.write(" +
                                python + ")\" '" + b64_file + "' > '" + dir + "/pil-out.txt'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return vx_test::read_file(dir + "/pil-out.txt");
}

} // namespace model_process_test

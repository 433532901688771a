// The server executable against clients that do not play by the rules:
// bodies cut short or sent as a form, a post that arrives as the server stops, connections that trickle their headers
// or body, a reload onto a port another program holds, requests for more
// steps or a larger size than allowed, a model that cannot be loaded, the
// memory that finished jobs keep, and how a refusal says it ends the connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "server_process.h"
#include "support/capture.h"

using json = nlohmann::json;
using server_test::call;
using server_test::finished_job;
using server_test::connect_raw;
using server_test::read_until_closed;
using server_test::Reply;
using server_test::Running;
using server_test::send_all;
using server_test::ServerProcess;
using server_test::write_config;

namespace {

bool starts_with(const std::string& text, const std::string& head) {
    return text.compare(0, head.size(), head) == 0;
}

// POSTs an image job under `id`; the answer's status.
int post_job(int port, const std::string& id, const json& body) {
    return call(port, "POST", "/veltrix/v1/img_gen", {{"Brelvik-Request-ID", id}}, body.dump()).status;
}


// Resident memory of a process in KiB (VmRSS), 0 when unknown.
long rss_kib(pid_t pid) {
    return server_test::proc_status_kib(pid, "VmRSS");
}

std::string request_head(const std::string& method, const std::string& path, const std::string& extra = "") {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra;
}

// A raw connection that has sent the request line and headers of a JSON
// image post under `id` announcing `length` body bytes; -1 when it cannot.
int start_post(int port, const std::string& id, size_t length) {
    const int fd = connect_raw(port);
    if (fd >= 0 && !send_all(fd, request_head("POST", "/veltrix/v1/img_gen",
                                              "Brelvik-Request-ID: " + id +
                                                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                                                  std::to_string(length) + "\r\n\r\n"))) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TEST(ServerRequestGuards, BodiesCutShortOrSentAsAFormQueueNothing) {
    const std::string dir = vx_test::temp_dir();
    Running server(dir, json::object());
    ASSERT_TRUE(server.ready) << server.process->err();

    // A valid document, but 20 bytes fewer than announced, then the client
    // closes its side.
    const std::string body = R"({"prompt": "x"})";
    const int fd = start_post(server.port, "short-1", body.size() + 20);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, body));
    shutdown(fd, SHUT_WR);
    const std::string answer = read_until_closed(fd, 20);
    close(fd);
    EXPECT_TRUE(starts_with(answer, "HTTP/1.1 400")) << answer;
    EXPECT_NE(answer.find(R"({"error":"incomplete body")"), std::string::npos) << answer;
    EXPECT_EQ(call(server.port, "GET", "/veltrix/v1/jobs/short-1").status, 404);

    httplib::Client client("127.0.0.1", server.port);
    const httplib::UploadFormDataItems form = {{"prompt", "x", "", ""}};
    const httplib::Result multipart = client.Post("/veltrix/v1/img_gen", {{"Brelvik-Request-ID", "form-1"}}, form);
    ASSERT_TRUE(multipart);
    EXPECT_EQ(multipart->status, 415) << multipart->body;
    EXPECT_EQ(multipart->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(json::parse(multipart->body).value("error", ""), "unsupported media type") << multipart->body;
    EXPECT_EQ(call(server.port, "GET", "/veltrix/v1/jobs/form-1").status, 404);

    EXPECT_EQ(call(server.port, "GET", "/brelvik/v1/status").json()["queue"], json::array());
}

TEST(ServerRequestGuards, ARefusalThatEndsTheConnectionSaysSoOnce) {
    const std::string dir = vx_test::temp_dir();
    Running server(dir, json::object());
    ASSERT_TRUE(server.ready) << server.process->err();
    struct Case {
        const char* name;
        std::string request; // the client closes its side after it
        const char* status_line;
    };
    const Case cases[] = {
        {"a body on a route that takes none", request_head("GET", "/brelvik/v1/status", "Content-Length: 10\r\n\r\n"),
         "HTTP/1.1 413"},
        {"a body cut short",
         request_head("POST", "/veltrix/v1/img_gen",
                      "Brelvik-Request-ID: cut\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{"),
         "HTTP/1.1 400"},
        {"an unknown route", request_head("GET", "/no/such/route", "\r\n"), "HTTP/1.1 404"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = connect_raw(server.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, c.request));
        shutdown(fd, SHUT_WR);
        const std::string answer = read_until_closed(fd, 20);
        close(fd);
        EXPECT_TRUE(starts_with(answer, c.status_line)) << answer;
        std::vector<std::string> connection;
        const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
        for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
            std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
            std::transform(line.begin(), line.end(), line.begin(), [](unsigned char ch) { return std::tolower(ch); });
            if (starts_with(line, "connection:")) {
                connection.push_back(line);
            }
        }
        EXPECT_EQ(connection, std::vector<std::string>{"connection: close"}) << answer;
    }
}

TEST(ServerRequestGuards, AMissingRequestIdOrABrokenBodyIsRefusedInPlainWords) {
    const std::string dir = vx_test::temp_dir();
    Running server(dir, json::object());
    ASSERT_TRUE(server.ready) << server.process->err();

    const Reply missing = call(server.port, "POST", "/veltrix/v1/img_gen", {}, R"({"prompt": "x"})");
    EXPECT_EQ(missing.status, 400) << missing.body;
    EXPECT_EQ(missing.json(),
              json({{"error", "missing request id"},
                    {"message", "Incompleted request.: the \"Brelvik-Request-ID\" header is missing; send it empty "
                                "(curl -H 'Brelvik-Request-ID;') to have the server choose the job id"}}));
    EXPECT_EQ(call(server.port, "GET", "/brelvik/v1/status").json()["queue"], json::array());

    // The empty header the message names: the server picks the id.
    const Reply empty = call(server.port, "POST", "/veltrix/v1/img_gen", {{"Brelvik-Request-ID", ""}},
                             R"({"prompt": "x"})");
    ASSERT_EQ(empty.status, 202) << empty.body;
    EXPECT_TRUE(starts_with(empty.json().value("id", ""), "job_")) << empty.body;

    // A body that does not parse: the parser's place and reason, not the
    // JSON library's exception names.
    const Reply broken = call(server.port, "POST", "/veltrix/v1/img_gen", {{"Brelvik-Request-ID", "broken"}},
                              R"({"prompt": "x",})");
    EXPECT_EQ(broken.status, 400) << broken.body;
    EXPECT_EQ(broken.json().value("error", ""), "invalid json");
    const std::string message = broken.json().value("message", "");
    EXPECT_TRUE(starts_with(message, "parse error at byte 15, line 1, column 16: ")) << message;
    EXPECT_EQ(message.find("json.exception"), std::string::npos) << message;
}

TEST(ServerRequestGuards, APostOnceShutdownHasBegunIsRefused) {
    const std::string dir = vx_test::temp_dir();
    Running server(dir, json::object());
    ASSERT_TRUE(server.ready) << server.process->err();

    // The body is still on its way when SIGTERM arrives: the job would only
    // be cancelled, so it is not queued at all.
    const std::string body = R"({"prompt": "x"})";
    const int fd = start_post(server.port, "late-1", body.size());
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server.process->signal(SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(send_all(fd, body));
    const std::string answer = read_until_closed(fd, 10);
    close(fd);
    EXPECT_TRUE(starts_with(answer, "HTTP/1.1 503")) << answer;
    EXPECT_NE(answer.find(R"({"error":"server is shutting down"})"), std::string::npos) << answer;
    EXPECT_EQ(server.process->wait_exit(30), 0);
}

TEST(ServerRequestGuards, SlowClientsNeitherStarveTheRoutesNorHoldTheirConnections) {
    const std::string dir = vx_test::temp_dir();
    // All the connections below come from one address: its share is the
    // whole pool here, so that the slow body takes a place of its own.
    Running server(dir, json::object(),
                   {"--header-timeout-seconds", "1", "--body-timeout-seconds", "2", "--max-connections-per-peer", "1024"});
    ASSERT_TRUE(server.ready) << server.process->err();

    // Many connections sending a header line every 300 ms: none of them
    // finishes its request within the header timeout.
    constexpr int kSlow = 256;
    std::vector<int> slow;
    for (int i = 0; i < kSlow; ++i) {
        const int fd = connect_raw(server.port);
        ASSERT_GE(fd, 0) << i;
        ASSERT_TRUE(send_all(fd, request_head("GET", "/brelvik/v1/status")));
        slow.push_back(fd);
    }
    // One image request whose body comes 10 bytes at a time.
    const int slow_body = connect_raw(server.port);
    ASSERT_GE(slow_body, 0);
    ASSERT_TRUE(send_all(slow_body, request_head("POST", "/veltrix/v1/img_gen",
                                                 "Brelvik-Request-ID: slow-body\r\nContent-Length: 100000\r\n\r\n")));
    const auto started = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop) {
            for (int fd : slow) {
                send_all(fd, "X-Slow: 1\r\n");
            }
            send_all(slow_body, "          ");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });

    // The routes answer all along, each at once.
    for (int i = 0; i < 5; ++i) {
        httplib::Client client("127.0.0.1", server.port);
        client.set_read_timeout(2, 0);
        const auto asked = std::chrono::steady_clock::now();
        const httplib::Result status = client.Get("/brelvik/v1/status");
        EXPECT_TRUE(status && status->status == 200) << i;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1)) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // Every slow connection is answered or closed within the header
    // timeout (plus slack); the slow body within the body timeout.
    int closed_count = 0;
    for (int fd : slow) {
        const std::chrono::duration<double> left = started + std::chrono::seconds(4) - std::chrono::steady_clock::now();
        bool closed = false;
        read_until_closed(fd, std::max(0.05, left.count()), &closed);
        closed_count += closed ? 1 : 0;
    }
    EXPECT_EQ(closed_count, kSlow);
    bool body_closed = false;
    const std::string body_answer = read_until_closed(slow_body, 6, &body_closed);
    EXPECT_TRUE(body_closed);
    EXPECT_TRUE(starts_with(body_answer, "HTTP/1.1 408")) << body_answer;
    stop = true;
    trickle.join();
    for (int fd : slow) {
        close(fd);
    }
    close(slow_body);
    EXPECT_EQ(call(server.port, "GET", "/veltrix/v1/jobs/slow-body").status, 404);
}

TEST(ServerRequestGuards, AReloadOntoATakenPortKeepsServingOnTheOldOne) {
    const std::string dir = vx_test::temp_dir();
    // The port comes from the file only, so that a reload can change it.
    const int port = server_test::free_port();
    ServerProcess process(dir, {"--config", write_config(dir, json{{"server", {{"listen-port", port}}}})});
    ASSERT_TRUE(process.wait_ready(port)) << process.err();

    httplib::Server other;
    const int taken = other.bind_to_any_port("127.0.0.1");
    ASSERT_GT(taken, 0);
    std::thread holder([&] { other.listen_after_bind(); });
    other.wait_until_ready();

    write_config(dir, json{{"server", {{"listen-port", taken}}}});
    const Reply refused = call(port, "GET", "/brelvik/v1/reload");
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(refused.json(), json({{"error", "invalid configuration"},
                                    {"message", "Error binding port: " + std::to_string(taken)}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(process.running()) << process.err();
    EXPECT_EQ(call(port, "GET", "/brelvik/v1/status").status, 200);
    EXPECT_EQ(post_job(port, "after-refused-reload", {{"prompt", "x"}}), 202);
    other.stop();
    holder.join();

    // Once the port is free again the same reload moves the server.
    const Reply moved = call(port, "GET", "/brelvik/v1/reload");
    EXPECT_EQ(moved.status, 200) << moved.body;
    EXPECT_TRUE(process.wait_ready(taken)) << process.err();
}

TEST(ServerRequestGuards, JobsFailWithTheirReasonAndKeepToTheModelsLimits) {
    const std::string dir = vx_test::temp_dir();
    // The model entry names a file that is not there; its size bounds hold
    // 64 as the largest side. The upscaler folder holds a file without an
    // extension.
    const json side = {{"min", 32}, {"max", 64}, {"default", 64}};
    std::filesystem::create_directories(dir + "/upscalers");
    std::ofstream(dir + "/upscalers/plain") << "not an upscaler";
    Running server(dir,
                   json{{"server", {{"models-root-path", dir}}},
                        {"models",
                         {{{"name", "m"},
                           {"diffusion-model", "missing.safetensors"},
                           {"constrains", {{"width", side}, {"height", side}}}}}}},
                   {"--hires-upscalers-dir", dir + "/upscalers"});
    ASSERT_TRUE(server.ready) << server.process->err();
    const std::string not_loaded =
        "Not loaded files:\ndiffusion-model: " + dir + "/missing.safetensors (No such file or directory)";
    const std::string beyond_model =
        "hires target dimensions must not exceed 64 for this model: the hires pass would make width 128 x height 128";

    std::vector<float> sigmas_101, sigmas_102;
    for (int i = 0; i <= 100; ++i) sigmas_101.push_back(14.0f * static_cast<float>(100 - i) / 100.0f);
    sigmas_102 = sigmas_101;
    sigmas_102.insert(sigmas_102.begin(), 15.0f);

    // A refused reading names its cause after the general message.
    const std::string kPassSteps =
        "invalid generation parameters: server requests require at most 100 steps in every pass (hires.steps, "
        "custom_sigmas)";
    const std::string kControlCharacters =
        "invalid generation parameters: hires upscaler name must not hold control characters";
    struct Case {
        const char* id;
        json body;
        std::string error; // the job's error message
        const char* detail; // the firm's description of the request read
    };
    const Case cases[] = {
        // Only one side given: the bounds hold for the generated size, the
        // other side being the model's default.
        {"height-only", {{"height", 128}}, not_loaded, "1x[32x64;0]"},
        {"width-only", {{"width", 256}, {"sample_params", {{"sample_steps", 4}}}}, not_loaded, "1x[64x16;4]"},
        {"width-null", {{"width", nullptr}, {"height", 128}}, not_loaded, "1x[32x64;0]"},
        {"both", {{"width", 48}, {"height", 40}}, not_loaded, "1x[48x40;0]"},
        // Every step count shares the cap of 100.
        {"hires-100", {{"hires", {{"enabled", true}, {"scale", 1}, {"steps", 100}}}}, not_loaded, nullptr},
        {"hires-300", {{"hires", {{"enabled", true}, {"steps", 300}}}}, kPassSteps, nullptr},
        {"hires-max", {{"hires", {{"steps", 2147483647}}}}, kPassSteps, nullptr},
        {"hires-negative", {{"hires", {{"steps", -1}}}}, kPassSteps, nullptr},
        {"sample-300", {{"sample_params", {{"sample_steps", 300}}}},
         "invalid generation parameters: server requests require sample_params.sample_steps in [1, 100], not 300",
         nullptr},
        {"sigmas-101", {{"sample_params", {{"custom_sigmas", sigmas_101}}}}, not_loaded, nullptr},
        {"sigmas-102", {{"sample_params", {{"custom_sigmas", sigmas_102}}}}, kPassSteps, nullptr},
        {"hires-sigmas-102", {{"hires", {{"custom_sigmas", sigmas_102}}}}, kPassSteps, nullptr},
        // The model's size bounds hold for the hires target too, named or
        // made by the scale (2 x 64 by default).
        {"hires-target-128", {{"hires", {{"enabled", true}, {"target_width", 128}}}}, beyond_model, nullptr},
        {"hires-target-4096", {{"hires", {{"enabled", true}, {"target_width", 4096}, {"target_height", 4096}}}},
         "hires target dimensions must not exceed 64 for this model: the hires pass would make width 4096 x height "
         "4096",
         nullptr},
        {"hires-scale-2", {{"hires", {{"enabled", true}}}}, beyond_model, nullptr},
        // Upscaler tiles of at least 64 pixels.
        {"tile-1", {{"hires", {{"enabled", true}, {"scale", 1}, {"upscale_tile_size", 1}}}},
         "invalid generation parameters: hires.upscale_tile_size: integer outside supported range", nullptr},
        {"tile-64", {{"hires", {{"enabled", true}, {"scale", 1}, {"upscale_tile_size", 64}}}}, not_loaded, nullptr},
        // Upscaler names with control characters name no file ("plain\0"
        // would open "plain").
        {"upscaler-nul", {{"hires", {{"enabled", true}, {"scale", 1}, {"upscaler", std::string("plain\0", 6)}}}},
         kControlCharacters, nullptr},
        {"upscaler-tab", {{"hires", {{"enabled", true}, {"scale", 1}, {"upscaler", "pla\tin"}}}},
         kControlCharacters, nullptr},
        // An unknown model is named with the reason; a long name only by its start.
        {"missing-model", {{"model-name", "missing"}},
         "error switching to model 'missing': no model named 'missing' is configured", nullptr},
        {"long-model-name", {{"model-name", std::string(20000, 'm')}},
         "error switching to model '" + std::string(128, 'm') + "...': no model named '" + std::string(128, 'm') +
             "...' is configured",
         nullptr},
        // A NUL would cut the prompt where the library reads it.
        {"nul-prompt", {{"prompt", std::string("a lighthouse\0 at dusk", 22)}}, "prompt holds a NUL character",
         nullptr},
        // Texts the results carry are bounded as the prompts are.
        {"long-sample-args", {{"sample_params", {{"extra_sample_args", std::string(8193, 'a')}}}},
         "sample_params.extra_sample_args is 8193 bytes long, more than the server's limit of 8192", nullptr},
        // Nor may any other text the library reads: it would lose the tail.
        {"nul-ref-args", {{"ref_image_args", std::string("a\0TAIL", 6)}}, "ref_image_args holds a NUL character",
         nullptr},
        {"nul-sample-args", {{"sample_params", {{"extra_sample_args", std::string("a\0TAIL", 6)}}}},
         "sample_params.extra_sample_args holds a NUL character", nullptr},
        {"nul-high-noise-args", {{"high_noise_sample_params", {{"extra_sample_args", std::string("a\0TAIL", 6)}}}},
         "high_noise_sample_params.extra_sample_args holds a NUL character", nullptr},
        {"nul-tiling-args", {{"vae_tiling_params", {{"extra_tiling_args", std::string("a\0TAIL", 6)}}}},
         "vae_tiling_params.extra_tiling_args holds a NUL character", nullptr},
        {"nul-detailer-args", {{"extra_ad_args", std::string("a\0TAIL", 6)}}, "extra_ad_args holds a NUL character",
         nullptr},
        {"nul-scheduler", {{"sample_params", {{"scheduler", std::string("karras\0TAIL", 11)}}}},
         "sample_params.scheduler holds a NUL character", nullptr},
        {"nul-preview", {{"preview", std::string("proj\0TAIL", 9)}}, "preview holds a NUL character", nullptr},
        {"long-ref-args", {{"ref_image_args", std::string(9000, 'a')}},
         "ref_image_args is 9000 bytes long, more than the server's limit of 8192", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_EQ(post_job(server.port, c.id, c.body), 202);
        const json job = finished_job(server.port, c.id);
        EXPECT_EQ(job["status"], "failed") << job.dump();
        EXPECT_EQ(job["error"]["message"], c.error) << job.dump();
        if (c.detail) {
            EXPECT_EQ(call(server.port, "GET", "/brelvik/v1/status/" + std::string(c.id)).json().value("detail", ""),
                      c.detail);
        }
    }
}

TEST(ServerRequestGuards, FinishedJobsKeepNeitherTheirBodyNorWhatWasReadFromIt) {
    const std::string dir = vx_test::temp_dir();
    // No model: every job fails once its body has been read.
    Running server(dir, json::object());
    ASSERT_TRUE(server.ready) << server.process->err();
    const std::string large = json{{"prompt", "x"}, {"negative_prompt", std::string(4 << 20, 'a')}}.dump();
    auto run_job = [&](const std::string& id) {
        ASSERT_EQ(call(server.port, "POST", "/veltrix/v1/img_gen", {{"Brelvik-Request-ID", id}}, large).status, 202);
        EXPECT_EQ(finished_job(server.port, id)["status"], "failed");
    };
    run_job("warm-up");
    const long before = rss_kib(server.process->pid());
    for (int i = 0; i < 10; ++i) {
        run_job("large-" + std::to_string(i));
    }
    const long after = rss_kib(server.process->pid());
    std::printf("server VmRSS before %ld KiB, after ten 4 MiB jobs %ld KiB\n", before, after);
    ASSERT_GT(before, 0);
    // Ten jobs that each kept their body and parameters would hold 80 MiB.
    EXPECT_LT(after - before, 20 * 1024);
}

// The server executable run as a child process: exit statuses, binding,
// cross-origin and host checks, the firm's routes, reload, idle release and
// signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "server_process.h"
#include "support/capture.h"

using json = nlohmann::json;
using server_test::call;
using server_test::free_port;
using server_test::Reply;
using server_test::ServerProcess;
namespace fs = std::filesystem;

namespace {

using server_test::Running;
using server_test::write_config;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(ServerProcessExit, StatusesOfTheEntryPoint) {
    const std::string dir = vx_test::temp_dir();
    const std::string config = write_config(dir, json::object());
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out; // expected in standard output
        const char* err; // expected in standard error
    };
    const Case cases[] = {
        {{"--version"}, 0, "veltrix version ", ""},
        {{"--config", config, "--help"}, 0, "Svr Options:", ""},
        {{"--config", config, "-h"}, 0, "Default Generation Options:", ""},
        {{"--config", config, "--no-such-option"}, 1, "Usage: ", ""},
        {{"--config", config, "--listen-port", "70000"}, 1, "Usage: ", "Check failed: VXSvrParams {"},
        // "--version" anywhere but first is an unknown argument.
        {{"--config", config, "--version"}, 1, "Usage: ", ""},
        // "--config" as the last argument is not taken out; a second one
        // reaches the option parser.
        {{"--config"}, 1, "Usage: ", ""},
        {{"--config", config, "--config", config}, 1, "Usage: ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        ServerProcess process(dir, c.args);
        EXPECT_EQ(process.wait_exit(30), c.status);
        EXPECT_TRUE(contains(process.out(), c.out)) << process.out();
        EXPECT_TRUE(contains(process.err(), c.err)) << process.err();
    }
}

TEST(ServerProcessExit, ABusyPortEndsStartUp) {
    const std::string dir = vx_test::temp_dir();
    httplib::Server other;
    const int port = other.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread holder([&] { other.listen_after_bind(); });
    other.wait_until_ready();

    ServerProcess process(dir, {"--config", write_config(dir, json::object()), "--listen-port", std::to_string(port)});
    EXPECT_EQ(process.wait_exit(30), 1);
    EXPECT_TRUE(contains(process.err(), "Exception caught: Error binding port: " + std::to_string(port)))
        << process.err();
    other.stop();
    holder.join();
}

TEST(ServerProcessExit, SigtermEndsTheServerWithStatusZero) {
    const std::string dir = vx_test::temp_dir();
    // A log file that cannot be opened is reported and the server runs on.
    Running server(dir, json::object(), {"--log-path", dir + "/no/such/folder/server.log"});
    ASSERT_TRUE(server.ready) << server.process->err();
    EXPECT_TRUE(contains(server.process->err(), "Error opening log file " + dir + "/no/such/folder/server.log"));
    server.process->signal(SIGTERM);
    EXPECT_EQ(server.process->wait_exit(30), 0);
    // A signal is the normal stop, no error (and below the default level).
    EXPECT_FALSE(contains(server.process->err(), "signal_handler")) << server.process->err();
}

TEST(ServerProcessStartUp, WithoutTheDefaultConfigurationFileNothingIsAnError) {
    const std::string dir = vx_test::temp_dir();
    // No "--config" and no file at the default path (it is a path of
    // another system): "--help" prints the usage alone.
    ServerProcess help(dir, {"--help"});
    EXPECT_EQ(help.wait_exit(30), 0);
    const std::string usage = help.out();
    EXPECT_EQ(usage.rfind("veltrix version ", 0), 0u) << usage;
    EXPECT_TRUE(contains(usage, "Default Generation Options:")) << usage;
    EXPECT_EQ(help.err(), "");
    EXPECT_FALSE(contains(usage, "[E]")) << usage;
    // The usage names the defaults the server works with where they differ
    // from the front-end's: image-to-image strength 1.0 (the library's 0.75).
    const size_t strength = usage.find("--strength <float>");
    ASSERT_NE(strength, std::string::npos) << usage;
    const std::string line = usage.substr(strength, usage.find("\n  -", strength) - strength);
    EXPECT_TRUE(contains(line, "(default: 0.75)")) << line;
    EXPECT_TRUE(contains(line, "brelvik-server default: 1.0")) << line;

    // Started the same way, it says where it listens and stops without an
    // error on SIGTERM.
    const int port = free_port();
    ServerProcess server(dir, {"--listen-port", std::to_string(port), "--log-level", "info"});
    ASSERT_TRUE(server.wait_ready(port)) << server.err();
    EXPECT_TRUE(contains(server.out(), "[I] listening on http://127.0.0.1:" + std::to_string(port) + "\n"))
        << server.out();
    EXPECT_TRUE(contains(server.out(), "no configuration file at /Users/Shared/BRELVIK/Lumivo/models/config.json"))
        << server.out();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(30), 0);
    EXPECT_TRUE(contains(server.out(), "### signal_handler(15)")) << server.out();
    EXPECT_EQ(server.err(), "");
    EXPECT_FALSE(contains(server.out(), "[E]")) << server.out();
}

TEST(ServerProcessHttp, CrossOriginAndHostChecks) {
    const std::string dir = vx_test::temp_dir();
    Running server(dir, json{{"server", {{"allowed-origins", "https://app.example, http://localhost:3000"}}}});
    ASSERT_TRUE(server.ready) << server.process->err();
    const std::string own = "http://127.0.0.1:" + std::to_string(server.port);

    struct Case {
        const char* method;
        const char* path;
        httplib::Headers headers;
        int status;
        const char* allow_origin; // null: no Access-Control-Allow-Origin header
        bool credentials;
    };
    const Case cases[] = {
        // Preflights of any path, routed or not.
        {"OPTIONS", "/no/such/route", {}, 204, "*", false},
        {"OPTIONS", "/veltrix/v1/img_gen", {{"Origin", own}}, 204, own.c_str(), true},
        {"OPTIONS", "/veltrix/v1/img_gen", {{"Origin", "https://app.example"}}, 204, "https://app.example", true},
        {"OPTIONS", "/veltrix/v1/img_gen", {{"Origin", "https://evil.example"}}, 403, nullptr, false},
        {"OPTIONS", "/veltrix/v1/img_gen", {{"Origin", "null"}}, 403, nullptr, false},
        // Simple requests.
        {"GET", "/brelvik/v1/status", {}, 200, "*", false},
        {"GET", "/brelvik/v1/status", {{"Origin", "http://localhost:3000"}}, 200, "http://localhost:3000", true},
        {"GET", "/brelvik/v1/free-resources", {{"Origin", "https://evil.example"}}, 403, nullptr, false},
        // A page of another site that links or embeds a control route.
        {"GET", "/brelvik/v1/free-resources", {{"Sec-Fetch-Site", "cross-site"}}, 403, "*", false},
        {"GET", "/brelvik/v1/prepare", {{"Sec-Fetch-Site", "same-origin"}}, 200, "*", false},
        // A page on another port of this host is same-site: it may read, but
        // change nothing. The user's own navigation ("none") may.
        {"GET", "/brelvik/v1/status", {{"Sec-Fetch-Site", "same-site"}}, 200, "*", false},
        {"GET", "/brelvik/v1/reload", {{"Sec-Fetch-Site", "same-site"}}, 403, "*", false},
        {"GET", "/brelvik/v1/free-resources", {{"Sec-Fetch-Site", "same-site"}}, 403, "*", false},
        {"GET", "/brelvik/v1/cancel/some-job", {{"Sec-Fetch-Site", "same-site"}}, 403, "*", false},
        {"POST", "/veltrix/v1/img_gen", {{"Sec-Fetch-Site", "same-site"}}, 403, "*", false},
        {"POST", "/veltrix/v1/jobs/some-job/cancel", {{"Sec-Fetch-Site", "same-site"}}, 403, "*", false},
        {"GET", "/brelvik/v1/prepare", {{"Sec-Fetch-Site", "none"}}, 200, "*", false},
        // A configured origin may, from wherever it is.
        {"POST",
         "/veltrix/v1/jobs/some-job/cancel",
         {{"Origin", "http://localhost:3000"}, {"Sec-Fetch-Site", "same-site"}},
         404,
         "http://localhost:3000",
         true},
        // A name that resolves to this server but is none of its names.
        {"GET", "/brelvik/v1/status", {{"Host", "rebound.example:80"}}, 403, "*", false},
        {"GET", "/brelvik/v1/status", {{"Host", "localhost:1"}}, 200, "*", false},
        {"GET", "/brelvik/v1/status", {{"Host", "app.example"}}, 200, "*", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " +
                     (c.headers.empty() ? "" : c.headers.begin()->first + ": " + c.headers.begin()->second));
        const Reply reply = call(server.port, c.method, c.path, c.headers);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.allow_origin) {
            EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), c.allow_origin);
            EXPECT_EQ(reply.header("Access-Control-Allow-Methods"), "*");
            EXPECT_EQ(reply.header("Access-Control-Allow-Headers"), "*");
        } else {
            EXPECT_FALSE(reply.has("Access-Control-Allow-Origin"));
        }
        EXPECT_EQ(reply.has("Access-Control-Allow-Credentials"), c.credentials);
        if (std::string(c.method) == "OPTIONS" && c.status == 204) {
            EXPECT_TRUE(reply.body.empty());
        }
        if (c.status == 403) {
            EXPECT_TRUE(reply.json().contains("error"));
        }
    }
}

TEST(ServerProcessHttp, TheFirmRouteTable) {
    const std::string dir = vx_test::temp_dir();
    const std::string root = dir + "/models";
    fs::create_directories(root + "/diff");
    fs::create_directories(root + "/vae/sub");
    std::ofstream(root + "/diff/a.gguf") << "x";
    std::ofstream(root + "/diff/notes.txt") << "x";
    const json config = {{"server", {{"models-root-path", root}, {"vae", "vae/v.safetensors"}}},
                         {"default-model", "b"},
                         {"models",
                          {{{"name", "a"}, {"tag", "photo"}},
                           {{"name", "b"}},
                           {{"name", "c"}, {"tag", ""}},
                           {{"name", "d"}, {"tag", "photos"}}}}};
    Running server(dir, config);
    ASSERT_TRUE(server.ready) << server.process->err();
    const int port = server.port;

    Reply index = call(port, "GET", "/");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.body, "Veltrix Server is running (BRELVIK extensions enabled)");
    EXPECT_EQ(index.header("Content-Type"), "text/html");

    Reply models = call(port, "GET", "/brelvik/v1/models");
    EXPECT_EQ(models.status, 200);
    EXPECT_EQ(models.header("Cache-Control"), "no-cache");
    json listed = models.json();
    std::vector<std::string> diff = listed["diff"];
    std::sort(diff.begin(), diff.end());
    EXPECT_EQ(diff, (std::vector<std::string>{"a.gguf", "notes.txt"}));
    EXPECT_FALSE(listed.contains("vae")); // only a sub-folder
    EXPECT_EQ(listed["current"], json({{"vae", "v.safetensors"}}));

    Reply status = call(port, "GET", "/brelvik/v1/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.json(), json::parse(R"({"cancelled":[],"completed":[],"expired":[],"failed":[],"queue":[]})"));

    Reply job = call(port, "GET", "/brelvik/v1/status/nobody");
    EXPECT_EQ(job.status, 404);
    EXPECT_EQ(job.json(), json::parse(R"({"error":"job not found"})"));
    EXPECT_FALSE(job.has("Cache-Control"));
    EXPECT_EQ(call(port, "GET", "/brelvik/v1/cancel/nobody").status, 404);

    EXPECT_EQ(call(port, "GET", "/brelvik/v1/workloads").json(), json::parse(R"(["b","c"])"));
    EXPECT_EQ(call(port, "GET", "/brelvik/v1/workloads/photo").json(), json::parse(R"(["a"])"));
    EXPECT_EQ(call(port, "GET", "/brelvik/v1/workloads/none").json(), json::array());

    Reply config_doc = call(port, "GET", "/brelvik/v1/config");
    EXPECT_EQ(config_doc.json(), config);
    EXPECT_EQ(config_doc.header("Content-Type"), "application/json");

    EXPECT_EQ(call(port, "POST", "/brelvik/v1/status").status, 404); // GET routes only
    EXPECT_EQ(call(port, "GET", "/brelvik/v1/free-resources").json(), json::parse(R"({"result":"OK"})"));

    // The configured model file is missing: prepare answers OK and the
    // failed creation shows in the job overview.
    EXPECT_EQ(call(port, "GET", "/brelvik/v1/prepare").json(), json::parse(R"({"result":"OK"})"));
    json overview;
    for (int i = 0; i < 100 && !overview.contains("init_error"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        overview = call(port, "GET", "/brelvik/v1/status").json();
    }
    EXPECT_EQ(overview.value("init_error", ""),
              "Not loaded files:\nvae: " + root + "/vae/v.safetensors (No such file or directory)");
}

TEST(ServerProcessHttp, TheIndexPageServesTheConfiguredFile) {
    const std::string dir = vx_test::temp_dir();
    std::ofstream(dir + "/index.html") << "<p>hello</p>";
    Running server(dir, json{{"server", {{"serve-html-path", dir + "/index.html"}}}});
    ASSERT_TRUE(server.ready) << server.process->err();
    EXPECT_EQ(call(server.port, "GET", "/").body, "<p>hello</p>");
    fs::remove(dir + "/index.html");
    Reply missing = call(server.port, "GET", "/");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(missing.body, "Error: Unable to read HTML file");
    EXPECT_EQ(missing.header("Content-Type"), "text/plain");
}

TEST(ServerProcessHttp, ReloadMovesTheServerAndABadFileKeepsIt) {
    const std::string dir = vx_test::temp_dir();
    const int first = free_port();
    const std::string path = write_config(dir, json{{"server", {{"listen-port", first}, {"log-level", "info"}}}});
    ServerProcess process(dir, {"--config", path});
    ASSERT_TRUE(process.wait_ready(first)) << process.err();

    // A file that is no JSON: the reload is refused and the server stays.
    std::ofstream(path) << "{ not json";
    Reply refused = call(first, "GET", "/brelvik/v1/reload");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json().value("error", ""), "invalid configuration");
    // A value that fails the checks: refused as well.
    write_config(dir, json{{"server", {{"listen-port", 70000}}}});
    EXPECT_EQ(call(first, "GET", "/brelvik/v1/reload").status, 400);
    EXPECT_EQ(call(first, "GET", "/brelvik/v1/status").status, 200);

    const int second = free_port();
    write_config(dir, json{{"server", {{"listen-port", second}, {"log-level", "info"}}}});
    Reply reloaded = call(first, "GET", "/brelvik/v1/reload");
    EXPECT_EQ(reloaded.status, 200);
    EXPECT_EQ(reloaded.json(), json::parse(R"({"result":"Context dropped, config reloaded"})"));
    ASSERT_TRUE(process.wait_ready(second)) << process.err();
    EXPECT_EQ(call(first, "GET", "/").status, 0); // nothing listens there any more
    EXPECT_TRUE(contains(process.out(), "done listening, reloading...")) << process.out();

    // The same port again.
    Reply again = call(second, "GET", "/brelvik/v1/reload");
    EXPECT_EQ(again.status, 200);
    ASSERT_TRUE(process.wait_ready(second)) << process.err();
    process.signal(SIGINT);
    EXPECT_EQ(process.wait_exit(30), 0);
}

TEST(ServerProcessHttp, AReloadOnTheSameAddressAnswersTheConnectionsThatComeMeanwhile) {
    const std::string dir = vx_test::temp_dir();
    Running server(dir, json::object());
    ASSERT_TRUE(server.ready) << server.process->err();

    // Clients poll all along, each poll on a new connection.
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, lost{0};
    std::vector<std::thread> pollers;
    for (int c = 0; c < 4; ++c) {
        pollers.emplace_back([&] {
            for (int n = 0; !stop || n < 10; ++n) {
                ++(call(server.port, "GET", "/brelvik/v1/status").status == 200 ? answered : lost);
            }
        });
    }
    // Another client reloads again and again, and connects as soon as each
    // reload is answered: the listen it ended may be over and the next one
    // not yet begun.
    constexpr int kReloads = 30;
    int answered_after_reload = 0;
    for (int i = 0; i < kReloads; ++i) {
        EXPECT_EQ(call(server.port, "GET", "/brelvik/v1/reload").status, 200) << i;
        const int fd = server_test::connect_raw(server.port);
        if (fd < 0) {
            continue;
        }
        server_test::send_all(fd, "GET /brelvik/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        const std::string answer = server_test::read_until_closed(fd, 60);
        close(fd);
        answered_after_reload += answer.rfind("HTTP/1.1 200", 0) == 0 ? 1 : 0;
    }
    stop = true;
    for (std::thread& poller : pollers) {
        poller.join();
    }
    EXPECT_EQ(answered_after_reload, kReloads);
    EXPECT_EQ(lost, 0) << "of " << lost + answered << " polls";
    EXPECT_GE(answered, 40);
    // Each reload listened anew (the line is shown at any log level).
    const std::string out = server.process->out();
    const std::string listening = "listening on http://127.0.0.1:" + std::to_string(server.port) + "\n";
    int listens = 0;
    for (size_t at = out.find(listening); at != std::string::npos; at = out.find(listening, at + 1)) {
        ++listens;
    }
    EXPECT_GE(listens, kReloads + 1) << out;
}

TEST(ServerProcessHttp, FilesListedFromTheFoldersStayInsideThem) {
    const std::string dir = vx_test::temp_dir();
    // Each folder holds regular files, a link to one of them, and links out
    // of the folder: to the process's memory and environment, and to a file
    // beside the folder.
    std::ofstream(dir + "/beside.safetensors") << "x";
    auto fill = [&](const std::string& folder, const std::string& ext) {
        fs::create_directories(folder);
        std::ofstream(folder + "/ok" + ext) << "x";
        fs::create_symlink(folder + "/ok" + ext, folder + "/alias" + ext);
        fs::create_symlink("/proc/self/mem", folder + "/mem" + ext);
        fs::create_symlink("/proc/self/environ", folder + "/env" + ext);
        fs::create_symlink(dir + "/beside.safetensors", folder + "/beside" + ext);
    };
    fill(dir + "/loras", ".safetensors");
    fs::create_directories(dir + "/loras/sub");
    std::ofstream(dir + "/loras/sub/deep.safetensors") << "x";
    fs::create_directory_symlink(dir, dir + "/loras/up");
    fill(dir + "/upscalers", ".gguf");
    fill(dir + "/models/diff", ".gguf");

    Running server(dir, json{{"server", {{"models-root-path", dir + "/models"}}}},
                   {"--lora-model-dir", dir + "/loras", "--hires-upscalers-dir", dir + "/upscalers"});
    ASSERT_TRUE(server.ready) << server.process->err();

    const json capabilities = call(server.port, "GET", "/veltrix/v1/capabilities").json();
    std::vector<std::string> loras, upscalers;
    for (const json& lora : capabilities["loras"]) {
        loras.push_back(lora["path"]);
    }
    for (const json& upscaler : capabilities["upscalers"]) {
        if (upscaler["model"]) {
            upscalers.push_back(upscaler["name"]);
        }
    }
    std::sort(upscalers.begin(), upscalers.end());
    EXPECT_EQ(loras, (std::vector<std::string>{"alias.safetensors", "ok.safetensors", "sub/deep.safetensors"}));
    EXPECT_EQ(upscalers, (std::vector<std::string>{"alias", "ok"}));

    std::vector<std::string> models = call(server.port, "GET", "/brelvik/v1/models").json()["diff"];
    std::sort(models.begin(), models.end());
    EXPECT_EQ(models, (std::vector<std::string>{"alias.gguf", "ok.gguf"}));
}

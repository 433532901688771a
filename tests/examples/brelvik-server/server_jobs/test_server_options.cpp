// The server's options, their check and dump, the deployment defaults and the
// server object's wiring.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "core/log.h"
#include "examples/common/frontend_params/frontend_test_util.h"
#include "runtime.h"

using fe_test::Args;
using fe_test::FrontendLogCapture;

namespace {

// The rows of get_options() point at the fields of params, so parsing writes straight into the
// caller's object. False means that the parse stopped, either at an error or at the help option.
bool parse_server(VXSvrParams& params, const Args& args) {
    return parse_options(args.argc(), args.argv(), {params.get_options()});
}

// What a help text states after `marker` (up to ";", ",", ")" or a space).
std::optional<std::string> stated(const std::string& desc, const char* marker) {
    // The marker goes into the pattern as it is, so a caller must escape characters special to a
    // regex, such as the opening parenthesis. With the marker for "(default: " the text "(default:
    // 64)" yields "64".
    const std::regex value(std::string(marker) + R"(([^;,)\s]+))");
    std::smatch m;
    // The search stops at the first match, so a text that holds the marker twice gives its first
    // value.
    if (!std::regex_search(desc, m, value)) {
        return std::nullopt;
    }
    return m[1].str();
}

// The value a row's field holds, as the help texts write it; nothing for a
// row whose field is unset (or bound through a function).
template <class Row>
std::optional<std::string> shown(const Row& row) {
    auto text = [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The bool branch must exist apart from the last one: std::to_string(true) would give "1"
        // where the help texts say "on".
        if constexpr (std::is_same_v<T, bool>) {
            return v ? "on" : "off";
        } else if constexpr (std::is_same_v<T, std::string>) {
            return v;
        } else {
            // A float comes out with six decimals, 0.125 as "0.125000", which is why the result is
            // compared through same_value() and not as plain text.
            return std::to_string(v);
        }
    };
    // A row binds its field either directly or through a std::optional. A direct target has a
    // value from the start; an optional one counts once something has been written into it.
    if (row.target != nullptr) {
        return text(*row.target);
    }
    if (row.optional_target != nullptr && row.optional_target->has_value()) {
        return text(**row.optional_target);
    }
    return std::nullopt;
}

// Numbers compare as numbers ("1.0" and "1.000000"), the rest as text ("" stated as a pair of quotes).
bool same_value(std::string a, const std::string& b) {
    // stated() returns the two quote characters themselves for a default written as a pair of
    // quotes, whereas shown() returns an empty string for such a field.
    if (a == "\"\"") {
        a.clear();
    }
    char* end_a = nullptr;
    char* end_b = nullptr;
    const double x = std::strtod(a.c_str(), &end_a);
    const double y = std::strtod(b.c_str(), &end_b);
    // Both texts must be numbers to their last character, so "5s" stays text. The checks for empty
    // are needed because strtod stops at once on an empty string, where the end pointer already
    // sees the terminator: "" would then pass for 0 and equal "0".
    if (!a.empty() && !b.empty() && *end_a == '\0' && *end_b == '\0') {
        // Narrowing to float compares at the precision of a float field, so digits beyond it do
        // not make a stated default differ.
        return static_cast<float>(x) == static_cast<float>(y);
    }
    return a == b;
}

// Calls check(long name, help text, field's value) for every value row.
template <class Check>
void for_each_value_row(const std::vector<ArgOptions>& tables, Check check) {
    // The callback is taken by value, so a caller that counts rows must capture its counter by
    // reference. The field is read at this moment, through the row's pointer, not when the table
    // was built.
    for (const ArgOptions& table : tables) {
        for (const auto& row : table.string_options) check(row.long_name, row.desc, shown(row));
        for (const auto& row : table.int_options) check(row.long_name, row.desc, shown(row));
        for (const auto& row : table.float_options) check(row.long_name, row.desc, shown(row));
        for (const auto& row : table.bool_options) check(row.long_name, row.desc, shown(row));
    }
}

} // namespace

TEST(ServerOptions, DumpOfTheDefaults) {
    VXSvrParams params;
    // The whole text is compared, so a field added to to_string() must be added here too. The dump
    // does not list all options: free_after and log_path, for instance, are not in it. The port is
    // printed in quotes, the other numbers without.
    EXPECT_EQ(params.to_string(),
              "VXSvrParams {\n"
              "  log_level: info,\n"
              "  listen_ip: 127.0.0.1,\n"
              "  listen_port: \"1234\",\n"
              "  max_pending_jobs: 64,\n"
              "  completed_ttl_seconds: 600,\n"
              "  serve_html_path: \"\",\n"
              "  models_root_path: \"\",\n"
              "}");
    // The defaults have to pass the check as they are, before any option is parsed.
    EXPECT_TRUE(params.validate());
}

TEST(ServerOptions, CommandLineSetsEveryField) {
    FrontendLogCapture log;
    VXSvrParams params;
    ASSERT_TRUE(parse_server(params, Args{"-l", "0.0.0.0", "--serve-html-path", "/srv/index.html",
                                          "--models-root-path", "/models", "--log-path", "/tmp/server.log",
                                          "--listen-port", "8080", "--free-after", "5", "--max-pending-jobs", "3",
                                          "--completed-ttl-seconds", "30", "--max-ad-detections", "4", "--color",
                                          "--debug-req", "--delay-init",
                                          "--model-dir", "a", "--model-dir", "b", "--log-level", "debug"}));
    EXPECT_EQ(params.listen_ip, "0.0.0.0");
    EXPECT_EQ(params.serve_html_path, "/srv/index.html");
    EXPECT_EQ(params.models_root_path, "/models");
    EXPECT_EQ(params.log_path, "/tmp/server.log");
    EXPECT_EQ(params.listen_port, 8080);
    EXPECT_EQ(params.free_after, 5);
    EXPECT_EQ(params.max_pending_jobs, 3);
    EXPECT_EQ(params.completed_ttl_seconds, 30);
    EXPECT_EQ(params.max_ad_detections, 4);
    EXPECT_TRUE(params.color);
    EXPECT_TRUE(params.debug_req);
    EXPECT_TRUE(params.delay_init);
    // A repeated --model-dir appends to the list in the order given, where the other options here
    // hold a single value.
    EXPECT_EQ(params.model_dirs, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(params.log_level, VX_LOG_DEBUG);
    // A parse that runs to its end leaves this flag false; it is set by the help option.
    EXPECT_FALSE(params.normal_exit);

    VXSvrParams verbose;
    // -v comes after --log-level here and replaces the level that option wrote.
    ASSERT_TRUE(parse_server(verbose, Args{"--log-level", "error", "-v"}));
    EXPECT_EQ(verbose.log_level, VX_LOG_VERBOSE);
}

TEST(ServerOptions, HelpAndModelDirStopTheParse) {
    FrontendLogCapture log;
    VXSvrParams help;
    // Help makes the parse return false just as an error does; normal_exit is what lets a caller
    // tell the two apart.
    EXPECT_FALSE(parse_server(help, Args{"--listen-port", "9", "-h", "--color"}));
    EXPECT_TRUE(help.normal_exit);
    EXPECT_FALSE(help.color); // nothing after the help option is read

    VXSvrParams rejected_first;
    // The unknown option ends the parse before -h is reached, so the run still counts as failed
    // even though help was asked for.
    EXPECT_FALSE(parse_server(rejected_first, Args{"--no-such", "-h"}));
    EXPECT_FALSE(rejected_first.normal_exit);

    // An option at the end of the line without its value and one with an empty value are refused
    // alike: one error line, and no empty entry in model_dirs.
    for (const Args& args : {Args{"--model-dir"}, Args{"--model-dir", ""}}) {
        FrontendLogCapture dir_log;
        VXSvrParams params;
        EXPECT_FALSE(parse_server(params, args));
        EXPECT_TRUE(params.model_dirs.empty());
        ASSERT_EQ(dir_log.messages().size(), 1u);
        EXPECT_EQ(dir_log.messages()[0], "error: invalid parameter for argument \"--model-dir\": \"--model-dir\"");
    }
}

TEST(ServerOptions, ValidationStopsAtTheFirstProblem) {
    namespace fs = std::filesystem;
    // The folder itself serves as the existing path of one case; missing.html is never created in
    // it.
    const fs::path dir = fs::temp_directory_path() / "vx_server_options_check";
    fs::create_directories(dir);

    struct Case {
        std::vector<std::string> args;
        const char* error; // null: passes
    };
    const std::string missing = (dir / "missing.html").string();
    // The case table keeps a pointer into this string, so it must be declared before the table and
    // stay unchanged while the table is in use.
    const std::string missing_error = "error: serve_html_path file does not exist: " + missing;
    // The ranges are tried at their edges: port 65535 passes and 70000 does not, 1000 detections
    // pass and 0 do not. The last two cases each hold two bad values and fix the order of the
    // checks: listen_ip comes before listen_port, and max_pending_jobs before
    // completed_ttl_seconds.
    const Case cases[] = {
        {{"--listen-port", "0"}, nullptr},
        {{"--listen-port", "65535"}, nullptr},
        {{"--listen-port", "-1"}, "error: listen_port should be in the range [0, 65535]"},
        {{"--listen-port", "70000"}, "error: listen_port should be in the range [0, 65535]"},
        {{"--max-pending-jobs", "0"}, "error: max_pending_jobs must be greater than 0"},
        {{"--max-pending-mb", "0"}, "error: max_pending_mb must be between 1 and 1048576"},
        {{"--max-finished-jobs", "0"}, "error: max_finished_jobs must be between 1 and 1048576"},
        {{"--max-finished-mb", "0"}, "error: max_finished_mb must be between 1 and 1048576"},
        {{"--max-ad-detections", "0"}, "error: max_ad_detections must be between 1 and 1000"},
        {{"--max-ad-detections", "1000"}, nullptr},
        {{"--header-timeout-seconds", "0"}, "error: header_timeout_seconds must be between 1 and 3600"},
        {{"--body-timeout-seconds", "86401"}, "error: body_timeout_seconds must be between 1 and 86400"},
        {{"--header-timeout-seconds", "1", "--body-timeout-seconds", "1"}, nullptr},
        {{"--completed-ttl-seconds", "0"}, nullptr},
        {{"--completed-ttl-seconds", "-1"}, "error: completed_ttl_seconds must be non-negative"},
        {{"--serve-html-path", dir.string()}, nullptr}, // any existing object, a folder too
        {{"--serve-html-path", missing}, missing_error.c_str()},
        {{"-l", "", "--listen-port", "-1"}, "error: the following arguments are required: listen_ip"},
        {{"--max-pending-jobs", "-3", "--completed-ttl-seconds", "-1"}, "error: max_pending_jobs must be greater than 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        // The strings are gathered completely before their pointers are taken, since a vector that
        // grows moves its strings and would leave earlier pointers dangling. "prog" fills the
        // place of the program name.
        std::vector<std::string> texts = {"prog"};
        texts.insert(texts.end(), c.args.begin(), c.args.end());
        std::vector<const char*> argv;
        for (const std::string& t : texts) argv.push_back(t.c_str());

        // A new capture for each case makes its first line belong to this case.
        FrontendLogCapture log;
        VXSvrParams params;
        // The parse accepts values that are out of range; refusing them is left to validate(), so
        // this must succeed for the bad cases too.
        ASSERT_TRUE(parse_options(static_cast<int>(argv.size()), argv.data(), {params.get_options()}));
        EXPECT_EQ(params.validate(), c.error == nullptr);
        // resolve_and_validate() runs on the object that validate() has just checked and must
        // reach the same verdict.
        EXPECT_EQ(params.resolve_and_validate(), c.error == nullptr);
        if (c.error) {
            ASSERT_FALSE(log.lines().empty());
            EXPECT_EQ(log.lines()[0].level, VX_LOG_ERROR);
            // Two calls have been made by now, so the first line is compared and the number of
            // lines is left open. For a passing case neither call may log.
            EXPECT_EQ(log.messages()[0], c.error);
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
    }
    // An ASSERT that fails above returns before this and leaves the folder behind; the next run
    // copes, as create_directories() accepts a folder that exists.
    fs::remove_all(dir);
}

TEST(ServerObject, DeploymentDefaultsComeFirstAndEverySourceOverridesThem) {
    // The server is built without a command line, so the values checked next come from its
    // constructor and set_brelvik_defaults() alone.
    VxServer server(0, nullptr, nullptr);
    server.set_brelvik_defaults();
    EXPECT_EQ(server.ctx_params.lora_apply_mode, "at_runtime");
    EXPECT_EQ(server.ctx_params.rng_type, "cpu");
    EXPECT_EQ(server.ctx_params.sampler_rng_type, "cpu");
    EXPECT_EQ(server.ctx_params.enable_mmap, true);
    EXPECT_FALSE(server.ctx_params.offload_params_to_cpu);
    EXPECT_EQ(server.ctx_params.flash_attn_mode, "on");
    // A VRAM reserve only where there is a graphics device.
    EXPECT_EQ(server.ctx_params.max_vram, has_gpu_device() ? std::optional<std::string>("-0.5") : std::nullopt);
    EXPECT_EQ(server.ctx_params.auto_fit, false);
    EXPECT_TRUE(server.svr_params.delay_init);
    EXPECT_EQ(server.svr_params.free_after, 10);
    EXPECT_EQ(server.svr_params.log_level, VX_LOG_WARN);
    EXPECT_EQ(server.gen_params.strength, 1.0f);
    EXPECT_EQ(server.gen_params.vae_tiling_params.target_overlap, 0.125f);

    // These options differ from the values checked above, so each expectation below shows that the
    // parse replaced a deployment default. The 0 for --free-after also shows that zero is taken as
    // a value and does not fall back to 10.
    Args args{"--free-after", "0", "--log-level", "info", "--flash-attn", "off", "--rng", "cuda", "--auto-fit",
              "on", "--lora-apply-mode", "immediately", "--strength", "0.5", "--vae-tile-overlap", "0.25"};
    ASSERT_TRUE(parse_options(args.argc(), args.argv(),
                              {server.svr_params.get_options(), server.ctx_params.get_options(),
                               server.gen_params.get_options()}));
    EXPECT_EQ(server.svr_params.free_after, 0);
    EXPECT_EQ(server.svr_params.log_level, VX_LOG_INFO);
    EXPECT_EQ(server.ctx_params.flash_attn_mode, "off");
    EXPECT_EQ(server.ctx_params.rng_type, "cuda");
    EXPECT_EQ(server.ctx_params.auto_fit, true);
    EXPECT_EQ(server.ctx_params.lora_apply_mode, "immediately");
    EXPECT_EQ(server.gen_params.strength, 0.5f);
    EXPECT_EQ(server.gen_params.vae_tiling_params.target_overlap, 0.25f);

    // Written again before the next parse or model switch.
    server.set_brelvik_defaults();
    // The second call discards what was parsed, free_after going from 0 back to 10. The defaults
    // therefore have to be written before the options; in the other order the user's choices would
    // be lost.
    EXPECT_EQ(server.svr_params.free_after, 10);
    EXPECT_EQ(server.ctx_params.flash_attn_mode, "on");
    EXPECT_EQ(server.gen_params.strength, 1.0f);
}

TEST(ServerObject, TheJobManagerTakesItsLimitsFromTheOptions) {
    VxServer server(0, nullptr, nullptr);
    AsyncJobManager& manager = *server.runtime.job_manager;
    int64_t now = 1700000000000;
    // The manager asks this function for the time, in milliseconds, so the test moves time by
    // changing the variable instead of sleeping.
    manager.clock = [&] { return now; };
    Args args{"--max-pending-jobs", "2", "--completed-ttl-seconds", "5", "--max-finished-jobs", "7",
              "--max-finished-mb", "3"};
    ASSERT_TRUE(parse_options(args.argc(), args.argv(), {server.svr_params.get_options()}));
    // Parsing changes svr_params alone; the manager holds limits of its own, which this call
    // brings up to date. It has to follow the parse.
    server.apply_job_limits();
    EXPECT_EQ(manager.max_finished, 7u);
    // The option counts megabytes and the manager bytes: 3 becomes 3 x 1048576 = 3145728.
    EXPECT_EQ(manager.max_finished_bytes, uint64_t(3) << 20);

    // The first job gets an id because it is looked up later.
    ImgGenJobRequest first, second, third;
    first.request_id = "one";
    ASSERT_TRUE(async_add_job(&server.runtime, std::move(first)));
    ASSERT_TRUE(async_add_job(&server.runtime, std::move(second)));
    // The status starts as the opposite of what is expected, so the check below shows that the
    // refused call really wrote it. With a limit of 2, two waiting jobs fill the queue and the
    // third gets a null job.
    AsyncAddStatus status = AsyncAddStatus::added;
    EXPECT_EQ(async_add_job(&server.runtime, std::move(third), &status), nullptr);
    EXPECT_EQ(status, AsyncAddStatus::queue_full);

    httplib::Response res;
    // Cancelling ends the job and so starts its time to live of 5 seconds, without anything having
    // to be generated.
    server.do_cancel("one", res);
    ASSERT_EQ(res.status, 200);
    // At 4999 ms the job is still found; one millisecond later, at exactly 5000, it has expired.
    // The answer is then 410, which says that the job is gone.
    now += 4999;
    server.do_job_info("one", res);
    EXPECT_EQ(res.status, 200);
    now += 1;
    server.do_job_info("one", res);
    EXPECT_EQ(res.status, 410);
}

TEST(ServerObject, RuntimePointsIntoTheServerAndTheInstanceFollowsTheLastOne) {
    FrontendLogCapture log;
    {
        VxServer server(0, nullptr, nullptr);
        EXPECT_EQ(VxServer::instance(), &server);
        const ServerRuntime& rt = server.runtime;
        // The runtime must hold the addresses of the server's own members, not of copies: a
        // changed option or a taken mutex would otherwise not be seen by code that works through
        // the runtime. The pointers are valid as long as the server lives at this address.
        EXPECT_EQ(rt.server, &server);
        EXPECT_EQ(rt.svr_params, &server.svr_params);
        EXPECT_EQ(rt.ctx_params, &server.ctx_params);
        EXPECT_EQ(rt.gen_params, &server.gen_params);
        EXPECT_EQ(rt.ctx_mutex, &server.ctx_mutex);
        EXPECT_EQ(rt.lora_cache, &server.lora_cache);
        EXPECT_EQ(rt.lora_cache_mutex, &server.lora_cache_mutex);
        EXPECT_EQ(rt.upscaler_cache, &server.upscaler_cache);
        EXPECT_EQ(rt.upscaler_cache_mutex, &server.upscaler_cache_mutex);
        ASSERT_NE(rt.job_manager, nullptr);
        // The manager starts with the limits that a default VXSvrParams has, 64 jobs and 600
        // seconds, although apply_job_limits() has not been called here. The one time to live
        // covers finished and failed jobs.
        EXPECT_EQ(rt.job_manager->max_pending, 64u);
        EXPECT_EQ(rt.job_manager->completed_ttl_s, 600);
        EXPECT_EQ(rt.job_manager->failed_ttl_s, 600);
        EXPECT_TRUE(log.messages().empty());

        // A second server is reported as an error but not refused: it is built and becomes the
        // instance.
        VxServer second(0, nullptr, nullptr);
        EXPECT_EQ(VxServer::instance(), &second);
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_EQ(log.messages()[0], "VxServer - double create");
        EXPECT_EQ(log.lines()[0].level, VX_LOG_ERROR);
    }
    // Both servers have been destroyed at the end of the block, the second one first, and no
    // pointer to either may remain.
    EXPECT_EQ(VxServer::instance(), nullptr);
}

TEST(ServerObject, LibraryLinesReachTheServerLogUnderItsLevelAndColour) {
    struct Seen {
        int level;
        std::string line;
        int min_level;
        bool color;
    };
    std::vector<Seen> seen;
    FrontendLogCapture keep_state;
    // This stands in for the function that writes log lines. It is handed the threshold and the
    // colour with each line, so it can record what the server passed on.
    log_fn = [&](int level, const std::string& line, int min_level, bool color) {
        seen.push_back({level, line, min_level, color});
    };
    {
        VxServer server(0, nullptr, nullptr);
        // The process-wide level and colour, which a reload sets.
        log_level = VX_LOG_ERROR;
        log_color = true;
        // Level and colour were changed after the server was built, so they must be read when a
        // line arrives, not remembered from construction. The warning is passed on although the
        // level is set to error: the threshold travels with the line. The tag becomes the prefix
        // "ggml: ".
        vx_log_dispatch(VX_LOG_WARN, "ggml", "from the tensor library\n");
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].level, VX_LOG_WARN);
        EXPECT_EQ(seen[0].line, "ggml: from the tensor library\n"); // unchanged, no location added
        EXPECT_EQ(seen[0].min_level, VX_LOG_ERROR);
        EXPECT_TRUE(seen[0].color);
    }
    // Gone with the server.
    vx_log_dispatch(VX_LOG_ERROR, "ggml", "after");
    // log_fn is still in place here, so an unchanged count shows that the server took back its own
    // connection to the library's log when it was destroyed.
    EXPECT_EQ(seen.size(), 1u);
}

// The usage states defaults the code has: a "(default: ...)" of a row whose
// field has a value from the start is that value (the rows of unset fields
// name the library's defaults, which the docs test compares with the
// library's key list), and a "brelvik-server default: ..." is what the
// deployment defaults write into that field.
TEST(ServerOptions, TheUsageStatesTheDefaultsTheCodeHas) {
    // The tables point into these three objects, which must outlive the loop that reads the
    // fields.
    VXSvrParams svr;
    VXContextParams ctx;
    VXGenerationParams gen;
    size_t plain = 0;
    for_each_value_row({svr.get_options(), ctx.get_options(), gen.get_options()},
                       [&](const std::string& name, const std::string& desc, const std::optional<std::string>& value) {
                           // A key=value list's text states the defaults of its keys.
                           const std::optional<std::string> said = stated(desc, R"(\(default: )");
                           // Rows that state no default and rows without a value at the start have
                           // nothing to compare.
                           if (!said || !value || desc.find("key=value") != std::string::npos) {
                               return;
                           }
                           ++plain;
                           EXPECT_TRUE(same_value(*said, *value)) << name << " states " << *said << ", starts as "
                                                                  << *value;
                       });
    // The floor keeps the test from passing on nothing: if the wording of the help changed and the
    // marker no longer matched, the loop would skip all rows without a failure.
    EXPECT_GE(plain, 8u);

    // Fresh objects are used, so that the deployment defaults do not mix with the plain ones
    // checked above.
    VXSvrParams deployed_svr;
    VXContextParams deployed_ctx;
    VXGenerationParams deployed_gen;
    apply_brelvik_defaults(deployed_svr, deployed_ctx, deployed_gen);
    std::vector<ArgOptions> tables = {deployed_svr.get_options(), deployed_ctx.get_options(),
                                      deployed_gen.get_options()};
    // The notes go into the descriptions of these tables, so the loop below has to read this same
    // vector; a new call of get_options() would return rows without them.
    note_brelvik_defaults(tables);
    size_t deployed = 0;
    for_each_value_row(tables, [&](const std::string& name, const std::string& desc,
                                   const std::optional<std::string>& value) {
        const std::optional<std::string> said = stated(desc, "brelvik-server default: ");
        if (!said) {
            return;
        }
        ++deployed;
        // The assertion must come before the value is dereferenced on the next line. Inside the
        // lambda it returns from this row alone, so the remaining rows are still checked.
        ASSERT_TRUE(value.has_value()) << name << " states " << *said << " but the deployment leaves it unset";
        EXPECT_TRUE(same_value(*said, *value)) << name << " states " << *said << ", the deployment writes " << *value;
    });
    EXPECT_GE(deployed, 6u);
}

// The configuration file: option values of every kind, unknown keys, the
// default model, relative model paths and the request constraints of a model.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "examples/common/frontend_params/frontend_test_util.h"
#include "config_keys.h"
#include "runtime.h"
#include "support/capture.h"

using fe_test::FrontendLogCapture;
using json = nlohmann::json;

namespace {

// The three parameter structs that one configuration fills together: "listen-port" lands in svr,
// "vae" in ctx and "strength" in gen. A fresh instance carries the built-in defaults, which the
// tests use to tell an untouched field from a set one.
struct Records {
    VXSvrParams svr;
    VXContextParams ctx;
    VXGenerationParams gen;
    // Repeated calls overlay the same structs, so a later document changes only the fields whose
    // keys it names. An exception from apply_json_options passes straight through to the test.
    void apply(const json& config) { apply_json_options(config, svr, ctx, gen); }
};

// Compares whole messages, not substrings, so a changed word or quote in a log text fails the
// calling test. The position of the message in the log does not matter.
bool logged(const FrontendLogCapture& log, const std::string& message) {
    for (const std::string& m : log.messages()) {
        if (m == message) return true;
    }
    return false;
}

// The stream is a temporary that dies at the end of its statement, which flushes and closes the
// file before the path is returned. An existing file of the same name is overwritten, so a loop
// can reuse one name for all its cases.
std::string write_file(const std::string& dir, const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
}

} // namespace

TEST(ConfigOptions, ValuesOfEveryKindAreCoerced) {
    FrontendLogCapture log;
    Records r;
    // Each value deliberately has another JSON type or range than its field: 4294967297 is 2^32 +
    // 1, a boolean fills the integer and float fields, and an integer fills the float "strength".
    // Flags take real booleans, and false must reach them as well as true.
    r.apply(json::parse(R"({"server": {
        "listen-port": 4294967297, "free-after": -2.7, "max-pending-jobs": true,
        "strength": 2, "cfg-scale": false,
        "color": true, "delay-init": false, "mmap": false,
        "listen-ip": "0.0.0.0", "vae": "v.safetensors",
        "log-level": "debug", "model-dir": "m1"}})"));
    // The streamed operand is evaluated only when the expectation fails, that is when the log
    // holds something, so indexing element 0 does not touch an empty list.
    EXPECT_TRUE(log.lines().empty()) << log.messages()[0];
    EXPECT_EQ(r.svr.listen_port, 1); // lower 32 bits
    EXPECT_EQ(r.svr.free_after, -2); // truncated toward zero
    EXPECT_EQ(r.svr.max_pending_jobs, 1);
    EXPECT_EQ(r.gen.strength, 2.0f); // optional field marked set
    EXPECT_EQ(r.gen.sample_params.txt_cfg, 0.0f);
    EXPECT_TRUE(r.svr.color);
    EXPECT_FALSE(r.svr.delay_init); // a flag the file can switch off
    EXPECT_EQ(r.ctx.enable_mmap, false);
    EXPECT_EQ(r.svr.listen_ip, "0.0.0.0");
    EXPECT_EQ(r.ctx.vae_path, "v.safetensors");
    EXPECT_EQ(r.svr.log_level, VX_LOG_DEBUG);
    // "model-dir" fills a list, so a single text becomes one element.
    EXPECT_EQ(r.svr.model_dirs, std::vector<std::string>{"m1"});

    // A text replaces the earlier value; a huge float saturates instead of
    // overflowing the conversion.
    r.apply(json::parse(R"({"listen-ip": "::1", "free-after": 1e30})"));
    EXPECT_EQ(r.svr.listen_ip, "::1");
    // 1e30 lies far outside int, and the result is the largest 32-bit value. This differs from the
    // integer 4294967297 above, which wraps to 1 instead of saturating.
    EXPECT_EQ(r.svr.free_after, 2147483647);
}

TEST(ConfigOptions, AWrongTypeStopsTheRemainingKeys) {
    struct Case {
        const char* config;
        const char* error;
    };
    // Coercion runs one way only: a boolean is accepted for a number, as the test above shows, but
    // a number is refused for a flag. Text is not parsed into a number for "listen-port", and null
    // does not mean "keep the default".
    const Case cases[] = {
        {R"({"color": 1})", "type must be boolean, but is number"},
        {R"({"listen-port": "8080"})", "type must be number, but is string"},
        {R"({"strength": null})", "type must be number, but is null"},
        {R"({"vae": 5})", "type must be string, but is number"},
        {R"({"log-level": ["debug"]})", "type must be string, but is array"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        // Fresh structs for each case, so that nothing applied by one case carries over to the
        // next.
        Records r;
        // A plain try block rather than EXPECT_THROW, because the id and the text of the exception
        // are checked too. Reaching ADD_FAILURE means the wrong type was accepted.
        try {
            r.apply(json::parse(c.config));
            ADD_FAILURE() << "no type error";
        } catch (const json::type_error& e) {
            EXPECT_EQ(e.id, 302);
            // Searched as a substring, since the library puts its own prefix with the exception
            // name and id in front of the text.
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }

    // Keys apply in ascending order: those before the bad one stay applied.
    Records r;
    // "color" sorts before "listen-port" and "vae" after it. The text "8080" throws in the middle,
    // so the first key is applied, the second keeps its default of 1234 and the third is not
    // reached. Nothing is rolled back, so a caller that catches the exception holds partly updated
    // structs.
    EXPECT_THROW(r.apply(json::parse(R"({"server": {"color": true, "listen-port": "8080", "vae": "x"}})")),
                 json::type_error);
    EXPECT_TRUE(r.svr.color);
    EXPECT_EQ(r.svr.listen_port, 1234);
    EXPECT_TRUE(r.ctx.vae_path.empty());
}

TEST(ConfigOptions, UnknownKeysAreLoggedAndTheRestApplies) {
    {
        // Without a "server" object the whole document is applied.
        FrontendLogCapture log;
        Records r;
        // "server" is present here but holds a text, which counts the same as having no "server"
        // object. It is then itself reported as an unknown option, next to "models" and
        // "default-model".
        r.apply(json::parse(R"({"server": "x", "models": [], "default-model": "a", "--vae": "v", "steps": 9})"));
        EXPECT_TRUE(logged(log, R"(Unknown config parameter "server" with value "x")"));
        EXPECT_TRUE(logged(log, R"(Unknown config parameter "models" with value [])"));
        EXPECT_TRUE(logged(log, R"(Unknown config parameter "default-model" with value "a")"));
        // Exactly three lines also proves that "--vae" and "steps" were accepted without a report.
        EXPECT_EQ(log.lines().size(), 3u);
        EXPECT_EQ(r.ctx.vae_path, "v"); // a key written with its dashes is used as written
        EXPECT_EQ(r.gen.sample_params.sample_steps, 9);
    }
    {
        // Short names never match; a model entry reports its own keys.
        FrontendLogCapture log;
        Records r;
        r.apply(json::parse(R"({"name": "m", "tag": "photo", "constrains": {}, "l": "0.0.0.0"})"));
        // The whole list is compared, so the order counts: keys are visited in ascending order,
        // "constrains" first, although the document starts with "name".
        EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                      R"(Unknown config parameter "constrains" with value {})",
                                      R"(Unknown config parameter "l" with value "0.0.0.0")",
                                      R"(Unknown config parameter "name" with value "m")",
                                      R"(Unknown config parameter "tag" with value "photo")",
                                  }));
        // At debug level: the reports of the whole file name misspelt keys
        // (ConfigKeys below), which a model switch would log again here.
        std::vector<int> levels;
        for (const auto& line : log.lines()) {
            levels.push_back(line.level);
        }
        EXPECT_EQ(levels, (std::vector<int>{VX_LOG_DEBUG, VX_LOG_DEBUG, VX_LOG_DEBUG, VX_LOG_DEBUG}));
        // Still the default: "l" was reported as unknown and its address was not taken over.
        EXPECT_EQ(r.svr.listen_ip, "127.0.0.1");
    }
    {
        // Function rows: a negative answer and an answer marked not valid.
        FrontendLogCapture log;
        Records r;
        // The keys run as "help", "log-level", "model-dir". The report for "--model-dir" therefore
        // shows that a callback answering -1 is logged and the next keys still apply, unlike a
        // type error, which ends the run.
        r.apply(json::parse(R"({"help": "yes", "model-dir": "", "log-level": "loud"})"));
        EXPECT_TRUE(r.svr.normal_exit);
        EXPECT_TRUE(logged(log, "callback for manual option --help with value 'yes' return -1"));
        EXPECT_TRUE(logged(log, "callback for manual option --model-dir with value '' return -1"));
        // The empty text was refused before it could become an element of the list.
        EXPECT_TRUE(r.svr.model_dirs.empty());
    }
}

TEST(ConfigFile, TheDefaultModelEntryAppliesAfterTheServerObject) {
    const std::string dir = vx_test::temp_dir();
    struct Case {
        const char* text;
        const char* model;
        const char* vae; // from the entry applied at start-up
    };
    // The model is picked in steps: "default-model" if given, else the name of the first entry,
    // else a built-in name when the file has no "models". In the last case "c" matches no entry,
    // yet it still becomes the current model; only the entry's options are missing, so "vae" keeps
    // the value from the "server" object.
    const Case cases[] = {
        {R"({"server": {"vae": "server"}, "default-model": "b",
             "models": [{"name": "a", "vae": "a"}, {"name": "b", "vae": "b"}]})",
         "b", "b"},
        {R"({"server": {"vae": "server"}, "models": [{"name": "a", "vae": "a"}, {"name": "b"}]})", "a", "a"},
        {R"({"server": {"vae": "server"}})", "Z-Image-Turbo", "server"},
        {R"({"server": {"vae": "server"}, "default-model": "c", "models": [{"name": "a", "vae": "a"}]})", "c",
         "server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FrontendLogCapture log;
        // Built without arguments and without a configuration path, so the explicit parse_config
        // call below is what brings in the file.
        VxServer server(0, nullptr, nullptr);
        server.parse_config(write_file(dir, "config.json", c.text).c_str());
        EXPECT_EQ(server.current_model, c.model);
        EXPECT_EQ(server.ctx_params.vae_path, c.vae);
        // The parsed document is kept as it was read, neither reduced to the chosen entry nor
        // completed with defaults, so that other entries can still be looked up by name.
        EXPECT_EQ(server.config_json, json::parse(c.text));
    }
}

TEST(ConfigFile, BrokenFilesAreLoggedAndSkipped) {
    const std::string dir = vx_test::temp_dir();
    {
        FrontendLogCapture log;
        VxServer server(0, nullptr, nullptr);
        // Three calls but one message: a path that cannot be opened is reported, while a null or
        // empty path means that no file was asked for and is passed over silently.
        server.parse_config((dir + "/none.json").c_str());
        server.parse_config(nullptr);
        server.parse_config("");
        EXPECT_EQ(log.messages(), std::vector<std::string>{"Error opening " + dir + "/none.json"});
        EXPECT_TRUE(server.config_json.is_null());
    }
    {
        // Comments are not JSON.
        FrontendLogCapture log;
        VxServer server(0, nullptr, nullptr);
        server.parse_config(write_file(dir, "c.json", "{\"server\": {} // no\n}").c_str());
        // Fatal on purpose: with no message, the access to element 0 in the next statement would
        // be out of range.
        ASSERT_EQ(log.messages().size(), 1u);
        // rfind with position 0 can match only at the start of the string, so this is a prefix
        // test. The rest of the text comes from the JSON library and is left open.
        EXPECT_EQ(log.messages()[0].rfind("parse_config() exception caught: [json.exception.parse_error", 0), 0u)
            << log.messages()[0];
    }
    {
        // An empty "models" array without "default-model": the first-entry
        // lookup fails after the "server" object was applied.
        FrontendLogCapture log;
        VxServer server(0, nullptr, nullptr);
        server.parse_config(write_file(dir, "e.json", R"({"server": {"vae": "s"}, "models": []})").c_str());
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_EQ(log.messages()[0].rfind("parse_config() exception caught: ", 0), 0u);
        // The failure is caught inside parse_config and does not undo the options already applied.
        EXPECT_EQ(server.ctx_params.vae_path, "s");
    }
}

TEST(ConfigFile, ModelEntriesByName) {
    VxServer server(0, nullptr, nullptr);
    EXPECT_TRUE(server.model_json("a").is_null()); // no file read
    // The array holds two traps for the lookup: the number 7, which is no object and must be
    // skipped, and a second entry named "b", which must lose to the first one.
    server.config_json = json::parse(R"({"default-model": "b",
        "models": [{"name": "a"}, 7, {"name": "b", "x": 1}, {"name": "b", "x": 2}]})");
    EXPECT_EQ(server.model_json("b"), json::parse(R"({"name": "b", "x": 1})"));
    EXPECT_EQ(server.model_json(""), json::parse(R"({"name": "b", "x": 1})")); // the default model
    EXPECT_TRUE(server.model_json("c").is_null());
    server.config_json.erase("default-model");
    // Without "default-model" an empty name falls back to the first entry.
    EXPECT_EQ(server.model_json(""), json::parse(R"({"name": "a"})"));
    server.config_json["models"] = json::array();
    // With no entry to fall back to, the lookup answers null instead of throwing, so callers have
    // to check for null.
    EXPECT_TRUE(server.model_json("").is_null());
}

TEST(ConfigFile, EveryPathOfAModelEntryIsJoinedToTheModelsRoot) {
    // Each key an entry may name a model file or folder with, and the
    // setting it fills; written out here, not taken from the server's table.
    using Field = std::function<std::string&(Records&)>;
    // Each accessor returns a reference into the Records it is given, so one row serves the three
    // instances in the loop. The explicit return type matters, because a lambda without it would
    // return a copy of the string. Some keys share a field, such as "llm" and "qwen2vl" or "taesd"
    // and "tae". "ad-model" lives in the generation parameters, so fix_relative_model_paths must
    // be given both structs.
    const std::pair<const char*, Field> keys[] = {
        {"model", [](Records& r) -> std::string& { return r.ctx.model_path; }},
        {"clip_l", [](Records& r) -> std::string& { return r.ctx.clip_l_path; }},
        {"clip_g", [](Records& r) -> std::string& { return r.ctx.clip_g_path; }},
        {"clip_vision", [](Records& r) -> std::string& { return r.ctx.clip_vision_path; }},
        {"t5xxl", [](Records& r) -> std::string& { return r.ctx.t5xxl_path; }},
        {"llm", [](Records& r) -> std::string& { return r.ctx.llm_path; }},
        {"qwen2vl", [](Records& r) -> std::string& { return r.ctx.llm_path; }},
        {"llm_vision", [](Records& r) -> std::string& { return r.ctx.llm_vision_path; }},
        {"qwen2vl_vision", [](Records& r) -> std::string& { return r.ctx.llm_vision_path; }},
        {"diffusion-model", [](Records& r) -> std::string& { return r.ctx.diffusion_model_path; }},
        {"high-noise-diffusion-model",
         [](Records& r) -> std::string& { return r.ctx.high_noise_diffusion_model_path; }},
        {"uncond-diffusion-model", [](Records& r) -> std::string& { return r.ctx.uncond_diffusion_model_path; }},
        {"embeddings-connectors", [](Records& r) -> std::string& { return r.ctx.embeddings_connectors_path; }},
        {"vae", [](Records& r) -> std::string& { return r.ctx.vae_path; }},
        {"audio-vae", [](Records& r) -> std::string& { return r.ctx.audio_vae_path; }},
        {"audio-encoder", [](Records& r) -> std::string& { return r.ctx.audio_encoder_path; }},
        {"taesd", [](Records& r) -> std::string& { return r.ctx.taesd_path; }},
        {"tae", [](Records& r) -> std::string& { return r.ctx.taesd_path; }},
        {"control-net", [](Records& r) -> std::string& { return r.ctx.control_net_path; }},
        {"ip-adapter", [](Records& r) -> std::string& { return r.ctx.ip_adapter_path; }},
        {"motion-module", [](Records& r) -> std::string& { return r.ctx.motion_module_path; }},
        {"photo-maker", [](Records& r) -> std::string& { return r.ctx.photo_maker_path; }},
        {"pulid-weights", [](Records& r) -> std::string& { return r.ctx.pulid_weights_path; }},
        {"upscale-model", [](Records& r) -> std::string& { return r.ctx.esrgan_path; }},
        {"tokenizer", [](Records& r) -> std::string& { return r.ctx.tokenizer; }},
        {"ad-model", [](Records& r) -> std::string& { return r.gen.ad_model_path; }},
        {"lora-model-dir", [](Records& r) -> std::string& { return r.ctx.lora_model_dir; }},
        {"embd-dir", [](Records& r) -> std::string& { return r.ctx.embedding_dir; }},
        {"hires-upscalers-dir", [](Records& r) -> std::string& { return r.ctx.hires_upscalers_dir; }},
    };
    for (const auto& [key, field] : keys) {
        SCOPED_TRACE(key);
        Records r;
        r.apply(json{{"name", "m"}, {key, "sub/file.bin"}});
        // Checked before the paths are fixed: applying options stores the text as written, and
        // joining is a separate later step. A mismatch here means the key fills another field, so
        // the checks after it would say nothing.
        ASSERT_EQ(field(r), "sub/file.bin");
        fix_relative_model_paths("/models", r.ctx, r.gen);
        EXPECT_EQ(field(r), "/models/sub/file.bin");

        // An absolute path must survive even when a models root is set.
        Records absolute;
        absolute.apply(json{{key, "/elsewhere/file.bin"}});
        fix_relative_model_paths("/models", absolute.ctx, absolute.gen);
        EXPECT_EQ(field(absolute), "/elsewhere/file.bin");

        // An empty root leaves a relative path alone. Joining blindly would give "/file.bin", a
        // file in the root directory of the system.
        Records unrooted;
        unrooted.apply(json{{key, "file.bin"}});
        fix_relative_model_paths("", unrooted.ctx, unrooted.gen);
        EXPECT_EQ(field(unrooted), "file.bin");
    }

    // The files of tokenizer slots each.
    FrontendLogCapture log;
    Records r;
    // One text holding a comma-separated list of slot=path pairs. The join has to work on each
    // path separately: the relative ones for "main" and "clip-l" style slots are judged one by
    // one, so a prefix before the whole text would damage the slot name and miss the later files.
    r.apply(json{{"tokenizer", "main=te/tokenizer.json,clip-l=/abs/clip.json,clip-g=g.json"}});
    fix_relative_model_paths("/models", r.ctx, r.gen);
    EXPECT_EQ(r.ctx.tokenizer, "main=/models/te/tokenizer.json,clip-l=/abs/clip.json,clip-g=/models/g.json");
    EXPECT_TRUE(logged(log, "g.json => /models/g.json"));
}

// Each row applies one constraint to one request and compares the complete result, so a change to
// an unrelated key fails as well.
TEST(Constraints, TheConstraintTable) {
    struct Case {
        const char* request;
        // A plain name or a dotted path. "hires.steps" addresses "steps" inside "hires"; if
        // "hires" is already something other than an object, such as 5, the request stays as it
        // is.
        const char* key;
        // The JSON type selects the rule: an object gives bounds and a default, an array lists the
        // admitted values, and a scalar replaces whatever the request holds, null included.
        const char* constraint;
        const char* expected;
    };
    // For "width" and "height" the larger side is measured against the bounds, whichever of the
    // two the constraint names. 768x4096 with a maximum of 2048 halves to 384x2048; 100x50 with a
    // minimum of 256 grows by 2.56 to 256x128. The smaller side follows the ratio and may end
    // below "min": 1x100000 scales to about 0.01x1024, and the thin side is lifted to 1, not to
    // 64.
    const Case cases[] = {
        // Joint scaling of the two sides: the larger one lands on the bound.
        {R"({"width": 2048, "height": 1024})", "width", R"({"min": 256, "max": 1024})",
         R"({"width": 1024, "height": 512})"},
        {R"({"width": 100, "height": 50})", "width", R"({"min": 256, "max": 1024})",
         R"({"width": 256, "height": 128})"},
        {R"({"width": 512, "height": 512})", "height", R"({"min": 256, "max": 1024})",
         R"({"width": 512, "height": 512})"},
        {R"({"width": 768, "height": 4096})", "height", R"({"min": 64, "max": 2048})",
         R"({"width": 384, "height": 2048})"},
        // Huge sides scale without overflow; a thin side stays at least 1.
        {R"({"width": 2000000000, "height": 1000000000})", "width", R"({"min": 64, "max": 2000000000})",
         R"({"width": 2000000000, "height": 1000000000})"},
        {R"({"width": 2000000000, "height": 1500000000})", "width", R"({"min": 64, "max": 1024})",
         R"({"width": 1024, "height": 768})"},
        {R"({"width": 1, "height": 100000})", "width", R"({"min": 64, "max": 1024})",
         R"({"width": 1, "height": 1024})"},
        // Non-positive and out-of-range sides are refused and left as they are.
        {R"({"width": 0, "height": 0})", "width", R"({"min": 64, "max": 1024})", R"({"width": 0, "height": 0})"},
        {R"({"width": -512, "height": 512})", "width", R"({"min": 64, "max": 256})",
         R"({"width": -512, "height": 512})"},
        {R"({"width": 3000000000, "height": 512})", "width", R"({"min": 64, "max": 256})",
         R"({"width": 3000000000, "height": 512})"},
        // Reading a missing "height" inserts it as null and fails.
        {R"({"width": 512})", "width", R"({"min": 64, "max": 256})", R"({"width": 512, "height": null})"},
        // Defaults apply to an absent key; without "max" nothing happens.
        {R"({})", "width", R"({"min": 256, "max": 1024, "default": 512})", R"({"width": 512})"},
        {R"({})", "width", R"({"min": 256, "max": 1024})", R"({})"},
        {R"({})", "width", R"({"min": 256, "default": 512})", R"({})"},
        // Other keys clamp by JSON ordering.
        {R"({"cfg_scale": 30.5})", "cfg_scale", R"({"min": 1, "max": 12})", R"({"cfg_scale": 12})"},
        {R"({"cfg_scale": 0.5})", "cfg_scale", R"({"min": 1, "max": 12})", R"({"cfg_scale": 1})"},
        {R"({"cfg_scale": 7})", "cfg_scale", R"({"min": 1, "max": 12})", R"({"cfg_scale": 7})"},
        // Lists admit their values; another value becomes the first one.
        {R"({"steps": 25})", "steps", R"([20, 30])", R"({"steps": 20})"},
        {R"({"steps": 30})", "steps", R"([20, 30])", R"({"steps": 30})"},
        {R"({})", "steps", R"([20, 30])", R"({"steps": 20})"},
        {R"({"steps": 25})", "steps", R"([])", R"({"steps": 25})"},
        // Scalars are forced.
        {R"({"steps": 25})", "steps", R"(4)", R"({"steps": 4})"},
        {R"({})", "sampler", R"("euler")", R"({"sampler": "euler"})"},
        {R"({"seed": 5})", "seed", R"(null)", R"({"seed": null})"},
        // Dotted keys descend, creating the object when absent.
        {R"({})", "hires.steps", R"(8)", R"({"hires": {"steps": 8}})"},
        {R"({"hires": {"steps": 30, "scale": 2}})", "hires.steps", R"({"min": 1, "max": 20})",
         R"({"hires": {"steps": 20, "scale": 2}})"},
        {R"({"hires": 5})", "hires.steps", R"(8)", R"({"hires": 5})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.request) + " " + c.key + " " + c.constraint);
        FrontendLogCapture log;
        json target = json::parse(c.request);
        // Changes the target in place. The rows with refused sizes return normally too, so a
        // failing constraint does not surface as an exception here.
        apply_constrain(target, c.key, json::parse(c.constraint));
        // JSON numbers compare by value, so 4 and 4.0 count as equal and the stored number type is
        // not tested.
        EXPECT_EQ(target, json::parse(c.expected));
    }
}

TEST(Constraints, FailuresAreLogged) {
    FrontendLogCapture log;
    // The larger side, 10, would be acceptable; the zero width alone causes the refusal, so each
    // side is checked before any scaling.
    json target = json::parse(R"({"width": 0, "height": 10})");
    apply_constrain(target, "width", json::parse(R"({"min": 64, "max": 256})"));
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0],
              R"(apply_constrain(width,{"max":256,"min":64}): exception caught width must be between 1 and 2147483647)");
}

TEST(Constraints, AModelsConstraintsApplyToACopyOfTheRequest) {
    FrontendLogCapture log;
    VxServer server(0, nullptr, nullptr);
    // "a" forces a value, "b" bounds both sides, and "c" has an array where an object of
    // constraints is expected.
    server.config_json = json::parse(R"({"default-model": "b", "models": [
        {"name": "a", "constrains": {"steps": 4}},
        {"name": "b", "constrains": {"width": {"min": 256, "max": 1024}, "height": {"min": 512, "max": 2048}}},
        {"name": "c", "constrains": [1]}]})");
    const json request = json::parse(R"({"width": 100, "height": 50, "steps": 30})");
    // The size stays at 100x50, because the bounds of the default model "b" do not leak into a
    // request for "a".
    EXPECT_EQ(server.apply_constrains(request, "a"), json::parse(R"({"width": 100, "height": 50, "steps": 4})"));
    // Both side constraints scale the pair, "height" first: 100x50 -> 512x256
    // by the height bounds, then unchanged by the width bounds.
    EXPECT_EQ(server.apply_constrains(request, ""), json::parse(R"({"width": 512, "height": 256, "steps": 30})"));
    // Constraints that are no object are passed over, and an unknown model name in the next check
    // has the same outcome: the request comes back unchanged.
    EXPECT_EQ(server.apply_constrains(request, "c"), request);
    EXPECT_EQ(server.apply_constrains(request, "none"), request);
    // The caller's request must keep its values, so the same one can be constrained again for
    // another model.
    EXPECT_EQ(request, json::parse(R"({"width": 100, "height": 50, "steps": 30})"));
}

TEST(ConfigFile, DeploymentDefaultsThenFileThenCommandLine) {
    FrontendLogCapture log;
    const std::string dir = vx_test::temp_dir();
    // Several keys are set in more than one layer on purpose: "steps" in the "server" object and
    // in the entry, and "free-after" here and on the command line. The expectations below then
    // show which layer wins.
    const std::string config = write_file(dir, "config.json", R"({
        "server": {"free-after": 5, "flash-attn": "off", "delay-init": false, "steps": 9, "seed": "7"},
        "models": [{"name": "m", "steps": 11, "vae": "v.safetensors"}]})");
    fe_test::Args args{"--free-after", "7", "--models-root-path", dir};
    std::vector<char*> argv;
    // The constructor takes non-const argument pointers, hence the cast. They come from args,
    // which has to outlive their use.
    for (int i = 0; i < args.argc(); ++i) argv.push_back(const_cast<char*>(args.argv()[i]));
    // Here the constructor gets the path and reads the file itself, so the whole start-up order is
    // under test rather than parse_config alone.
    VxServer server(args.argc(), argv.data(), config.c_str());
    EXPECT_EQ(server.svr_params.free_after, 7);          // command line over the file
    EXPECT_EQ(server.ctx_params.flash_attn_mode, "off"); // file over the deployment default
    EXPECT_FALSE(server.svr_params.delay_init);
    EXPECT_EQ(server.ctx_params.rng_type, "cpu"); // deployment default
    EXPECT_EQ(server.gen_params.sample_params.sample_steps, 11); // the model entry over the "server" object
    // The file gives the seed as the text "7" and it arrives as a number, whereas "listen-port"
    // refuses a text.
    EXPECT_EQ(server.gen_params.seed, 7);
    // The relative path in the entry is joined to the root given on the command line, so joining
    // must happen after both sources are read.
    EXPECT_EQ(server.ctx_params.vae_path, dir + "/v.safetensors");
    // Neither the file nor the arguments name a "model-dir"; the models root fills the list.
    EXPECT_EQ(server.svr_params.model_dirs, std::vector<std::string>{dir});
    EXPECT_EQ(server.current_model, "m");
    EXPECT_EQ(log_level, VX_LOG_WARN);
}

TEST(ConfigKeys, EachUnknownKeyIsReportedWhereItIsWithTheNearestKnownKey) {
    struct Case {
        const char* config;
        // The expected reports in order; an empty list stands for a file with nothing to report.
        std::vector<std::string> reports;
    };
    // Reports follow the ascending order of the keys within an object, and model entries follow
    // their order in the array. An entry without a name is identified by its position counted from
    // 1, hence "model entry 2". A suggestion appears only when some known key is close:
    // "cfg-scael" gets one, "zzzzzzzz" does not. Dotted request keys are matched as whole paths,
    // and "hires" alone passes without a report.
    const Case cases[] = {
        // A file with only known keys, options written with and without dashes.
        {R"({"server": {"listen-port": 1, "--vae": "v"}, "default-model": "a",
             "models": [{"name": "a", "tag": "t", "model": "m", "constrains": {"width": 512, "hires.steps": 2,
                         "sample_params.guidance.txt_cfg": 3}}]})",
         {}},
        // Without a "server" object the document's own keys are options.
        {R"({"listen-port": 1, "models": []})", {}},
        {R"({"modles": [], "defualt-model": "a", "server": {}})",
         {R"(unknown configuration key "defualt-model" was ignored; did you mean "default-model"?)",
          R"(unknown configuration key "modles" was ignored; did you mean "models"?)"}},
        {R"({"server": {}, "listen-port": 1})",
         {R"(configuration key "listen-port" was ignored: options belong in the "server" object or a model entry)"}},
        {R"({"server": "x"})", {R"(configuration key "server" holds no object and was ignored)"}},
        {R"({"server": {"listen-prot": 1, "cfg-scael": 2, "zzzzzzzz": 3}})",
         {R"(unknown configuration key "cfg-scael" in "server" was ignored; did you mean "cfg-scale"?)",
          R"(unknown configuration key "listen-prot" in "server" was ignored; did you mean "listen-port"?)",
          R"(unknown configuration key "zzzzzzzz" in "server" was ignored)"}},
        {R"({"models": [{"name": "typo-entry", "modle": "m", "constraints": {}}, {"diffusion-modle": "d"}]})",
         {R"(unknown configuration key "constraints" in model entry "typo-entry" was ignored; did you mean "constrains"?)",
          R"(unknown configuration key "modle" in model entry "typo-entry" was ignored; did you mean "model"?)",
          R"(unknown configuration key "diffusion-modle" in model entry 2 was ignored; did you mean "diffusion-model"?)"}},
        {R"({"models": [{"name": "c", "constrains": {"widht": 1, "sample_params.sample_step": 2, "hires.stpes": 3,
                                                     "hires": 4, "sample_params.guidance.txtcfg": 5}}]})",
         {R"(unknown request key "hires.stpes" in the "constrains" of model entry "c" was ignored; did you mean "hires.steps"?)",
          R"(unknown request key "sample_params.guidance.txtcfg" in the "constrains" of model entry "c" was ignored; did you mean "sample_params.guidance.txt_cfg"?)",
          R"(unknown request key "sample_params.sample_step" in the "constrains" of model entry "c" was ignored; did you mean "sample_params.sample_steps"?)",
          R"(unknown request key "widht" in the "constrains" of model entry "c" was ignored; did you mean "width"?)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(config_key_reports(json::parse(c.config)), c.reports);
    }
    // Checks a single entry passed on its own, outside a "models" array, and expects the same
    // wording as the report on a whole file.
    EXPECT_EQ(model_entry_key_reports(json::parse(R"({"name": "e", "motion-modul": "v"})")),
              std::vector<std::string>{
                  R"(unknown configuration key "motion-modul" in model entry "e" was ignored; did you mean "motion-module"?)"});
}

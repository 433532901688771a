// The request examples and the request-key tables of the README, against the
// server executable with the tiny SD 1.x checkpoint: every example request
// completes without a warning and every key it sets shows in the generation
// info of its images; every key the server reads is documented, and a key
// nothing reads is named in the job.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "examples/brelvik-server/server_model/model_process_fixture.h"
#include "examples/brelvik-server/server_run/server_process.h"
#include "request_keys.h"
#include "support/capture.h"
#include "support/tiny_checkpoint.h"

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace readme_requests {

const auto* const kReadmeCheckpoint = ::testing::AddGlobalTestEnvironment(new vx_test::TinySd1Files);

std::string readme() { return vx_test::read_file(VX_README_PATH); }

// The text from the heading line `heading` to the next heading of its level
// or above.
std::string section(const std::string& text, const std::string& heading) {
    const size_t start = text.find("\n" + heading + "\n");
    if (start == std::string::npos) {
        return "";
    }
    const size_t level = heading.find(' ');
    size_t end         = start + heading.size() + 2;
    for (;;) {
        end = text.find("\n#", end);
        if (end == std::string::npos) {
            return text.substr(start);
        }
        const size_t hashes = text.find_first_not_of('#', end + 1) - (end + 1);
        if (hashes <= level) {
            return text.substr(start, end - start);
        }
        ++end;
    }
}

// Every request body of the README: the ones posted with curl -d '...' and
// the JSON blocks of its "Example requests".
std::vector<std::string> example_bodies() {
    const std::string text = readme();
    std::vector<std::string> bodies;
    const std::regex curl_body(R"(-d '(\{[^']*\})')");
    for (std::sregex_iterator it(text.begin(), text.end(), curl_body), end; it != end; ++it) {
        bodies.push_back((*it)[1].str());
    }
    const std::string examples = section(text, "### Example requests");
    const std::regex block("```json\n([^`]*)```");
    for (std::sregex_iterator it(examples.begin(), examples.end(), block), end; it != end; ++it) {
        bodies.push_back((*it)[1].str());
    }
    return bodies;
}

// Every key name of the schema, at any level.
void schema_names(const json& level, std::set<std::string>& out) {
    const json& objects = level.is_array() && !level.empty() ? level[0] : level;
    if (!objects.is_object()) {
        return;
    }
    for (const auto& [key, below] : objects.items()) {
        out.insert(key);
        schema_names(below, out);
    }
}

// The leaves of a request body as (path, value); arrays are leaves.
void leaves(const json& value, const std::string& prefix, std::vector<std::pair<std::string, json>>& out) {
    if (!value.is_object()) {
        out.emplace_back(prefix, value);
        return;
    }
    for (const auto& [key, below] : value.items()) {
        leaves(below, prefix.empty() ? key : prefix + "." + key, out);
    }
}

const json* at_path(const json& document, const std::string& path) {
    const json* node = &document;
    size_t start     = 0;
    while (start <= path.size()) {
        const size_t dot = std::min(path.find('.', start), path.size());
        const std::string key = path.substr(start, dot - start);
        if (!node->is_object() || !node->contains(key)) {
            return nullptr;
        }
        node  = &(*node)[key];
        start = dot + 1;
    }
    return node;
}

// Numbers are single precision on their way through the server.
bool same_value(const json& sent, const json& shown) {
    if (sent.is_number() && shown.is_number()) {
        return static_cast<float>(sent.get<double>()) == static_cast<float>(shown.get<double>());
    }
    return sent == shown;
}

class ReadmeServer : public ::testing::Test {
protected:
    void SetUp() override {
        VX_REQUIRE_TINY_SD1();
        dir_ = vx_test::temp_dir();
        fs::copy_file(vx_test::TinySd1Files::path, dir_ + "/tiny-sd1.safetensors");
        // As the demo of scripts/serve.sh has it.
        const json size = {{"min", 64}, {"max", 512}, {"default", 256}};
        const json config = {{"server", {{"models-root-path", dir_}}},
                             {"default-model", "tiny-sd1"},
                             {"models",
                              {{{"name", "tiny-sd1"},
                                {"model", "tiny-sd1.safetensors"},
                                {"steps", 8},
                                {"constrains", {{"width", size}, {"height", size}}}}}}};
        server_ = std::make_unique<server_test::Running>(dir_, config);
        ASSERT_TRUE(server_->ready) << server_->process->err();
    }

    json run(const std::string& id, const std::string& body) {
        const server_test::Reply reply = server_test::call(server_->port, "POST", "/veltrix/v1/img_gen",
                                                           {{"Brelvik-Request-ID", id}}, body);
        EXPECT_EQ(reply.status, 202) << reply.body;
        return model_process_test::wait_for_job(server_->port, id);
    }

    std::string dir_;
    std::unique_ptr<server_test::Running> server_;
};

} // namespace readme_requests

using readme_requests::ReadmeServer;

TEST_F(ReadmeServer, EveryExampleRequestShowsItsKeysInTheGenerationInfo) {
    const std::vector<std::string> bodies = readme_requests::example_bodies();
    ASSERT_GE(bodies.size(), 4u) << "the README's example requests were not found";
    for (size_t k = 0; k < bodies.size(); ++k) {
        SCOPED_TRACE(bodies[k]);
        const json request = json::parse(bodies[k]);
        const json job     = run("readme-" + std::to_string(k), bodies[k]);
        ASSERT_EQ(job.value("status", ""), "completed") << job.dump().substr(0, 2000);
        EXPECT_FALSE(job.contains("warnings")) << job["warnings"].dump();
        const json& images = job["result"]["images"];
        const size_t count = request.value("batch_count", 1);
        ASSERT_EQ(images.size(), count);

        std::vector<std::pair<std::string, json>> keys;
        readme_requests::leaves(request, "", keys);
        for (size_t i = 0; i < images.size(); ++i) {
            const json& info = images[i]["generation_info"];
            const std::string bytes = images[i]["b64_json"].get<std::string>().substr(0, 4);
            for (const auto& [path, value] : keys) {
                SCOPED_TRACE(path);
                if (path == "seed") {
                    // Image i of a batch carries seed + i.
                    EXPECT_EQ(info["seed"], std::to_string(value.get<int64_t>() + int64_t(i)));
                } else if (path == "batch_count") {
                    EXPECT_EQ(images.size(), value.get<size_t>());
                } else if (path == "output_format") {
                    EXPECT_EQ(job["result"]["output_format"], value);
                    // base64 of the JPEG and PNG signatures
                    EXPECT_EQ(bytes, value == "jpeg" ? "/9j/" : "iVBO");
                } else {
                    const json* shown = readme_requests::at_path(info, path);
                    ASSERT_NE(shown, nullptr) << "not in the generation info: " << info.dump();
                    EXPECT_TRUE(readme_requests::same_value(value, *shown)) << value << " shown as " << *shown;
                }
            }
        }
    }
}

TEST_F(ReadmeServer, EveryRequestKeyIsDocumentedAndUnknownKeysAreReported) {
    // Each key the server reads is named in the README's request keys, and
    // each key a table row names is one the server reads.
    const std::string keys_section = readme_requests::section(readme_requests::readme(), "### Request keys");
    ASSERT_FALSE(keys_section.empty());
    std::set<std::string> known;
    readme_requests::schema_names(request_key_schema(), known);
    for (const std::string& key : known) {
        EXPECT_NE(keys_section.find("\"" + key + "\""), std::string::npos) << key << " is not documented";
    }
    const std::regex row(R"(\n\| ("[^|]*") \|)");
    const std::regex name("\"([^\"]+)\"");
    for (std::sregex_iterator it(keys_section.begin(), keys_section.end(), row), end; it != end; ++it) {
        const std::string cell = (*it)[1].str();
        for (std::sregex_iterator n(cell.begin(), cell.end(), name), none; n != none; ++n) {
            EXPECT_TRUE(known.count((*n)[1].str())) << (*n)[1].str() << " is documented but not read";
        }
    }

    // The defaults that the capabilities document and the usage text give
    // for image-to-image agree: the server's 1.0.
    const json caps = server_test::call(server_->port, "GET", "/veltrix/v1/capabilities").json();
    EXPECT_EQ(caps["defaults"]["strength"], 1.0);

    // Misplaced and misspelt keys: the job runs and names each of them.
    const json job = run("unknown-keys", R"({"prompt": "x", "width": 64, "height": 64,
        "sample_params": {"sample_steps": 1, "txt_cfg": 5}, "steps": 3, "sampler": "euler", "cfg_scale": 4,
        "lora": [{"path": "", "weight": 1}], "hires": {"enabled": false, "denoise": 0.5}, "promt": "y"})");
    ASSERT_EQ(job.value("status", ""), "failed") << job.dump().substr(0, 2000); // the empty LoRA path
    const std::vector<std::string> expected = {
        "unknown request key \"cfg_scale\" was ignored; did you mean \"sample_params.guidance.txt_cfg\"?",
        "unknown request key \"hires.denoise\" was ignored; did you mean \"hires.denoising_strength\"?",
        "unknown request key \"lora[0].weight\" was ignored",
        "unknown request key \"promt\" was ignored; did you mean \"prompt\"?",
        "unknown request key \"sample_params.txt_cfg\" was ignored; did you mean "
        "\"sample_params.guidance.txt_cfg\"?",
        "unknown request key \"sampler\" was ignored; did you mean \"sample_params.sample_method\"?",
        "unknown request key \"steps\" was ignored; did you mean \"sample_params.sample_steps\"?",
    };
    EXPECT_EQ(job["warnings"], json(expected));

    const json clean = run("known-keys", R"({"prompt": "x", "width": 64, "height": 64, "seed": 1,
        "sample_params": {"sample_steps": 1, "guidance": {"txt_cfg": 5}}})");
    EXPECT_EQ(clean.value("status", ""), "completed") << clean.dump().substr(0, 2000);
    EXPECT_FALSE(clean.contains("warnings"));
}

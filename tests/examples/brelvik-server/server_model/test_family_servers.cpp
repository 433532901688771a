// Each family's tiny set of scripts/make_tiny_models.py as a server's model:
// image jobs posted to the image route over HTTP on 127.0.0.1 come back with
// the PNGs the family makes, which PIL reads. A family whose tiny widths or
// tokenizer come through the test-only network override (which a separate
// process cannot see) is served by a server object in this process, with the
// library's own generation; the others by the server executable. A job after
// the first says what its image shares with the image before: the same bytes
// for the same request, another picture for an edit of that image, a
// reference image or another prompt.
#include <gtest/gtest.h>

#include <any>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "conditioning/fibo2/fibo2_conditioner.h"
#include "conditioning/minimax_h3/minimax_h3_llm_settings.h"
#include "examples/brelvik-server/server_model/model_process_fixture.h"
#include "examples/brelvik-server/server_routes/route_server.h"
#include "examples/brelvik-server/server_run/server_process.h"
#include "examples/common/frontend_media/media_test_support.h"
#include "media_io.h"
#include "model/diffusion/ideogram4/ideogram4.h"
#include "model/diffusion/iris/iris.h"
#include "model/diffusion/lens/lens.h"
#include "model/diffusion/qwen_image/qwen_image_config.h"
#include "model/te/llada_image_connectors.h"
#include "model/te/ming_image_te_fixture.h"
#include "model/vae/minimax_h3/minimax_h3_vae_config.h"
#include "model/vae/wan/wan_vae_blocks.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/network_override.h"
#include "support/tiny_anima.h"
#include "support/tiny_hidream_o1.h"
#include "support/tiny_ideogram4.h"
#include "support/tiny_llada_image.h"
#include "support/tiny_mage_flow.h"
#include "support/tiny_models.h"
#include "support/tiny_pid.h"
#include "support/tiny_qwen_image.h"

namespace family_servers {
namespace {

using json = nlohmann::json;

// ---- the tiny sets ---------------------------------------------------------------------

// The sets the cases take, written once per test process (make_tiny_models.py
// arguments); a set's folder stays empty when it could not be written.
struct TinySet {
    // The key by which a case names its set: FamilyCase::set must match one of these texts
    // exactly.
    const char* tag;
    // Options come before the names of the models to make. Several names fill one folder: the
    // qwen-image-set entry makes the files that three cases read.
    const char* args;
    std::string folder;
};

// The list is a local static, so it is built on first use, which happens during static
// initialization when the sets are registered. It must not grow or be reordered afterwards,
// because each environment keeps a pointer to its entry's folder string.
std::vector<TinySet>& tiny_sets() {
    static std::vector<TinySet> sets = {
        {"anima-set", "anima", ""},
        {"boogu-image-set", "boogu-image", ""},
        {"ernie-image-set", "--vae-channels 128 ernie-image", ""},
        {"fibo2-set", "--vae-channels 128 fibo2", ""},
        {"flux-set", "--vae-channels 128 flux", ""},
        {"flux3-set", "--vae-channels 128 flux3", ""},
        {"hidream-o1-set", "hidream-o1", ""},
        {"ideogram4-set", "--vae-channels 128 ideogram4", ""},
        {"iris-set", "iris", ""},
        {"krea2-set", "krea2", ""},
        {"lens-set", "--vae-channels 128 lens", ""},
        {"llada-image-set", "--vae-channels 128 llada_image", ""},
        {"mage-flow-set", "mage-flow", ""},
        {"ming-image-set", "ming-image", ""},
        {"minimax-h3-set", "minimax-h3-image", ""},
        {"minit2i-set", "minit2i", ""},
        {"moss-image-set", "--vae-channels 128 moss-image", ""},
        {"pid-set", "pid", ""},
        {"qwen-image-set", "qwen-image qwen-image-layered qwen-image-2-1", ""},
        {"sensenova-u1-set", "sensenova-u1", ""},
        {"z-image-l2p-set", "z-image-l2p", ""},
    };
    return sets;
}

// The lambda is called on the spot, so every set is registered before main runs; GoogleTest sets
// up environments once, ahead of the first test.
const auto kTinySetsRegistered = [] {
    // The loop takes references because the address of the folder is handed on. With a copy, the
    // environment would write into a string that is gone by then.
    for (TinySet& set : tiny_sets()) {
        ::testing::AddGlobalTestEnvironment(new model_process_test::TinySetFiles(set.tag, set.args, &set.folder));
    }
    // The value is never read; it only gives the constant something to be initialized with.
    return true;
}();

// Call this from a running test only, since the folders are filled when the environments are set
// up. An empty result makes the caller skip, so a tag that is not in the list also records a
// failure here; otherwise a misspelt tag would show up as a mere skip.
const std::string& folder_of(const std::string& tag) {
    for (const TinySet& set : tiny_sets()) {
        if (tag == set.tag) {
            return set.folder;
        }
    }
    ADD_FAILURE() << "no tiny set " << tag;
    // The function returns a reference, so the empty string has to outlive the call.
    static const std::string none;
    return none;
}

// ---- the jobs --------------------------------------------------------------------------

constexpr const char* kRgb64  = "PNG 64 64 RGB True\n";
constexpr const char* kRgba64 = "PNG 64 64 RGBA True\n";

// What a job's first image is to the first image of the job before it.
enum class Against { Nothing, SameBytes, OtherBytes, OtherPixels };
// The job's "ref_images".
enum class Reference { None, PreviousImage, DrawnPng };

// One request and the checks on its outcome. The jobs of a case run in order against one server,
// so a job that uses the previous image, or is compared with it, must come after one that
// completed; before that the previous image is an empty string.
struct Job {
    json request;
    const char* summary = kRgb64; // what PIL reads of every image (format, sides, mode, "parameters" text)
    // The exact number of images in the result. Each of them must match the summary, but only the
    // first is kept for the next job.
    size_t images = 1;
    Reference reference = Reference::None;
    Against against = Against::Nothing;
    // Compared word for word, together with the error code "invalid_request". The summary, image
    // count and comparison are ignored for such a job.
    const char* error = nullptr; // set: the job fails with this message, the request's fault
};

// A 64 x 64 request of `prompt` at seed 7.
json request(const char* prompt, int steps) {
    // The fixed seed is what lets a repeated request be expected to give the same bytes, and lets
    // a difference between two jobs be put down to what was changed in the request.
    return {{"prompt", prompt},
            {"width", 64},
            {"height", 64},
            {"seed", 7},
            {"sample_params", {{"sample_steps", steps}}}};
}

// `body` with the top-level keys of `changes` set.
json with(json body, const json& changes) {
    // The update replaces whole top-level values and does not merge nested objects. Changing one
    // key inside "sample_params" therefore means giving that object again in full, or the step
    // count is lost.
    body.update(changes);
    return body;
}

// The other job builders start from this one and then set what differs. On its own it compares
// nothing with an earlier job, so it suits the first job of a case.
Job image(json body, const char* summary = kRgb64, size_t images = 1) {
    Job job;
    job.request = std::move(body);
    job.summary = summary;
    job.images  = images;
    return job;
}

// The same request again: the same bytes.
Job same_again(json body) {
    Job job     = image(std::move(body));
    job.against = Against::SameBytes;
    return job;
}

// The request with the image before as its reference: another picture.
Job from_previous_image(json body) {
    // The reference is only marked here. The bytes are not known until the earlier job has
    // finished, so the test puts them into the request just before posting it.
    Job job       = image(std::move(body));
    job.reference = Reference::PreviousImage;
    job.against   = Against::OtherBytes;
    return job;
}

// For a case whose first job already needs a reference, when there is no earlier image to use. The
// result is not compared with anything.
Job with_drawn_reference(json body) {
    Job job       = image(std::move(body));
    job.reference = Reference::DrawnPng;
    return job;
}

// Another prompt: other pixels.
Job other_prompt(json body) {
    // Pixels are compared here instead of bytes because the PNG also carries a "parameters" text:
    // the files could differ in that text alone while the picture stayed the same.
    Job job     = image(std::move(body));
    job.against = Against::OtherPixels;
    return job;
}

// The job is accepted by the route and then fails, so the message is looked for in the finished
// job and not in the reply to the post.
Job refused(json body, const char* message) {
    Job job   = image(std::move(body));
    job.error = message;
    return job;
}

// ---- the families ----------------------------------------------------------------------

// What a case holds for its lifetime (network overrides and the like).
using Holds = std::vector<std::shared_ptr<void>>;

// The override lasts until the returned pointer is released. The shared pointer remembers the real
// type, so the right destructor runs even through void. An empty config, as in the Flux and
// MiniT2I cases, supplies only the tokenizer description.
std::shared_ptr<void> override_of(const char* runner, std::any config, std::string t5_description = "") {
    return std::make_shared<vx_test::ScopedNetworkOverride>(
        runner, vx::NetworkOverride{std::move(config), std::move(t5_description)});
}

// For support types that set up what they need in their default constructor and undo it in their
// destructor; they go into the same list as the single overrides.
template <class Overrides>
std::shared_ptr<void> held() {
    return std::make_shared<Overrides>();
}

enum class Host { Executable, InProcess };

// The three builders below fill this by position, so a field that is added or moved must be
// changed in them too. An empty function means that the step does not apply, and the test checks
// for that before calling it.
struct FamilyCase {
    const char* name; // the test's name
    const char* set;  // the tag of its tiny set
    Host host;
    // The configuration file's one model entry, the default model (files
    // relative to the set's folder, its models root); null: no configuration file.
    std::function<json(const std::string& set)> model;
    // Settings of the server object (after its configuration file, if any).
    std::function<void(VxServer&, const std::string& set)> configure;
    // Called inside the running test and not when the table is built, so the set's files exist by
    // then and one case's overrides do not reach another case.
    std::function<Holds(const std::string& set)> overrides;
    // All of them go to the same server, in this order.
    std::vector<Job> jobs;
};

// There is no configure function in this form: the test calls one only on a server object, so
// whatever a separate process needs has to be in its configuration file.
FamilyCase executable(const char* name, const char* set, std::function<json(const std::string&)> model,
                      std::vector<Job> jobs) {
    return {name, set, Host::Executable, std::move(model), {}, {}, std::move(jobs)};
}

// The server object reads a real configuration file, so these cases also cover parsing the entry
// and resolving its relative file names.
FamilyCase from_config(const char* name, const char* set, std::function<json(const std::string&)> model,
                       std::function<Holds(const std::string&)> overrides, std::vector<Job> jobs) {
    return {name, set, Host::InProcess, std::move(model), {}, std::move(overrides), std::move(jobs)};
}

// No entry means no configuration file: the configure function has to set every path itself, in
// full, because no models root is there to resolve them.
FamilyCase configured(const char* name, const char* set, std::function<void(VxServer&, const std::string&)> configure,
                      std::function<Holds(const std::string&)> overrides, std::vector<Job> jobs) {
    return {name, set, Host::InProcess, {}, std::move(configure), std::move(overrides), std::move(jobs)};
}

// A model entry that names no file by an absolute path.
std::function<json(const std::string&)> entry(json model) {
    // The entry is captured by value because the function is called long after the argument is
    // gone. The folder is ignored: the test already gives it as the models root.
    return [model](const std::string&) { return model; };
}

// The server object's model files and threads, without a configuration file.
std::function<void(VxServer&, const std::string&)> files(const char* diffusion, const char* llm, const char* vae) {
    // The capture copies the pointers and not the characters, so the arguments must be string
    // literals or text that lives as long as the table of cases.
    return [=](VxServer& s, const std::string& set) {
        s.ctx_params.diffusion_model_path = set + "/" + diffusion;
        s.ctx_params.llm_path             = set + "/" + llm;
        s.ctx_params.vae_path             = set + "/" + vae;
        s.ctx_params.n_threads            = vx_test::kComputeThreads;
    };
}

// The Wan autoencoder of `version` at the sets' encoder and decoder width of 8.
std::shared_ptr<void> narrow_wan_autoencoder(VXVersion version) {
    // Starting from the version's own configuration keeps everything but the two widths as that
    // version has it, so one helper serves several autoencoders.
    WAN::WanVAEConfig autoencoder = WAN::WanVAEConfig::for_version(version, false);
    autoencoder.encoder_dim       = 8;
    autoencoder.decoder_dim       = 8;
    return override_of("wan_vae", autoencoder);
}

// The Qwen Image transformer and the autoencoder of `version`.
Holds qwen_image_widths(VXVersion version) {
    // The three Qwen Image cases share one transformer shape; only the autoencoder follows the
    // version.
    return {override_of("qwen_image", vx_test::tiny_qwen_image_transformer()), narrow_wan_autoencoder(version)};
}

// Both cases of the minimax-h3 set use this function, so the same autoencoder shape is registered
// under both image keys, whichever of the two models is loaded.
Holds zoduruv_widths(const std::string&) {
    MiniMaxH3VAE::MiniMaxH3VAEConfig autoencoder;
    autoencoder.encoder_channels = 32;
    return {override_of("minimax_h3_image_vae", autoencoder), override_of("p_h3_image_vae", autoencoder),
            override_of(MiniMaxH3::kZoduRuvEncoderOverrideKey, MiniMaxH3::ZoduRuvEncoderShape{32})};
}

// The two ZoduRuv-U3 image versions: files "<name>.safetensors" and "<name>-vae.safetensors".
std::function<void(VxServer&, const std::string&)> zoduruv_files(const std::string& name) {
    // The name is captured as a string of its own, since the argument is a temporary that ends
    // with the call.
    return [name](VxServer& s, const std::string& set) {
        s.ctx_params.diffusion_model_path = set + "/" + name + ".safetensors";
        s.ctx_params.llm_path             = set + "/tiny-qwen3-vl-50.safetensors";
        // For "tiny-r-e3-ravav" the two files are tiny-r-e3-ravav.safetensors and
        // tiny-r-e3-ravav-vae.safetensors; the language model file is the same for both versions.
        s.ctx_params.vae_path             = set + "/" + name + "-vae.safetensors";
        s.ctx_params.n_threads            = vx_test::kComputeThreads;
    };
}

// The table is built once and never changes, and the test parameters are pointers into it. The
// requests above it are plain locals that the table copies, so the lambdas inside must not capture
// them by reference.
const std::vector<FamilyCase>& family_cases() {
    const json lighthouse  = request("a lighthouse", 3);
    const json at_dusk     = request("a lighthouse at dusk", 3);
    const json make_blue   = with(lighthouse, {{"prompt", "make it blue"}});
    const json two_steps   = request("a lighthouse", 2);
    const json zoduruv_job = with(two_steps, {{"negative_prompt", "blurry"}});
    // The step count is repeated because "sample_params" is replaced as a whole. The SenseNovaU15
    // case also sends this request at 40 x 70 and expects 64 x 96: two tokens of 32 for the width
    // and three for the height.
    const json guided      = with(two_steps, {{"negative_prompt", "fog"},
                                              {"sample_params",
                                               {{"sample_steps", 2}, {"guidance", {{"txt_cfg", 4.0}}}}}});
    static const std::vector<FamilyCase> cases = {
        from_config("Anima", "anima-set",
                    entry({{"name", "anima"},
                           {"diffusion-model", "tiny-anima.safetensors"},
                           {"llm", "tiny-qwen3.safetensors"},
                           {"vae", "tiny-wan-vae.safetensors"}}),
                    [](const std::string& set) {
                        // The tokenizer is read here, when the case runs, because the folder is
                        // not known while the table is being built.
                        return Holds{override_of("anima", vx_test::tiny_anima_widths(),
                                                 vx_test::read_file(set + "/tiny-t5-tokenizer.json")),
                                     override_of("wan_vae", vx_test::tiny_wan_autoencoder(VERSION_ANIMA))};
                    },
                    {image(at_dusk), same_again(at_dusk)}),
        executable("BooguImage", "boogu-image-set",
                   entry({{"name", "boogu"},
                          {"diffusion-model", "tiny-boogu-image.safetensors"},
                          {"llm", "tiny-qwen3.safetensors"},
                          {"vae", "tiny-flux-vae.safetensors"}}),
                   {image(lighthouse), from_previous_image(make_blue)}),
        executable("ErnieImage", "ernie-image-set",
                   entry({{"name", "ernie-image"},
                          {"diffusion-model", "tiny-ernie-image.safetensors"},
                          {"llm", "tiny-ministral.safetensors"},
                          {"vae", "tiny-flux2-vae.safetensors"}}),
                   {image(lighthouse)}),
        from_config("Fibo2", "fibo2-set",
                    entry({{"name", "fibo2"},
                           {"diffusion-model", "tiny-fibo2.safetensors"},
                           {"llm", "tiny-qwen3-vl.safetensors"},
                           {"vae", "tiny-flux2-vae.safetensors"}}),
                    [](const std::string&) {
                        return Holds{override_of(Fibo2Conditioner::kOverrideKey, Fibo2EncoderShape{36, 32})};
                    },
                    {image(at_dusk), same_again(at_dusk)}),
        // The server's own defaults, with the set's T5 tokenizer.
        configured(
            "Flux", "flux-set",
            [](VxServer& s, const std::string& set) {
                // The defaults come first so that the assignments after them have the last word.
                s.set_brelvik_defaults();
                s.ctx_params.diffusion_model_path = set + "/tiny-flux.safetensors";
                s.ctx_params.t5xxl_path           = set + "/tiny-t5.safetensors";
                s.ctx_params.vae_path             = set + "/tiny-flux-vae.safetensors";
                s.ctx_params.n_threads            = 2;
            },
            [](const std::string& set) {
                // The empty config leaves the widths alone; only the tokenizer description is
                // supplied.
                return Holds{override_of("flux", std::any(), vx_test::read_file(set + "/tiny-t5-tokenizer.json"))};
            },
            {image(request("a lighthouse at dusk", 2))}),
        executable("Flux3ImageKlein", "flux3-set",
                   entry({{"name", "flux3"},
                          {"diffusion-model", "tiny-flux3.safetensors"},
                          {"llm", "tiny-qwen3-36.safetensors"},
                          {"vae", "tiny-flux2-vae.safetensors"}}),
                   {image(two_steps), from_previous_image(two_steps)}), // the reference reaches the transformer
        from_config("HiDreamO1", "hidream-o1-set",
                    entry({{"name", "hidream-o1"}, {"model", "tiny-hidream-o1.safetensors"}}),
                    [](const std::string&) { return Holds{held<vx_test::TinyHiDreamO1Widths>()}; },
                    {image(lighthouse)}),
        // The set's unconditional transformer file; the sides come from the server's defaults.
        configured(
            "Ideogram4", "ideogram4-set",
            [](VxServer& s, const std::string& set) {
                s.ctx_params.diffusion_model_path        = set + "/tiny-ideogram4.safetensors";
                s.ctx_params.uncond_diffusion_model_path = set + "/tiny-ideogram4-uncond.safetensors";
                s.ctx_params.llm_path                    = set + "/tiny-qwen3-vl.safetensors";
                s.ctx_params.vae_path                    = set + "/tiny-flux2-vae.safetensors";
                s.ctx_params.n_threads                   = vx_test::kComputeThreads;
                // The request of this case has no sides, so the 64 x 64 expected of the PNG has to
                // come from these two defaults.
                s.gen_params.width                       = 64;
                s.gen_params.height                      = 64;
            },
            [](const std::string&) { return Holds{override_of("ideogram4", vx_test::tiny_ideogram4_widths())}; },
            {image({{"prompt", "a lighthouse at dusk"}, {"seed", 7}, {"sample_params", {{"sample_steps", 3}}}})}),
        from_config("Iris3B", "iris-set",
                    entry({{"name", "iris"},
                           {"diffusion-model", "tiny-iris.safetensors"},
                           {"llm", "tiny-qwen3-vl.safetensors"}}),
                    [](const std::string&) {
                        // A default configuration with only the text side changed; the other
                        // fields keep their defaults.
                        Iris::IrisConfig text_side;
                        text_side.text_dim   = 32;
                        text_side.text_heads = 2;
                        return Holds{override_of("Iris-3B", text_side)};
                    },
                    {image(lighthouse)}),
        // The server's sampling defaults; only the prompt comes with the request.
        configured(
            "Krea2", "krea2-set",
            [](VxServer& s, const std::string& set) {
                // The helper returns a function, which is called at once to set the paths and
                // threads; the sampling defaults are added after it.
                files("tiny-krea2.safetensors", "tiny-qwen3-36.safetensors", "tiny-wan-vae.safetensors")(s, set);
                VXGenerationParams& g         = s.gen_params;
                g.width                       = 64;
                g.height                      = 64;
                // Neither request of this case names a seed. With the same one for both, the
                // different pixels expected of the second job come from its prompt and not from
                // other noise.
                g.seed                        = 42;
                g.sample_params.sample_steps  = 4;
                g.sample_params.sample_method = "euler";
            },
            [](const std::string&) {
                // This one is built by hand because it also changes the number of residual blocks,
                // which the shared helper leaves as the version has it.
                WAN::WanVAEConfig autoencoder;
                autoencoder.encoder_dim = 8;
                autoencoder.decoder_dim = 8;
                autoencoder.res_blocks  = 1;
                return Holds{override_of("wan_vae", autoencoder)};
            },
            {image({{"prompt", "a lighthouse at dusk"}}), other_prompt({{"prompt", "a bowl of ripe cherries"}})}),
        from_config("Lens", "lens-set",
                    [](const std::string& set) {
                        // The tokenizer is given by its full path, which needs the set's folder,
                        // so the entry is built when the case runs instead of through the
                        // fixed-entry helper.
                        return json{{"name", "lens"},
                                    {"diffusion-model", "tiny-lens.safetensors"},
                                    {"llm", "tiny-gpt-oss.safetensors"},
                                    {"vae", "tiny-flux2-vae.safetensors"},
                                    {"tokenizer", set + "/tiny-gpt-oss-tokenizer.json"}};
                    },
                    [](const std::string&) {
                        Lens::LensConfig width;
                        width.text_hidden_size = 32;
                        return Holds{override_of("lens", width)};
                    },
                    {image(lighthouse)}),
        from_config("LLaDAImage", "llada-image-set",
                    [](const std::string& set) {
                        // Two files need the folder here, the connectors and the tokenizer; the
                        // others stay relative to the models root.
                        return json{{"name", "llada"},
                                    {"diffusion-model", "tiny-llada-image.safetensors"},
                                    {"llm", "tiny-llada2.safetensors"},
                                    {"embeddings-connectors", set + "/tiny-llada-connectors.safetensors"},
                                    {"vae", "tiny-flux2-vae.safetensors"},
                                    {"tokenizer", set + "/tiny-llada2-tokenizer.json"}};
                    },
                    [](const std::string&) { return Holds{held<vx_test::TinyLLaDAConnectors>()}; },
                    {image(lighthouse), from_previous_image(make_blue)}),
        configured("MageFlow", "mage-flow-set",
                   files("tiny-mage-flow.safetensors", "tiny-qwen3.safetensors", "tiny-mage-vae.safetensors"),
                   [](const std::string&) { return Holds{held<vx_test::TinyMageFlowWidths>()}; },
                   {image(lighthouse)}),
        configured(
            "MingImage", "ming-image-set",
            [](VxServer& s, const std::string& set) {
                files("tiny-ming-image.safetensors", "tiny-ling.safetensors", "tiny-wan-vae-rgba.safetensors")(s, set);
                // The shared helper covers three model files only, so the tokenizer is set
                // separately.
                s.ctx_params.tokenizer = set + "/tiny-ling-tokenizer.json";
            },
            [](const std::string&) {
                MingImageTE::MingImageTEConfig text = ming_image_test::small_text_config();
                text.caption_dim                    = 32;
                text.diffusion_dim                  = 256;
                return Holds{override_of("ming_image_text", text), narrow_wan_autoencoder(VERSION_MING_IMAGE)};
            },
            {image(two_steps, kRgba64)}),
        from_config("MiniT2I", "minit2i-set",
                    [](const std::string& set) {
                        return json{{"name", "minit2i"},
                                    {"diffusion-model", "tiny-minit2i.safetensors"},
                                    // resolved against the models folder only for some kinds
                                    {"t5xxl", set + "/tiny-t5.safetensors"}};
                    },
                    [](const std::string& set) {
                        return Holds{override_of("MiniT2I", std::any(),
                                                 vx_test::read_file(set + "/tiny-t5-tokenizer.json"))};
                    },
                    // An empty negative prompt; MiniT2I makes its fixed 512 x 512.
                    {image(with(two_steps, {{"negative_prompt", ""}}), "PNG 512 512 RGB True\n")}),
        executable("MOSSImage", "moss-image-set",
                   [](const std::string& set) {
                       // Only a path has to be worked out at run time and no override is needed,
                       // so this case can still use the executable.
                       return json{{"name", "moss-image"},
                                   {"diffusion-model", "tiny-moss-image.safetensors"},
                                   {"llm", "tiny-qwen3-5.safetensors"},
                                   {"vae", "tiny-flux2-vae.safetensors"},
                                   {"tokenizer", set + "/tiny-qwen3-5-tokenizer.json"}};
                   },
                   {image(lighthouse)}),
        // A reference image is what PiD restores; without one the pipeline's
        // refusal reaches the client as the request's fault.
        from_config("PiD", "pid-set",
                    [](const std::string& set) {
                        return json{{"name", "pid"},
                                    {"diffusion-model", "tiny-pid.safetensors"},
                                    {"llm", "tiny-gemma2.safetensors"},
                                    {"vae", "tiny-flux-vae.safetensors"},
                                    {"tokenizer", set + "/tiny-gemma2-tokenizer.json"}};
                    },
                    [](const std::string&) { return Holds{override_of("PiD", vx_test::tiny_pid_widths())}; },
                    {with_drawn_reference(request("a sharp photo", 3)),
                     refused(request("a sharp photo", 3), "generate_vx_image failed: generation failed; see log for "
                                                          "details: PiD requires a reference image")}),
        configured("QwenImage", "qwen-image-set",
                   files("tiny-qwen-image.safetensors", "tiny-qwen25vl.safetensors", "tiny-wan-vae.safetensors"),
                   [](const std::string&) { return qwen_image_widths(VERSION_QWEN_IMAGE); },
                   {image(two_steps)}),
        // The composite and three layers.
        configured("QwenImageLayered", "qwen-image-set",
                   files("tiny-qwen-image-layered.safetensors", "tiny-qwen25vl.safetensors",
                         "tiny-wan-vae-rgba.safetensors"),
                   [](const std::string&) { return qwen_image_widths(VERSION_QWEN_IMAGE_LAYERED); },
                   {image(two_steps, kRgba64, 4)}),
        configured("QwenImage21", "qwen-image-set",
                   files("tiny-qwen-image-2-1.safetensors", "tiny-qwen3.safetensors", "tiny-wan-vae-2-1.safetensors"),
                   [](const std::string&) { return qwen_image_widths(VERSION_QWEN_IMAGE_2_1); },
                   {image(two_steps, kRgba64)}),
        configured("RE3Ravav", "minimax-h3-set", zoduruv_files("tiny-r-e3-ravav"), zoduruv_widths,
                   {image(zoduruv_job), same_again(zoduruv_job)}),
        configured("RoroRuvA3Vedid", "minimax-h3-set", zoduruv_files("tiny-rororuv-a3-vedid"), zoduruv_widths,
                   {image(zoduruv_job), same_again(zoduruv_job)}),
        // Guided by a negative prompt; sides are rounded up to whole 32-pixel tokens.
        executable("SenseNovaU15", "sensenova-u1-set",
                   entry({{"name", "sensenova-u1"}, {"model", "tiny-sensenova-u1.safetensors"}}),
                   {image(guided), image(with(guided, {{"width", 40}, {"height", 70}}), "PNG 64 96 RGB True\n")}),
        executable("ZImageL2P", "z-image-l2p-set",
                   entry({{"name", "z-image-l2p"},
                          {"diffusion-model", "tiny-z-image-l2p.safetensors"},
                          {"llm", "tiny-qwen3.safetensors"}}),
                   {image(lighthouse)}),
    };
    return cases;
}

// ---- the run ---------------------------------------------------------------------------

// A 64 x 64 PNG written by PIL (a gradient with a bright square), base64.
std::string drawn_png(const std::string& dir) {
    // The command hands back just an exit status, so the picture travels through a file in the
    // scratch folder.
    const std::string out     = dir + "/ref.b64";
    // The script stands in double quotes for the shell and so uses single quotes throughout; the
    // path is in single quotes and must not contain one. The gradient reaches 63 * 3 = 189, within
    // a byte, and the square covers columns 16 to 39 and rows 20 to 43.
    const std::string command = "/usr/bin/python3 -c \"import base64, io, sys; from PIL import Image; "
                                "im = Image.new('RGB', (64, 64)); "
                                "im.putdata([(x * 3, y * 3, 120) if not (16 <= x < 40 and 20 <= y < 44) "
                                "else (230, 230, 230) for y in range(64) for x in range(64)]); "
                                "b = io.BytesIO(); im.save(b, 'PNG'); "
                                "open(sys.argv[1], 'w').write(base64.b64encode(b.getvalue()).decode())\" '" +
                                out + "'";
    // This records a failure but does not stop; the caller asserts that the text is not empty
    // before it posts it.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return vx_test::read_file(out);
}

// Whether PIL reads the same pixels from two base64 PNGs.
bool same_pixels(const std::string& dir, const std::string& a, const std::string& b) {
    // The names are fixed, so every call overwrites the files of the one before.
    const std::vector<std::string> paths = {dir + "/a.png", dir + "/b.png"};
    EXPECT_TRUE(write_binary_file_bytes(paths[0], decode_base64_bytes(a)));
    EXPECT_TRUE(write_binary_file_bytes(paths[1], decode_base64_bytes(b)));
    const std::vector<json> read = media_test::run_script("pil_read.py", paths);
    EXPECT_EQ(read.size(), 2u);
    // Unless there are two results this returns false without indexing them. False is also what
    // the caller hopes for, so it is the expectations above that make a failed read fail the test.
    return read.size() == 2 && read[0]["pixels"] == read[1]["pixels"];
}

// A case prints as its name (the test's name shows it, not an address).
void PrintTo(const FamilyCase* c, std::ostream* os) { *os << c->name; }

// The parameter is a pointer, so the cases with their functions and requests are not copied for
// each test.
class FamilyServer : public ::testing::TestWithParam<const FamilyCase*> {};

TEST_P(FamilyServer, ImageJobsComeBackAsTheFamilysPngs) {
    const FamilyCase& c   = *GetParam();
    const std::string set = folder_of(c.set);
    if (set.empty()) {
        GTEST_SKIP() << "the tiny " << c.name << " files could not be written (/usr/bin/python3, numpy)";
    }
    // Declared ahead of the servers on purpose: locals are destroyed in reverse order, so the
    // server object is gone before its overrides are lifted. The check is needed because calling
    // an empty function throws.
    const Holds holds     = c.overrides ? c.overrides(set) : Holds();
    const std::string dir = vx_test::temp_dir();
    // Stays null when the case has no entry, which below means that no configuration file is
    // written or parsed.
    json config;
    if (c.model) {
        const json model = c.model(set);
        config           = {{"server", {{"models-root-path", set}, {"threads", 2}}},
                            {"default-model", model["name"]},
                            {"models", json::array({model})}};
    }
    // Just one of the two is filled. They are declared out here because the server has to outlive
    // the branch that starts it.
    std::unique_ptr<server_test::Running> process;
    std::unique_ptr<route_test::RouteServer> object;
    if (c.host == Host::Executable) {
        process = std::make_unique<server_test::Running>(dir, config);
        ASSERT_TRUE(process->ready) << process->process->err();
    } else {
        const std::string path = config.is_null() ? "" : server_test::write_config(dir, config);
        // The callback refers to the path, which lives only in this block, so it has to run before
        // the constructor returns.
        object                 = std::make_unique<route_test::RouteServer>([&](VxServer& s) {
            if (!path.empty()) {
                // A failed assertion leaves only the callback, not the test; the rest of the setup
                // is then skipped and the failure is already recorded.
                ASSERT_TRUE(s.parse_config(path.c_str()));
                s.fix_relative_paths();
            }
            // Runs after the file has been read, so settings made here would win over those of the
            // file.
            if (c.configure) {
                c.configure(s, set);
            }
        });
    }
    const int port = process ? process->port : object->port;
    // Stops the case here if the server object has no port, instead of letting every job fail to
    // connect.
    ASSERT_GT(port, 0);
    // Only the separate process has an error output that can be read back; for the server object
    // the message stays without one.
    const auto server_log = [&] { return process ? process->process->err() : std::string(); };

    std::string previous; // the first image of the job before
    for (size_t i = 0; i < c.jobs.size(); ++i) {
        const Job& job       = c.jobs[i];
        // Counted from 1, so the jobs of the first case are "Anima-1" and "Anima-2". The job is
        // posted and polled under this name, so it must differ between the jobs of one server.
        const std::string id = std::string(c.name) + "-" + std::to_string(i + 1);
        SCOPED_TRACE(id);
        // A copy, because the table is shared and constant while the reference image is known only
        // now.
        json body = job.request;
        if (job.reference == Reference::PreviousImage) {
            body["ref_images"] = json::array({previous});
        } else if (job.reference == Reference::DrawnPng) {
            const std::string reference = drawn_png(dir);
            ASSERT_FALSE(reference.empty());
            body["ref_images"] = json::array({reference});
        }
        ASSERT_EQ(model_process_test::post_job(port, id, body), id);
        const json done = model_process_test::wait_for_job(port, id);
        // A refused job has no image, so the previous one is left as it was and a later job would
        // be compared with the last that completed.
        if (job.error != nullptr) {
            EXPECT_EQ(done["status"], "failed") << done.dump();
            EXPECT_EQ(done["error"]["message"], job.error);
            EXPECT_EQ(done["error"]["code"], "invalid_request");
            continue;
        }
        // The dump is cut at 2000 characters because a result can hold whole images in base64.
        ASSERT_EQ(done["status"], "completed") << done.dump().substr(0, 2000) << server_log();
        const json& images = done["result"]["images"];
        // Asserted and not just expected, since the first image is indexed below. For the layered
        // case the count is 4: the composite and three layers.
        ASSERT_EQ(images.size(), job.images);
        EXPECT_EQ(done["result"]["output_format"], "png");
        for (const json& encoded : images) {
            EXPECT_EQ(model_process_test::pil_summary(dir, encoded["b64_json"]), job.summary);
        }
        const std::string first = images[0]["b64_json"];
        switch (job.against) {
            case Against::SameBytes:
                // The base64 texts are compared directly, which is the same as comparing the bytes
                // of the two files.
                EXPECT_EQ(first, previous);
                break;
            case Against::OtherBytes:
                EXPECT_NE(first, previous);
                break;
            case Against::OtherPixels:
                EXPECT_FALSE(same_pixels(dir, previous, first));
                break;
            case Against::Nothing:
                break;
        }
        // Set only after the comparison; any earlier and the image would be compared with itself.
        previous = first;
    }
}

std::vector<const FamilyCase*> all_cases() {
    std::vector<const FamilyCase*> all;
    for (const FamilyCase& c : family_cases()) {
        // The loop variable is a reference, so this is the address of the entry in the static
        // table and stays valid for the whole run.
        all.push_back(&c);
    }
    return all;
}

// GoogleTest asks for the parameters before it sets up the environments, when the folders are
// still empty. The list therefore holds every case, and whether a set could be written is decided
// inside the test.
INSTANTIATE_TEST_SUITE_P(TinySets, FamilyServer, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<const FamilyCase*>& info) {
                             // Used as the last part of the test's name, so each must be unique
                             // and made of letters, digits and underscores only.
                             return std::string(info.param->name);
                         });

} // namespace
} // namespace family_servers

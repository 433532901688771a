/*
 * Checks how the JSON document of a generation becomes the text stored with an image, and the
 * helpers that merge, read and rewrite such documents. Most tests are tables: a row patches or
 * replaces parts of one base document, the result is dumped to text, passed to the function under
 * test and compared as an exact string. Because of that, the order of items, the number format and
 * the key order of dumped JSON are all part of what is checked. The last test holds the functions
 * that take parsed values against those that take text, using documents read from a fixture file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "generation_metadata.h"
#include "media_test_support.h"

using nlohmann::json;

namespace {

// A complete image document; rows of the tables below patch it.
json base_document() {
    // The seed is a string, as the renderer expects. There is no scheduler, model or LoRA here and
    // clip_skip is -1, so the base alone renders without the items for them; a row that wants one
    // has to add it.
    return json::parse(R"({
        "schema": "veltrix.generation/v1", "kind": "image",
        "prompt": "a cat", "negative_prompt": "",
        "width": 512, "height": 768, "clip_skip": -1, "seed": "42",
        "sample_params": {"sample_steps": 20, "sample_method": "euler_a",
                          "guidance": {"txt_cfg": 7.0, "distilled_guidance": 3.5}}
    })");
}

// Applies a JSON merge patch: objects are merged key by key, arrays are replaced whole, and a null
// removes the key. {"sample_params": {"eta": 0.5}} therefore keeps the 20 steps, while {"seed":
// null} gives a document without a seed, not one with a null seed.
json patched(const std::string& patch) {
    json document = base_document();
    document.merge_patch(json::parse(patch));
    return document;
}

// The last line of a rendering: its parameter items.
std::string items_line(const std::string& rendering) {
    // Without a line break rfind gives npos, and npos + 1 wraps to 0, so the whole text is
    // returned.
    return rendering.substr(rendering.rfind('\n') + 1);
}

// The documents the library wrote for the generation-info tests, by name.
std::map<std::string, std::string> library_documents() {
    // A file that cannot be opened yields an empty map and no error, so each caller has to assert
    // that the documents it needs are there.
    std::ifstream in(std::string(VX_TEST_FIXTURES_DIR) + "/generation_info/golden.txt");
    std::map<std::string, std::string> texts;
    std::string line;
    while (std::getline(in, line)) {
        // Each line is a name, a tab and the document. The split is at the first tab, and a line
        // without one is skipped.
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) {
            texts[line.substr(0, tab)] = line.substr(tab + 1);
        }
    }
    return texts;
}

} // namespace

TEST(GenerationMetadata, RendersThePromptNegativePromptAndItems) {
    // The LoRA path loses its folder and extension in the tag, so "/loras/styleA.safetensors" with
    // 0.8 becomes "<lora:styleA:0.8>". The scheduler "discrete" is shown as "Normal". The negative
    // prompt gets a line of its own here because it is not empty.
    const json document = patched(R"({
        "negative_prompt": "blurry",
        "loras": [{"path": "/loras/styleA.safetensors", "multiplier": 0.8, "is_high_noise": false}],
        "sample_params": {"scheduler": "discrete"},
        "models": {"model": "/m/base.safetensors"}
    })");
    EXPECT_EQ(generation_info_to_webui(document.dump()),
              "a cat <lora:styleA:0.8>\n"
              "Negative prompt: blurry\n"
              "Steps: 20, Sampler: Euler a, Schedule type: Normal, CFG scale: 7.0, Seed: 42, Size: 512x768, "
              "Model: /m/base, Version: veltrix");
}

TEST(GenerationMetadata, RendersTheLibrarysOwnDocuments) {
    const auto documents = library_documents();
    // Stops here with a clear failure when the fixture is missing; at() below would throw instead.
    ASSERT_TRUE(documents.count("default_image") && documents.count("lora_control"));
    // This document has an empty prompt. Its line is still written, which is why the rendering
    // starts with a line break.
    EXPECT_EQ(generation_info_to_webui(documents.at("default_image")),
              "\nSteps: 20, Sampler: Euler a, Schedule type: Normal, CFG scale: 7.0, Seed: 42, Size: 512x512, "
              "Model: sd15, VAE: vae.safetensors, Eta: 1.0, Version: veltrix");
    EXPECT_EQ(generation_info_to_webui(documents.at("lora_control")),
              "a cat <lora:detail:0.9>\nSteps: 20, Sampler: Euler a, Schedule type: Normal, CFG scale: 7.0, "
              "Seed: 42, Size: 512x512, Eta: 1.0, Denoising strength: 0.75, Version: veltrix");
}

// Covers which LoRAs get a tag after the prompt and how the tag's name is cut from the path. A
// name with a colon or an angle bracket, which are the delimiters of the tag itself, gets no tag,
// and neither does an empty name or a high-noise LoRA.
TEST(GenerationMetadata, LoraTags) {
    struct Case {
        const char* name;
        const char* prompt;
        const char* loras; // JSON array
        const char* first_line;
    };
    // Trailing blanks of the prompt go only when a tag follows: "a cat  " with two LoRAs becomes
    // "a cat <lora:A:1.0> <lora:B:0.5>", while "p " with a path that yields no name stays "p ".
    // The extension is cut at the last dot of the file name, so "archive.tar.gz" gives
    // "archive.tar", a dot in a folder name does not count, and ".hidden" stays whole.
    const Case cases[] = {
        {"trailing blanks go once, one space per tag", "a cat  ",
         R"([{"path": "A.safetensors", "multiplier": 1.0}, {"path": "B.safetensors", "multiplier": 0.5}])",
         "a cat <lora:A:1.0> <lora:B:0.5>"},
        {"empty prompt", "", R"([{"path": "x.safetensors", "multiplier": 1.0}])", "<lora:x:1.0>"},
        {"high-noise LoRA untagged", "p", R"([{"path": "h.safetensors", "multiplier": 1.0, "is_high_noise": true}])",
         "p"},
        {"colon in the name", "p", R"([{"path": "/l/my:style.safetensors", "multiplier": 1.0}])", "p"},
        {"angle bracket in the name", "p", R"([{"path": "a<b.safetensors", "multiplier": 1.0}])", "p"},
        {"path ending in a separator", "p", R"([{"path": "/loras/", "multiplier": 1.0}])", "p"},
        {"no tag keeps trailing blanks", "p ", R"([{"path": "/loras/", "multiplier": 1.0}])", "p "},
        {"leading dot only", "p", R"([{"path": "/l/.hidden", "multiplier": 2.0}])", "p <lora:.hidden:2.0>"},
        {"last extension only", "p", R"([{"path": "archive.tar.gz", "multiplier": 1.0}])", "p <lora:archive.tar:1.0>"},
        {"backslash folders", "p", R"([{"path": "C:\\loras\\w.safetensors", "multiplier": -0.25}])",
         "p <lora:w:-0.25>"},
        {"dot in a folder name", "p", R"([{"path": "/v1.2/detail", "multiplier": 1.0}])", "p <lora:detail:1.0>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json document      = base_document();
        // Set directly and not through a patch, since both values are replaced whole in each row.
        document["prompt"] = c.prompt;
        document["loras"]  = json::parse(c.loras);
        const std::string rendering = generation_info_to_webui(document.dump());
        // The base has an empty negative prompt, so the first line break ends the prompt line and
        // the items follow it.
        EXPECT_EQ(rendering.substr(0, rendering.find('\n')), c.first_line);
    }
}

// Checks the items on the last line, each row against the full text, so an item that is missing,
// surplus or out of order fails.
TEST(GenerationMetadata, ParameterItems) {
    struct Case {
        const char* name;
        const char* patch;
        const char* items;
    };
    // Custom sigmas override sample_steps with one step less than there are values: nine give 8,
    // and an empty list gives 0, not -1. A diffusion model wins over a plain model. The model
    // loses its folder and last extension ("/m/flux.dev.gguf" gives "/m/flux.dev" with the folder
    // kept), while the VAE is shown as written. A value holding a comma or colon is put in quotes
    // with its backslashes doubled, so that it cannot be taken for several items.
    const Case cases[] = {
        {"minimal", "{}", "Steps: 20, Sampler: Euler a, CFG scale: 7.0, Seed: 42, Size: 512x768, Version: veltrix"},
        {"custom sigmas count the steps",
         R"({"sample_params": {"custom_sigmas": [9, 8, 7, 6, 5, 4, 3, 2, 1]}})",
         "Steps: 8, Sampler: Euler a, CFG scale: 7.0, Seed: 42, Size: 512x768, Version: veltrix"},
        {"empty sigma list", R"({"sample_params": {"custom_sigmas": []}})",
         "Steps: 0, Sampler: Euler a, CFG scale: 7.0, Seed: 42, Size: 512x768, Version: veltrix"},
        {"unknown sampler and scheduler", R"({"sample_params": {"sample_method": "foo", "scheduler": "bar"}})",
         "Steps: 20, VELTRIX Sampler: foo, VELTRIX Schedule: bar, CFG scale: 7.0, Seed: 42, Size: 512x768, "
         "Version: veltrix"},
        {"named scheduler", R"({"sample_params": {"sample_method": "dpm++2m", "scheduler": "karras"}})",
         "Steps: 20, Sampler: DPM++ 2M, Schedule type: Karras, CFG scale: 7.0, Seed: 42, Size: 512x768, "
         "Version: veltrix"},
        {"diffusion model first, VAE, eta, clip skip",
         R"({"models": {"model": "/m/a.gguf", "diffusion_model": "/m/flux.dev.gguf", "vae": "ae.sft"},
             "sample_params": {"eta": 0.5}, "clip_skip": 2})",
         "Steps: 20, Sampler: Euler a, CFG scale: 7.0, Seed: 42, Size: 512x768, Model: /m/flux.dev, VAE: ae.sft, "
         "Eta: 0.5, Clip skip: 2, Version: veltrix"},
        {"models without a model file", R"({"models": {"vae": "ae.sft"}})",
         "Steps: 20, Sampler: Euler a, CFG scale: 7.0, Seed: 42, Size: 512x768, VAE: ae.sft, Version: veltrix"},
        {"clip skip 0", R"({"clip_skip": 0})",
         "Steps: 20, Sampler: Euler a, CFG scale: 7.0, Seed: 42, Size: 512x768, Version: veltrix"},
        {"hires disabled", R"({"hires": {"enabled": false, "target_width": 1024}})",
         "Steps: 20, Sampler: Euler a, CFG scale: 7.0, Seed: 42, Size: 512x768, Version: veltrix"},
        {"strength and hires: two denoising strengths, quoted upscaler",
         R"({"strength": 0.75, "hires": {"enabled": true, "target_width": 1024, "target_height": 1536,
             "steps": 10, "denoising_strength": 0.5, "upscaler": "a,b"}})",
         "Steps: 20, Sampler: Euler a, CFG scale: 7.0, Seed: 42, Size: 512x768, Denoising strength: 0.75, "
         "Hires resize: 1024x1536, Hires steps: 10, Denoising strength: 0.5, Hires upscaler: \"a,b\", "
         "Version: veltrix"},
        {"hires without steps", R"({"hires": {"enabled": true, "target_width": 0, "target_height": 0,
             "steps": 0, "denoising_strength": 0.7, "upscaler": "Latent"}})",
         "Steps: 20, Sampler: Euler a, CFG scale: 7.0, Seed: 42, Size: 512x768, Hires resize: 0x0, "
         "Denoising strength: 0.7, Hires upscaler: Latent, Version: veltrix"},
        {"model path with a colon is quoted", R"({"models": {"model": "C:\\m\\x.ckpt"}})",
         "Steps: 20, Sampler: Euler a, CFG scale: 7.0, Seed: 42, Size: 512x768, Model: \"C:\\\\m\\\\x\", "
         "Version: veltrix"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(items_line(generation_info_to_webui(patched(c.patch).dump())), c.items);
    }
}

// Three outcomes are told apart: a document that is not of the schema gives no rendering and no
// log line, text that is not JSON gives a warning, and a document of the schema with a missing key
// or an unfit number throws.
TEST(GenerationMetadata, DocumentsThatDoNotRender) {
    fe_test::FrontendLogCapture log;
    const std::string other_schema = patched(R"({"schema": "other/v1"})").dump();
    const std::string no_schema    = patched(R"({"schema": null})").dump();
    const std::string no_sampling  = patched(R"({"sample_params": null})").dump();
    // "[1,2]" is valid JSON whose root is no object; it has to be turned down without a lookup by
    // key, which would throw on an array.
    for (const std::string& text : {other_schema, no_schema, no_sampling, std::string("[1,2]")}) {
        EXPECT_EQ(generation_info_to_webui(text), "");
        // The image metadata falls back to the text as it came, so the document is kept even where
        // no rendering exists.
        EXPECT_EQ(generation_info_to_image_metadata(text), text);
    }
    // Has to come before the malformed text below, which does log. It also makes sure that
    // lines()[0] further down is the first of those warnings.
    EXPECT_TRUE(log.lines().empty());

    EXPECT_EQ(generation_info_to_webui(""), "");
    EXPECT_EQ(generation_info_to_image_metadata(""), "");

    EXPECT_EQ(generation_info_to_webui("{not json"), "");
    EXPECT_EQ(generation_info_to_image_metadata("{not json"), "{not json");
    // One call of each function gives two lines with the same prefix, since the image metadata is
    // built through the same rendering. The assertion also guards the access to lines()[0].
    ASSERT_EQ(media_test::count(log, "generation_info_to_webui: error '"), 2u);
    EXPECT_EQ(log.lines()[0].level, VX_LOG_WARN);
    EXPECT_NE(log.lines()[0].text.find("' parsing: '{not json'"), std::string::npos);

    // A document of the schema without a required key is the caller's error.
    EXPECT_THROW(generation_info_to_webui(patched(R"({"sample_params": {"sample_method": null}})").dump()),
                 json::out_of_range);
    EXPECT_THROW(generation_info_to_webui(patched(R"({"seed": null})").dump()), json::out_of_range);

    // So is a number that no 32-bit integer holds: it is range-checked before
    // it is converted, whether it is read for an item or for a condition.
    const std::string hires = R"({"hires": {"enabled": true, "target_width": 64, "target_height": 64, "steps": 1,
                                  "denoising_strength": 0.5, "upscaler": "Latent", )";
    // The values lie just past the 32-bit limits or far beyond them. 4294967296 is 2 to the power
    // of 32 and would wrap to 0 in a plain narrowing; 2147483648 and -2147483649 are one past
    // either end. The hires rows name a key for the second time, and the parser keeps the later
    // value, so the bad number replaces the good one from the prefix.
    const std::string patches[] = {
        R"({"width": 1e30})",
        R"({"height": -3e9})",
        R"({"width": 4294967296})",
        R"({"height": -2147483649})",
        R"({"clip_skip": 1e30})",
        hires + R"("target_width": 1e30}})",
        hires + R"("target_height": 2147483648}})",
        hires + R"("steps": -1e300}})",
    };
    for (const std::string& patch : patches) {
        SCOPED_TRACE(patch);
        EXPECT_THROW(generation_info_to_webui(patched(patch).dump()), json::out_of_range);
    }
    // Within the range a written float converts as the plain conversion does.
    EXPECT_EQ(items_line(generation_info_to_webui(patched(R"({"width": 512.0, "height": -2147483648})").dump())),
              "Steps: 20, Sampler: Euler a, CFG scale: 7.0, Seed: 42, Size: 512x-2147483648, Version: veltrix");
}

TEST(GenerationMetadata, ImageMetadataEndsWithTheDocument) {
    const std::string text = base_document().dump();
    // The document follows the last marker byte for byte, without quoting although it holds
    // commas, so everything after "VELTRIX: " can be parsed as JSON again.
    EXPECT_EQ(generation_info_to_image_metadata(text),
              "a cat\nSteps: 20, Sampler: Euler a, CFG scale: 7.0, Seed: 42, Size: 512x768, Version: veltrix, "
              "VELTRIX: " +
                  text);
}

TEST(GenerationMetadata, XmpPacket) {
    // The five characters special to XML are replaced; the two UTF-8 bytes of the accented letter
    // pass through unchanged.
    EXPECT_EQ(xml_escape("a&b<c>\"d\"'e'\xc3\xa9"), "a&amp;b&lt;c&gt;&quot;d&quot;&apos;e&apos;\xc3\xa9");
    // This text has no schema and would not render, yet the packet takes it, since it embeds the
    // raw text.
    const std::string packet = generation_xmp(R"({"prompt":"<&>"})");
    EXPECT_EQ(packet.rfind("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\"",
                           0),
              0u);
    const std::string tail = "<veltrix:parameters>{&quot;prompt&quot;:&quot;&lt;&amp;&gt;&quot;}"
                             "</veltrix:parameters></rdf:Description></rdf:RDF></x:xmpmeta>";
    // The sizes are unsigned: with a packet shorter than the tail the subtraction below would wrap
    // and substr would throw.
    ASSERT_GE(packet.size(), tail.size());
    EXPECT_EQ(packet.substr(packet.size() - tail.size()), tail);
    EXPECT_EQ(packet.find('\n'), std::string::npos);
}

TEST(GenerationMetadata, MergeAppendsPostprocessingPasses) {
    // Its keys are in alphabetical order, the order in which the JSON library dumps an object.
    // That lets the merged texts be compared as strings, and it is why "postprocess" stands before
    // "seed" in the expected text.
    const std::string upscale = R"({"kind":"upscale","upscale_factor":4})";
    struct Case {
        const char* name;
        std::string base;
        std::string merged;
    };
    const Case cases[] = {
        {"empty base gives the pass unchanged", "", upscale},
        {"first pass", R"({"seed":"1"})", R"({"postprocess":[{"kind":"upscale","upscale_factor":4}],"seed":"1"})"},
        {"null list", R"({"postprocess":null})", R"({"postprocess":[{"kind":"upscale","upscale_factor":4}]})"},
        {"third pass", R"({"postprocess":[{"n":1},{"n":2}]})",
         R"({"postprocess":[{"n":1},{"n":2},{"kind":"upscale","upscale_factor":4}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(merge_generation_info(c.base, upscale), c.merged);
    }
    // With an empty base the pass is handed back without being parsed, so even text that is not
    // JSON comes through.
    EXPECT_EQ(merge_generation_info("", "not json"), "not json");
    // A null list counts as absent and becomes an array, but another type such as a number is an
    // error and is not overwritten.
    EXPECT_THROW(merge_generation_info(R"({"postprocess":5})", upscale), json::type_error);
    EXPECT_THROW(merge_generation_info(R"({"a":1})", "not json"), json::parse_error);
}

TEST(GenerationMetadata, SeedOfADocument) {
    struct Case {
        const char* name;
        const char* text;
        int64_t seed;
    };
    // Once the key inpaint_params exists, the root seed is no longer considered: with "seed":"1"
    // beside an empty or null inpaint_params the result is -7, not 1. Digits are read up to the
    // first other character, so "  12abc" gives 12. One past INT64_MAX gives the fallback and is
    // not clamped to the limit.
    const Case cases[] = {
        {"empty text", "", -7},
        {"root seed", R"({"seed":"42"})", 42},
        {"negative seed", R"({"seed":"-5"})", -5},
        {"largest seed", R"({"seed":"9223372036854775807"})", INT64_MAX},
        {"leading blanks, trailing text", R"({"seed":"  12abc"})", 12},
        {"detailing pass reads its inpainting seed", R"({"seed":"1","inpaint_params":{"seed":"99"}})", 99},
        {"inpainting document without seed", R"({"seed":"1","inpaint_params":{}})", -7},
        {"null inpainting document", R"({"seed":"1","inpaint_params":null})", -7},
        {"no seed", R"({"prompt":"p"})", -7},
        {"root not an object", "[1]", -7},
        // A seed that cannot be read gives the fallback.
        {"seed text without digits", R"({"seed":"x"})", -7},
        {"seed past the 64-bit range", R"({"seed":"9223372036854775808"})", -7},
        {"seed that is a number", R"({"seed":42})", -7},
        {"null seed", R"({"seed":null})", -7},
        {"inpainting seed without digits", R"({"seed":"1","inpaint_params":{"seed":""}})", -7},
        // Neither does a text that is no JSON document.
        {"unterminated document", "{", -7},
        {"plain text", "Steps: 20, Seed: 42", -7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fallback -7 is no seed of any row, so a fallback cannot pass for a seed that was
        // read.
        EXPECT_EQ(generation_seed(c.text, -7), c.seed);
    }
}

TEST(GenerationMetadata, LoraPathsRelativeToTheLoraFolder) {
    // Taken at run time, so the rows that mix relative and absolute paths hold in whatever folder
    // the test is started.
    const std::string cwd = std::filesystem::current_path().string();
    struct Case {
        const char* name;
        std::string lora_dir;
        std::string path;
        std::string relative;
    };
    // Folder and path are made absolute and normalised before they are compared.
    // "/data/x/../loras/." becomes "/data/loras" and "/data/loras/./c/../d.safetensors" becomes
    // "/data/loras/d.safetensors", which leaves "d.safetensors". The test creates none of these
    // files, so the result cannot depend on their being there.
    const Case cases[] = {
        {"inside the folder", "/data/loras", "/data/loras/style/a.safetensors", "style/a.safetensors"},
        {"folder with a trailing separator", "/data/loras/", "/data/loras/a.safetensors", "a.safetensors"},
        {"outside the folder", "/data/loras", "/data/other/b.safetensors", "../other/b.safetensors"},
        {"unnormalised paths", "/data/x/../loras/.", "/data/loras/./c/../d.safetensors", "d.safetensors"},
        {"path relative to the working folder", cwd + "/loras", "loras/e.safetensors", "e.safetensors"},
        {"relative folder", "loras", cwd + "/loras/f.safetensors", "f.safetensors"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the same path in the three places where LoRAs are rewritten: the root, the
        // inpainting parameters and a postprocessing pass, there as an object with the key "k"
        // instead of an array. The second pass is the bare number 3, which has to be passed over
        // without an error.
        json document = {{"loras", {{{"path", c.path}, {"multiplier", 1.0}}}},
                         {"inpaint_params", {{"loras", {{{"path", c.path}}}}}},
                         {"postprocess", {{{"loras", {{"k", {{"path", c.path}}}}}}, 3}}};
        const json out = json::parse(generation_info_with_relative_lora_paths(document.dump(), c.lora_dir));
        EXPECT_EQ(out["loras"][0]["path"], c.relative);
        // Only the path may change; the other keys of the entry stay.
        EXPECT_EQ(out["loras"][0]["multiplier"], 1.0);
        EXPECT_EQ(out["inpaint_params"]["loras"][0]["path"], c.relative);
        EXPECT_EQ(out["postprocess"][0]["loras"]["k"]["path"], c.relative); // LoRAs as an object
        EXPECT_EQ(out["postprocess"][1], 3);
    }

    const std::string text = R"({"loras":[{"path":"/a/b.safetensors"}]})";
    // An empty folder switches the rewriting off, and the text comes back as it was.
    EXPECT_EQ(generation_info_with_relative_lora_paths(text, ""), text);
    EXPECT_EQ(generation_info_with_relative_lora_paths("", "/a"), "");
    // An empty path stays empty.
    EXPECT_EQ(generation_info_with_relative_lora_paths(R"({"loras":[{"path":""}]})", "/a"), R"({"loras":[{"path":""}]})");
    // Unlike the rendering, which logs a warning for malformed text, this function lets the parse
    // error through to its caller.
    EXPECT_THROW(generation_info_with_relative_lora_paths("{", "/a"), json::parse_error);
}

// The server holds the library's documents as values from the first parse on:
// every value form gives what its text form gives for the text the library
// wrote, so no image file or job answer changes by a byte.
TEST(GenerationMetadata, ValueFormsAgreeWithTheTextForms) {
    // A result, or the error the JSON library raised.
    const auto outcome = [](const auto& make) -> std::string {
        // Turning the exception into text lets two forms that fail alike compare as equal. An
        // exception of another type is not caught and fails the test.
        try {
            return make();
        } catch (const json::exception& e) {
            return std::string("error: ") + e.what();
        }
    };
    const std::string post = R"({"kind":"upscale","upscale_factor":4})";
    const auto documents   = library_documents();
    // Without this an unreadable fixture would give an empty map, and the loop would pass without
    // having compared anything.
    ASSERT_GE(documents.size(), 10u);
    for (const auto& entry : documents) {
        SCOPED_TRACE(entry.first);
        const std::string& text = entry.second;
        const json document = json::parse(text);
        EXPECT_EQ(outcome([&] { return image_metadata_text(document); }),
                  outcome([&] { return generation_info_to_image_metadata(text); }));
        EXPECT_EQ(document_seed(document, -7), generation_seed(text, -7));

        // A copy, since the value form edits its argument in place and the original is needed
        // again for the merge below.
        json relative = document;
        make_lora_paths_relative(relative, "/data/loras");
        EXPECT_EQ(relative.dump(), generation_info_with_relative_lora_paths(text, "/data/loras"));

        json merged = document;
        append_postprocess(merged, json::parse(post));
        EXPECT_EQ(merged.dump(), merge_generation_info(text, post));
    }
    // A null value stands for the empty text of the text form.
    EXPECT_EQ(image_metadata_text(json()), "");
    json none;
    // Appending to a null value has to leave the pass itself, not a list that holds it, just as
    // merging into an empty base does.
    append_postprocess(none, json::parse(post));
    EXPECT_EQ(none.dump(), merge_generation_info("", post));
}

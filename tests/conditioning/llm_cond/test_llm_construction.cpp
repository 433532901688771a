// Construction of the LLM conditioner per model version on synthetic
// catalogues: architecture, vision scan, tokenizer choice, the further
// runners, the required-tokenizer and connector messages, and the check of
// an external tokenizer against the fixed template start indices.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conditioning/llm_cond/llm_cond_fixture.h"
#include "conditioning/llm_cond/llm_settings_fixture.h"
#include "conditioning/llm_conditioner.h"
#include "registry/model_registry.h"
#include "support/capture.h"
#include "support/t5_catalogue.h"
#include "support/test_residency_manager.h"
#include "tokenizers/mistral_tokenizer.h"
#include "tokenizers/qwen2_tokenizer.h"
#include "tokenizers/tokenizer_config.h"

namespace {

using LLM::LLMArch;

// Builds LLMEmbedder for many model versions on tiny synthetic catalogues and checks which parts
// it chose or which message it failed with. make() joins the version's settings, a catalogue and a
// fresh residency manager; failure() wraps it and turns the outcome into a string, so tables of
// cases can compare messages directly. No weight values are set, so the tests stop at construction
// and parameter listing and never condition a prompt. Tests of external tokenizers pass a JSON
// description through TokenizerConfig.
constexpr int64_t kQwenVocab = 151936;

// The vision argument is only the builder's request. What the embedder makes of it also depends on
// the architecture and the stored weights, so tests read enable_vision and
// supports_prompt_images() back.
std::unique_ptr<LLMEmbedder> make(VXVersion version, const TensorStorageMap& catalogue, bool vision = false,
                                  const TokenizerConfig& tokenizers = TokenizerConfig()) {
    return std::make_unique<LLMEmbedder>(vx_test::helper_backend(), catalogue, vx_test::llm_settings(version),
                                         vision, std::make_shared<vx_test::TestResidencyManager>(), tokenizers);
}

// The message construction fails with, or "ok".
std::string failure(VXVersion version, const TensorStorageMap& catalogue,
                    const TokenizerConfig& tokenizers = TokenizerConfig()) {
    try {
        // The embedder is dropped at once, since only the outcome counts. An exception other than
        // std::runtime_error is not turned into text and fails the calling test.
        make(version, catalogue, false, tokenizers);
        return "ok";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

// A tiny BPE description (a, b, <s>, </s>) in a file of its own.
std::string tiny_tokenizer_file() {
    nlohmann::json d;
    d["model"]["type"]   = "BPE";
    d["model"]["vocab"]  = {{"a", 0}, {"b", 1}, {"<s>", 2}, {"</s>", 3}};
    d["model"]["merges"] = nlohmann::json::array();
    const std::string path = vx_test::temp_dir() + "/tiny.json";
    // The stream closes with this statement, so the file can be read as soon as the path is
    // returned. Later calls rewrite the same path with the same content.
    std::ofstream(path, std::ios::binary) << d.dump();
    return path;
}

enum class Tok { qwen2, mistral };

TEST(LLMConditionerConstruction, PerVersionSetup) {
    struct Case {
        VXVersion version;
        LLMArch arch;
        // Whether a tower in the catalogue turns vision on by itself, with make() called without a
        // vision request.
        bool vision_scan;
        Tok tokenizer;
    };
    const Case cases[] = {
        {VERSION_LINGBOT_VIDEO, LLMArch::QWEN3_VL, true, Tok::qwen2},
        {VERSION_QWEN_IMAGE, LLMArch::QWEN2_5_VL, true, Tok::qwen2},
        {VERSION_QWEN_IMAGE_LAYERED, LLMArch::QWEN2_5_VL, true, Tok::qwen2},
        {VERSION_QWEN_IMAGE_2_1, LLMArch::QWEN3_VL, true, Tok::qwen2},
        {VERSION_HUNYUAN_VIDEO, LLMArch::QWEN2_5_VL, true, Tok::qwen2},
        {VERSION_FLUX2, LLMArch::MISTRAL_SMALL_3_2, false, Tok::mistral},
        {VERSION_FLUX2_KLEIN, LLMArch::QWEN3, false, Tok::qwen2},
        {VERSION_Z_IMAGE, LLMArch::QWEN3, false, Tok::qwen2},
        {VERSION_Z_IMAGE_L2P, LLMArch::QWEN3, false, Tok::qwen2},
        {VERSION_BOOGU_IMAGE, LLMArch::QWEN3_VL, true, Tok::qwen2},
        {VERSION_OVIS_IMAGE, LLMArch::QWEN3, false, Tok::qwen2},
        {VERSION_ERNIE_IMAGE, LLMArch::MINISTRAL_3_3B, false, Tok::mistral},
        {VERSION_LONGCAT_IMAGE, LLMArch::QWEN2_5_VL, true, Tok::qwen2},
        {VERSION_IDEOGRAM4, LLMArch::QWEN3_VL, true, Tok::qwen2},
        {VERSION_SEFI_IMAGE, LLMArch::QWEN3_VL, true, Tok::qwen2},
        {VERSION_KREA2, LLMArch::QWEN3_VL, true, Tok::qwen2},
        {VERSION_MAGE_FLOW, LLMArch::QWEN3_VL, true, Tok::qwen2},
        {VERSION_IRIS_3B, LLMArch::QWEN3_VL, true, Tok::qwen2},
        {VERSION_FLUX3_IMAGE_KLEIN, LLMArch::QWEN3_VL, true, Tok::qwen2},
        {VERSION_FIBO2, LLMArch::QWEN3_VL, true, Tok::qwen2},
        {VERSION_SD1, LLMArch::QWEN2_5_VL, true, Tok::qwen2}, // any other version
    };
    for (const Case& c : cases) {
        // Failures inside the loop would otherwise not say which version they belong to.
        SCOPED_TRACE(int(c.version));
        // The builder does not ask for vision; the catalogue holds a tower.
        const auto cond = make(c.version, vx_test::tiny_llm_catalogue(vx_test::tiny_llm(c.arch), true));
        EXPECT_EQ(cond->settings_.version, c.version);
        EXPECT_EQ(cond->llm_->config.arch, c.arch);
        EXPECT_EQ(cond->llm_->enable_vision, c.vision_scan);
        EXPECT_EQ(cond->supports_prompt_images(), c.vision_scan);
        if (c.tokenizer == Tok::mistral) {
            // The cast gives null for any other tokenizer class, so a non-null result proves the
            // choice.
            EXPECT_NE(dynamic_cast<MistralTokenizer*>(cond->tokenizer_.get()), nullptr);
        } else {
            EXPECT_NE(dynamic_cast<Qwen2Tokenizer*>(cond->tokenizer_.get()), nullptr);
        }
        // The catalogue has neither glyph encoder nor connector entries, so both stay unset, even
        // for Hunyuan Video, which takes a glyph encoder when one is stored.
        EXPECT_FALSE(cond->t5_);
        EXPECT_FALSE(cond->connector_);
    }
}

TEST(LLMConditionerConstruction, VisionRequestAndPromptImages) {
    // A text-only Qwen3 encoder never takes prompt images, even with a tower
    // stored and asked for.
    const auto klein_cat = vx_test::tiny_llm_catalogue(vx_test::tiny_llm(LLMArch::QWEN3), true);
    EXPECT_FALSE(make(VERSION_FLUX2_KLEIN, klein_cat)->llm_->enable_vision);
    // With the tower stored and requested, the architecture alone decides the answer.
    EXPECT_FALSE(make(VERSION_FLUX2_KLEIN, klein_cat, true)->supports_prompt_images());
    // A Qwen3-VL encoder without vision weights cannot either, whatever the builder asks.
    const auto boogu_cat = vx_test::tiny_llm_catalogue(vx_test::tiny_llm(LLMArch::QWEN3_VL), false);
    // The opposite case: the architecture could take images, but the request cannot make up for
    // absent weights.
    EXPECT_FALSE(make(VERSION_BOOGU_IMAGE, boogu_cat, true)->supports_prompt_images());
    EXPECT_FALSE(make(VERSION_BOOGU_IMAGE, boogu_cat)->llm_->enable_vision);
}

TEST(LLMConditionerConstruction, RequiredTokenizerFiles) {
    // The message comes first, even for an empty catalogue.
    EXPECT_EQ(failure(VERSION_MOSS_IMAGE, {}),
              "MOSS-Image requires the official Qwen3.5 tokenizer.json; pass --tokenizer FILE or set the tokenizer "
              "context option");
    EXPECT_EQ(failure(VERSION_PID, {}),
              "PiD requires an external Gemma 2 tokenizer.json; pass --tokenizer FILE or set the tokenizer context "
              "option");
    EXPECT_EQ(failure(VERSION_LENS, {}),
              "Lens requires an external GPT-OSS tokenizer.json; pass --tokenizer FILE or set the tokenizer context "
              "option");
}

TEST(LLMConditionerConstruction, ExternalTokenizerTakesThePadId) {
    const TokenizerConfig tokenizers(tiny_tokenizer_file().c_str());
    for (VXVersion v : {VERSION_FLUX2, VERSION_ERNIE_IMAGE}) {
        SCOPED_TRACE(int(v));
        const auto cond = make(v, vx_test::tiny_llm_catalogue(vx_test::tiny_llm(vx_test::llm_settings(v).arch), false),
                               false, tokenizers);
        // The external description must replace the built-in Mistral tokenizer that both versions
        // get in PerVersionSetup.
        EXPECT_EQ(dynamic_cast<MistralTokenizer*>(cond->tokenizer_.get()), nullptr);
        // The file's vocabulary ends at id 3, so 11 cannot come from it; it is the pad id that
        // llm_pad_id() gives for both architectures.
        EXPECT_EQ(cond->tokenizer_->pad_token_id(), 11);
    }
    EXPECT_NO_THROW(tokenizers.validate_usage());
    // The pad ids of the other architectures.
    const std::pair<LLMArch, int> pads[] = {
        {LLMArch::QWEN2_5_VL, 151643}, {LLMArch::QWEN3, 151643},     {LLMArch::QWEN3_VL, 151643},
        {LLMArch::QWEN3_5, 248044},    {LLMArch::GEMMA2_2B, 0},      {LLMArch::GPT_OSS_20B, 199999},
        {LLMArch::MINISTRAL_3_3B, 11}, {LLMArch::MISTRAL_SMALL_3_2, 11},
    };
    for (const auto& [arch, pad] : pads) {
        EXPECT_EQ(llm_pad_id(arch), pad) << LLM::llm_arch_to_str[int(arch)];
    }
}

// The template pieces behind the fixed start indices encode as counted under
// the Qwen tokenizer (the start index equals the count but for Ovis Image,
// which keeps the opener's last id).
TEST(LLMConditionerConstruction, FixedStartsMatchTheBuiltInTokenizer) {
    Qwen2Tokenizer tokenizer;
    for (VXVersion v : {VERSION_QWEN_IMAGE, VERSION_QWEN_IMAGE_LAYERED, VERSION_MAGE_FLOW, VERSION_HUNYUAN_VIDEO,
                        VERSION_OVIS_IMAGE, VERSION_LONGCAT_IMAGE, VERSION_KREA2}) {
        const auto pieces = vx_test::llm_settings(v).fixed_starts;
        // An empty list would let the loop below pass without checking anything.
        ASSERT_FALSE(pieces.empty()) << int(v);
        for (const auto& start : pieces) {
            // A fresh vector for each piece, so its size counts that piece alone.
            std::vector<int> ids;
            ASSERT_TRUE(tokenizer.encode(start.piece, ids, nullptr));
            EXPECT_EQ(int(ids.size()), start.ids) << int(v) << " " << std::string(start.piece).substr(0, 60);
        }
    }
    // The count is 29 ids; as the opener's last id is kept, the start index itself is 28.
    EXPECT_EQ(vx_test::llm_settings(VERSION_OVIS_IMAGE).fixed_starts[0].ids, 29);
    EXPECT_TRUE(vx_test::llm_settings(VERSION_Z_IMAGE).fixed_starts.empty());
}

TEST(LLMConditionerConstruction, ExternalTokenizerMustMatchFixedStarts) {
    // 28 layers are enough for the versions loaded below, as Hunyuan Video reads hidden layer 26.
    // The large vocabulary replaces the fixture's default of 16 and has room for Qwen ids such as
    // the pad id 151643.
    const auto catalogue =
        vx_test::tiny_llm_catalogue(vx_test::tiny_llm(LLMArch::QWEN2_5_VL, 32, 28, kQwenVocab), false);
    // The published Qwen description encodes the templates as the model expects.
    const TokenizerConfig qwen(VX_TOKENIZER_JSON_DIR "/qwen2_5.json");
    for (VXVersion v : {VERSION_QWEN_IMAGE, VERSION_HUNYUAN_VIDEO, VERSION_LONGCAT_IMAGE}) {
        EXPECT_EQ(failure(v, catalogue, qwen), "ok") << int(v);
    }
    // Another vocabulary does not, and the load fails naming the version.
    const TokenizerConfig tiny(tiny_tokenizer_file().c_str());
    const std::string message = failure(VERSION_QWEN_IMAGE, catalogue, tiny);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(message.rfind("Qwen Image: the external tokenizer ", 0), 0u) << message;
    // Versions that count their start per call or start at 0 take it.
    EXPECT_EQ(failure(VERSION_Z_IMAGE, vx_test::tiny_llm_catalogue(vx_test::tiny_llm(LLMArch::QWEN3, 32, 36, kQwenVocab),
                                                                   false),
                      tiny),
              "ok");
}

TensorStorageMap zoduruv_catalogue(int64_t hidden, int64_t layers, bool connector) {
    TensorStorageMap map = vx_test::tiny_llm_catalogue(vx_test::tiny_llm(LLMArch::QWEN3_VL, hidden, layers), false);
    if (connector) {
        // The presence of this entry is what brings the connector into play. Its 5120 equals the
        // width of the larger encoder, which loads without a connector.
        vx_test::add_f32_entry(map, "text_encoders.ph3_image_connector.proj.weight", {12800, 5120});
    }
    return map;
}

TEST(LLMConditionerConstruction, ZoduRuvEncodersAndConnector) {
    // Both depths load at width 5120 without a connector, while 40 layers at the same width are
    // refused in the table below.
    for (int64_t layers : {50, 64}) {
        const auto cond = make(VERSION_ZODURUV_U3, zoduruv_catalogue(5120, layers, false));
        EXPECT_FALSE(cond->connector_);
    }
    const auto with_connector = make(VERSION_R_E3_RAVAV, zoduruv_catalogue(2560, 36, true));
    ASSERT_TRUE(with_connector->connector_);
    std::map<std::string, ggml_tensor*> params;
    with_connector->get_param_tensors(params);
    EXPECT_EQ(params.count("text_encoders.ph3_image_connector.proj.weight"), 1u);
    std::map<std::string, ggml_tensor*> split;
    with_connector->get_layer_split_param_tensors(split);
    // The connector is listed among all parameters but kept out of the layer-split list, unlike
    // the glyph encoder of Hunyuan Video, which appears in both.
    EXPECT_EQ(split.count("text_encoders.ph3_image_connector.proj.weight"), 0u);

    // The shared tail of the message; each case puts its version's name in front.
    const std::string wrong_size =
        " requires the ZoduRuv-U3 Qwen3-VL-32B text encoder or Qwen3-VL-4B with the R-E3-Ravav text connector";
    struct Case {
        VXVersion version;
        int64_t hidden, layers;
        bool connector;
        std::string message;
    };
    // With a connector, only width 2560 with 36 layers is accepted: the 5120 x 64 encoder, which
    // loads alone, is refused, and so is one with 35 layers. Without a connector, width 2560 gets
    // the request for one at 36 layers and at 2 alike. Other sizes get the general message.
    const Case cases[] = {
        {VERSION_ZODURUV_U3, 5120, 64, true, "The R-E3-Ravav text connector requires the Qwen3-VL-4B text encoder"},
        {VERSION_RORORUV_A3_VEDID, 2560, 35, true,
         "The R-E3-Ravav text connector requires the Qwen3-VL-4B text encoder"},
        {VERSION_ZODURUV_U3, 2560, 36, false,
         "ZoduRuv-U3 with Qwen3-VL-4B requires the R-E3-Ravav text connector; pass it with --embeddings-connectors "
         "or use the ZoduRuv-U3 Qwen3-VL-32B text encoder"},
        {VERSION_R_E3_RAVAV, 2560, 2, false,
         "R-E3-Ravav with Qwen3-VL-4B requires the R-E3-Ravav text connector; pass it with --embeddings-connectors "
         "or use the ZoduRuv-U3 Qwen3-VL-32B text encoder"},
        {VERSION_RORORUV_A3_VEDID, 5120, 40, false, "RoroRuv-A3-Vedid" + wrong_size},
        {VERSION_ZODURUV_U3, 32, 1, false, "ZoduRuv-U3" + wrong_size},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure(c.version, zoduruv_catalogue(c.hidden, c.layers, c.connector)), c.message)
            << c.hidden << " x " << c.layers;
    }
}

// An encoder without the hidden layers a version stacks fails the load
// naming them, instead of conditioning on its final output.
TEST(LLMConditionerConstruction, EncodersWithoutTheReadLayersAreRefused) {
    struct Case {
        VXVersion version;
        int64_t layers;
        std::string message; // "ok": loads
    };
    // A hidden layer number may equal the layer count: Z-Image reads 35, which fails with 34
    // layers and loads with 35. The message names only the absent ones, so Flux.2 with 25 layers
    // reports just 30, and Lens with 12 reports 18 and 24.
    const Case cases[] = {
        {VERSION_Z_IMAGE, 34, "Z-Image reads hidden layers the text encoder does not have: 35 (it has 34)"},
        {VERSION_Z_IMAGE, 35, "ok"},
        {VERSION_FLUX2, 25, "Flux.2 reads hidden layers the text encoder does not have: 30 (it has 25)"},
        {VERSION_LENS, 12, "Lens reads hidden layers the text encoder does not have: 18, 24 (it has 12)"},
        {VERSION_HUNYUAN_VIDEO, 1, "Hunyuan Video reads hidden layers the text encoder does not have: 26 (it has 1)"},
        {VERSION_QWEN_IMAGE_2_1, 1, "ok"}, // its last layer
        {VERSION_QWEN_IMAGE, 1, "ok"},     // the final output
    };
    for (const Case& c : cases) {
        // Taken from the settings so that the tiny encoder has the architecture the version
        // expects, leaving the layer count as the only thing that can fail.
        const LLMArch arch = vx_test::llm_settings(c.version).arch;
        const std::string file = c.version == VERSION_LENS ? tiny_tokenizer_file() : ""; // Lens requires one
        // The string is declared first and outlives the config, so the pointer stays valid through
        // the load. Null means no external tokenizer, which every version here but Lens accepts.
        const TokenizerConfig tokenizers(file.empty() ? nullptr : file.c_str());
        EXPECT_EQ(
            failure(c.version, vx_test::tiny_llm_catalogue(vx_test::tiny_llm(arch, 32, c.layers), false), tokenizers),
            c.message)
            << vx_version_name(c.version) << " with " << c.layers << " layers";
    }
}

TEST(LLMConditionerConstruction, HunyuanVideoGlyphEncoderWhenStored) {
    TensorStorageMap catalogue = vx_test::tiny_llm_catalogue(vx_test::tiny_llm(LLMArch::QWEN2_5_VL), false);
    std::map<std::string, ggml_tensor*> params;
    // The embedder is a temporary that is gone after this statement, so the tensor pointers left
    // in the map must not be followed; the loop reads only the names.
    make(VERSION_HUNYUAN_VIDEO, catalogue)->get_param_tensors(params);
    for (const auto& [name, t] : params) {
        EXPECT_EQ(name.rfind("text_encoders.llm.", 0), 0u) << name;
    }

    vx_test::add_t5_entries(catalogue, "text_encoders.t5xxl.transformer", {32, 64, 48, 300, 1}, false);
    const auto cond = make(VERSION_HUNYUAN_VIDEO, catalogue);
    // Fatal on failure, because the checks below need the glyph encoder to exist.
    ASSERT_TRUE(cond->t5_);
    // Pointers from the earlier embedder must go, or the comparison with the split list would meet
    // stale entries.
    params.clear();
    cond->get_param_tensors(params);
    EXPECT_EQ(params.count("text_encoders.t5xxl.transformer.shared.weight"), 1u);
    std::map<std::string, ggml_tensor*> split;
    cond->get_layer_split_param_tensors(split);
    // The maps compare names and pointers, so both calls must list the very same tensors, glyph
    // encoder included.
    EXPECT_EQ(split, params);
    // Other versions leave the glyph encoder alone.
    EXPECT_FALSE(make(VERSION_QWEN_IMAGE, catalogue)->t5_);
}

} // namespace

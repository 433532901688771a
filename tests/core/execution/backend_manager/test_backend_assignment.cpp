// Assignment texts: the grammar of defaults and module=value items, the module
// aliases, the error texts, and the on/off/auto switches of flash attention
// and direct convolution.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/execution/backend_assignment.h"

namespace {

using Entries = std::map<VXBackendModule, std::string>;

// Copies the stored entries into an ordered map so they can be compared with a literal. It shows
// explicit entries and leaves out the default, so a module that merely falls back to the default
// does not appear.
Entries entries_of(const VXBackendAssignment& a) { return Entries(a.module_backends.begin(), a.module_backends.end()); }

TEST(BackendAssignment, GrammarOfDefaultsAndModuleItems) {
    // A bare item sets the default, and so do the keys default, all and * in any case. Of two bare
    // items the later wins, so "cuda0, vulkan0" gives vulkan0. Empty items between commas are
    // skipped. In " Vae =  CUDA0 , clip_vision=a, Clip-Vision=B" blanks around key and value are
    // dropped, and both spellings of the second key reach one module, which ends as B.
    const struct {
        const char* text;
        const char* default_backend;
        Entries     modules;
    } cases[] = {
        {"", "", {}},
        {"   ", "", {}},
        {"cpu", "cpu", {}},
        {"cuda0, vulkan0", "vulkan0", {}},
        {",, cpu ,,", "cpu", {}},
        {"clip=cpu,vae=mtl", "", {{VX_BACKEND_MODULE_TE, "cpu"}, {VX_BACKEND_MODULE_VAE, "mtl"}}},
        {"DEFAULT=cpu", "cpu", {}},
        {"All=cpu", "cpu", {}},
        {"*=cpu", "cpu", {}},
        {"Text_Encoder=cpu", "", {{VX_BACKEND_MODULE_TE, "cpu"}}},
        // Values keep their case; a later item for a module replaces the earlier one.
        {" Vae =  CUDA0 , clip_vision=a, Clip-Vision=B", "",
         {{VX_BACKEND_MODULE_VAE, "CUDA0"}, {VX_BACKEND_MODULE_CLIP_VISION, "B"}}},
        {"gpu,diffusion=cuda0&cuda1", "gpu", {{VX_BACKEND_MODULE_DIFFUSION, "cuda0&cuda1"}}},
        // Only the first '=' splits.
        {"te=a=b", "", {{VX_BACKEND_MODULE_TE, "a=b"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        VXBackendAssignment a;
        // The record starts with old values so that a successful parse is seen to replace it as a
        // whole. Even the empty text must clear both the default and the upscaler entry.
        a.set_default("stale");
        a.set_module(VX_BACKEND_MODULE_UPSCALER, "stale");
        // Success must leave the error string alone, so a caller cannot use its content to tell
        // whether the parse worked.
        std::string error = "untouched";
        ASSERT_TRUE(vx_parse_backend_assignment(c.text, &a, &error));
        EXPECT_EQ(error, "untouched");
        EXPECT_EQ(a.default_backend, c.default_backend);
        EXPECT_EQ(entries_of(a), c.modules);
        // A record is empty when it has neither a default nor a module entry; one of the two is
        // enough to make it non-empty.
        EXPECT_EQ(a.empty(), c.default_backend[0] == '\0' && c.modules.empty());
    }
}

TEST(BackendAssignment, GetFallsBackToTheDefaultOnlyWithoutAnEntry) {
    VXBackendAssignment a;
    ASSERT_TRUE(vx_parse_backend_assignment("clip=cpu,vae=mtl", &a));
    // With neither an entry nor a default, get returns an empty string, the same answer as for the
    // blank entry set further down.
    EXPECT_EQ(a.get(VX_BACKEND_MODULE_DIFFUSION), "");
    EXPECT_EQ(a.get(VX_BACKEND_MODULE_TE), "cpu");
    a.set_default("  cuda0 ");
    EXPECT_EQ(a.get(VX_BACKEND_MODULE_DIFFUSION), "cuda0");
    // A blank value is trimmed and stored, not treated as a removal. The module therefore stops
    // following the default cuda0 and reads as empty.
    a.set_module(VX_BACKEND_MODULE_DIFFUSION, "   ");
    EXPECT_EQ(a.get(VX_BACKEND_MODULE_DIFFUSION), ""); // an empty entry of its own wins
    EXPECT_FALSE(a.empty());
}

TEST(BackendAssignment, EveryModuleAlias) {
    const struct {
        VXBackendModule module;
        const char*     name;
        // Accepted keys for the module, separated by single spaces. Spellings such as "T5-XXL" and
        // "U-Net" show that case and dashes are ignored in module keys.
        const char*     keys;
    } table[] = {
        {VX_BACKEND_MODULE_DIFFUSION, "diffusion", "diffusion dit unet model DiT U-Net"},
        {VX_BACKEND_MODULE_TE, "te",
         "te clip text textencoder textencoders conditioner cond llm t5 t5xxl text_encoder T5-XXL"},
        {VX_BACKEND_MODULE_CLIP_VISION, "clip_vision", "clipvision vision clip_vision Clip-Vision"},
        {VX_BACKEND_MODULE_VAE, "vae", "vae firststage autoencoder tae first_stage"},
        {VX_BACKEND_MODULE_CONTROLNET, "controlnet", "controlnet control control_net"},
        {VX_BACKEND_MODULE_PHOTOMAKER, "photomaker", "photomaker photomakerid pmid photo photo_maker_id"},
        {VX_BACKEND_MODULE_UPSCALER, "upscaler", "upscaler esrgan hires"},
        {VX_BACKEND_MODULE_DETECTOR, "detector", "detector adetailer yolo"},
        {VX_BACKEND_MODULE_AUDIO_ENCODER, "audio_encoder", "audioencoder audio audio_encoder"},
    };
    for (const auto& row : table) {
        EXPECT_STREQ(vx_backend_module_name(row.module), row.name);
        std::string keys = row.keys;
        size_t      pos  = 0;
        // Cuts out one key per pass. For "vae firststage" the first pass has end 3, takes "vae"
        // and moves pos to 4. After the last key find returns npos, min turns that into the
        // string's size, and pos lands one past it, which ends the loop.
        while (pos < keys.size()) {
            const size_t      end = std::min(keys.find(' ', pos), keys.size());
            const std::string key = keys.substr(pos, end - pos);
            pos                   = end + 1;
            // A new record for each key, so the single expected entry cannot be left over from the
            // key before.
            VXBackendAssignment a;
            ASSERT_TRUE(vx_parse_backend_assignment(key + "=x", &a)) << key;
            EXPECT_EQ(entries_of(a), (Entries{{row.module, "x"}})) << key;
        }
    }
    // The table lists nine modules, and neither 9 nor -1 is one of them. Such values must still
    // give printable text, not a null pointer or a read outside a table.
    EXPECT_STREQ(vx_backend_module_name(static_cast<VXBackendModule>(9)), "unknown");
    EXPECT_STREQ(vx_backend_module_name(static_cast<VXBackendModule>(-1)), "unknown");
}

TEST(BackendAssignment, ErrorsNameTheItemOrKeyAndKeepEarlierItems) {
    // An unknown key is quoted as it was written, with its case and dashes. A malformed item is
    // quoted whole after trimming its ends, so "te = " is reported as 'te ='.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"Foo=cpu", "unknown backend module 'Foo'"},
        {"De-fault=cpu", "unknown backend module 'De-fault'"}, // dashes go only for module keys
        {"vae=", "invalid backend assignment 'vae='"},
        {"  =cpu  ", "invalid backend assignment '=cpu'"},
        {"te = ", "invalid backend assignment 'te ='"},
    };
    for (const auto& c : cases) {
        VXBackendAssignment a;
        std::string         error;
        EXPECT_FALSE(vx_parse_backend_assignment(c.text, &a, &error)) << c.text;
        EXPECT_EQ(error, c.error);
    }
    VXBackendAssignment a;
    // Items are applied from left to right until one fails: cpu and te=cuda0 are stored, foo stops
    // the parse, and vae=mtl is not reached. A failed call thus leaves a partly filled record,
    // unlike the switch parsers tested below. The error pointer may be null.
    EXPECT_FALSE(vx_parse_backend_assignment("cpu,te=cuda0,foo=x,vae=mtl", &a, nullptr));
    EXPECT_EQ(a.default_backend, "cpu");
    EXPECT_EQ(entries_of(a), (Entries{{VX_BACKEND_MODULE_TE, "cuda0"}}));
    // A null record is refused with false even though the text itself is valid.
    EXPECT_FALSE(vx_parse_backend_assignment("cpu", nullptr, nullptr));
}

TEST(OperationAssignment, AcceptedSwitches) {
    const struct {
        // Selects direct convolution when true and flash attention when false. The two share one
        // grammar but accept different modules and word their errors differently.
        bool        direct;
        const char* text;
        // An empty text or one with module items alone gives "auto" here, whereas the plain
        // back-end grammar leaves the default empty.
        const char* default_mode;
        Entries     modules;
    } cases[] = {
        {false, "", "auto", {}},
        {false, "on", "on", {}},
        {false, "auto,te=off,vae=on", "auto", {{VX_BACKEND_MODULE_TE, "off"}, {VX_BACKEND_MODULE_VAE, "on"}}},
        {false, "off,,diffusion=on", "off", {{VX_BACKEND_MODULE_DIFFUSION, "on"}}},
        {false, "all=on", "on", {}},
        {false, "clip_vision=off,audio=on,control=auto,te=on,te=off", "auto",
         {{VX_BACKEND_MODULE_CLIP_VISION, "off"},
          {VX_BACKEND_MODULE_AUDIO_ENCODER, "on"},
          {VX_BACKEND_MODULE_CONTROLNET, "auto"},
          {VX_BACKEND_MODULE_TE, "off"}}},
        {true, "off,diffusion=on,vae=auto,controlnet=off", "off",
         {{VX_BACKEND_MODULE_DIFFUSION, "on"}, {VX_BACKEND_MODULE_VAE, "auto"}, {VX_BACKEND_MODULE_CONTROLNET, "off"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        VXBackendAssignment a;
        std::string         error;
        ASSERT_TRUE(parse_operation_assignment(c.text, &a, &error, c.direct)) << error;
        EXPECT_EQ(a.default_backend, c.default_mode);
        EXPECT_EQ(entries_of(a), c.modules);
    }
}

TEST(OperationAssignment, RejectedSwitchesLeaveTheRecordAsItWas) {
    const struct {
        bool        direct;
        const char* text;
        const char* error;
    } cases[] = {
        {false, "upscaler=on", "flash attention is not configurable for module 'upscaler'"},
        {false, "photomaker=off", "flash attention is not configurable for module 'photomaker'"},
        {false, "ON", "invalid flash attention mode 'ON': expected on, off, or auto"},
        {false, "te=yes", "invalid flash attention mode 'yes': expected on, off, or auto"},
        {false, "te=on,foo=on", "unknown backend module 'foo'"},
        {false, "te=", "invalid backend assignment 'te='"},
        {true, "te=on", "direct convolution is not configurable for module 'te'"},
        {true, "clip_vision=on", "direct convolution is not configurable for module 'clip_vision'"},
        {true, "enabled", "invalid direct convolution mode 'enabled': expected on, off, or auto"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        VXBackendAssignment a;
        // These values must survive every failed parse. "te=on,foo=on" is the telling case: its
        // first item is valid, so writing items into the record as they are read would leave a te
        // entry behind. Changes may reach the record after the whole text has passed.
        a.set_default("on");
        a.set_module(VX_BACKEND_MODULE_VAE, "off");
        std::string error;
        // Goes through the two named entry points, where the test above calls the shared parser
        // with a flag. This ties each entry point to its own module list and wording.
        EXPECT_FALSE(c.direct ? vx_parse_conv_direct_assignment(c.text, &a, &error)
                              : vx_parse_flash_attention_assignment(c.text, &a, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(a.default_backend, "on");
        EXPECT_EQ(entries_of(a), (Entries{{VX_BACKEND_MODULE_VAE, "off"}}));
    }
    EXPECT_FALSE(vx_parse_flash_attention_assignment("on", nullptr));
}

} // namespace

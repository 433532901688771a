// The checks of a generation request against the loaded model: which model
// facts let which option through, and the status, key and message of every
// refusal. The contexts are set up by hand (a version and the components a
// check asks about); no model file is read.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/generate.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/request/request_fixture.h"
#include "support/generation_context.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

// A non-null runner for checks that only ask whether the runner exists; it
// is never called and owns nothing.
template <typename Runner>
std::shared_ptr<Runner> present() {
    // Only the address matters: it makes the pointer non-null. The aliasing constructor with an
    // empty owner gives a shared_ptr that tests true yet has no control block, so destroying the
    // engine deletes nothing. Calling through it would treat one char as a whole runner.
    static char somewhere;
    return std::shared_ptr<Runner>(std::shared_ptr<void>(), reinterpret_cast<Runner*>(&somewhere));
}

// The tables fill this by position, so the order of the fields is part of every row.
// {VERSION_SDXL, false, false, false, true} reaches the fifth field, photo_maker, and the PuLID
// rows need five false values before the weights path. A field inserted in the middle would
// silently shift them; a new one belongs at the end.
struct Facts {
    VXVersion version             = VERSION_SD1;
    bool control_net              = false;
    bool ip_adapter               = false;
    bool audio_encoder            = false;
    bool photo_maker              = false;
    bool motion_module            = false;
    const char* pulid_weights     = nullptr;
    const char* diffusion_desc    = nullptr; // the diffusion runner's description; null: none
    // Read only when diffusion_desc is set; without a description no runner is built and this
    // value goes unused.
    VideoInputs diffusion_inputs  = VideoInputs::TextOnly; // what that runner takes
};

// Turns a row's facts into an engine by writing its internals directly, with no loading step.
// Whatever a fact leaves out stays as the default-constructed engine has it.
class Engine {
public:
    explicit Engine(const Facts& facts) {
        EngineInternals::runners(engine_).version = facts.version;
        vx::ContextConfig config;
        config.pulid_weights_path = facts.pulid_weights;
        // The model configuration must exist before the two flags below are written through it.
        // The PuLID path enters through the context configuration, while the flags are set by hand
        // on the finished object.
        EngineInternals::runners(engine_).model_config = std::make_unique<VeltrixGGML::ModelConfig>(config);
        EngineInternals::runners(engine_).model_config->photo_maker_loaded = facts.photo_maker;
        EngineInternals::runners(engine_).model_config->has_motion_module  = facts.motion_module;
        // These three components are placeholders from present(), enough for a check that asks
        // whether they are there.
        if (facts.control_net) {
            EngineInternals::runners(engine_).control_net = present<ControlNet>();
        }
        if (facts.ip_adapter) {
            EngineInternals::runners(engine_).ip_adapter = present<IPAdapter::IPAdapterRunner>();
        }
        if (facts.audio_encoder) {
            EngineInternals::runners(engine_).audio_encoder = present<Wav2Vec2::Wav2Vec2ModelRunner>();
        }
        // Unlike the placeholders above, this is a real stub object, because a check may ask the
        // diffusion runner for its description or its inputs.
        if (facts.diffusion_desc != nullptr) {
            EngineInternals::runners(engine_).diffusion_model =
                std::make_shared<request_test::StubDiffusionRunner>(facts.diffusion_desc, 2, facts.diffusion_inputs);
        }
    }
    // The reference is valid only as long as this wrapper, so the tests keep the wrapper in a
    // local variable for the whole case.
    VeltrixGGML& get() { return engine_; }

private:
    VeltrixGGML engine_;
};

// Both tables compare the text only for a refusal; in a row that passes, the status alone is
// checked.
struct Expect {
    vx_status_t status;
    const char* last_error; // "" for a request that passes
};

// One pixel of three channels needs 1 * 1 * 3 = 3 bytes. Copies of kImage share this buffer, which
// lives as long as the program, so no case has pixels to free.
uint8_t g_pixel[3] = {1, 2, 3};
const vx::Image kImage{1, 1, 3, g_pixel};

// layers_set comes last with a default, so only the two rows about layers have to name it.
struct ImageCase {
    const char* name;
    Facts facts;
    std::function<void(vx::ImageConfig&)> request;
    Expect expect;
    bool layers_set = false; // "qwen_image_layers" set in the option object
};

// Each row pairs a set of model facts with one change to a default request. The helpers below make
// those changes, and those that take arguments return the function that will be applied later.
TEST(RequestChecks, ImageRequests) {
    using C                 = vx::ImageConfig;
    // Leaves the request at its defaults, so the outcome depends on the model facts alone, or on
    // the layers option where a row sets it.
    const auto nothing      = [](C&) {};
    const auto cache        = [](vx_cache_mode_t mode) { return [mode](C& c) { c.cache.mode = mode; }; };
    const auto img_cfg      = [](float v, int refs) {
        return [v, refs](C& c) {
            // The request keeps only a pointer and the check runs after this function has
            // returned, so the list has to be static. With refs 0 the pointer is null and the
            // count 0, a request without references.
            static vx::Image refs_list[1] = {kImage};
            c.sample.guidance.img_cfg = v;
            c.ref_images              = refs > 0 ? refs_list : nullptr;
            c.ref_image_count         = refs;
        };
    };
    // The cache mode is set along with the mask. The table has a row where dbcache passes on Flux,
    // so on that model a refusal comes from the mask's text.
    const auto scm_mask     = [](const char* mask) {
        return [mask](C& c) {
            c.cache.mode     = VX_CACHE_DBCACHE;
            c.cache.scm_mask = mask;
        };
    };
    const auto control      = [](C& c) { c.control_image = kImage; };
    const auto ip_image     = [](C& c) { c.ip_adapter_image = kImage; };
    // Static for the same reason as the reference list: the request stores the pointer and is
    // checked later.
    const auto id_images    = [](C& c) {
        static vx::Image ids[1] = {kImage};
        c.photomaker.id_images      = ids;
        c.photomaker.id_image_count = 1;
    };
    const auto id_embedding = [](C& c) { c.pulid.id_embedding_path = "id.safetensors"; };
    // A refusal tied to an option reads "key: reason"; the one for the whole operation has no key.
    // Texts used by several rows are named here, the others stand in their rows.
    const char* kNoOperation = "model does not support this operation";
    const char* kImgCfg      = "sample.guidance.img_cfg: model does not support image CFG for these inputs";
    const char* kNoControl   = "control_image: model has no active control-image component";
    const char* kPulid       = "pulid.id_embedding_path: requires a Flux model with PuLID weights";

    // Rows mostly come in pairs that differ in one fact, so a wrong result points at that fact.
    // PuLID weights are tried on six versions and only VERSION_FLUX accepts them; Fill, Flex.2,
    // Chroma and Flux.2 are refused like SDXL. Image CFG 2 on Flux passes only with a reference,
    // while a reference does not help SD3. The last mask, 2147483648, is one more than the largest
    // signed 32-bit value, 2147483647, and gets the out-of-range status rather than the
    // invalid-argument one a word gets.
    const ImageCase cases[] = {
        {"plain request", {VERSION_SD1}, nothing, {VX_STATUS_OK, ""}},
        {"video-only model", {VERSION_SVD}, nothing, {VX_STATUS_NOT_APPLICABLE, kNoOperation}},
        {"video transformer", {VERSION_WAN2}, nothing, {VX_STATUS_NOT_APPLICABLE, kNoOperation}},
        {"ucache on SDXL", {VERSION_SDXL}, cache(VX_CACHE_UCACHE), {VX_STATUS_OK, ""}},
        {"ucache on Flux", {VERSION_FLUX}, cache(VX_CACHE_UCACHE),
         {VX_STATUS_NOT_APPLICABLE, "cache.mode: ucache requires a UNet model"}},
        {"easycache on SD 1.x", {VERSION_SD1}, cache(VX_CACHE_EASYCACHE),
         {VX_STATUS_NOT_APPLICABLE, "cache.mode: selected cache requires a DiT model"}},
        {"dbcache on Flux", {VERSION_FLUX}, cache(VX_CACHE_DBCACHE), {VX_STATUS_OK, ""}},
        {"spectrum on SD 1.x", {VERSION_SD1}, cache(VX_CACHE_SPECTRUM), {VX_STATUS_OK, ""}},
        {"spectrum on Flux", {VERSION_FLUX}, cache(VX_CACHE_SPECTRUM), {VX_STATUS_OK, ""}},
        {"spectrum on an upscaler", {VERSION_ESRGAN}, cache(VX_CACHE_SPECTRUM),
         {VX_STATUS_NOT_APPLICABLE, "cache.mode: spectrum requires a UNet or DiT model"}},
        {"layers on Qwen Image", {VERSION_QWEN_IMAGE}, nothing,
         {VX_STATUS_NOT_APPLICABLE, "qwen_image_layers: requires Qwen Image Layered"}, true},
        {"layers on Qwen Image Layered", {VERSION_QWEN_IMAGE_LAYERED}, nothing, {VX_STATUS_OK, ""}, true},
        {"control image without ControlNet", {VERSION_SD1}, control, {VX_STATUS_NOT_APPLICABLE, kNoControl}},
        {"control image with ControlNet", {VERSION_SD1, true}, control, {VX_STATUS_OK, ""}},
        {"control image on Flux Control", {VERSION_FLUX_CONTROLS}, control, {VX_STATUS_OK, ""}},
        {"control image on Flex.2", {VERSION_FLEX_2}, control, {VX_STATUS_OK, ""}},
        {"control image on Z-Image without a branch", {VERSION_Z_IMAGE}, control,
         {VX_STATUS_NOT_APPLICABLE, kNoControl}},
        {"IP-Adapter image without adapter", {VERSION_SDXL}, ip_image,
         {VX_STATUS_NOT_APPLICABLE, "ip_adapter_image: no IP-Adapter is loaded"}},
        {"IP-Adapter image with adapter", {VERSION_SDXL, false, true}, ip_image, {VX_STATUS_OK, ""}},
        {"identity images without PhotoMaker", {VERSION_SDXL}, id_images,
         {VX_STATUS_NOT_APPLICABLE, "photomaker.id_images: no PhotoMaker component is loaded"}},
        {"identity images with PhotoMaker", {VERSION_SDXL, false, false, false, true}, id_images, {VX_STATUS_OK, ""}},
        {"PuLID on Flux without weights", {VERSION_FLUX}, id_embedding, {VX_STATUS_NOT_APPLICABLE, kPulid}},
        {"PuLID on Flux with weights", {VERSION_FLUX, false, false, false, false, false, "pulid.safetensors"},
         id_embedding, {VX_STATUS_OK, ""}},
        {"PuLID on SDXL with weights", {VERSION_SDXL, false, false, false, false, false, "pulid.safetensors"},
         id_embedding, {VX_STATUS_NOT_APPLICABLE, kPulid}},
        {"PuLID on Flux Fill with weights", {VERSION_FLUX_FILL, false, false, false, false, false, "pulid.safetensors"},
         id_embedding, {VX_STATUS_NOT_APPLICABLE, kPulid}},
        {"PuLID on Flex.2 with weights", {VERSION_FLEX_2, false, false, false, false, false, "pulid.safetensors"},
         id_embedding, {VX_STATUS_NOT_APPLICABLE, kPulid}},
        {"PuLID on Chroma with weights", {VERSION_CHROMA, false, false, false, false, false, "pulid.safetensors"},
         id_embedding, {VX_STATUS_NOT_APPLICABLE, kPulid}},
        {"PuLID on Flux.2 with weights", {VERSION_FLUX2, false, false, false, false, false, "pulid.safetensors"},
         id_embedding, {VX_STATUS_NOT_APPLICABLE, kPulid}},
        {"image CFG 1 on SD 1.x", {VERSION_SD1}, img_cfg(1.0f, 0), {VX_STATUS_OK, ""}},
        {"image CFG 2 on Flux without reference", {VERSION_FLUX}, img_cfg(2.0f, 0),
         {VX_STATUS_NOT_APPLICABLE, kImgCfg}},
        {"image CFG 2 on Flux with a reference", {VERSION_FLUX}, img_cfg(2.0f, 1), {VX_STATUS_OK, ""}},
        {"image CFG 2 on SD3 with a reference", {VERSION_SD3}, img_cfg(2.0f, 1), {VX_STATUS_NOT_APPLICABLE, kImgCfg}},
        {"image CFG 2 on Instruct-Pix2Pix", {VERSION_SD1_PIX2PIX}, img_cfg(2.0f, 0), {VX_STATUS_OK, ""}},
        {"image CFG 2 on SD 1.x Inpaint", {VERSION_SD1_INPAINT}, img_cfg(2.0f, 0), {VX_STATUS_OK, ""}},
        {"SCM mask of integers", {VERSION_FLUX}, scm_mask("1,0,1"), {VX_STATUS_OK, ""}},
        {"SCM mask with a word", {VERSION_FLUX}, scm_mask("1,x,1"),
         {VX_STATUS_INVALID_ARGUMENT, "cache.scm_mask: expected comma-separated integers"}},
        {"SCM mask past 32 bits", {VERSION_FLUX}, scm_mask("2147483648"),
         {VX_STATUS_OUT_OF_RANGE, "cache.scm_mask: a value is outside 32 bits"}},
    };
    for (const ImageCase& c : cases) {
        // Puts the row's name into any failure message, since all rows share the same assertion
        // lines.
        SCOPED_TRACE(c.name);
        // A new engine, request and option object for each row, so nothing set by one case reaches
        // the next.
        Engine engine(c.facts);
        vx::ImageConfig config;
        c.request(config);
        std::unique_ptr<vx_opt, decltype(&vx_opt_free)> params(vx_img_gen_opt_create(), &vx_opt_free);
        // The layers rows leave the configuration untouched, so the option object is the only
        // place where the check can see that the option was set. ASSERT stops the test here,
        // because the row would mean nothing without it.
        if (c.layers_set) {
            // The default value still counts as set.
            ASSERT_EQ(vx_opt_set_int(params.get(), "qwen_image_layers", 3), VX_STATUS_OK);
        }
        EXPECT_EQ(vx::api::check_image_request(vx::test::generation(engine.get()), config, params.get()),
                  c.expect.status);
        // The text is read right after the check, before another call can replace the last error.
        // It must match in full, key included.
        if (c.expect.status != VX_STATUS_OK) {
            EXPECT_STREQ(vx_get_last_error(), c.expect.last_error);
        }
    }
}

// Has no layers flag: the video check takes no option object, only the engine and the
// configuration.
struct VideoCase {
    const char* name;
    Facts facts;
    std::function<void(vx::VideoConfig&)> request;
    Expect expect;
};

TEST(RequestChecks, VideoRequests) {
    using C            = vx::VideoConfig;
    // These arrays are static so that the pointers stored in a request outlive the helper that set
    // them, and so that the helpers can use them without a capture.
    static vx::Image frames[2] = {kImage, kImage};
    static vx::ReferenceVideo videos[1];
    static float samples[4] = {};
    // Both tracks point at the same four zero samples; the rows differ in how many tracks are
    // passed, not in what they contain.
    static vx::Audio audios[2] = {{16000, 1, 4, samples}, {16000, 1, 4, samples}};
    const auto nothing = [](C&) {};
    const auto control = [](C& c) {
        c.control_frames      = frames;
        c.control_frame_count = 2;
    };
    const auto ref_video = [](C& c) {
        // Filled in on each call, and the frame count 2 matches the length of frames.
        videos[0]         = {frames, 2, 16, {}};
        c.ref_videos      = videos;
        c.ref_video_count = 1;
    };
    // n may be at most 2, the length of audios.
    const auto ref_audios = [](int n) {
        return [n](C& c) {
            c.ref_audios      = audios;
            c.ref_audio_count = n;
        };
    };
    const auto end_image = [](C& c) { c.end_image = kImage; };
    const auto ucache    = [](C& c) { c.cache.mode = VX_CACHE_UCACHE; };
    const char* kNoOperation = "model does not support this operation";
    const char* kS2V         = "ref_audios: Wan2.2 S2V requires one driving track and an audio encoder";

    // These sets are built by name and by copying, so each copy differs from its source only in
    // the lines that follow it. sdxl_motion is motion with another version, and s2v_encoder is s2v
    // with an audio encoder.
    Facts motion;
    motion.motion_module = true;
    Facts sdxl_motion    = motion;
    sdxl_motion.version  = VERSION_SDXL;
    Facts vace;
    vace.version        = VERSION_WAN2;
    vace.diffusion_desc   = "Wan2.1-VACE-1.3B";
    vace.diffusion_inputs = VideoInputs::ControlVideo;
    // Keeps the version of vace and replaces the runner's description and inputs, so the two
    // control-frame rows differ in the runner and not in the version.
    Facts plain_wan       = vace;
    plain_wan.diffusion_desc   = "Wan2.x";
    plain_wan.diffusion_inputs = VideoInputs::TextOnly;
    Facts s2v;
    s2v.version         = VERSION_WAN2_2_S2V;
    Facts s2v_encoder   = s2v;
    s2v_encoder.audio_encoder = true;

    // A motion module turns SD 1.x, otherwise refused, into a video model, but does not do so for
    // SDXL. Control frames are refused both with a runner that takes only text and with no runner
    // at all, so the check has to cope with a null one. For S2V one message covers two causes, two
    // tracks or a missing encoder, and a request without a track passes even when there is no
    // encoder.
    const VideoCase cases[] = {
        {"image model", {VERSION_SD1}, nothing, {VX_STATUS_NOT_APPLICABLE, kNoOperation}},
        {"SD 1.x with a motion module", motion, nothing, {VX_STATUS_OK, ""}},
        {"SDXL with a motion module", sdxl_motion, nothing, {VX_STATUS_NOT_APPLICABLE, kNoOperation}},
        {"video transformer", {VERSION_WAN2}, nothing, {VX_STATUS_OK, ""}},
        {"ucache on SVD", {VERSION_SVD}, ucache, {VX_STATUS_NOT_APPLICABLE, "cache.mode: ucache requires a UNet model"}},
        {"ucache on SD 1.x with a motion module", motion, ucache, {VX_STATUS_OK, ""}},
        {"control frames without VACE", plain_wan, control,
         {VX_STATUS_NOT_APPLICABLE, "control_frames: requires a VACE model"}},
        {"control frames without a runner", {VERSION_WAN2}, control,
         {VX_STATUS_NOT_APPLICABLE, "control_frames: requires a VACE model"}},
        {"control frames with VACE", vace, control, {VX_STATUS_OK, ""}},
        {"reference video on Wan", {VERSION_WAN2}, ref_video,
         {VX_STATUS_NOT_APPLICABLE, "ref_videos: requires a ZoduRuv-U3 model"}},
        {"reference video on ZoduRuv-U3", {VERSION_ZODURUV_U3}, ref_video, {VX_STATUS_OK, ""}},
        {"reference audio on Wan", {VERSION_WAN2}, ref_audios(1),
         {VX_STATUS_NOT_APPLICABLE, "ref_audios: requires ZoduRuv-U3 or Wan2.2 S2V"}},
        {"reference audios on ZoduRuv-U3", {VERSION_ZODURUV_U3}, ref_audios(2), {VX_STATUS_OK, ""}},
        {"S2V with an end image", s2v_encoder, end_image,
         {VX_STATUS_NOT_APPLICABLE, "end_image: Wan2.2 S2V does not support an end image"}},
        {"S2V with two tracks", s2v_encoder, ref_audios(2), {VX_STATUS_INVALID_ARGUMENT, kS2V}},
        {"S2V with a track and no encoder", s2v, ref_audios(1), {VX_STATUS_INVALID_ARGUMENT, kS2V}},
        {"S2V with a track and an encoder", s2v_encoder, ref_audios(1), {VX_STATUS_OK, ""}},
        {"S2V without a track", s2v, nothing, {VX_STATUS_OK, ""}},
    };
    for (const VideoCase& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(c.facts);
        vx::VideoConfig config;
        c.request(config);
        // As in the image test, the status is compared for each row and the text only for a
        // refusal.
        EXPECT_EQ(vx::api::check_video_request(vx::test::generation(engine.get()), config), c.expect.status);
        if (c.expect.status != VX_STATUS_OK) {
            EXPECT_STREQ(vx_get_last_error(), c.expect.last_error);
        }
    }
}

// The flag groups inpaint versions with edit versions, and VERSION_FLUX_CONTROLS counts too, while
// the plain SDXL and Flux versions do not. The last line passes a value that is no model version:
// the lookup must answer false for it.
TEST(RequestChecks, InpaintOrEditVersions) {
    EXPECT_TRUE(vx_version_is_inpaint_or_unet_edit(VERSION_SD1_INPAINT));
    EXPECT_TRUE(vx_version_is_inpaint_or_unet_edit(VERSION_SDXL_PIX2PIX));
    EXPECT_TRUE(vx_version_is_inpaint_or_unet_edit(VERSION_FLUX_CONTROLS));
    EXPECT_FALSE(vx_version_is_inpaint_or_unet_edit(VERSION_SDXL));
    EXPECT_FALSE(vx_version_is_inpaint_or_unet_edit(VERSION_FLUX));
    EXPECT_FALSE(vx_version_is_inpaint_or_unet_edit(VERSION_COUNT)); // no record
}

} // namespace

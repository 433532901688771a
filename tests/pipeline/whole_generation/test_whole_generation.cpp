// Every family's whole generation on its tiny set of scripts/make_tiny_models.py
// against the torch generation of tests/fixtures/whole_generation/<name>: the
// set's files in a context with the CPU generator, the network overrides its
// widths need, the version the engine must detect, then one request (64 x 64,
// three steps, an empty negative prompt, the sampler, scheduler, shift and eta
// left to the family's defaults) through the image or video pipeline, every
// byte of the output (and the sound track's samples) within the reference's
// tolerance. One row a generation; a case is named by its fixture folder. To
// add a family, see tests/fixtures/whole_generation/generation_reference.py.
#include <gtest/gtest.h>

#include <any>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "conditioning/fibo2/fibo2_conditioner.h"
#include "model/diffusion/iris/iris.h"
#include "model/diffusion/lens/lens.h"
#include "model/diffusion/wan/wan.h"
#include "model/te/clip.h"
#include "model/vae/wan/wan_vae_blocks.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/video_pipeline/tiny_ltxav_text.h"
#include "pipeline/video_pipeline/tiny_video_fixture.h"
#include "runtime/denoiser.h"
#include "support/capture.h"
#include "support/network_override.h"
#include "support/tiny_anima.h"
#include "support/tiny_flux.h"
#include "support/tiny_hidream_o1.h"
#include "support/tiny_ideogram4.h"
#include "support/tiny_llada_image.h"
#include "support/tiny_mage_flow.h"
#include "support/tiny_ming_image.h"
#include "support/tiny_pid.h"
#include "support/tiny_qwen_image.h"
#include "support/version_override.h"
#include "support/whole_generation.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

// ---- what a row holds ------------------------------------------------------------------

// What a case keeps alive while it runs: network overrides, and the pictures
// and sound its request points to.
using Holds = std::vector<std::shared_ptr<void>>;

// A context path member set to a file of the set's folder.
struct ContextFile {
    const char* vx::ContextConfig::*path;
    const char* file;
};

// What a case compares with its reference.
enum class Output {
    Image,        // one image
    SampledImage, // every stride-th pixel of one image (record "stride")
    Layers,       // the images of a layered generation, held as frames
    Video,        // the frames, with a sound track when the row names its rate
};

// One whole generation. Built with image() or video() and the setters below;
// what a row leaves unset keeps the common shape (no overrides, the request of
// vx_test::tiny_request).
struct Generation {
    const char* name_ = "";     // the fixture folder under tests/fixtures/whole_generation; the case's name
    const char* what_ = "";     // what the skip message says could not be written ("Anima set")
    vx_test::GenerationSet* set_ = nullptr;
    vx_test::ModelFiles files_; // names in the set's folder
    std::vector<ContextFile> context_files_;
    std::function<Holds(const std::string& set)> overrides_;
    VXVersion version_ = VERSION_COUNT; // VERSION_COUNT: not checked
    // More the engine must be after its initialisation (a fatal failure ends the case).
    std::function<void(VeltrixGGML&)> check_;
    const char* prompt_ = "";
    int64_t seed_       = 0;
    float cfg_          = 0.0f;
    int32_t steps_      = 0;    // 0: tiny_request's three
    float distilled_    = 0.0f; // the distilled guidance; 0: not set
    // The rest of the request (pictures, sound, settings beyond the fields
    // above); the result keeps alive what the request points to.
    std::function<Holds(vx::ImageConfig&, const std::string& set)> image_extras_;
    std::function<Holds(vx::VideoConfig&, const std::string& set)> video_extras_;
    Output output_      = Output::Image;
    int32_t count_      = 1; // the frames of a video (asked and made), the images of a layered generation
    int32_t fps_        = 0; // 0: not set
    uint32_t sound_rate_ = 0; // 0: no sound track

    Generation& model(const char* file) { files_.model = file; return *this; }
    Generation& diffusion(const char* file) { files_.diffusion = file; return *this; }
    Generation& t5(const char* file) { files_.t5 = file; return *this; }
    Generation& llm(const char* file) { files_.llm = file; return *this; }
    Generation& vae(const char* file) { files_.vae = file; return *this; }
    Generation& audio_vae(const char* file) { files_.audio_vae = file; return *this; }
    Generation& context_file(const char* vx::ContextConfig::*path, const char* file) {
        context_files_.push_back({path, file});
        return *this;
    }
    Generation& overrides(std::function<Holds(const std::string&)> hook) { overrides_ = std::move(hook); return *this; }
    Generation& detects(VXVersion version) { version_ = version; return *this; }
    Generation& check(std::function<void(VeltrixGGML&)> hook) { check_ = std::move(hook); return *this; }
    Generation& request(const char* prompt, int64_t seed, float cfg) {
        prompt_ = prompt, seed_ = seed, cfg_ = cfg;
        return *this;
    }
    Generation& steps(int32_t count) { steps_ = count; return *this; }
    Generation& distilled_guidance(float guidance) { distilled_ = guidance; return *this; }
    Generation& image_extras(std::function<Holds(vx::ImageConfig&, const std::string&)> hook) {
        image_extras_ = std::move(hook);
        return *this;
    }
    Generation& video_extras(std::function<Holds(vx::VideoConfig&, const std::string&)> hook) {
        video_extras_ = std::move(hook);
        return *this;
    }
    Generation& sampled() { output_ = Output::SampledImage; return *this; }
    Generation& layers(int32_t images) { output_ = Output::Layers, count_ = images; return *this; }
    Generation& fps(int32_t rate) { fps_ = rate; return *this; }
    Generation& sound(uint32_t rate) { sound_rate_ = rate; return *this; }
};

void PrintTo(const Generation& generation, std::ostream* out) { *out << generation.name_; }

// The set that the script writes with `args`, one environment for all the rows
// that take it.
vx_test::GenerationSet* generation_set(const char* name, const char* args) {
    static std::map<std::string, vx_test::GenerationSet*> sets;
    vx_test::GenerationSet*& set = sets[args];
    if (set == nullptr) {
        set = &vx_test::add_generation_set(("whole-" + std::string(name)).c_str(), args);
    }
    return set;
}

// An image generation of the set written with `args`.
Generation image(const char* name, const char* what, const char* args) {
    Generation generation;
    generation.name_ = name;
    generation.what_ = what;
    generation.set_  = generation_set(name, args);
    return generation;
}

// A video generation of `frames` frames.
Generation video(const char* name, const char* what, const char* args, int32_t frames) {
    Generation generation = image(name, what, args);
    generation.output_    = Output::Video;
    generation.count_     = frames;
    return generation;
}

// ---- overrides and request pieces the rows share --------------------------------------------

std::shared_ptr<void> override_of(const std::string& runner, std::any config, std::string t5_description = "") {
    return std::make_shared<vx_test::ScopedNetworkOverride>(
        runner, vx::NetworkOverride{std::move(config), std::move(t5_description)});
}

template <typename Overrides>
std::shared_ptr<void> held() {
    return std::make_shared<Overrides>();
}

// The tiny Flux-type sets: the approximator's narrow inner width and the set's
// own tokenizer in place of the built-in T5 one.
Holds tiny_flux_widths(const std::string& set) {
    return {std::make_shared<vx_test::ScopedNetworkOverride>("flux", vx_test::tiny_flux_override(set))};
}

// The tiny Wan transformer at the files' widths with `channels` latent
// channels, named as the model of `named_layers` layers, with the set's own
// tokenizer, and `version`'s autoencoder widths.
Holds tiny_wan(const std::string& set, int64_t channels, int32_t named_layers, VXVersion version) {
    return {override_of("wan", WAN::WanNetworkOverride{vx_test::tiny_wan_transformer(channels, channels), named_layers},
                        vx_test::read_file(set + "/tiny-umt5-tokenizer.json")),
            override_of("wan_vae", vx_test::tiny_wan_autoencoder(version))};
}

// The control image: vertical stripes 8 pixels wide, black first.
Holds striped_control(vx::ImageConfig& config) {
    auto control = std::make_shared<std::vector<uint8_t>>(64 * 64 * 3);
    for (size_t i = 0; i < control->size(); i++) {
        (*control)[i] = (i / 3) % 64 / 8 % 2 == 0 ? 0 : 255;
    }
    config.control_image = vx::Image{64, 64, 3, control->data()};
    return {control};
}

// ---- the generations -------------------------------------------------------------------

const std::vector<Generation>& generations() {
    static const std::vector<Generation> all = {
        // ---- images ----

        // SD 1.x text-to-image on the tiny checkpoint with the version's defaults
        // (epsilon prediction, discrete schedule, ancestral Euler), classifier-free
        // guidance and the KL decode. The checkpoint alone, with the options of
        // support/tiny_checkpoint.h (so the two share the script's cached set); its
        // version is not checked.
        image("sd1", "SD 1.x checkpoint", "--clip-layers 12 --vae-channels 128 sd1")
            .model("tiny-sd1.safetensors")
            .request("a photo of a cat", 42, 5.0f),

        // SD 2.x text-to-image on the tiny SD 2.x checkpoint with the version's
        // defaults: the engine's test run deciding for velocity prediction, the
        // discrete schedule, ancestral Euler and clip skip 2 on the ViT-H text tower
        // with its zero padding, classifier-free guidance and the KL decode.
        image("sd2", "SD 2.x checkpoint", "--unet-channels 64 --clip-h-layers 3 --vae-channels 128 sd2")
            .model("tiny-sd2.safetensors")
            .overrides([](const std::string&) {
                // The set's ViT-H text tower: the released widths, three layers.
                return Holds{override_of(kCLIPHTextOverrideKey, CLIPTowerSizes{1024, 4096, 16, 3, 1280})};
            })
            .detects(VERSION_SD2)
            .check([](VeltrixGGML& engine) {
                // The test run on the network took it for a velocity-prediction one (the
                // set's output bias makes it one); an EDM denoiser would be another type.
                ASSERT_NE(dynamic_cast<CompVisVDenoiser*>(EngineInternals::denoising(engine).denoiser.get()), nullptr);
                ASSERT_EQ(dynamic_cast<EDMVDenoiser*>(EngineInternals::denoising(engine).denoiser.get()), nullptr);
            })
            .request("a photo of a cat", 7, 5.0f),

        // SDXL text-to-image on the tiny SDXL checkpoint with the version's defaults
        // (epsilon prediction, discrete schedule, ancestral Euler, clip skip 2): the
        // two CLIP towers joined into the context, the pooled text and size vector,
        // the empty negative prompt's zeroed context, classifier-free guidance and
        // the KL decode through the SDXL latent scale.
        image("sdxl", "SDXL checkpoint", "--clip-layers 12 --vae-channels 128 sdxl")
            .model("tiny-sdxl.safetensors")
            .overrides([](const std::string&) {
                // The set's CLIP-G: 64 wide, one head, MLP 256, two layers.
                return Holds{override_of(kCLIPBigGTextOverrideKey, CLIPTowerSizes{64, 256, 1, 2, 1280})};
            })
            .detects(VERSION_SDXL)
            .request("a photo of a cat", 11, 6.0f),

        // SD3 text-to-image on the tiny checkpoint (CLIP-L alone) with the version's
        // defaults (flow prediction with shift 3, the discrete schedule, Euler),
        // classifier-free guidance and the decode through the latent scale and shift.
        image("sd3", "SD3 checkpoint", "--clip-layers 12 --vae-channels 128 sd3")
            .model("tiny-sd3.safetensors")
            .detects(VERSION_SD3)
            .request("a photo of a cat", 11, 4.5f),

        // PixArt text-to-image on the tiny checkpoint with the version's defaults
        // (epsilon prediction on the linear beta table, the discrete schedule,
        // Euler), classifier-free guidance, the T5 caption with its padding mask in
        // the encoder and in the cross-attention, and the decode through the latent
        // scale.
        image("pixart", "PixArt checkpoint", "--vae-channels 128 pixart")
            .model("tiny-pixart.safetensors")
            .overrides([](const std::string& set) {
                // The set's own tokenizer in place of the built-in T5 one.
                return Holds{override_of("pixart", std::any(), vx_test::read_file(set + "/tiny-t5-tokenizer.json"))};
            })
            .detects(VERSION_PIXART)
            .request("a bowl of ripe cherries", 3, 4.5f),

        // Flux and Chroma text-to-image on the tiny Flux set with the versions'
        // defaults (flow prediction, the resolution-shifted schedule, Euler),
        // classifier-free guidance, the 2 x 2 packing of latents into tokens and the
        // decode through the latent scale and shift: Flux with distilled guidance,
        // Chroma with the T5 text mask keeping one padding token and the
        // approximator's modulations.
        image("flux", "Flux set", "--vae-channels 128 --flux-double-blocks 2 --flux-single-blocks 2 flux chroma")
            .diffusion("tiny-flux.safetensors")
            .t5("tiny-t5.safetensors")
            .vae("tiny-flux-vae.safetensors")
            .overrides(tiny_flux_widths)
            .detects(VERSION_FLUX)
            .request("a lighthouse at dusk", 7, 2.0f)
            .distilled_guidance(3.5f),
        image("chroma", "Flux set", "--vae-channels 128 --flux-double-blocks 2 --flux-single-blocks 2 flux chroma")
            .diffusion("tiny-chroma.safetensors")
            .t5("tiny-t5.safetensors")
            .vae("tiny-flux-vae.safetensors")
            .overrides(tiny_flux_widths)
            .detects(VERSION_CHROMA)
            .request("a bowl of ripe cherries", 9, 3.0f),

        // Chroma Radiance text-to-image in pixel space on the tiny Chroma Radiance
        // transformer with the version's defaults (flow prediction on the pixels, the
        // resolution-shifted schedule, Euler): the Chroma text mask, the approximator's
        // modulations, the patch tokens and the pixel head with its DCT features,
        // classifier-free guidance and no autoencoder.
        image("chroma_radiance", "Chroma Radiance set",
              "--vae-channels 128 --flux-double-blocks 2 --flux-single-blocks 2 flux chroma-radiance")
            .diffusion("tiny-chroma-radiance.safetensors")
            .t5("tiny-t5.safetensors")
            .overrides(tiny_flux_widths)
            .detects(VERSION_CHROMA_RADIANCE)
            .request("a bowl of ripe cherries", 31, 3.0f),

        // Flex.2 text-to-image on the tiny set with the version's defaults (flow
        // prediction, the resolution-shifted schedule, Euler), distilled and
        // classifier-free guidance, and the inpainting model's concatenated
        // conditioning without an init image (zero masked latent, all-ones mask,
        // zero control latent, packed with the noisy latent into 196 features a
        // token).
        image("flex2", "Flex.2 set", "--vae-channels 128 --flux-double-blocks 2 --flux-single-blocks 2 flux flex2")
            .diffusion("tiny-flex2.safetensors")
            .t5("tiny-t5.safetensors")
            .vae("tiny-flux-vae.safetensors")
            .overrides(tiny_flux_widths)
            .detects(VERSION_FLEX_2)
            .request("a bowl of ripe cherries", 11, 2.0f)
            .distilled_guidance(3.5f),

        // Flux Control text-to-image with a control image on the tiny Flux Control
        // transformer with the version's defaults (flow prediction, the
        // resolution-shifted schedule, Euler): the control image encoded into a
        // latent (a sample drawn with the seeded generator) and concatenated to the
        // latent in both guidance passes, distilled and classifier-free guidance, the
        // decode through the latent scale and shift.
        image("flux_control", "Flux Control set",
              "--vae-channels 128 --flux-double-blocks 2 --flux-single-blocks 2 flux flux-control")
            .diffusion("tiny-flux-control.safetensors")
            .t5("tiny-t5.safetensors")
            .vae("tiny-flux-vae.safetensors")
            .overrides(tiny_flux_widths)
            .detects(VERSION_FLUX_CONTROLS)
            .request("a lighthouse at dusk", 37, 2.0f)
            .distilled_guidance(3.5f)
            .image_extras([](vx::ImageConfig& config, const std::string&) { return striped_control(config); }),

        // Flux Fill inpainting on the tiny Flux Fill transformer with the version's
        // defaults (flow prediction, the resolution-shifted schedule cut by the
        // strength, Euler): the init image and the masked image encoded (samples of
        // the seeded generator), the masked latent and the 8 x 8-packed mask joined to
        // the latent in the positive pass and zeros with the mask in the negative one,
        // the denoised latent kept to the init latent outside the dilated mask after
        // every step, the decode through the latent scale and shift.
        image("flux_fill", "Flux Fill set",
              "--vae-channels 128 --flux-double-blocks 2 --flux-single-blocks 2 flux flux-fill")
            .diffusion("tiny-flux-fill.safetensors")
            .t5("tiny-t5.safetensors")
            .vae("tiny-flux-vae.safetensors")
            .overrides(tiny_flux_widths)
            .detects(VERSION_FLUX_FILL)
            .request("a lighthouse at dusk", 29, 2.0f)
            .steps(4)
            .distilled_guidance(3.5f)
            .image_extras([](vx::ImageConfig& config, const std::string&) {
                // A colour ramp, and a rectangle of it masked.
                auto image = std::make_shared<std::vector<uint8_t>>(64 * 64 * 3);
                auto mask  = std::make_shared<std::vector<uint8_t>>(64 * 64);
                for (int y = 0; y < 64; y++) {
                    for (int x = 0; x < 64; x++) {
                        for (int c = 0; c < 3; c++) {
                            (*image)[(y * 64 + x) * 3 + c] = static_cast<uint8_t>((3 * x + 2 * y + 85 * c) % 256);
                        }
                        (*mask)[y * 64 + x] = x >= 20 && x < 44 && y >= 12 && y < 40 ? 255 : 0;
                    }
                }
                config.strength   = 0.75f;
                config.init_image = vx::Image{64, 64, 3, image->data()};
                config.mask_image = vx::Image{64, 64, 1, mask->data()};
                return Holds{image, mask};
            }),

        // Flux text-to-image with a PuLID identity on the tiny Flux set: the identity
        // cross-attention blocks loaded from their own file into the transformer, the
        // identity embedding read from its GGUF file and injected, scaled by the
        // request's weight, after every second double-stream and every fourth
        // single-stream block, for the conditional and the unconditional pass alike;
        // with the version's defaults otherwise (flow prediction, the
        // resolution-shifted schedule, Euler).
        image("pulid", "Flux set", "--vae-channels 128 --flux-double-blocks 2 --flux-single-blocks 2 flux pulid")
            .diffusion("tiny-flux.safetensors")
            .t5("tiny-t5.safetensors")
            .vae("tiny-flux-vae.safetensors")
            .context_file(&vx::ContextConfig::pulid_weights_path, "tiny-pulid.safetensors")
            .overrides(tiny_flux_widths)
            .detects(VERSION_FLUX)
            .request("a lighthouse at dusk", 11, 2.0f)
            .distilled_guidance(3.5f)
            .image_extras([](vx::ImageConfig& config, const std::string& set) {
                auto identity                  = std::make_shared<std::string>(set + "/tiny-pulid-id.gguf");
                config.pulid.id_embedding_path = identity->c_str();
                config.pulid.id_weight         = 0.8f;
                return Holds{identity};
            }),

        // Ovis Image text-to-image on the tiny Ovis transformer with the version's
        // defaults (flow prediction, the resolution-shifted schedule, Euler): the
        // Ovis template padded to 284 positions through Qwen3, its first 28 rows cut,
        // the text positions on two rotary axes, classifier-free guidance, the 2 x 2
        // packing and the decode through the Flux latent scale and shift.
        image("ovis", "Ovis set", "--vae-channels 128 --flux-double-blocks 2 --flux-single-blocks 2 flux ovis")
            .diffusion("tiny-ovis.safetensors")
            .llm("tiny-qwen3.safetensors")
            .vae("tiny-flux-vae.safetensors")
            .detects(VERSION_OVIS_IMAGE)
            .request("a red apple", 29, 3.5f),

        // Longcat-Image text-to-image on the tiny Longcat transformer with the
        // version's defaults (flow prediction with shift 3, the discrete schedule,
        // Euler): the caption template padded to 548 positions through the
        // 3584-wide Qwen2.5-VL text model, its first 36 rows cut, the text positions
        // on rotary axes 1 and 2 and the image placed after them, classifier-free
        // guidance, the 2 x 2 packing and the decode through the Flux latent scale
        // and shift.
        image("longcat", "Longcat set", "--vae-channels 128 --flux-double-blocks 2 --flux-single-blocks 2 longcat flux")
            .diffusion("tiny-longcat.safetensors")
            .llm("tiny-longcat-qwen25vl.gguf")
            .vae("tiny-flux-vae.safetensors")
            .detects(VERSION_LONGCAT_IMAGE)
            .request("a red apple", 31, 4.0f),

        // Flux.2 text-to-image on the tiny Flux.2 set (48 single-stream blocks, which
        // tell it from klein) with the version's defaults (flow prediction, the Flux.2
        // schedule, Euler): the Mistral system template through the Mistral text model
        // with three hidden layers joined and zero rows up to 512, classifier-free
        // guidance, one token per 128-channel latent pixel, and the decode through the
        // fixed latent statistics and the 2 x 2 unfolding.
        image("flux2", "Flux.2 set", "--vae-channels 128 --flux-double-blocks 2 flux2")
            .diffusion("tiny-flux2.safetensors")
            .llm("tiny-mistral.safetensors")
            .vae("tiny-flux2-vae.safetensors")
            .detects(VERSION_FLUX2)
            .request("a red apple", 43, 3.0f),

        // Flux.2 klein text-to-image on the tiny Flux.2 klein set with the version's
        // defaults (flow prediction, the Flux.2 schedule, Euler): the padded chat
        // template through Qwen3 with three hidden layers joined, classifier-free
        // guidance, one token per 128-channel latent pixel with the text position on
        // its own rotary axis, and the decode through the fixed latent statistics
        // and the 2 x 2 unfolding.
        image("flux2_klein", "Flux.2 klein set",
              "--vae-channels 128 --flux-double-blocks 2 --flux-single-blocks 2 flux2-klein")
            .diffusion("tiny-flux2-klein.safetensors")
            .llm("tiny-qwen3.safetensors")
            .vae("tiny-flux2-vae.safetensors")
            .detects(VERSION_FLUX2_KLEIN)
            .request("a red apple", 23, 3.0f),

        // SeFi-Image text-to-image on the tiny SeFi-Image set with the version's
        // defaults (the dual-time flow denoiser with its own schedule and loop): the
        // padded chat template through the Qwen3-VL text model with three hidden
        // layers joined, classifier-free guidance, the network's semantic and texture
        // times, the first 16 latent channels stepped on the leading schedule and the
        // other 128 on the lagging one, and the decode of channels 16-143 through the
        // fixed latent statistics and the 2 x 2 unfolding.
        image("sefi", "SeFi-Image set", "--vae-channels 128 --flux-double-blocks 2 --flux-single-blocks 2 sefi")
            .diffusion("tiny-sefi.safetensors")
            .llm("tiny-qwen3.safetensors")
            .vae("tiny-flux2-vae.safetensors")
            .detects(VERSION_SEFI_IMAGE)
            .request("a red apple", 41, 3.0f),

        // Flux.3 Image Klein text-to-image on the tiny set with the version's defaults
        // (its flow prediction with shift 6.93 over the even ramp, Euler), classifier-
        // free guidance, the chat template padded to a multiple of 80 tokens with the
        // padding masked in the text model and given position 1, the eight stacked
        // hidden layers as the text stream, the transformer's image, text and half-step
        // image positions, and the decode of the 2 x 2-patched 128-channel latent
        // through its per-channel statistics; flux3_flow_map with a flow-map
        // transformer, which also embeds each step's target noise level.
        image("flux3", "Flux.3 set", "--vae-channels 128 flux3 flux3-flow-map")
            .diffusion("tiny-flux3.safetensors")
            .llm("tiny-qwen3-36.safetensors")
            .vae("tiny-flux2-vae.safetensors")
            .detects(VERSION_FLUX3_IMAGE_KLEIN)
            .request("a red apple", 23, 4.0f),
        image("flux3_flow_map", "Flux.3 set", "--vae-channels 128 flux3 flux3-flow-map")
            .diffusion("tiny-flux3-flow-map.safetensors")
            .llm("tiny-qwen3-36.safetensors")
            .vae("tiny-flux2-vae.safetensors")
            .detects(VERSION_FLUX3_IMAGE_KLEIN)
            .request("a red apple", 23, 4.0f),

        // Krea2 text-to-image on the tiny set with the version's defaults (Flux-type
        // flow prediction with shift 1.15, the discrete schedule, Euler),
        // classifier-free guidance, the caption template's twelve hidden layers of the
        // text model after the 34 system-prompt rows, the text-then-image token
        // positions, and the decode through the Wan 2.1 per-channel statistics.
        image("krea2", "Krea2 set", "krea2")
            .diffusion("tiny-krea2.safetensors")
            .llm("tiny-qwen3-36.safetensors")
            .vae("tiny-wan-vae.safetensors")
            .overrides([](const std::string&) {
                // The set's autoencoder: base width 8, one residual block a stage.
                WAN::WanVAEConfig widths;
                widths.encoder_dim = 8;
                widths.decoder_dim = 8;
                widths.res_blocks  = 1;
                return Holds{override_of("wan_vae", widths)};
            })
            .detects(VERSION_KREA2)
            .request("a red apple", 29, 4.0f),

        // Qwen Image text-to-image on the tiny set with the version's defaults (flow
        // prediction with shift 3, the discrete schedule, Euler), classifier-free
        // guidance, the caption template's hidden states after the system prompt,
        // the transformer's text and image positions, and the decode through the
        // per-channel latent statistics and the Wan decoder.
        image("qwen_image", "Qwen Image set", "qwen-image")
            .diffusion("tiny-qwen-image.safetensors")
            .llm("tiny-qwen25vl.safetensors")
            .vae("tiny-wan-vae.safetensors")
            .overrides([](const std::string&) {
                // The widths the files were written with.
                return Holds{override_of("qwen_image", vx_test::tiny_qwen_image_transformer()),
                             override_of("wan_vae", vx_test::tiny_wan_autoencoder(VERSION_QWEN_IMAGE))};
            })
            .detects(VERSION_QWEN_IMAGE)
            .request("a red apple", 13, 4.0f),

        // Qwen Image 2.1 text-to-image on the tiny set with the version's defaults
        // (flow prediction, the Flux schedule with the version's sequence bounds,
        // shifts and terminal stretch, Euler), classifier-free guidance, the chat
        // template's last-layer hidden states after the system prompt, the causal
        // text segment before the latent with its positions, and the decode of the
        // 64-channel latent through its per-channel statistics into four image
        // channels.
        image("qwen_image_2_1", "Qwen Image 2.1 set", "qwen-image-2-1")
            .diffusion("tiny-qwen-image-2-1.safetensors")
            .llm("tiny-qwen3.safetensors")
            .vae("tiny-wan-vae-2-1.safetensors")
            .overrides([](const std::string&) {
                // The autoencoder's width the file was written with.
                return Holds{override_of("wan_vae", vx_test::tiny_wan_autoencoder(VERSION_QWEN_IMAGE_2_1))};
            })
            .detects(VERSION_QWEN_IMAGE_2_1)
            .request("a red apple", 31, 4.0f),

        // Qwen Image Layered text-to-image on the tiny set with the version's defaults
        // (three layers: a latent of four frames, flow prediction with shift 3, the
        // discrete schedule, Euler), classifier-free guidance, the caption template's
        // hidden states after the system prompt, the layered timestep condition, the
        // frame-by-frame token positions, and each frame decoded on its own through
        // the per-channel statistics into an RGBA image.
        image("qwen_image_layered", "Qwen Image Layered set", "qwen-image-layered")
            .diffusion("tiny-qwen-image-layered.safetensors")
            .llm("tiny-qwen25vl.safetensors")
            .vae("tiny-wan-vae-rgba.safetensors")
            .overrides([](const std::string&) {
                // The widths the files were written with.
                return Holds{override_of("qwen_image", vx_test::tiny_qwen_image_transformer()),
                             override_of("wan_vae", vx_test::tiny_wan_autoencoder(VERSION_QWEN_IMAGE_LAYERED))};
            })
            .detects(VERSION_QWEN_IMAGE_LAYERED)
            .request("a red apple", 37, 4.0f)
            .layers(4), // the default three layers give four images

        // Mage Flow text-to-image on the tiny set with the version's defaults (flow
        // prediction with shift 6, the discrete schedule, Euler), classifier-free
        // guidance, the caption template's hidden states after the system prompt,
        // the bfloat16 timestep projection, text tokens at the origin and the image
        // grid centred on zero, and the Mage diffusion decoder on the latent as it
        // is.
        image("mage_flow", "Mage Flow set", "mage-flow")
            .diffusion("tiny-mage-flow.safetensors")
            .llm("tiny-qwen3.safetensors")
            .vae("tiny-mage-vae.safetensors")
            .overrides([](const std::string&) { return Holds{held<vx_test::TinyMageFlowWidths>()}; })
            .detects(VERSION_MAGE_FLOW)
            .request("a red apple", 43, 4.0f),

        // Z-Image text-to-image on the tiny set with the version's defaults (flow
        // prediction with shift 3, the discrete schedule, Euler, the reversed
        // timestep and the negated prediction), classifier-free guidance, the chat
        // template's hidden states of the text model's layer 35, the padded caption
        // and image positions, and the decode through the latent scale and shift. A
        // 36-layer text model, so that the selected layer is neither the last nor
        // the final norm.
        image("z_image", "Z-Image set", "--qwen3-layers 36 --vae-channels 128 z-image")
            .diffusion("tiny-z-image.safetensors")
            .llm("tiny-qwen3.safetensors")
            .vae("tiny-flux-vae.safetensors")
            .detects(VERSION_Z_IMAGE)
            .request("a red apple", 17, 4.0f),

        // Z-Image text-to-image with a control image through its control branch on the
        // tiny set with the version's defaults: the control image encoded into the
        // 33-channel control latent (the encoder's mean, scaled and zero-padded) and
        // handed with the strength to both guidance passes, the branch's refiner and
        // layer hints, the decode through the latent scale and shift.
        image("z_image_control", "Z-Image set", "--qwen3-layers 36 --vae-channels 128 z-image")
            .diffusion("tiny-z-image.safetensors")
            .llm("tiny-qwen3.safetensors")
            .vae("tiny-flux-vae.safetensors")
            .context_file(&vx::ContextConfig::control_net_path, "tiny-z-image-control.safetensors")
            .detects(VERSION_Z_IMAGE)
            .request("a red apple", 23, 4.0f)
            .image_extras([](vx::ImageConfig& config, const std::string&) {
                config.control_strength = 0.8f;
                return striped_control(config);
            }),

        // Z-Image L2P text-to-image in pixel space on the tiny set with the version's
        // defaults (flow prediction with shift 3, the discrete schedule, Euler, the
        // reversed timestep and the negated prediction), classifier-free guidance,
        // the chat template's hidden states of the text model's layer 35, the 16 x 16
        // pixel patches with the padded caption and image positions, the local
        // decoder over the transformer's feature map and the identity autoencoder.
        // The local decoder's kernels doubled: at the drawn scale its path through
        // the transformer's features fades (the prediction then barely depends on the
        // timestep, the text or the schedule).
        image("z_image_l2p", "Z-Image L2P set", "--qwen3-layers 36 --z-image-l2p-decoder-gain 2.0 z-image-l2p")
            .diffusion("tiny-z-image-l2p.safetensors")
            .llm("tiny-qwen3.safetensors")
            .detects(VERSION_Z_IMAGE_L2P)
            .request("a red apple", 41, 4.0f),

        // Ming-Image text-to-image on the tiny set with the version's defaults (flow
        // prediction, the version's own schedule with its shift from the image size,
        // Euler, the reversed timestep and the negated prediction): the chat template
        // through the Ling text encoder's mixture-of-experts backbone and connector
        // into the query and direct conditions, classifier-free guidance against
        // zero conditions, the caption and image positions, and the RGBA decode
        // through the plain latent scale.
        image("ming_image", "Ming-Image set", "ming-image")
            .diffusion("tiny-ming-image.safetensors")
            .llm("tiny-ling.safetensors")
            .vae("tiny-wan-vae-rgba.safetensors")
            .context_file(&vx::ContextConfig::tokenizer, "tiny-ling-tokenizer.json")
            .overrides([](const std::string&) {
                return Holds{override_of("ming_image_text", vx_test::tiny_ming_image_text_encoder()),
                             override_of("wan_vae", vx_test::tiny_ming_image_autoencoder())};
            })
            .detects(VERSION_MING_IMAGE)
            .request("a red apple", 47, 4.0f)
            .steps(4),

        // Fibo 2.0 text-to-image on the tiny set with the version's defaults (flow
        // prediction, the resolution-shifted flux schedule, Euler), classifier-free
        // guidance against the empty structured caption, the six bundles of
        // normalised language-model layers, the perceiver's latent tokens and their
        // rotary positions, and the decode through the 128-channel latent statistics
        // and the 2 x 2 unpacking.
        image("fibo2", "Fibo 2.0 set", "--vae-channels 128 fibo2")
            .diffusion("tiny-fibo2.safetensors")
            .llm("tiny-qwen3-vl.safetensors")
            .vae("tiny-flux2-vae.safetensors")
            .overrides([](const std::string&) {
                // The tiny language model's 36 layers at width 32.
                return Holds{override_of(Fibo2Conditioner::kOverrideKey, Fibo2EncoderShape{36, 32})};
            })
            .detects(VERSION_FIBO2)
            .request("a red apple", 23, 4.0f),

        // Ideogram 4 text-to-image on the tiny set with the version's defaults (flow
        // prediction with shift 1, the logit-normal schedule, Euler, the reversed
        // timestep and the negated prediction), classifier-free guidance whose
        // unconditional branch is the separate unconditional transformer on the image
        // tokens alone, the thirteen stacked language-model layers, and the decode
        // through the 128-channel latent statistics and the 2 x 2 unpacking.
        image("ideogram4", "Ideogram 4 set", "--vae-channels 128 ideogram4")
            .diffusion("tiny-ideogram4.safetensors")
            .llm("tiny-qwen3-vl.safetensors")
            .vae("tiny-flux2-vae.safetensors")
            .context_file(&vx::ContextConfig::uncond_diffusion_model_path, "tiny-ideogram4-uncond.safetensors")
            .overrides(
                [](const std::string&) { return Holds{override_of("ideogram4", vx_test::tiny_ideogram4_widths())}; })
            .detects(VERSION_IDEOGRAM4)
            .request("a red apple", 31, 4.0f),

        // Lens text-to-image on the tiny set with the version's defaults (flux-type
        // flow prediction with shift 1.83, the discrete schedule, Euler),
        // classifier-free guidance, the GPT-OSS chat texts through the tiny tokenizer
        // description, four stacked layer outputs after the template's first 97 rows,
        // the centred image and stretched text positions, and the decode through the
        // 128-channel latent statistics and the 2 x 2 unpacking.
        image("lens", "Lens set", "--vae-channels 128 lens")
            .diffusion("tiny-lens.safetensors")
            .llm("tiny-gpt-oss.safetensors")
            .vae("tiny-flux2-vae.safetensors")
            .context_file(&vx::ContextConfig::tokenizer, "tiny-gpt-oss-tokenizer.json")
            .overrides([](const std::string&) {
                // The text layers' width the files were written with.
                Lens::LensConfig text_width;
                text_width.text_hidden_size = 32;
                return Holds{override_of("lens", text_width)};
            })
            .detects(VERSION_LENS)
            .request("a red apple", 41, 4.0f),

        // HiDream O1 text-to-image in pixel space on the tiny set with the version's
        // defaults (flow prediction with shift 3, the discrete schedule, Euler),
        // classifier-free guidance, the chat tokens, the timestep token in place of
        // the last one, the image patches at their offset grid positions with full
        // attention, and the clean-image estimate turned into a velocity.
        image("hidream_o1", "HiDream O1 set", "hidream-o1")
            .model("tiny-hidream-o1.safetensors")
            // The widths the file was written with.
            .overrides([](const std::string&) { return Holds{held<vx_test::TinyHiDreamO1Widths>()}; })
            .detects(VERSION_HIDREAM_O1)
            .request("a red apple", 29, 4.0f),

        // Iris-3B text-to-image in pixel space on the tiny set with the version's
        // defaults (flow prediction with shift 4, the discrete schedule, Euler),
        // classifier-free guidance, the twelve stacked language-model layers after the
        // caption system prompt with the assistant closer kept, the zero rows and the
        // padding mask up to the 300 text slots.
        image("iris", "Iris-3B set", "iris")
            .diffusion("tiny-iris.safetensors")
            .llm("tiny-qwen3-vl.safetensors")
            .overrides([](const std::string&) {
                // The text side the file was written with (the library accepts only the released widths).
                Iris::IrisConfig text_side;
                text_side.text_dim   = 32;
                text_side.text_heads = 2;
                return Holds{override_of("Iris-3B", text_side)};
            })
            .detects(VERSION_IRIS_3B)
            .request("a red apple", 37, 4.0f),

        // PiD restoring a reference picture in pixel space on the tiny set with the
        // version's defaults (flow prediction with shift 1.5, the discrete schedule,
        // the consistency sampler re-noising every step from the generation's
        // stream), classifier-free guidance, the padded Gemma 2 hidden states, and the
        // reference latent sampled by the autoencoder before the generators are seeded
        // again.
        image("pid", "PiD set", "pid")
            .diffusion("tiny-pid.safetensors")
            .llm("tiny-gemma2.safetensors")
            .vae("tiny-flux-vae.safetensors")
            .context_file(&vx::ContextConfig::tokenizer, "tiny-gemma2-tokenizer.json")
            .overrides([](const std::string&) { return Holds{override_of("PiD", vx_test::tiny_pid_widths())}; })
            .detects(VERSION_PID)
            .request("a red apple", 43, 4.0f)
            .image_extras([](vx::ImageConfig& config, const std::string&) {
                // The reference picture: a gradient with a bright square.
                auto pixels = std::make_shared<std::vector<uint8_t>>(64 * 64 * 3);
                for (int y = 0; y < 64; y++) {
                    for (int x = 0; x < 64; x++) {
                        for (int c = 0; c < 3; c++) {
                            const bool square = x >= 16 && x < 40 && y >= 20 && y < 44;
                            (*pixels)[(y * 64 + x) * 3 + c] =
                                static_cast<uint8_t>(square ? 230 : (x * 3 + y * 2 + c * 40) % 200);
                        }
                    }
                }
                auto reference         = std::make_shared<vx::Image>(vx::Image{64, 64, 3, pixels->data()});
                config.ref_images      = reference.get();
                config.ref_image_count = 1;
                return Holds{pixels, reference};
            }),

        // LLaDA-Image text-to-image on the tiny set with the version's defaults (flow
        // prediction with shift 1, the family's schedule, Euler), classifier-free
        // guidance, the chat text's query tokens from the query former spliced behind
        // the prompt with the prompt rows kept from them, the text projection of the
        // language model's final output, and the decode through the 128-channel
        // latent statistics and the 2 x 2 unpacking.
        image("llada_image", "LLaDA-Image set", "--vae-channels 128 llada_image")
            .diffusion("tiny-llada-image.safetensors")
            .llm("tiny-llada2.safetensors")
            .vae("tiny-flux2-vae.safetensors")
            .context_file(&vx::ContextConfig::embeddings_connectors_path, "tiny-llada-connectors.safetensors")
            .context_file(&vx::ContextConfig::tokenizer, "tiny-llada2-tokenizer.json")
            // The connectors' widths, the SigVQ encoder's too, which text-to-image loads but does not run.
            .overrides([](const std::string&) { return Holds{held<vx_test::TinyLLaDAConnectors>()}; })
            .detects(VERSION_LLADA_IMAGE)
            .request("a red apple", 47, 4.0f),

        // Anima text-to-image on the tiny set with the version's defaults (flow
        // prediction with shift 3, the discrete schedule, Euler, sigma itself as the
        // network's time), classifier-free guidance, the Qwen3 states and the T5 ids
        // of the prompt through the transformer's adapter, the image positions with
        // their extrapolated bases, and the decode through the per-channel latent
        // statistics and the Wan decoder.
        image("anima", "Anima set", "anima")
            .diffusion("tiny-anima.safetensors")
            .llm("tiny-qwen3.safetensors")
            .vae("tiny-wan-vae.safetensors")
            .overrides([](const std::string& set) {
                // The widths the files were written with, and the set's T5 description.
                return Holds{override_of("anima", vx_test::tiny_anima_widths(),
                                         vx_test::read_file(set + "/tiny-t5-tokenizer.json")),
                             override_of("wan_vae", vx_test::tiny_wan_autoencoder(VERSION_ANIMA))};
            })
            .detects(VERSION_ANIMA)
            .request("a red apple", 23, 4.0f),

        // Boogu Image text-to-image on the tiny set with the version's defaults (flow
        // prediction with shift 3.16, the discrete schedule, Euler, sigma handed to
        // the network, which embeds one minus it and negates its output),
        // classifier-free guidance, the system template's hidden states (the edit
        // text for the empty negative prompt), the text and image positions, and the
        // decode through the latent scale and shift.
        image("boogu_image", "Boogu Image set", "boogu-image")
            .diffusion("tiny-boogu-image.safetensors")
            .llm("tiny-qwen3.safetensors")
            .vae("tiny-flux-vae.safetensors")
            .detects(VERSION_BOOGU_IMAGE)
            .request("a red apple", 29, 4.0f),

        // Ernie Image text-to-image on the tiny set with the version's defaults (flow
        // prediction with shift 4, the discrete schedule, Euler), classifier-free
        // guidance, the language model's states after layer 25 for the prompt alone,
        // the image-first positions, and the decode through the 128-channel latent
        // statistics and the 2 x 2 unfolding into the 32-channel autoencoder.
        image("ernie_image", "Ernie Image set", "--vae-channels 128 ernie-image")
            .diffusion("tiny-ernie-image.safetensors")
            .llm("tiny-ministral.safetensors")
            .vae("tiny-flux2-vae.safetensors")
            .detects(VERSION_ERNIE_IMAGE)
            .request("a red apple", 31, 4.0f),

        // MiniT2I text-to-image on the tiny set with the version's defaults (the
        // clean-pixel prediction, the even schedule from 1, the start at twice the
        // noise, Euler) at the family's fixed 512 x 512 (the 64 x 64 asked becomes
        // it), classifier-free guidance against the all-masked empty prompt, the T5
        // states of the 256 padded positions with their mask, sampled on the pixels
        // themselves; the reference holds every 7th pixel of every 7th row.
        image("minit2i", "MiniT2I set", "minit2i")
            .diffusion("tiny-minit2i.safetensors")
            .t5("tiny-t5.safetensors")
            .overrides([](const std::string& set) {
                // The set's T5 description.
                return Holds{override_of("MiniT2I", std::any(), vx_test::read_file(set + "/tiny-t5-tokenizer.json"))};
            })
            .detects(VERSION_MINIT2I)
            .request("a lighthouse at dusk", 37, 4.0f)
            .sampled(),

        // MOSS-Image text-to-image on the tiny set with 24 joint blocks (so that
        // block 22 is there) and the version's defaults (flow prediction with shift
        // 5, the discrete schedule, Euler, joint block 22 left out of the
        // unconditional evaluations), classifier-free guidance, the chat template's
        // final states of the Qwen3.5 text model (its delta-net and attention layers)
        // through the set's tokenizer description, the centred image positions, and
        // the decode through the 128-channel latent statistics and the 2 x 2
        // unfolding into the 32-channel autoencoder.
        image("moss_image", "MOSS-Image set", "--vae-channels 128 --moss-image-layers 24 moss-image")
            .diffusion("tiny-moss-image.safetensors")
            .llm("tiny-qwen3-5.safetensors")
            .vae("tiny-flux2-vae.safetensors")
            .context_file(&vx::ContextConfig::tokenizer, "tiny-qwen3-5-tokenizer.json")
            .detects(VERSION_MOSS_IMAGE)
            .request("a red apple", 41, 4.0f),

        // SenseNova U1.5 text-to-image on the tiny set with the version's defaults
        // (the family's flow on pixels with shift 3, the start scaled by the
        // resolution factor, Euler), classifier-free guidance against the short
        // unconditional query, the chat query's keys and values from the
        // understanding branch, the image tokens of the generation branch and the
        // pixel head's velocity.
        image("sensenova_u1", "SenseNova U1.5 set", "sensenova-u1")
            .model("tiny-sensenova-u1.safetensors")
            .detects(VERSION_SENSENOVA_U1_5)
            .request("a red apple", 43, 4.0f),

        // ---- videos ----

        // Wan 2.1 text-to-video on the tiny set (five 64 x 64 frames, two latent
        // frames) with the version's defaults (flow prediction with shift 5, the
        // discrete schedule, Euler), classifier-free guidance, and the decode through
        // the per-channel latent statistics and the causal video decoder. The
        // transformer named as the 1.3B text model.
        video("wan", "Wan set", "wan", 5)
            .diffusion("tiny-wan.safetensors")
            .t5("tiny-umt5.safetensors")
            .vae("tiny-wan-vae.safetensors")
            .overrides([](const std::string& set) { return tiny_wan(set, 16, 30, VERSION_WAN2); })
            .detects(VERSION_WAN2)
            .request("a red cube turning slowly", 5, 5.0f),

        // Wan 2.2 speech-to-video on the tiny speech-driven set (five 64 x 64 frames,
        // two latent frames, no start image) driven by half a second of a rising
        // sweep, louder as it goes, so that its features change from row to row: the
        // speech encoder's planes cut into the window at the video's frame rate,
        // zeros of it for the negative pass, the transformer's audio encoder and
        // injection, with the version's defaults (flow prediction with shift 5, the
        // discrete schedule, Euler), classifier-free guidance and the decode through
        // the latent statistics and the causal video decoder.
        video("wan_s2v", "Wan set", "wan", 5)
            .diffusion("tiny-wan-s2v.safetensors")
            .t5("tiny-umt5.safetensors")
            .vae("tiny-wan-vae.safetensors")
            .context_file(&vx::ContextConfig::audio_encoder_path, "tiny-wav2vec2.safetensors")
            .overrides([](const std::string& set) {
                // The widths the files were written with (named as the 14B speech
                // model), the set's tokenizer and its speech encoder.
                WAN::WanConfig widths    = vx_test::tiny_wan_transformer(16, 16);
                widths.audio_feature_dim = 64;
                return Holds{override_of("wan", WAN::WanNetworkOverride{widths, 40},
                                         vx_test::read_file(set + "/tiny-umt5-tokenizer.json")),
                             override_of("wan_vae", vx_test::tiny_wan_autoencoder(VERSION_WAN2)),
                             override_of("wav2vec2", vx_test::tiny_speech_encoder())};
            })
            .detects(VERSION_WAN2_2_S2V)
            .request("a red cube turning slowly", 9, 5.0f)
            .fps(16)
            .video_extras([](vx::VideoConfig& config, const std::string&) {
                auto samples = std::make_shared<std::vector<float>>(8000);
                for (size_t i = 0; i < samples->size(); i++) {
                    const double t = static_cast<double>(i);
                    (*samples)[i]  = static_cast<float>(
                        t / 8000.0 * std::sin(2.0 * 3.141592653589793 * (200.0 + 1800.0 * t / 8000.0) * t / 16000.0));
                }
                auto track = std::make_shared<vx::Audio>(vx::Audio{16000, 1, samples->size(), samples->data()});
                config.ref_audios      = track.get();
                config.ref_audio_count = 1;
                return Holds{samples, track};
            }),

        // Wan 2.2 and control (VACE) video on the tiny sets: five 64 x 64 frames with
        // the versions' defaults (flow prediction with shift 5, the discrete
        // schedule, Euler) and classifier-free guidance. The two-expert text-to-video
        // model hands the latent from its high-noise expert to the other one at the
        // first sigma below the boundary, each with its own guidance scale; both
        // experts named as the 14B models.
        video("wan_2_2", "Wan set", "wan wan-high-noise", 5)
            .diffusion("tiny-wan.safetensors")
            .t5("tiny-umt5.safetensors")
            .vae("tiny-wan-vae.safetensors")
            .context_file(&vx::ContextConfig::high_noise_diffusion_model_path, "tiny-wan-high-noise.safetensors")
            .overrides([](const std::string& set) { return tiny_wan(set, 16, 40, VERSION_WAN2); })
            .detects(VERSION_WAN2)
            .check([](VeltrixGGML& engine) {
                ASSERT_NE(EngineInternals::runners(engine).high_noise_diffusion_model, nullptr);
            })
            .request("a red cube turning slowly", 7, 3.0f)
            .steps(4)
            .video_extras([](vx::VideoConfig& config, const std::string&) {
                // The high-noise steps are left to the boundary (0.875).
                config.high_noise_sample.guidance.txt_cfg = 4.0f;
                return Holds{};
            }),
        // The 5B text-and-image model (named by its 30 layers) decodes its 48 latent
        // channels through the 2.2 autoencoder's statistics and pixel patches; its
        // version, which the tiny file does not tell, is set for the file.
        video("wan_2_2_ti2v", "Wan set", "wan wan-high-noise", 5)
            .diffusion("tiny-wan-ti2v.safetensors")
            .t5("tiny-umt5.safetensors")
            .vae("tiny-wan-2-2-vae.safetensors")
            .overrides([](const std::string& set) {
                Holds holds = tiny_wan(set, 48, 30, VERSION_WAN2_2_TI2V);
                holds.push_back(std::make_shared<vx_test::ScopedVersionOverride>(set + "/tiny-wan-ti2v.safetensors",
                                                                                 VERSION_WAN2_2_TI2V));
                return holds;
            })
            .detects(VERSION_WAN2_2_TI2V)
            .request("a red cube turning slowly", 9, 4.0f),
        // The control model (named as the 1.3B one) without control frames reads the
        // mid-grey control video's inactive and reactive encodings and the all-ones
        // mask as the 96-channel control context of both passes.
        video("wan_vace", "Wan set", "wan wan-high-noise", 5)
            .diffusion("tiny-wan-vace.safetensors")
            .t5("tiny-umt5.safetensors")
            .vae("tiny-wan-vae.safetensors")
            .overrides([](const std::string& set) { return tiny_wan(set, 16, 30, VERSION_WAN2); })
            .check([](VeltrixGGML& engine) {
                ASSERT_EQ(EngineInternals::runners(engine).diffusion_model->get_desc(), "Wan2.1-VACE-1.3B");
            })
            .request("a red cube turning slowly", 13, 5.0f),

        // Hunyuan Video text-to-video on the tiny set (five 64 x 64 frames, two
        // latent frames) with the version's defaults (flow prediction with shift 7,
        // the discrete schedule, Euler), classifier-free guidance, the video system
        // prompt cut off the text encoder's states, and the decode through the
        // latent scale and the causal video decoder.
        video("hunyuan_video", "Hunyuan Video set", "hunyuan-video", 5)
            .diffusion("tiny-hunyuan-video.safetensors")
            .llm("tiny-qwen25vl-28.safetensors")
            .vae("tiny-hunyuan-video-vae.safetensors")
            .overrides([](const std::string&) {
                return Holds{
                    override_of("hunyuan_video_vae", video_pipeline_test::tiny_hunyuan_video_autoencoder())};
            })
            .detects(VERSION_HUNYUAN_VIDEO)
            .request("a red apple", 5, 4.0f),

        // LingBot Video text-to-video on the tiny set (five 64 x 64 frames, two latent
        // frames) with the version's defaults (flow prediction with shift 3, the
        // discrete schedule, Euler), classifier-free guidance, the system prompt cut
        // off the text encoder's states, video tokens placed before the text in the
        // rotary positions, and the decode through the per-channel latent statistics
        // and the causal Wan 2.1 decoder.
        video("lingbot_video", "LingBot Video set", "lingbot-video", 5)
            .diffusion("tiny-lingbot-video.safetensors")
            .llm("tiny-qwen3-36.safetensors")
            .vae("tiny-wan-vae.safetensors")
            .overrides([](const std::string&) {
                return Holds{override_of("wan_vae", video_pipeline_test::tiny_lingbot_video_autoencoder())};
            })
            .detects(VERSION_LINGBOT_VIDEO)
            .request("a red apple", 5, 4.0f),

        // AnimateDiff on the tiny SD 1.x checkpoint with its motion modules: a clip of
        // three frames generated as one batch with SD 1.x's defaults (epsilon
        // prediction, discrete schedule, ancestral Euler), classifier-free guidance,
        // the motion modules attending over the frames, and every frame decoded by
        // the KL autoencoder. The checkpoint of the SD 1.x reference; motion modules
        // whose positional tables and output projections reach the frames as
        // trained ones do.
        video("animatediff", "SD 1.x files", "--clip-layers 12 --vae-channels 128 --motion-gain 4 sd1 sd1-motion", 3)
            .model("tiny-sd1.safetensors")
            .context_file(&vx::ContextConfig::motion_module_path, "tiny-sd1-motion.safetensors")
            .check([](VeltrixGGML& engine) {
                ASSERT_TRUE(EngineInternals::runners(engine).model_config->has_motion_module);
            })
            .request("a photo of a cat", 5, 5.0f),

        // LTX-AV text-to-video with sound on the tiny set (nine 64 x 64 frames at
        // 24 fps, two latent frames, ten audio latent frames packed behind the video
        // channels) with the version's defaults (flux flow prediction, the LTX2
        // schedule over the token count, Euler), classifier-free guidance, the video
        // decode through the per-channel statistics and the LTX video decoder, and
        // the sound through the audio decoder and the vocoder. The text encoder is
        // the hidden-state stand-in of the video pipeline tests.
        video("ltxav", "LTX-AV set", "ltxav", 9)
            .model("tiny-ltxav.safetensors")
            .audio_vae("tiny-ltxav-audio-vae.safetensors")
            .overrides([](const std::string&) { return Holds{held<video_pipeline_test::TinyLTXAVText>()}; })
            .detects(VERSION_LTXAV)
            .request("a red cube turning slowly", 5, 4.0f)
            .fps(24)
            .sound(16000),

        // ZoduRuv-U3 text-to-video with sound on the tiny set (five 64 x 64 frames at
        // 24 fps, two latent frames, eight audio latent frames packed behind the video
        // channels) with the version's defaults (the audio-video flow prediction with
        // shift 12 and audio shift 3, the discrete schedule, Euler), classifier-free
        // guidance, the video decode through the latent statistics and the
        // transformer decoder, and the sound through the codec's vocoder.
        video("minimax_h3", "ZoduRuv-U3 set", "minimax-h3", 5)
            .diffusion("tiny-minimax-h3.safetensors")
            .llm("tiny-qwen3-vl-50.safetensors")
            .vae("tiny-minimax-h3-vae.safetensors")
            .audio_vae("tiny-minimax-h3-audio-vae.safetensors")
            .overrides([](const std::string&) { return Holds{held<video_pipeline_test::NarrowMiniMaxH3Networks>()}; })
            .detects(VERSION_ZODURUV_U3)
            .request("a red apple", 5, 4.0f)
            .fps(24)
            .sound(32000),
    };
    return all;
}

// ---- the test --------------------------------------------------------------------------

// The row's files in the set's folder.
vx_test::ModelFiles in_folder(const std::string& dir, const vx_test::ModelFiles& names) {
    const auto path = [&dir](const std::string& name) { return name.empty() ? name : dir + "/" + name; };
    return {path(names.model), path(names.diffusion), path(names.t5),
            path(names.vae),   path(names.llm),       path(names.audio_vae)};
}

// The row's request up to its extras.
template <typename Config>
Config request_of(const Generation& generation) {
    Config config = vx_test::tiny_request<Config>(generation.prompt_, generation.seed_, generation.cfg_);
    if (generation.steps_ > 0) {
        config.sample.steps = generation.steps_;
    }
    return config;
}

class WholeGeneration : public ::testing::TestWithParam<Generation> {};

TEST_P(WholeGeneration, FollowsTheTorchGeneration) {
    const Generation& generation = GetParam();
    const std::string& dir       = generation.set_->files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny " << generation.what_ << " could not be written (/usr/bin/python3, numpy)";
    }
    const Holds overrides           = generation.overrides_ ? generation.overrides_(dir) : Holds{};
    const vx_test::ModelFiles files = in_folder(dir, generation.files_);
    vx::ContextConfig context       = vx_test::tiny_context(files);
    std::vector<std::string> context_paths;
    context_paths.reserve(generation.context_files_.size());
    for (const ContextFile& file : generation.context_files_) {
        context_paths.push_back(dir + "/" + file.file);
        context.*file.path = context_paths.back().c_str();
    }

    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, context));
    if (generation.version_ != VERSION_COUNT) {
        ASSERT_EQ(EngineInternals::runners(engine).version, generation.version_);
    }
    if (generation.check_) {
        generation.check_(engine);
        if (HasFatalFailure()) {
            return;
        }
    }

    if (generation.output_ == Output::Video) {
        vx::VideoConfig config = request_of<vx::VideoConfig>(generation);
        config.video_frames    = generation.count_;
        if (generation.fps_ > 0) {
            config.fps = generation.fps_;
        }
        const Holds extras = generation.video_extras_ ? generation.video_extras_(config, dir) : Holds{};
        vx_test::expect_video_matches(engine, config, generation.count_, generation.name_, generation.sound_rate_);
        return;
    }
    vx::ImageConfig config = request_of<vx::ImageConfig>(generation);
    if (generation.distilled_ > 0.0f) {
        config.sample.guidance.distilled_guidance = generation.distilled_;
    }
    const Holds extras = generation.image_extras_ ? generation.image_extras_(config, dir) : Holds{};
    switch (generation.output_) {
        case Output::Image:
            vx_test::expect_generation_matches(engine, config, generation.name_);
            break;
        case Output::SampledImage:
            vx_test::expect_sampled_generation_matches(engine, config, generation.name_);
            break;
        case Output::Layers:
            vx_test::expect_generation_images_match(engine, config, generation.count_, generation.name_);
            break;
        case Output::Video:
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Families, WholeGeneration, ::testing::ValuesIn(generations()),
                         [](const ::testing::TestParamInfo<Generation>& info) {
                             return std::string(info.param.name_);
                         });

} // namespace

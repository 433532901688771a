// The rules by which the image and video roads turn a request's inputs into
// what a model version's networks read: the reference images and their
// latents, the channels concatenated to the network's input, the negative
// condition and the conditioning frames of a video. A version names its rules
// in its record's traits (registry/model_registry.h); the pipeline applies them.
#pragma once

#include <cstdint>

// How reference images are brought to the size they are encoded at, and to
// the size the conditioner sees them at.
enum class RefImageSizing : uint8_t {
    // By the request's reference settings (resized first unless they say
    // otherwise); the conditioner sees them as they come.
    Settings,
    // Encoded at their own size.
    OwnSize,
    // Sides on a 32-pixel grid with the short side brought into [1024, 2048]
    // for encoding, and to at most 1024 for the conditioner.
    ShortSideRange,
    // Sides on a 32-pixel grid, shrunk to the requested image's pixel count
    // for encoding, and to at most 1000000 pixels for the conditioner.
    OutputArea,
};

// Whether reference images are encoded into latents.
enum class RefImageLatents : uint8_t {
    // When the diffusion network reads them (a transformer, or an edit UNet)
    // and the reference settings pass them on or feed the encoder's input to
    // the vision encoder (always for an edit UNet).
    WhenRead,
    // Never: only the conditioner takes the references.
    Never,
    // Always: a generation without a reference image is refused.
    Required,
};

// The channels an inpaint model concatenates to its input. The masked image
// is the init image with its masked pixels mid-grey.
enum class InpaintConcat : uint8_t {
    // The latent mask, then the masked image's latent.
    MaskThenMaskedImage,
    // The masked image's latent, then the pixel mask as f x f planes of each
    // latent cell (f: the autoencoder's pixels per latent cell).
    MaskedImageThenPixelMask,
    // The init latent masked in latent space, the latent mask, then the
    // control image's latent (zeros without a control image).
    MaskedLatentMaskControl,
};

// How the negative (unconditioned) condition of an image generation is made.
enum class NegativeCondition : uint8_t {
    // The negative prompt through the conditioner, as the positive one.
    Prompt,
    // No text: a global vector holding the one value 1, which the network's
    // unconditional transformer (the uncond_diffusion_model file) evaluates.
    UnitGlobal,
    // The positive condition's text with a zero global vector.
    ZeroGlobal,
    // Zeros the shape of the positive condition's text and extra hidden states.
    ZeroText,
    // The conditioner's own negative form of the negative prompt
    // (Conditioner::own_negative_condition).
    OwnConditioner,
};

// How a video version takes reference audio, carries its sound in the
// latent and upscales in its hires pass: the enumerations of those fields of
// its record (ModelTraits in registry/model_registry.h), which the video road
// and the request checks read.
#pragma once

#include <cstdint>

// The reference audio (ref_audios) a version takes.
enum class ReferenceAudio : uint8_t {
    None,         // none: requests with reference audio are refused
    Latents,      // tracks its audio autoencoder encodes into latents the network reads beside the video's
    DrivingTrack, // one speech track, read through the audio encoder, drives the frames and is the
                  // output's sound; no end image
};

// The sound latent a version's video latent carries flat behind its video
// channels (the latent space of its audio autoencoder).
enum class PackedAudioLatent : uint8_t {
    None,      // the latent is video only
    LTXAV,     // the LTX audio latent, [16, n, 8, 1] for n latent steps
    MiniMaxH3, // the ZoduRuv-U3 audio latent, [n, 2, 32, 1] for n latent steps
};

// How the hires pass of a version's videos upscales the sampled latent
// before its refine pass.
enum class VideoLatentUpscale : uint8_t {
    None,             // no latent upscale: hires requests are refused
    SpatialUpsampler, // a learned spatial upsampler checkpoint (the MODEL upscaler, its path required) sets
                      // the size; the packed sound follows the new frame count and the keyframes are
                      // written again for the refine pass
    ToTargetSize,     // an interpolating latent upscaler or a learned upscaler checkpoint (MODEL) to the
                      // hires target size; keyframe images are refused
};

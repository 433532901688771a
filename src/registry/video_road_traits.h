// How a video version takes reference audio: the enumeration of that field
// of its record (ModelTraits in registry/model_registry.h), which the video
// road and the request checks read.
#pragma once

#include <cstdint>

// The reference audio (ref_audios) a version takes.
enum class ReferenceAudio : uint8_t {
    None,         // none: requests with reference audio are refused
    Latents,      // tracks its audio autoencoder encodes into latents the network reads beside the video's,
                  // with those of its reference images and reference videos
    DrivingTrack, // one speech track, read through the audio encoder, drives the frames and is the
                  // output's sound; no end image
};

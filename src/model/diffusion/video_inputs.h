// What a video network takes beyond the noisy latent and the text, as its
// weights tell; the engine prepares those inputs.
#pragma once

enum class VideoInputs {
    TextOnly,           // nothing else
    ImageConcat,        // the start image's latents and a mask through the concat input
    ClipImageConcat,    // as ImageConcat, and the start image through CLIP vision
    ClipFirstLastFrame, // the first and last frames through CLIP vision and the concat input
    // The start image's latent is the first latent frame; one timestep per
    // latent frame, 0 for the frames the mask keeps.
    FirstLatentFrame,
    ControlVideo, // a control video (and reference images): Wan's VACE blocks
    Speech,      // speech features and a reference image; one timestep per latent frame
};

// How HiDream O1's sampling starts.
#pragma once

namespace HiDreamO1 {

// The record's start_noise_scale: its pixel-space sampling starts from the
// drawn noise scaled by the pass's eta.
float start_noise_scale(float eta);

} // namespace HiDreamO1

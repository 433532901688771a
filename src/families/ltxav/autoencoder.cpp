// The LTX video autoencoder's latent statistics for the LTXAV record.
#include "families/ltxav/autoencoder.h"

#include "core/log.h"
#include "model/vae/ltx/ltx_video_vae.h"

namespace LTXV {

vx::Tensor<float> apply_video_latent_statistics(VAE* vae, int n_threads, const vx::Tensor<float>& latents,
                                                bool normalize) {
    // The cast also yields null for a null vae, so a missing autoencoder takes the same error path
    // as one of another type.
    auto* ltx = dynamic_cast<LTXVideoVAE*>(vae);
    if (ltx == nullptr) {
        if (normalize) {
            LOG_ERROR("LTX latent normalization requires LTX video VAE");
        } else {
            LOG_ERROR("LTX latent un-normalization requires LTX video VAE");
        }
        // Callers must test for an empty tensor; nothing is thrown.
        return {};
    }
    return ltx->apply_latent_statistics(n_threads, latents, normalize);
}

} // namespace LTXV

// Which model version a catalogue holds, decided from characteristic tensor
// names and a few extents, and the stored-type statistics of the catalogue.
//
// Detection sees stored names (with the loader's per-file prefixes) while the
// catalogue is rebuilt, and converted names afterwards, so its rules accept
// both forms of several names ("unet.down_blocks.", "te.1").
#include <initializer_list>
#include <optional>
#include <string>

#include "core/log.h"
#include "model_io/model_loader.h"
#include "registry/version_override.h"

namespace {

bool contains_any(const std::string& name, std::initializer_list<const char*> parts) {
    for (const char* part : parts) {
        if (name.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool is_any(const std::string& name, std::initializer_list<const char*> names) {
    for (const char* candidate : names) {
        if (name == candidate) {
            return true;
        }
    }
    return false;
}

// ne[0], doubled for packed 4-bit weights (two values per stored byte).
int64_t logical_width(const TensorStorage& tensor) {
    return tensor.w4_convrot_kind != 0 ? tensor.ne[0] * 2 : tensor.ne[0];
}

// What the scan of the catalogue gathered when no entry decided on its own.
struct ScanState {
    bool double_block            = false;
    bool distilled               = false;
    bool stream_modulation       = false;
    bool single_47               = false;
    bool cross_norm              = false;
    bool speech                  = false;
    bool image_embedding         = false;
    bool unet                    = false;
    bool second_encoder          = false;
    bool unet_and_second_encoder = false;
    bool class_embedding         = false;
    bool middle_block            = false;
    bool second_transformer      = false;
    bool output_attention        = false;
    bool wide_key                = false;
    int64_t patch_channels       = 0;
    TensorStorage token_embedding; // defaults: every extent 1
    TensorStorage input;
    TensorStorage text_input;
};

class VersionDetector {
public:
    explicit VersionDetector(const TensorStorageMap& tensors) : tensors_(tensors) {}

    VXVersion detect() {
        if (has("model.diffusion_model.perceiver.latent_queries")) {
            return VERSION_FIBO2;
        }
        if (has("model.diffusion_model.emb_in.image.weight") &&
            (has("model.diffusion_model.txt_mode_blocks.0.q_proj.weight") ||
             has("model.diffusion_model.txt_mode_blocks.0.attn.to_q.weight"))) { // stored or diffusers names
            return VERSION_FLUX3_IMAGE_KLEIN;
        }
        if (has("model.diffusion_model.video_embedder.weight") &&
            has("model.diffusion_model.shared_block_modulation.weight")) {
            return VERSION_MOSS_IMAGE;
        }
        for (const auto& item : tensors_) {
            const VXVersion decided = visit(item.second);
            if (decided != VERSION_COUNT) {
                return decided;
            }
        }
        return after_scan();
    }

private:
    bool has(const char* name) const { return tensors_.find(name) != tensors_.end(); }

    // Lens's gated feed-forward, which the Qwen-Image blocks do not have.
    bool lens() const { return has("model.diffusion_model.transformer_blocks.0.img_mlp.w1.weight"); }

    const TensorStorage* get(const char* name) const {
        auto found = tensors_.find(name);
        return found == tensors_.end() ? nullptr : &found->second;
    }

    // The tests on one entry, in order; VERSION_COUNT when the entry decides nothing.
    VXVersion visit(const TensorStorage& tensor) {
        const std::string& name = tensor.name;
        ScanState& s            = state_;

        if (contains_any(name, {"model.diffusion_model.double_blocks.",
                                "model.diffusion_model.single_transformer_blocks."})) {
            s.double_block = true;
        }
        if (contains_any(name, {"model.diffusion_model.net.lq_proj.latent_proj.0.weight"})) {
            return VERSION_PID;
        }
        if (contains_any(name, {"embed_image_indicator.weight"})) {
            return VERSION_IDEOGRAM4;
        }
        if (contains_any(name, {"model.diffusion_model.txtfusion.projector.weight",
                                "model.diffusion_model.text_fusion.projector.weight"})) {
            return VERSION_KREA2;
        }
        if (contains_any(name, {"model.diffusion_model.nerf_final_layer_conv."})) {
            return VERSION_CHROMA_RADIANCE;
        }
        if (contains_any(name, {"distilled_guidance_layer.in_proj.weight"})) {
            s.distilled = true;
        }
        if (contains_any(name, {"model.diffusion_model.joint_blocks."})) {
            return VERSION_SD3;
        }
        if (contains_any(name, {"model.x_embedder.proj1.weight"}) &&
            has("model.language_model.layers.0.self_attn.q_proj.weight")) {
            return VERSION_HIDREAM_O1;
        }
        if (contains_any(name, {"model.diffusion_model.transformer_blocks.0.attn.norm_added_q.weight"}) && lens()) {
            return VERSION_LENS;
        }
        if (contains_any(name, {"net.img_embedder.proj1.weight"})) {
            return VERSION_MINIT2I;
        }
        if (contains_any(name, {"language_model.model.layers.0.self_attn.q_proj_mot_gen.weight"})) {
            return VERSION_SENSENOVA_U1_5;
        }
        if (name == "model.diffusion_model.txt_in.text_norm.weight") {
            return VERSION_QWEN_IMAGE_2_1;
        }
        if (contains_any(name, {"model.diffusion_model.transformer_blocks.0.img_mod.1.weight"})) {
            // Lens blocks carry these modulations too; a file that lists them before the
            // attention norms (a conversion in module order) is still Lens.
            if (has("model.diffusion_model.transformer_blocks.0.attn.norm_added_q.weight") && lens()) {
                return VERSION_LENS;
            }
            const TensorStorage* img_in = get("model.diffusion_model.img_in.weight");
            if (img_in != nullptr && logical_width(*img_in) == 128) {
                return VERSION_MAGE_FLOW;
            }
            if (has("model.diffusion_model.time_text_embed.addition_t_embedding.weight")) {
                return VERSION_QWEN_IMAGE_LAYERED;
            }
            return VERSION_QWEN_IMAGE;
        }
        if (contains_any(name,
                         {"model.diffusion_model.txt_in.individual_token_refiner.blocks.0.adaLN_modulation.1.weight"})) {
            return VERSION_HUNYUAN_VIDEO;
        }
        if (contains_any(name, {"llm_adapter.blocks.0.cross_attn.q_proj.weight"})) {
            return VERSION_ANIMA;
        }
        if (contains_any(name, {"model.diffusion_model.double_stream_modulation_img.lin.weight"})) {
            s.stream_modulation = true;
        }
        if (contains_any(name, {"dual_time_embed.semantic_embedder.linear_1.weight"})) {
            return VERSION_SEFI_IMAGE;
        }
        if (contains_any(name, {"single_blocks.47.linear1.weight"})) {
            s.single_47 = true;
        }
        if (contains_any(name, {"model.diffusion_model.double_blocks.0.img_mlp.gate_proj.weight"})) {
            return VERSION_OVIS_IMAGE;
        }
        if (contains_any(name, {"model.diffusion_model.sigvq_embedder.1.weight"})) {
            return VERSION_LLADA_IMAGE;
        }
        if (contains_any(name, {"model.diffusion_model.cap_embedder.0.weight"})) {
            if (has("text_encoders.llm.connector.layers.0.self_attn.q_proj.weight")) {
                return VERSION_MING_IMAGE;
            }
            if (has("model.diffusion_model.local_decoder.out_conv.weight")) {
                return VERSION_Z_IMAGE_L2P;
            }
            return VERSION_Z_IMAGE;
        }
        if (contains_any(name, {"double_stream_layers.0.img_instruct_attn.processor.img_to_q.weight"})) {
            return VERSION_BOOGU_IMAGE;
        }
        if (contains_any(name, {"model.diffusion_model.layers.0.adaLN_sa_ln.weight"})) {
            return VERSION_ERNIE_IMAGE;
        }
        if (contains_any(name, {"model.diffusion_model.t_block.1.weight"}) &&
            has("model.diffusion_model.x_embedder.proj.weight") &&
            !has("model.diffusion_model.audio_patchify_proj.weight")) {
            return VERSION_PIXART;
        }
        if (contains_any(name, {"model.diffusion_model.adaln_single.emb.timestep_embedder.linear_1.bias"})) {
            if (has("model.diffusion_model.pos_embed.proj.weight") &&
                has("model.diffusion_model.adaln_single.linear.weight") &&
                !has("model.diffusion_model.audio_patchify_proj.weight")) {
                return VERSION_PIXART;
            }
            return VERSION_LTXAV;
        }
        if (contains_any(name, {"model.diffusion_model.video_patch_proj.weight"}) &&
            has("model.diffusion_model.condition_proj.weight")) {
            if (!has("model.diffusion_model.audio_patch_proj.weight")) {
                return VERSION_RORORUV_A3_VEDID;
            }
            const TensorStorage* proj_out = get("first_stage_model.decoder.proj_out.weight");
            if (proj_out == nullptr) {
                proj_out = get("vae.decoder.proj_out.weight");
            }
            if (proj_out != nullptr && proj_out->ne[1] == 768) {
                return VERSION_R_E3_RAVAV;
            }
            return VERSION_ZODURUV_U3;
        }
        if (name == "model.diffusion_model.y_embedder.layer_pool.weight" &&
            has("model.diffusion_model.modulation_cores.adaln_img.weight")) {
            return VERSION_IRIS_3B;
        }
        if (contains_any(name, {"model.diffusion_model.blocks.0.cross_attn.norm_k.weight"})) {
            s.cross_norm = true;
        }
        if (contains_any(name, {"casual_audio_encoder.weights", "audio_injector.injector.0.q.weight"})) {
            s.speech = true;
        }
        if (contains_any(name, {"model.diffusion_model.patch_embedder.weight"})) {
            return VERSION_LINGBOT_VIDEO;
        }
        if (contains_any(name, {"model.diffusion_model.patch_embedding.weight"})) {
            s.patch_channels = tensor.ne[3];
        }
        if (contains_any(name, {"model.diffusion_model.img_emb"})) {
            s.image_embedding = true;
        }
        if (contains_any(name, {"model.diffusion_model.input_blocks.", "model.diffusion_model.down_blocks.",
                                "unet.down_blocks."})) {
            s.unet = true;
        }
        if (contains_any(name, {"conditioner.embedders.1", "cond_stage_model.1", "te.1"})) {
            s.second_encoder = true;
        }
        s.unet_and_second_encoder = s.unet_and_second_encoder || (s.unet && s.second_encoder);
        if (contains_any(name, {"model.diffusion_model.add_embedding.", "model.diffusion_model.label_emb.0.0."})) {
            s.class_embedding = true;
        }
        if (contains_any(name, {"model.diffusion_model.input_blocks.8.0.time_mixer.mix_factor"})) {
            return VERSION_SVD;
        }
        if (contains_any(name, {"model.diffusion_model.middle_block.1.", "model.diffusion_model.mid_block.resnets.1.",
                                "unet.mid_block.resnets.1."})) {
            s.middle_block = true;
        }
        if (contains_any(name, {"model.diffusion_model.output_blocks.3.1.transformer_blocks.1",
                                "model.diffusion_model.up_blocks.1.attentions.0.transformer_blocks.1",
                                "unet.up_blocks.1.attentions.0.transformer_blocks.1"})) {
            s.second_transformer = true;
        }
        if (contains_any(name, {"model.diffusion_model.output_blocks.7.1", "model.diffusion_model.up_blocks.2.attentions.1",
                                "unet.up_blocks.2.attentions.1"})) {
            s.output_attention = true;
        }
        if (contains_any(name, {"model.diffusion_model.output_blocks.7.1.transformer_blocks.0.attn1.to_k.weight"}) &&
            logical_width(tensor) == 1024) {
            s.wide_key = true;
        }
        if (is_any(name, {"cond_stage_model.transformer.text_model.embeddings.token_embedding.weight",
                          "cond_stage_model.model.token_embedding.weight",
                          "text_model.embeddings.token_embedding.weight",
                          "te.text_model.embeddings.token_embedding.weight",
                          "conditioner.embedders.0.model.token_embedding.weight",
                          "conditioner.embedders.0.transformer.text_model.embeddings.token_embedding.weight"})) {
            s.token_embedding = tensor;
        }
        if (is_any(name, {"model.diffusion_model.input_blocks.0.0.weight", "model.diffusion_model.conv_in.weight",
                          "model.diffusion_model.img_in.weight", "unet.conv_in.weight"})) {
            s.input = tensor;
        }
        if (is_any(name, {"model.diffusion_model.txt_in.weight", "model.diffusion_model.context_embedder.weight"})) {
            s.text_input = tensor;
        }
        return VERSION_COUNT;
    }

    VXVersion after_scan() const {
        const ScanState& s           = state_;
        const int64_t input_channels = s.input.ne[2];

        if (s.cross_norm) { // the Wan family
            LOG_DEBUG("patch_embedding_channels %lld", (long long)s.patch_channels);
            if (s.speech) {
                return VERSION_WAN2_2_S2V;
            }
            if (!s.image_embedding && s.patch_channels == 184320) {
                return VERSION_WAN2_2_I2V;
            }
            if (!s.image_embedding && s.patch_channels == 147456) {
                return VERSION_WAN2_2_TI2V;
            }
            return VERSION_WAN2;
        }
        if ((s.class_embedding && s.unet) || s.unet_and_second_encoder) { // the SDXL family
            if (input_channels == 9) {
                return VERSION_SDXL_INPAINT;
            }
            if (input_channels == 8) {
                return VERSION_SDXL_PIX2PIX;
            }
            if (s.middle_block) {
                return VERSION_SDXL;
            }
            if (s.second_transformer) {
                return VERSION_SDXL_SSD1B;
            }
            return VERSION_SDXL_VEGA;
        }
        if (s.double_block && !s.stream_modulation) { // the Flux family
            if (s.distilled) {
                return VERSION_CHROMA;
            }
            if (logical_width(s.text_input) == 3584) {
                return VERSION_LONGCAT_IMAGE;
            }
            switch (logical_width(s.input)) {
            case 128:
                return VERSION_FLUX_CONTROLS;
            case 384:
                return VERSION_FLUX_FILL;
            case 196:
                return VERSION_FLEX_2;
            default:
                return VERSION_FLUX;
            }
        }
        if (s.stream_modulation) {
            return s.single_47 ? VERSION_FLUX2 : VERSION_FLUX2_KLEIN;
        }
        switch (s.token_embedding.ne[0]) {
        case 1024:
            if (input_channels == 9) {
                return VERSION_SD2_INPAINT;
            }
            if (s.middle_block) {
                return VERSION_SD2;
            }
            if (s.wide_key) {
                return VERSION_SDXS_09;
            }
            return VERSION_SD2_TINY_UNET;
        case 768:
            if (input_channels == 9) {
                return VERSION_SD1_INPAINT;
            }
            if (input_channels == 8) {
                return VERSION_SD1_PIX2PIX;
            }
            if (s.middle_block) {
                return VERSION_SD1;
            }
            if (s.output_attention) {
                return VERSION_SD1_TINY_UNET;
            }
            return VERSION_SDXS_512_DS;
        default:
            return VERSION_COUNT;
        }
    }

    const TensorStorageMap& tensors_;
    ScanState state_;
};

template <typename Filter>
std::map<ggml_type, uint32_t> count_types(const TensorStorageMap& tensors, Filter filter) {
    std::map<ggml_type, uint32_t> counts;
    for (const auto& item : tensors) {
        if (filter(item.first)) {
            counts[item.second.type]++;
        }
    }
    return counts;
}

} // namespace

VXVersion ModelLoader::get_vx_version() const {
    // A version registered for one of the catalogue's files (tests only) takes
    // the place of detection.
    for (const std::string& path : file_paths) {
        if (path.empty()) {
            continue;
        }
        if (const std::optional<VXVersion> registered = vx::model_version_override(path)) {
            return *registered;
        }
    }
    return VersionDetector(tensor_storage_map).detect();
}

std::map<ggml_type, uint32_t> ModelLoader::get_wtype_stat() const {
    return count_types(tensor_storage_map, [](const std::string&) { return true; });
}

std::map<ggml_type, uint32_t> ModelLoader::get_conditioner_wtype_stat() const {
    return count_types(tensor_storage_map, [](const std::string& name) {
        return contains_any(name, {"text_encoders", "cond_stage_model", "te.text_model.", "conditioner"});
    });
}

std::map<ggml_type, uint32_t> ModelLoader::get_diffusion_model_wtype_stat() const {
    return count_types(tensor_storage_map,
                       [](const std::string& name) { return contains_any(name, {"model.diffusion_model.", "unet."}); });
}

std::map<ggml_type, uint32_t> ModelLoader::get_vae_wtype_stat() const {
    return count_types(tensor_storage_map,
                       [](const std::string& name) { return contains_any(name, {"vae.", "first_stage_model"}); });
}

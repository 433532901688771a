// The PhotoMaker extension: identity condition of a request from its face
// images, the trigger word taken out of its prompt, and the step from which
// the identity condition serves.
#include "extensions/photomaker.h"

#include <exception>

#include "conditioning/sd/clip_conditioner.h"
#include "core/log.h"
#include "core/media/image_conversion.h"
#include "core/tensor/tensor_file.h"
#include "core/tensor/tensor_ops.h"
#include "extensions/photomaker_id_encoder.h"
#include "ggml.h"
#include "model/te/clip.h"
#include "tokenizers/tokenizer.h"

namespace {

// Turns a request's face images and prompt into an identity condition and decides from which
// sampling step it replaces the positive one. init builds the ID encoder and enables the
// extension. For a request, prepare_condition then repeats the class word among the prompt's
// tokens, encodes them, has the encoder fuse the faces in, and stores the result in id_condition_
// together with start_merge_step_. before_condition only reads those two. The prompt text is
// rewritten last, because the steps before it need the trigger word still in place.
constexpr char kPrefix[]        = "pmid";
constexpr char kTurnOff[]       = "Turn off PhotoMaker for this request";
constexpr int32_t kClipImageSide = 224;

// Three colour channels of an 8-bit image as [W, H, 3, 1] in [0, 1].
vx::Tensor<float> rgb_tensor(const vx::Image& image) {
    vx::Tensor<float> t     = vx_image_to_tensor(image, -1, -1, true);
    const int64_t channels = t.shape()[2];
    if (channels == 3) {
        return t;
    }
    // Four channels lose the last one, so an RGBA image keeps its colours and drops its alpha.
    if (channels > 3) {
        return vx::ops::slice(t, 2, 0, 3);
    }
    // One or two channels: the first is taken as grey and stacked three times along axis 2, so a
    // grey image with alpha gives [W, H, 3, 1] as well.
    const vx::Tensor<float> grey = channels == 1 ? t : vx::ops::slice(t, 2, 0, 1);
    return vx::ops::concat(vx::ops::concat(grey, grey, 2), grey, 2);
}

// Logs the reason and the consequence, and returns false so that prepare_condition can leave with
// a single return statement.
bool turn_off(const char* why) {
    LOG_WARN("%s", why);
    LOG_WARN(kTurnOff);
    return false;
}

} // namespace

// ---- tokens ----------------------------------------------------------------------------------

PhotoMakerTokens photomaker_expand_class_tokens(const std::vector<int>& tokens, const std::vector<float>& weights,
                                                int trigger, int bos, int eos, int copies) {
    // With copies = 3, [BOS, a, man, img, hat, EOS] becomes [a, man, man, man, hat] with
    // class_index 1. Empty input, or input without a usable trigger, leaves class_index at -1.
    PhotoMakerTokens out;
    size_t begin = 0, end = tokens.size();
    if (end > 0 && tokens[0] == bos) {
        begin = 1;
    }
    if (end > begin && tokens[end - 1] == eos) {
        end--;
    }
    for (size_t i = begin; i < end; i++) {
        // A weight list shorter than the token list is allowed; the tokens beyond it get the
        // neutral weight 1.
        const float weight = i < weights.size() ? weights[i] : 1.0f;
        if (tokens[i] != trigger) {
            out.tokens.push_back(tokens[i]);
            out.weights.push_back(weight);
            continue;
        }
        if (out.tokens.empty()) {
            continue; // a trigger with no class word in front of it
        }
        // The class word is already in the output once, so its index is taken before the copies
        // are added and the loop below starts at 1. A later trigger overwrites the index, so the
        // mask marks the copies for the last one.
        out.class_index        = static_cast<int>(out.tokens.size()) - 1;
        const int class_token  = out.tokens.back();
        const float class_wght = out.weights.back();
        for (int c = 1; c < copies; c++) {
            out.tokens.push_back(class_token);
            out.weights.push_back(class_wght);
        }
    }
    return out;
}

std::vector<bool> photomaker_class_mask(size_t length, int class_index, int copies) {
    std::vector<bool> mask(length, false);
    if (class_index < 0) {
        return mask;
    }
    for (size_t j = 0; j < length; j++) {
        // Strictly greater, because the BOS shifts the class word by one: class_index 1 with 3
        // copies marks positions 2, 3 and 4. Copies that would lie beyond `length` are not marked,
        // and the encoder's count check then rejects the request.
        mask[j] = (int64_t)j > class_index && (int64_t)j <= (int64_t)class_index + copies;
    }
    return mask;
}

int photomaker_start_merge_step(float style_strength, int steps) {
    // The cast drops the fraction: 20 percent of 24 steps is 4.8 and gives 4, so before_condition
    // serves the identity condition from step 5 on.
    return static_cast<int>(style_strength / 100.f * static_cast<float>(steps));
}

bool remove_photomaker_trigger_from_prompt(FrozenCLIPEmbedderWithCustomWords* conditioner, const std::string& prompt,
                                           const std::string& trigger_word, std::string& out) {
    std::vector<int> trigger;
    if (!conditioner->convert_token_to_id(trigger_word, trigger)) {
        return false;
    }
    // The search below compares single tokens, so a trigger word split into several could not be
    // matched as a whole.
    if (trigger.size() != 1) {
        LOG_ERROR("PhotoMaker trigger word must encode to one token");
        return false;
    }
    std::vector<int> tokens = conditioner->tokenize(prompt, 0, 0, true).first;
    if (tokens.empty()) {
        return false;
    }
    bool found = false;
    for (size_t i = 0; i < tokens.size(); i++) {
        if (tokens[i] == trigger[0]) {
            tokens.erase(tokens.begin() + (std::ptrdiff_t)i);
            found = true;
            // Only the first occurrence goes. Stopping here also matters because erase has shifted
            // the tokens behind it.
            break;
        }
    }
    if (!found) {
        LOG_ERROR("PhotoMaker trigger word was not found in tokenized prompt");
        return false;
    }
    return conditioner->tokenizer->decode(tokens, out);
}

// ---- extension -------------------------------------------------------------------------------

ModelComponent PhotoMakerExtension::component() const { return ModelComponent::PhotoMaker; }

bool PhotoMakerExtension::is_enabled() const { return enabled_; }

// A context without a PhotoMaker file is no failure: init returns true and enabled_ stays false,
// which keeps the other methods idle. Only a back-end that cannot be made ready fails the build.
bool PhotoMakerExtension::init(const GenerationExtensionInitContext& context) {
    const char* path = context.config != nullptr ? context.config->photo_maker_path : nullptr;
    model_path_      = path != nullptr ? path : "";
    if (model_path_.empty() || !context.photo_maker_loaded || context.tensors == nullptr) {
        return true;
    }
    if (!context.ensure_backend || !context.ensure_backend(VX_BACKEND_MODULE_PHOTOMAKER)) {
        LOG_ERROR("failed to initialize the PhotoMaker back-end");
        return false;
    }
    // The file's path decides the version: the whole string is searched for a lower-case "v2", and
    // everything else runs as version 1. The choice fixes which network is built, how often the
    // class word is repeated and whether a request needs face embeddings.
    const int pm_version = model_path_.find("v2") != std::string::npos ? PhotoMakerIDEncoder::V2
                                                                        : PhotoMakerIDEncoder::V1;
    ggml_backend_t backend = context.runtime_backend ? context.runtime_backend(VX_BACKEND_MODULE_PHOTOMAKER) : nullptr;
    id_encoder_ = std::make_shared<PhotoMakerIDEncoder>(backend, *context.tensors, kPrefix, context.version,
                                                        pm_version, context.manager,
                                                        clip_vision_layers(*context.tensors, kPrefix));
    // The configuration can be read without a check here, because a null one leaves model_path_
    // empty and has already returned above.
    id_encoder_->set_scale_overrides(context.config->linear_scale, context.config->attn_scale);
    if (pm_version == PhotoMakerIDEncoder::V2) {
        LOG_INFO("using PhotoMaker Version 2");
    }
    // Set after the encoder exists, so an enabled extension has one to ask for its tensors.
    enabled_ = true;
    return true;
}

void PhotoMakerExtension::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (enabled_ && id_encoder_) {
        // The prefix has to be the one the encoder was built with in init, so that its tensors are
        // listed under the same names.
        id_encoder_->get_param_tensors(tensors, kPrefix);
    }
}

void PhotoMakerExtension::collect_loras(std::vector<ModelManager::LoraSpec>& loras) {
    if (!enabled_ || model_path_.empty()) {
        return;
    }
    ModelManager::LoraSpec spec;
    // The same file supplies both the ID encoder's weights and this LoRA; the tensor prefix picks
    // the LoRA part out of it.
    spec.path          = model_path_;
    spec.multiplier    = 1.0f;
    spec.is_high_noise = false;
    spec.tensor_prefix = "lora.model";
    spec.required      = true;
    loras.push_back(spec);
}

void PhotoMakerExtension::add_ignore_tensors(std::set<std::string>& prefixes) {
    if (enabled_) {
        prefixes.insert("pmid.unet.");
    }
}

void PhotoMakerExtension::runner_end() {
    if (id_encoder_) {
        id_encoder_->runner_end();
    }
}

void PhotoMakerExtension::reset_runtime_condition() {
    id_condition_     = VXCondition();
    start_merge_step_ = -1;
}

bool PhotoMakerExtension::prepare_condition(GenerationExtensionConditionContext& context) {
    // Cleared before any check, so a request that fails below cannot go on with the identity of
    // the previous one.
    reset_runtime_condition();
    if (!enabled_ || !id_encoder_) {
        return false;
    }
    const vx::PhotoMakerConfig* pm = context.photomaker;
    if (pm == nullptr || pm->id_images == nullptr || pm->id_image_count <= 0) {
        return turn_off("Provided PhotoMaker model file, but NO input ID images");
    }
    auto* clip = dynamic_cast<FrozenCLIPEmbedderWithCustomWords*>(context.conditioner);
    if (clip == nullptr || !clip->text_model || !clip->tokenizer) {
        return turn_off("PhotoMaker requires FrozenCLIPEmbedderWithCustomWords conditioner");
    }
    // The caller must supply params; unlike the PhotoMaker settings and the conditioner, it is not
    // tested for null.
    ConditionerParams& params = *context.params;
    const int32_t n           = pm->id_image_count;

    // Identity pixels [224, 224, 3, N].
    vx::Tensor<float> pixels;
    for (int32_t i = 0; i < n; i++) {
        const vx::Image& image = pm->id_images[i];
        // One unusable image turns the whole request off instead of being skipped, because the
        // number of class word copies, and in version 2 the number of stored embeddings, is tied
        // to id_image_count.
        if (image.data == nullptr || image.width == 0 || image.height == 0 || image.channels == 0) {
            return turn_off("PhotoMaker: an ID image has no pixels");
        }
        vx::Tensor<float> one = clip_preprocess(rgb_tensor(image), kClipImageSide, kClipImageSide);
        // Images are joined along the batch axis, which works because each has been brought to the
        // same 224 x 224 x 3 size first.
        pixels                = pixels.empty() ? std::move(one) : vx::ops::concat(pixels, one, 3);
    }
    const int64_t t0 = ggml_time_ms();

    // The prompt with the class word repeated once per copy.
    const int copies = id_encoder_->pm_version == PhotoMakerIDEncoder::V2 ? 2 * n : n;
    VXCondition condition;
    std::vector<bool> class_mask;
    std::vector<int> trigger;
    if (clip->convert_token_to_id(trigger_word_, trigger) && trigger.size() != 1) {
        LOG_ERROR("PhotoMaker trigger word must encode to one token");
    } else if (trigger.size() == 1) {
        // Tokenized unpadded, so the copies can be inserted first and the padding can then fill up
        // to the text model's length.
        const auto [tokens, weights] = clip->tokenize(params.text, 0, 0, true);
        PhotoMakerTokens expanded    = photomaker_expand_class_tokens(tokens, weights, trigger[0],
                                                                      clip->tokenizer->bos_token_id(),
                                                                      clip->tokenizer->eos_token_id(), copies);
        const size_t length = (size_t)clip->text_model->model.n_token;
        clip->tokenizer->pad_tokens(expanded.tokens, &expanded.weights, nullptr, length, length, true);
        // Built from the padded length, so the mask has one flag for each row of the encoded
        // prompt.
        class_mask = photomaker_class_mask(expanded.tokens.size(), expanded.class_index, copies);
        condition  = clip->get_learned_condition_common(context.n_threads, expanded.tokens, expanded.weights,
                                                        params.clip_skip, params.width, params.height,
                                                        params.force_zero_embeddings);
    }
    // This also catches the case where the trigger word could not be turned into one token, as the
    // condition was then never filled.
    if (condition.c_context.empty()) {
        LOG_ERROR("failed to encode PhotoMaker prompt");
        return false;
    }
    bool any_class = false;
    for (bool b : class_mask) {
        any_class = any_class || b;
    }
    // No flag is set when the prompt lacks the trigger word or has it with no word in front. The
    // encoder must not be run then, as it has no rows to fuse into.
    if (!any_class) {
        LOG_WARN("PhotoMaker trigger word '%s' was not found in prompt", trigger_word_.c_str());
        LOG_WARN(kTurnOff);
        return false;
    }

    vx::Tensor<float> id_embeds;
    if (id_encoder_->pm_version == PhotoMakerIDEncoder::V2) {
        // Only the path the caller gave is opened.
        const char* path = pm->id_embed_path;
        if (path != nullptr && path[0] != '\0') {
            try {
                id_embeds = vx::load_tensor_from_file_as_tensor<float>(path);
            } catch (const std::exception&) {
                id_embeds = vx::Tensor<float>();
            }
        }
        if (id_embeds.empty()) {
            return turn_off("Provided PhotoMaker images, but NO valid ID embeds file for PM v2");
        }
        const int64_t stored = id_embeds.dim() >= 2 ? id_embeds.shape()[1] : 1;
        if (stored != n) {
            LOG_WARN("PhotoMaker image count (%d) does NOT match ID embeds (%d). You should run face_detect again.", n,
                     (int)stored);
            LOG_WARN(kTurnOff);
            return false;
        }
    }

    // For version 1 id_embeds is still empty here. The result has the shape of c_context, so it
    // can take its place while the other parts of the condition stay as encoded.
    vx::Tensor<float> fused =
        id_encoder_->compute(context.n_threads, pixels, condition.c_context, id_embeds, class_mask);
    if (fused.empty()) {
        LOG_ERROR("Photomaker ID Stacking failed");
        LOG_WARN(kTurnOff);
        return false;
    }
    condition.c_context = std::move(fused);
    const int64_t t1    = ggml_time_ms();

    std::string prompt;
    // Members and prompt are written only after this last step that can fail, so a false return
    // leaves params.text as the caller gave it and no identity condition behind.
    if (!remove_photomaker_trigger_from_prompt(clip, params.text, trigger_word_, prompt)) {
        return false;
    }
    id_condition_     = std::move(condition);
    start_merge_step_ = photomaker_start_merge_step(pm->style_strength, context.sample_steps);
    params.text       = prompt;
    LOG_INFO("Photomaker ID Stacking, taking %lld ms", (long long)(t1 - t0));
    LOG_INFO("PHOTOMAKER: start_merge_step: %d", start_merge_step_);
    return true;
}

const VXCondition& PhotoMakerExtension::before_condition(int step, const VXCondition& condition) const {
    // All three tests are needed: without a prepared condition, or with the start step still at
    // -1, each step keeps the condition passed in. The returned reference points into this object
    // and holds only until the next reset or prepare.
    if (!id_condition_.empty() && start_merge_step_ != -1 && step > start_merge_step_) {
        return id_condition_;
    }
    return condition;
}

std::shared_ptr<GenerationExtension> create_photomaker_extension() { return std::make_shared<PhotoMakerExtension>(); }

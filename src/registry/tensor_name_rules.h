// How a model version's stored tensor names differ from the rules name
// conversion applies to every version (name_conversion/name_conversion.h):
// converters for the parts its files store in a layout of their own, and the
// few prefixes and tokens that only its files use. The family sets them on its
// records (src/families/<family>.cpp); a converter is the family's own
// (src/families/<family>/tensor_names.h), another family's whose layout its
// files reuse, or that of an encoder architecture (src/model/te/). The
// defaults leave every name to the shared rules.
#pragma once

#include <string>
#include <vector>

// Renames one tensor name. Any name comes back (unchanged when no rule
// matches); the function may run on many threads at once.
using ConvertTensorNameFn = std::string (*)(std::string name);
// Whether a tensor name (as the shared rules convert it) passes the test.
using TensorNameTestFn = bool (*)(const std::string& name);

struct TensorNameRules {
    // Every stored name of the version goes through this one instead of the
    // shared rules (a network whose files follow no component layout); null:
    // the shared rules.
    ConvertTensorNameFn whole_name = nullptr;
    // Names of its diffusion network, given and returned without
    // "model.diffusion_model."; null: kept as stored.
    ConvertTensorNameFn diffusion_model = nullptr;
    // Names of its autoencoder, given and returned without the first-stage
    // prefix ("first_stage_model." / "vae."), for an autoencoder whose files
    // follow a layout of its own; null: the shared rules (the KL autoencoder's
    // diffusers layout). Not read for a version whose autoencoder names are
    // kept as stored.
    ConvertTensorNameFn first_stage_model = nullptr;
    // Names of its ControlNet files, given and returned without
    // "control_model."; null: kept as stored.
    ConvertTensorNameFn control_net = nullptr;
    // Names of its text encoders stored under "text_encoders.", given and
    // returned without that prefix, before the shared text-encoder rules;
    // null: none of its own.
    ConvertTensorNameFn text_encoders = nullptr;
    // The vision tower of its LLM text encoder: whole names under
    // "text_encoders.llm.visual." (names under "text_encoders.llm.model.visual."
    // are moved there first); null: those names are left to the shared rules.
    ConvertTensorNameFn llm_vision_tower = nullptr;
    // Where the names under "embeddings_connectors." (other than those under
    // "embeddings_connectors.text_encoders.") go: the internal prefix of its
    // image connector; null: they lose that prefix.
    const char* connector_prefix = nullptr;
    // Words in its LoRA keys whose underscores stay when the keys' underscores
    // become dots, beyond the words every version keeps.
    std::vector<const char*> lora_kept_words;
    // The LoRA "lora_up" tensors (names as the shared rules convert them, of
    // every version) whose output rows are stored with their two halves
    // swapped against its network's layout; null: none.
    TensorNameTestFn lora_up_halves_swapped = nullptr;
};

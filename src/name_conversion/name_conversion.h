// Conversion of stored tensor names to the internal naming that the network
// blocks register their parameters under: the diffusion network under
// "model.diffusion_model.", text encoders under "cond_stage_model." /
// "cond_stage_model.1." or "text_encoders.<encoder>.", autoencoders under
// "first_stage_model." (the tiny one under "tae."), IP-Adapter weights under
// "ip_adapter.", PhotoMaker weights under "pmid.", and every LoRA tensor under
// "lora." + the internal name of the weight it patches + a kind suffix.
//
// Every function here is pure over constant tables that are built once, on
// first use, thread-safely; conversions take no lock and may run on many
// threads at once. No input makes a conversion fail: a name that no rule
// matches comes back unchanged.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "registry/tensor_name_rules.h"
#include "registry/vx_version.h"

// An ordered list of (key, value) rewrites.
using NamePairs = std::vector<std::pair<std::string, std::string>>;
// A prefix table in which the longest matching key wins.
using PrefixTable = std::map<std::string, std::string>;

// ---- entry and routing ----------------------------------------------------------------------

// The internal name of a stored (prefixed) tensor name for a model version.
// Not idempotent for LoRA names whose suffix was normalised: convert each
// stored name exactly once.
std::string convert_tensor_name(std::string name, VXVersion version);

// The diffusion-model router: `name` comes without "model.diffusion_model."
// and the result has no prefix either.
std::string convert_diffusion_model_name(std::string name, VXVersion version);

// The tensor-name rules of the version's record (registry/tensor_name_rules.h):
// what its files name in a layout of their own. The defaults (no converter of
// its own) for an unknown id.
const TensorNameRules& tensor_name_rules(VXVersion version);

// The autoencoder converter: `name` comes without its first-stage prefix.
std::string convert_first_stage_model_name(std::string name, VXVersion version);

// Whether the stored (prefixed) tensor holds the transpose of the matrix its
// internal name stands for: open_clip keeps a text encoder's projection as
// the P of x @ P ("model.text_projection"), while the internal name is the
// Linear weight W = P^T of the Hugging Face naming ("text_projection.weight").
// Both are square for the encoders that have one, so only the name tells.
bool stored_as_transpose(const std::string& name, VXVersion version);

// Underscore-joined LoRA keys to dotted names: every '_' outside the
// protected tokens becomes '.'; the length never changes.
std::string convert_sep_to_dot(std::string name, VXVersion version);

// ---- rewrite helpers ------------------------------------------------------------------------

// Prefix rewrite with the first key of `table` (in order) that starts the name.
void replace_with_prefix_map(std::string& name, const NamePairs& table);
// Prefix rewrite with the longest key of `table` that starts the name.
void replace_with_prefix_map(std::string& name, const PrefixTable& table);
// For each pair in order: the first occurrence of the key anywhere in the name
// is replaced by the value; an empty key inserts the value at the front.
void replace_with_name_map(std::string& name, const NamePairs& pairs);

// ---- component prefixes ---------------------------------------------------------------------

// "cond_stage_model.1.", "cond_stage_model.", "conditioner.embedders.", "text_encoders."
const std::vector<std::string>& cond_stage_model_prefix_vec();
// "model.diffusion_model."
const std::vector<std::string>& diffuison_model_prefix_vec();
// "first_stage_model.", "vae."
const std::vector<std::string>& first_stage_model_prefix_vec();

// True when the name starts with an entry of the component's prefix list, or
// with "lora." followed by such an entry.
bool is_cond_stage_model_name(const std::string& name);
bool is_diffusion_model_name(const std::string& name);
bool is_first_stage_model_name(const std::string& name);

// ---- shared layouts -------------------------------------------------------------------------
// Converters of the stored layouts that are no one family's: those of the
// text-encoder architectures and the autoencoder most versions' files use
// (the router applies them to every version) and of the adapters and the
// upscaler. A family's own layouts live with the family
// (src/families/<family>/tensor_names.h), where its records, and those of the
// families whose files reuse them, point their tensor-name rules.

// Text encoders: `name` without its prefix (an entry of
// cond_stage_model_prefix_vec, passed as `prefix`); returns the converted rest.
std::string convert_cond_stage_model_name(std::string name, const std::string& prefix, VXVersion version);
// open_clip names (model.transformer.resblocks.N...) to CLIP ones.
std::string convert_open_clip_to_hf_clip_name(std::string name);

// The KL autoencoder (names without their first-stage prefix): its diffusers
// names to the internal ones, those of the SD 1.x checkpoints.
std::string convert_diffusers_vae_to_original_sd1(std::string name);

// PhotoMaker ("pmid." names) and ESRGAN (every name of the upscaler's files:
// its record's whole-name converter).
std::string convert_pmid_name(std::string name);
std::string convert_pmid_v2_name(std::string name);
std::string convert_esrgan_tensor_name(std::string name);
// The Wan-based video upscaler ("wan." names); not part of the routing.
std::string convert_relayvsr_tensor_name(std::string name);

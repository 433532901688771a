// Texts made from the generation-info document that comes with every
// generated image (schema "veltrix.generation/v1"): the parameters text that
// image files embed, an XMP packet, and the edits the server makes to the
// document (post-processing passes, the seed, LoRA paths).
//
// The server holds a document as a JSON value from the library's text on
// (the value forms below); the text forms parse a text first and give the
// compact text back. Except where noted, parse and type errors of the JSON
// library reach the caller as its exceptions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

// Three-part parameters text: the prompt with its LoRA tags, a
// "Negative prompt: " line when there is one, and one line of "key: value"
// items. Empty for an empty or unparsable text (a parse error is logged) and
// for a document of another schema or without "sample_params"; a document of
// the schema that misses a required key raises the JSON library's error.
std::string generation_info_to_webui(const std::string& json_text);

// What image files embed: the parameters text, ", VELTRIX: " and the JSON
// text; the JSON text alone when there is no parameters text.
std::string generation_info_to_image_metadata(const std::string& json_text);

// One-line XMP packet carrying the escaped JSON text.
std::string generation_xmp(const std::string& json_text);

// & < > " ' as XML entities; every other byte unchanged.
std::string xml_escape(const std::string& text);

// The base document with `post` appended to its "postprocess" list; `post`
// unchanged when the base is empty.
std::string merge_generation_info(const std::string& base, const std::string& post);

// The document's seed (that of its inpainting run for a detailing pass);
// `fallback` for an empty text, a root that is not an object, or no seed or
// one that is no decimal text in the signed 64-bit range.
int64_t generation_seed(const std::string& json_text, int64_t fallback);

// The document with every LoRA path (of its passes too) made relative to the
// LoRA folder. Unchanged when either text is empty or the folder has no
// absolute form.
std::string generation_info_with_relative_lora_paths(const std::string& json_text, const std::string& lora_dir);

// Rewrites the LoRA paths of one document (and of its "inpaint_params" and
// "postprocess" documents) relative to `base`, an absolute, normal folder.
void relativize_lora_paths(nlohmann::json& value, const std::filesystem::path& base);

// ---- documents as values ----------------------------------------------------------------
// A null value is no document.

// The parameters text of a document, as generation_info_to_webui renders it.
std::string webui_parameters(const nlohmann::json& document);

// What image files embed: the parameters text, ", VELTRIX: " and the
// document's compact text; the compact text alone when there is no
// parameters text; the empty text for no document.
std::string image_metadata_text(const nlohmann::json& document);

// Appends `post` to the base's "postprocess" list; no base becomes `post`.
void append_postprocess(nlohmann::json& base, nlohmann::json post);

// The seed of a document, as generation_seed reads it.
int64_t document_seed(const nlohmann::json& document, int64_t fallback);

// Makes every LoRA path of the document (of its passes too) relative to the
// LoRA folder; nothing changes for no document, an empty folder or a folder
// without absolute form.
void make_lora_paths_relative(nlohmann::json& document, const std::string& lora_dir);
// The same, and the files the document's LoRA warnings quote relative to the
// LoRA folder, and the hires upscaler's path ("hires"."model_path")
// relative to the upscaler folder: a client reads no server path. An empty
// folder leaves its paths as they are.
void make_server_paths_relative(nlohmann::json& document, const std::string& lora_dir,
                                const std::string& upscalers_dir);

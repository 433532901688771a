// The keys an image request body may hold, and the warnings for the keys it
// holds that nothing reads (a misspelt or misplaced key is otherwise ignored
// without a trace).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Every key the server and the generation reader take from an image request:
// an object per level, null for a value, an array holding one object for a
// list of objects (the "lora" entries).
const nlohmann::json& request_key_schema();

// One warning per key of `body` that the schema does not know, at the top
// level and in the known objects ("sample_params", its "guidance", "hires",
// the "lora" entries, ...), named by its path. It names the places to write
// instead: those of the same name, or of the name another front end uses
// for it ("steps", "cfg_scale", ...), else the nearest spellings; places in
// the key's own object first, then the main pass, then the hires and
// high-noise passes.
std::vector<std::string> request_key_warnings(const nlohmann::json& body);

// One warning per block of `body` that the reader takes only as an object
// ("hires", "sample_params" and its "guidance" and "slg", ...) but that holds
// another value (null aside), which the reader passes over.
std::vector<std::string> request_shape_warnings(const nlohmann::json& body);

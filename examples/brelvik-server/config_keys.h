// The keys a configuration file may hold, and one report for each key of a
// file that nothing reads: a misspelt key is otherwise ignored without a
// trace until the first request that needs it fails.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// One report per unknown key of the document, in document order: at the top
// level, in the "server" object, in each model entry and in an entry's
// "constrains" (whose keys are request keys, dotted for nested ones). Each
// names the key and where it is, and the nearest known key when one is close.
std::vector<std::string> config_key_reports(const nlohmann::json& document);

// The reports of one model entry's own keys and of its "constrains".
std::vector<std::string> model_entry_key_reports(const nlohmann::json& entry);

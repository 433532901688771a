// The generation size of an image request against the sizes it may have: the
// server's own range, or the bounds of the model entry's "constrains", which
// scale a size outside them to fit (with a warning for the job).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// The sizes a request may ask for when the model entry bounds none.
constexpr int32_t k_min_request_side = 1;
constexpr int32_t k_max_request_side = 4096;

// Why the "width" or "height" of `body` cannot be generated, naming the key,
// the value and the range that applies; empty when both can (or are absent
// or null). `constrains` is the model entry's "constrains" object (null or
// any other value when it has none): a side it bounds needs only to be a
// positive integer, since the bounds scale it to fit.
std::string request_size_error(const nlohmann::json& body, const nlohmann::json& constrains);

// The warning for a size the constraints changed: `asked` holds the sides as
// requested (absent ones as their defaults), `given` the sides after the
// constraints; empty when they are the same. `model` names the entry.
std::string size_change_warning(const nlohmann::json& asked, const nlohmann::json& given,
                                const nlohmann::json& constrains, const std::string& model);

// The warning for a size the library changed (it makes the sides of an image
// what the model can generate): `width` and `height` as the request reads
// them, `info` the generation info of the first image; empty when the image
// has the size asked for, or either side was left to the library.
std::string generated_size_warning(const std::optional<int32_t>& width, const std::optional<int32_t>& height,
                                   const nlohmann::json& info);

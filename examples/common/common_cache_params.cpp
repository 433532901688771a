// The step-cache texts of a generation record resolved into its cache block.
#include <string>
#include <vector>

#include "common.h"

namespace {

// The record's cache_mode to the library's mode name; false for an unknown one.
bool cache_mode_name(const std::string& text, std::optional<std::string>& mode) {
    // Accepted spelling first, library name second. They differ only for "cache-dit", which
    // becomes "cache_dit".
    static const std::pair<const char*, const char*> kModes[] = {
        {"disabled", "disabled"}, {"easycache", "easycache"},   {"ucache", "ucache"},   {"dbcache", "dbcache"},
        {"taylorseer", "taylorseer"}, {"cache-dit", "cache_dit"}, {"spectrum", "spectrum"},
    };
    // An empty text is valid and leaves `mode` untouched.
    if (text.empty()) {
        return true;
    }
    for (const auto& [given, name] : kModes) {
        if (text == given) {
            mode = name;
            return true;
        }
    }
    return false;
}

} // namespace

// Rebuilds the cache block from the text fields: mode first, then the key=value options in order,
// so a repeated key keeps its last value. A false result can leave the block partly filled.
bool VXGenerationParams::initialize_cache_params() {
    // Starting from a fresh block keeps values of an earlier call from surviving.
    cache = VXCacheParams{};
    if (!cache_mode_name(cache_mode, cache.mode)) {
        EX_LOG_ERROR("error: invalid cache mode '%s'", cache_mode.c_str());
        return false;
    }

    if (!cache_option.empty()) {
        std::vector<std::string> tokens;
        size_t start = 0;
        // A trailing comma adds no token, because `start` then equals the size and the loop ends.
        // A doubled comma does yield an empty token, which is rejected below for lacking '='.
        while (start < cache_option.size()) {
            const size_t comma = cache_option.find(',', start);
            const size_t end   = comma == std::string::npos ? cache_option.size() : comma;
            tokens.push_back(cache_option.substr(start, end - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }

        // These flags choose the field where a shared key lands. "threshold" sets reuse_threshold
        // for easycache and ucache but residual_diff_threshold otherwise; "warmup" likewise
        // depends on spectrum.
        const bool reuse_mode    = cache_mode == "easycache" || cache_mode == "ucache";
        const bool spectrum_mode = cache_mode == "spectrum";
        for (const std::string& token : tokens) {
            // Splits at the first '=', so any later one belongs to the value.
            const size_t eq = token.find('=');
            if (eq == std::string::npos) {
                EX_LOG_ERROR("error: cache option '%s' missing '=' separator", token.c_str());
                return false;
            }
            const std::string key   = token.substr(0, eq);
            const std::string value = token.substr(eq + 1);
            try {
                // The conversions are lambdas so that they run only once a key is recognised; an
                // unknown key is then reported as such, whatever its value. stof() and stoi()
                // throw on unusable or out-of-range text, and the handler below turns that into a
                // false result.
                auto number  = [&value] { return std::stof(value); };
                auto integer = [&value] { return int32_t(std::stoi(value)); };
                if (key == "threshold") {
                    (reuse_mode ? cache.reuse_threshold : cache.residual_diff_threshold) = number();
                } else if (key == "start") {
                    cache.start_percent = number();
                } else if (key == "end") {
                    cache.end_percent = number();
                } else if (key == "decay") {
                    cache.error_decay_rate = number();
                } else if (key == "relative") {
                    // Numbers serve as booleans here: 0 means false and any other value true.
                    cache.use_relative_threshold = number() != 0.0f;
                } else if (key == "reset") {
                    cache.reset_error_on_compute = number() != 0.0f;
                } else if (key == "Fn" || key == "fn") {
                    cache.fn_compute_blocks = integer();
                } else if (key == "Bn" || key == "bn") {
                    cache.bn_compute_blocks = integer();
                } else if (key == "warmup") {
                    (spectrum_mode ? cache.spectrum_warmup_steps : cache.max_warmup_steps) = integer();
                } else if (key == "w") {
                    cache.spectrum_w = number();
                } else if (key == "m") {
                    cache.spectrum_m = integer();
                } else if (key == "lam") {
                    cache.spectrum_lam = number();
                } else if (key == "window") {
                    cache.spectrum_window_size = integer();
                } else if (key == "flex") {
                    cache.spectrum_flex_window = number();
                } else if (key == "stop") {
                    cache.spectrum_stop_percent = number();
                } else {
                    EX_LOG_ERROR("error: unknown cache parameter '%s'", key.c_str());
                    return false;
                }
            } catch (const std::exception&) {
                EX_LOG_ERROR("error: invalid value '%s' for parameter '%s'", value.c_str(), key.c_str());
                return false;
            }
        }
    }

    // Compares the library's spelling, hence "cache_dit" with an underscore, unlike the record's
    // "cache-dit". An unset mode equals none of these names, so the policy is not copied then.
    if (cache.mode == "dbcache" || cache.mode == "taylorseer" || cache.mode == "cache_dit") {
        cache.scm_policy_dynamic = scm_policy_dynamic;
    }
    return true;
}

// Weight-type overrides: the default weight type and per-tensor type rules
// become the catalogue records' target types, for the stored tensors that may
// be converted at all.

#include <cstdint>
#include <initializer_list>
#include <string>

#include "core/log.h"
#include "model_io/model_loader.h"

namespace {

bool ends_with_any(const std::string& name, std::initializer_list<const char*> suffixes) {
    for (const char* suffix : suffixes) {
        if (ends_with(name, suffix)) {
            return true;
        }
    }
    return false;
}

} // namespace

bool ModelLoader::tensor_should_be_converted(const TensorStorage& tensor_storage, ggml_type type) {
    const std::string& name = tensor_storage.name;
    if (tensor_storage.int8_tensorwise || tensor_storage.w4_convrot_kind != 0) {
        return false;
    }
    if (ends_with_any(name, {".weight_codebook", ".weight_s_channel", ".weight_s_rel"})) {
        return false;
    }
    if (type < 0 || type >= GGML_TYPE_COUNT) { // GGML_TYPE_COUNT: no conversion
        return false;
    }
    if (ggml_blck_size(type) <= 0) { // a removed type holds nothing
        return false;
    }
    if (ggml_is_quantized(type) && tensor_storage.ne[0] % ggml_blck_size(type) != 0) {
        return false;
    }
    if (ends_with_any(name, {".bias", ".scale", ".weight_scale"})) {
        return false;
    }
    if (contains_any(name, {"img_in.", "txt_in.", "time_in.", "vector_in.", "guidance_in.", "final_layer."})) {
        return false;
    }
    if (contains_any(name, {"x_embedder.", "t_embedder.", "y_embedder.", "pos_embed", "context_embedder."})) {
        return false;
    }
    if (contains_any(name, {"time_embed.", "label_emb."})) {
        return false;
    }
    if (contains_any(name, {"embedding", "scale_shift_table"})) {
        return false;
    }
    return !ends_with(name, "_pad_token");
}

bool is_conversion_target_type(ggml_type type) {
    if (type == GGML_TYPE_F32) {
        return true;
    }
    if ((int)type < 0 || (int)type >= (int)GGML_TYPE_COUNT) {
        return false;
    }
    return ggml_get_type_traits(type)->to_float != nullptr && ggml_type_size(type) != 0;
}

namespace {

// The type of an accepted type name (exact, case-sensitive); GGML_TYPE_COUNT when none.
ggml_type rule_type_from_name(const std::string& name) {
    for (int t = 0; t < (int)GGML_TYPE_COUNT; t++) {
        const ggml_type type = (ggml_type)t;
        if (is_conversion_target_type(type) && name == ggml_type_name(type)) {
            return type;
        }
    }
    return GGML_TYPE_COUNT;
}

// The searches of one catalogue's names. A name no longer than
// kFreeSearchBytes (every real one) is always searched. A longer one may cost
// up to its length for each start tried (a pattern such as "a.*b" scans the
// rest of the name from every start, and the backtracking budget does not
// count those scans), so the searches of longer names draw on one budget,
// charged after each search with the name's length times the starts tried;
// once it is spent a longer name matches no rule, which is said once. The
// work on long names is thus at most the budget and one search more.
class RuleSearchBudget {
public:
    RuleSearchBudget()                                   = default;
    RuleSearchBudget(const RuleSearchBudget&)            = delete;
    RuleSearchBudget& operator=(const RuleSearchBudget&) = delete;
    ~RuleSearchBudget() {
        if (refused_ > 0) {
            LOG_WARN("%zu searches of tensor names longer than %zu bytes with the quant overrides were skipped "
                     "(their search budget was spent); those names take the default type",
                     refused_, kFreeSearchBytes);
        }
    }

    // Whether `rule` matches `name`; false without a search once the budget
    // is spent and the name is long.
    bool rule_applies(const TensorTypeRule& rule, const std::string& name) {
        const bool long_name = name.size() > kFreeSearchBytes;
        if (long_name && spent_ >= kLongNameBudget) {
            ++refused_;
            return false;
        }
        bool found    = false;
        size_t starts = name.size();
        std::string error;
        if (!rule.regex.contains_match(name, found, &error, &starts)) {
            LOG_WARN("quant override \"%s\" cannot be matched against tensor '%s' (%s); taken as not matching",
                     rule.pattern.c_str(), name.c_str(), error.c_str());
            found = false;
        }
        if (long_name) {
            spent_ += static_cast<uint64_t>(found ? starts + 1 : name.size()) * name.size();
        }
        return found;
    }

    static constexpr size_t kFreeSearchBytes   = 512;
    static constexpr uint64_t kLongNameBudget = uint64_t(1) << 26;

private:
    uint64_t spent_ = 0;
    size_t refused_ = 0;
};

} // namespace

std::vector<TensorTypeRule> parse_tensor_type_rules(const std::string& text) {
    std::vector<TensorTypeRule> rules;
    for (const std::string& item : split_string(text, ',')) {
        if (item.empty()) {
            continue;
        }
        const size_t equals = item.find('=');
        if (equals == std::string::npos) {
            LOG_WARN("ignoring invalid quant override \"%s\"", item.c_str());
            continue;
        }
        TensorTypeRule rule;
        rule.pattern = item.substr(0, equals);
        rule.type    = rule_type_from_name(item.substr(equals + 1));
        if (rule.type == GGML_TYPE_COUNT) {
            LOG_WARN("ignoring invalid quant override \"%s\"", item.c_str());
            continue;
        }
        // Compiled here, once: a pattern that does not compile is an invalid item.
        if (!rule.regex.compile(rule.pattern)) {
            LOG_WARN("ignoring invalid quant override \"%s\"", item.c_str());
            continue;
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

void ModelLoader::set_wtype_override(ggml_type wtype, const std::string& tensor_type_rules) {
    const std::vector<TensorTypeRule> rules = parse_tensor_type_rules(tensor_type_rules);
    this->wtype             = wtype;
    this->tensor_type_rules = tensor_type_rules;
    RuleSearchBudget budget;
    for (auto& item : tensor_storage_map) {
        TensorStorage& record = item.second;
        record.target_type    = GGML_TYPE_COUNT;
        ggml_type chosen      = wtype;
        for (const TensorTypeRule& rule : rules) {
            if (budget.rule_applies(rule, record.name)) {
                chosen = rule.type;
                break;
            }
        }
        if (chosen != GGML_TYPE_COUNT && tensor_should_be_converted(record, chosen)) {
            record.target_type = chosen;
        }
    }
    invalidate_file_data();
    catalog_version++;
}

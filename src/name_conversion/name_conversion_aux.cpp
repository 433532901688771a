// Names of the auxiliary networks: the PhotoMaker ID encoder ("pmid."), the
// numbered modules of old-style ESRGAN checkpoints, and the Wan-based video
// upscaler ("wan."). Tables are built once, on first use, and only read after.
#include <string>
#include <unordered_map>
#include <utility>

#include "core/util.h"
#include "name_conversion/name_conversion.h"
#include "name_conversion/name_conversion_tables.h"

namespace {

using NameTable = std::unordered_map<std::string, std::string>;

// The match is on the entire name, so a key that is merely a prefix of the name does not count and
// the name comes back as it was.
std::string lookup_whole(const NameTable& table, std::string name) {
    auto found = table.find(name);
    // The stored value is copied into the result, which leaves the shared static table untouched
    // for other threads.
    return found == table.end() ? name : found->second;
}

const NameTable& pmid_table() {
    static const NameTable table = {{"pmid.vision_model.visual_projection.weight", "pmid.visual_projection.weight"}};
    return table;
}

// Maps the positions in a sequential module to the named layers fc1 and fc2. No value is also a
// key, so a converted name passes through unchanged.
const NameTable& pmid_v2_table() {
    static const NameTable table = [] {
        NameTable t;
        const std::string layers = "pmid.qformer_perceiver.perceiver_resampler.layers.";
        // Covers layers 0 to 3, weights alone. Layer 2 gives "layers.2.1.1.weight" to
        // "layers.2.1.1.fc1.weight", and "layers.2.1.3.weight" to "layers.2.1.1.fc2.weight": the
        // position 3 is replaced by "1.fc2", not kept.
        for (int layer = 0; layer < 4; layer++) {
            const std::string at = layers + std::to_string(layer) + ".1.";
            t[at + "1.weight"]   = at + "1.fc1.weight";
            t[at + "3.weight"]   = at + "1.fc2.weight";
        }
        // Here both bias and weight have rows, each spelled out because the lookup takes whole
        // names.
        t["pmid.qformer_perceiver.token_proj.0.bias"]   = "pmid.qformer_perceiver.token_proj.fc1.bias";
        t["pmid.qformer_perceiver.token_proj.2.bias"]   = "pmid.qformer_perceiver.token_proj.fc2.bias";
        t["pmid.qformer_perceiver.token_proj.0.weight"] = "pmid.qformer_perceiver.token_proj.fc1.weight";
        t["pmid.qformer_perceiver.token_proj.2.weight"] = "pmid.qformer_perceiver.token_proj.fc2.weight";
        return t;
    }();
    return table;
}

} // namespace

// The ESRGAN prefix table in its generated order: "model.0.", the residual
// dense blocks and trunk convolution of each of the 64 block indices, then the
// numbered upsampling and output modules.
const NamePairs& esrgan_prefix_entries() {
    // The list holds 1097 rows: one for "model.0.", 17 for each of the 64 blocks (3 x 5
    // convolutions plus the trunk's weight and bias), and 8 numbered modules.
    static const NamePairs entries = [] {
        NamePairs e;
        e.emplace_back("model.0.", "conv_first.");
        for (int i = 0; i < 64; i++) {
            // The dot placed after the number in every key keeps block 1 from matching names of
            // blocks 10 to 19.
            const std::string block = std::to_string(i);
            for (int k = 1; k <= 3; k++) {
                for (int j = 1; j <= 5; j++) {
                    // The inner ".0." is dropped: "model.1.sub.5.RDB2.conv3.0.weight" becomes
                    // "body.5.rdb2.conv3.weight". The key stops before the parameter name, so one
                    // row serves weight and bias alike.
                    e.emplace_back("model.1.sub." + block + ".RDB" + std::to_string(k) + ".conv" + std::to_string(j) +
                                       ".0.",
                                   "body." + block + ".rdb" + std::to_string(k) + ".conv" + std::to_string(j) + ".");
                }
            }
            // A parameter directly under the block number belongs to the trunk convolution, whose
            // number varies with the network's depth. The number is therefore discarded, and
            // "model.1.sub.23.weight" becomes "conv_body.weight" just as it would with any other
            // index below 64.
            e.emplace_back("model.1.sub." + block + ".weight", "conv_body.weight");
            e.emplace_back("model.1.sub." + block + ".bias", "conv_body.bias");
        }
        // Several numbers share one target, since a module's position depends on how many
        // upsampling stages precede it: 4, 7 and 10 all lead to "conv_last.". The original number
        // cannot be recovered from the result.
        const std::pair<const char*, const char*> modules[] = {
            {"model.2.", "conv_hr."},  {"model.3.", "conv_up1."}, {"model.4.", "conv_last."},
            {"model.5.", "conv_hr."},  {"model.6.", "conv_up2."}, {"model.7.", "conv_last."},
            {"model.8.", "conv_hr."},  {"model.10.", "conv_last."},
        };
        for (const auto& [key, value] : modules) {
            e.emplace_back(key, value);
        }
        return e;
    }();
    return entries;
}

std::string convert_pmid_name(std::string name) { return lookup_whole(pmid_table(), std::move(name)); }

std::string convert_pmid_v2_name(std::string name) { return lookup_whole(pmid_v2_table(), std::move(name)); }

std::string convert_esrgan_tensor_name(std::string name) {
    replace_with_prefix_map(name, esrgan_prefix_entries()); // no key starts another: one match at most
    return name;
}

// Rows run in order, and each sees the result of those before it, so one name can be changed
// several times: "wan.blocks.0.self_attn.q.weight" turns into "wan.blocks.0.attn1.to_q.weight"
// through two rows. Longer keys must stay ahead of the shorter ones they contain:
// "lq_proj_in.linear." before "lq_proj_in.", and "head.modulation" before ".modulation", or the
// general row would consume the text that the specific one needs.
std::string convert_relayvsr_tensor_name(std::string name) {
    static const NamePairs map = {
        {"positive_conditioning", "prompt_embeds"},
        {"lq_proj_in.linear.", "lq_proj.out_proj."},
        {"lq_proj_in.", "lq_proj."},
        {"text_embedding.0.", "condition_embedder.text_embedder.linear_1."},
        {"text_embedding.2.", "condition_embedder.text_embedder.linear_2."},
        {"time_embedding.0.", "condition_embedder.time_embedder.linear_1."},
        {"time_embedding.2.", "condition_embedder.time_embedder.linear_2."},
        {"time_projection.1.", "condition_embedder.time_proj."},
        {"head.head.", "proj_out."},
        {"head.modulation", "scale_shift_table"},
        {".norm3.", ".norm2."},
        {".modulation", ".scale_shift_table"},
        {".ffn.0.", ".ffn.net.0.proj."},
        {".ffn.2.", ".ffn.net.2."},
        {".self_attn.", ".attn1."},
        {".cross_attn.", ".attn2."},
        {".q.", ".to_q."},
        {".k.", ".to_k."},
        {".v.", ".to_v."},
        {".o.", ".to_out.0."},
    };
    // Fragments as short as ".q." or ".o." are searched for anywhere in the name, so this test
    // keeps them away from the names of other networks. The prefix itself stays in the result.
    if (starts_with(name, "wan.")) {
        replace_with_name_map(name, map);
    }
    return name;
}

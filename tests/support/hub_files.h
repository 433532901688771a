// Released files from the model hub, for the tests that run published weights
// and tokenizer descriptions through our code. Each file is pinned by
// repository, revision (a commit id) and sha256; scripts/hub_fetch.py fetches
// it once into the standard hub cache (HF_HUB_CACHE, HF_HOME/hub or
// ~/.cache/huggingface/hub, the hub's HF_* variables honoured), where later
// runs, and the hub's own clients, find it without a download.
//
// Offline users set VX_SKIP_HUB_TESTS=1 to skip these tests; without it a
// file that cannot be had fails the test with the reason and that name.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vx_test {

struct HubFile {
    const char* repo;
    const char* revision;
    const char* file;
    const char* sha256;
};

// The pinned files (sizes in bytes, for the README's total).
namespace hub {
inline constexpr const char* kFlanT5SmallRev = "0fc9ddf78a1e988dac52e2dac162b0ede4fd74ab";
inline constexpr const char* kT5SmallRev = "df1b051c49625cf57a3d0d8d3863ed4d13564fe4";
inline constexpr const char* kSdxlVaeRev = "6f5909a7e596173e25d4e97b07fd19cdf9611c76";
inline constexpr const char* kSdVaeFtMseRev = "31f26fdeee1355a5c34592e401dd41e45d25a493";
inline constexpr const char* kWav2Vec2Rev = "22aad52d435eb6dbaf354bdad9b0da84ce7d6156";
inline constexpr const char* kSmolLm2Rev = "12fd25f77366fa6b3b4b768ec3050bf629380bac";

// 2,424,064
inline constexpr HubFile kFlanT5SmallTokenizer{"google/flan-t5-small", kFlanT5SmallRev, "tokenizer.json",
    "fe2ebbbbde2985be723e0ce18217853e4020c5e9d35bd07be2c27ab9d3ead57a"};
// 307,867,048
inline constexpr HubFile kFlanT5SmallWeights{"google/flan-t5-small", kFlanT5SmallRev, "model.safetensors",
    "495fa51e204676f1a857a9fc13c4c89f3f5ba9f480b898cebca02add25e6d749"};
// 1,389,353
inline constexpr HubFile kT5SmallTokenizer{"google-t5/t5-small", kT5SmallRev, "tokenizer.json",
    "d2acde0d8d71dd30a711834b07781b9c89feaac33fd332f60507699282740066"};
// 334,641,164
inline constexpr HubFile kSdxlVaeSingleFile{"stabilityai/sdxl-vae", kSdxlVaeRev, "sdxl_vae.safetensors",
    "63aeecb90ff7bc1c115395962d3e803571385b61938377bc7089b36e81e92e2e"};
// 334,643,268
inline constexpr HubFile kSdxlVaeDiffusersFile{"stabilityai/sdxl-vae", kSdxlVaeRev, "diffusion_pytorch_model.safetensors",
    "1598f3d24932bcfe6634e8b618ea1e30ab1d57f5aad13a6d2de446d2199f2341"};
// 334,643,276
inline constexpr HubFile kSdVaeFtMseWeights{"stabilityai/sd-vae-ft-mse", kSdVaeFtMseRev, "diffusion_pytorch_model.safetensors",
    "a1d993488569e928462932c8c38a0760b874d166399b14414135bd9c42df5815"};
// 377,607,901
inline constexpr HubFile kWav2Vec2Weights{"facebook/wav2vec2-base-960h", kWav2Vec2Rev, "model.safetensors",
    "8aa76ab2243c81747a1f832954586bc566090c83a0ac167df6f31f0fa917d74a"};
// 291
inline constexpr HubFile kWav2Vec2Vocab{"facebook/wav2vec2-base-960h", kWav2Vec2Rev, "vocab.json",
    "19727f8944fe6459fc3f240ae2c198395b740f6a029bd23e06656266b83bcf64"};
// 269,060,552
inline constexpr HubFile kSmolLm2Weights{"HuggingFaceTB/SmolLM2-135M-Instruct", kSmolLm2Rev, "model.safetensors",
    "5af571cbf074e6d21a03528d2330792e532ca608f24ac70a143f6b369968ab8c"};
} // namespace hub

inline bool hub_tests_skipped() {
    const char* skip = std::getenv("VX_SKIP_HUB_TESTS");
    return skip != nullptr && std::string(skip) == "1";
}

inline const char* hub_fetch_script() { return VX_TEST_FIXTURES_DIR "/../../scripts/hub_fetch.py"; }

// The local path of `f`, fetched when the cache lacks it; empty with `error`
// set when it cannot be had.
inline std::string fetch_hub_file(const HubFile& f, std::string* error) {
    const std::string cmd = std::string("/usr/bin/python3 '") + hub_fetch_script() + "' '" + f.repo + "' '" +
                            f.revision + "' '" + f.file + "' '" + f.sha256 + "' 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
        *error = "cannot start " + std::string(hub_fetch_script());
        return {};
    }
    std::string out;
    std::array<char, 4096> buf{};
    size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) {
        out.append(buf.data(), n);
    }
    const int status = ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    if (status != 0 || out.empty() || !std::filesystem::is_regular_file(out)) {
        *error = out.empty() ? std::string("hub_fetch.py failed") : out;
        return {};
    }
    return out;
}

} // namespace vx_test

// Sets `path` (a std::string declared by the macro) to the cached file `hubfile`,
// or ends the test: skipped under VX_SKIP_HUB_TESTS=1, failed with the reason
// otherwise.
#define VX_REQUIRE_HUB_FILE(path, hubfile)                                                                        \
    if (::vx_test::hub_tests_skipped()) {                                                                         \
        GTEST_SKIP() << "VX_SKIP_HUB_TESTS=1: released files from the model hub are not fetched";                \
    }                                                                                                             \
    std::string path;                                                                                             \
    {                                                                                                             \
        std::string hub_error_;                                                                                   \
        path = ::vx_test::fetch_hub_file((hubfile), &hub_error_);                                                 \
        if (path.empty()) {                                                                                       \
            FAIL() << "released file " << (hubfile).repo << "/" << (hubfile).file << " cannot be had: " << hub_error_ \
                   << " (set VX_SKIP_HUB_TESTS=1 to skip the tests that fetch released files)";                  \
        }                                                                                                         \
    }

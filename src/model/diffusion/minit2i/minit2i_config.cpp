// Detection of the MiniT2I transformer's sizes.

#include "model/diffusion/minit2i/minit2i_config.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "core/log.h"

namespace MiniT2I {

namespace {

// Limits both block counts in check_buildable, so a huge index in a tensor name is refused before
// the network's constructor loops over it.
constexpr int64_t kMaxBlocks = 1024;

// The length test comes first because the unsigned subtraction would wrap for a name shorter than
// the ending.
bool ends_with_name(const std::string& name, const std::string& ending) {
    return name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0;
}

// The decimal value of the name component after the first `marker` (which
// ends in a dot); 0 when that component is not a number, -1 when the name
// has no such component.
int64_t block_index(const std::string& name, const std::string& marker) {
    // For the marker "double_blocks.", the name "double_blocks.12.img_qkv.weight" gives 12.
    const size_t at = name.find(marker);
    if (at == std::string::npos) {
        return -1;
    }
    const size_t from = at + marker.size();
    const size_t end  = name.find('.', from);
    const std::string piece = name.substr(from, end == std::string::npos ? std::string::npos : end - from);
    int64_t n               = 0;
    for (char ch : piece) {
        if (ch < '0' || ch > '9') {
            return 0;
        }
        // Checked before the multiplication, so n is at most INT32_MAX when it grows and n * 10 +
        // 9 still fits in 64 bits. The value returned early is far above kMaxBlocks and fails
        // check_buildable.
        if (n > INT32_MAX) {
            return n; // beyond any buildable count
        }
        n = n * 10 + (ch - '0');
    }
    return n;
}

// ne0, doubled for a packed 4-bit weight (two values per stored element).
int64_t logical_ne0(const TensorStorage& t) {
    // A packed weight with a stored ne0 of 384 stands for a width of 768.
    return t.w4_convrot_kind != 0 ? t.ne[0] * 2 : t.ne[0];
}

} // namespace

int64_t swiglu_width(int64_t hidden) {
    // The division drops the remainder, so 2049 becomes 2056 while 2048 stays as it is.
    return (hidden + 7) / 8 * 8;
}

int64_t MiniT2IConfig::ffn(int64_t d) const {
    // Repeats the truncate-then-round steps that the blocks apply when they build SwiGLUMlp; a
    // change to one has to be made in the other.
    return swiglu_width(static_cast<int64_t>(mlp_ratio * static_cast<float>(d)));
}

MiniT2IConfig MiniT2IConfig::detect_from_weights(const TensorStorageMap& tensor_storage_map,
                                                 const std::string& prefix) {
    MiniT2IConfig c;
    // A single pass fills the record, and a later tensor overwrites what an earlier one set.
    // hidden_size has three sources, so if they disagree the last one in map order wins.
    for (const auto& [name, t] : tensor_storage_map) {
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        if (ends_with_name(name, "img_embedder.proj1.weight")) {
            if (t.n_dims == 4) {
                // A convolution weight is stored as [width, height, in, out], hence channels from
                // ne[2] and the bottleneck from ne[3]. A weight of another rank leaves the fields
                // unchanged.
                c.patch          = t.ne[0];
                c.in_channels    = t.ne[2];
                c.bottleneck_dim = t.ne[3];
            }
        } else if (ends_with_name(name, "img_embedder.proj2.weight")) {
            if (t.n_dims == 4) {
                c.bottleneck_dim = t.ne[2];
                c.hidden_size    = t.ne[3];
            }
        } else if (ends_with_name(name, "txt_embedder.weight")) {
            if (t.n_dims == 2) {
                c.context_dim     = logical_ne0(t);
                c.txt_hidden_size = t.ne[1];
            }
        } else if (ends_with_name(name, "pooled_embedder.weight")) {
            if (t.n_dims == 2) {
                c.pooled_dim = t.ne[1];
            }
        } else if (ends_with_name(name, "double_blocks.0.img_qkv.weight")) {
            if (t.n_dims == 2) {
                c.hidden_size = logical_ne0(t);
                // The projection's shape gives only the product of heads and head_dim, so two
                // widths have fixed splits: 1248 = 24 * 52 and 768 = 12 * 64.
                if (c.hidden_size == 1248) {
                    c.heads    = 24;
                    c.head_dim = 52;
                } else if (c.hidden_size == 768) {
                    c.heads    = 12;
                    c.head_dim = 64;
                } else if (t.ne[1] >= 3) {
                    // For other widths a head is taken to be 64 wide, which makes 3 * 64 = 192
                    // outputs per head: 3072 outputs mean 16 heads. Fewer than 192 still count as
                    // one head.
                    c.heads    = std::max<int64_t>(1, t.ne[1] / 192);
                    c.head_dim = 64;
                }
            }
        } else if (ends_with_name(name, "final_layer.linear.weight")) {
            if (t.n_dims == 2) {
                c.hidden_size = logical_ne0(t);
                // The zero test guards the division. With patch 16, 768 outputs give 768 / 256 = 3
                // channels; if the proj1 weight comes later in the map, its channel count replaces
                // this one.
                if (c.patch != 0) {
                    c.in_channels = t.ne[1] / (c.patch * c.patch);
                }
            }
        }
        // The count is the highest index plus one, so a last block numbered 16 means 17 blocks,
        // and gaps in the numbering go unnoticed. Names without the marker give -1 and are
        // skipped.
        const int64_t d = block_index(name, "double_blocks.");
        if (d >= 0 && d + 1 > c.double_blocks) {
            c.double_blocks = d + 1;
        }
        const int64_t b = block_index(name, "txt_preamble_blocks.");
        if (b >= 0 && b + 1 > c.txt_blocks) {
            c.txt_blocks = b + 1;
        }
    }
    // Without any numbered block the counts fall back to values chosen by width, so detection ends
    // with at least one block of each kind.
    if (c.double_blocks < 1) {
        c.double_blocks = c.hidden_size == 1248 ? 23 : 17;
    }
    if (c.txt_blocks < 1) {
        c.txt_blocks = 2;
    }
    LOG_VERBOSE("minit2i: hidden_size=%lld, txt_hidden_size=%lld, heads=%lld, head_dim=%lld, double_blocks=%lld, "
                "txt_blocks=%lld, patch=%lld, in_channels=%lld",
                (long long)c.hidden_size, (long long)c.txt_hidden_size, (long long)c.heads, (long long)c.head_dim,
                (long long)c.double_blocks, (long long)c.txt_blocks, (long long)c.patch, (long long)c.in_channels);
    return c;
}

MiniT2IConfig MiniT2IConfig::read_from_weights(const TensorStorageMap& tensor_storage_map,
                                               const std::string& prefix) {
    MiniT2IConfig c = detect_from_weights(tensor_storage_map, prefix);
    check_buildable(c);
    return c;
}

void check_buildable(const MiniT2IConfig& c) {
    // The message is an ordinary argument, so it is formatted even when the condition holds.
    auto require = [](bool ok, const std::string& what) {
        if (!ok) {
            throw std::runtime_error("MiniT2I: unsupported model: " + what);
        }
    };
    // MMJiT::forward joins text and image tokens into one tensor for the final layer, which needs
    // one common width.
    require(c.txt_hidden_size == c.hidden_size,
            vx_format("text width %lld differs from image width %lld", (long long)c.txt_hidden_size,
                      (long long)c.hidden_size));
    // The runner divides by `patch` when it checks and lays out an image, so zero must not get
    // past this point.
    require(c.patch >= 1 && c.in_channels >= 1 && c.bottleneck_dim >= 1,
            vx_format("patch %lld, %lld channels, bottleneck %lld", (long long)c.patch, (long long)c.in_channels,
                      (long long)c.bottleneck_dim));
    require(c.hidden_size >= 1 && c.context_dim >= 1 && c.pooled_dim >= 1,
            vx_format("widths %lld, %lld, %lld", (long long)c.hidden_size, (long long)c.context_dim,
                      (long long)c.pooled_dim));
    require(c.heads >= 1 && c.head_dim >= 1, vx_format("%lld heads of %lld", (long long)c.heads, (long long)c.head_dim));
    // Zero would pass a remainder test, which is why the positive checks stand before this one.
    require(c.hidden_size % 4 == 0 && c.head_dim % 4 == 0,
            vx_format("width %lld or head width %lld is not a multiple of 4", (long long)c.hidden_size,
                      (long long)c.head_dim));
    require(c.double_blocks >= 1 && c.double_blocks <= kMaxBlocks && c.txt_blocks >= 1 && c.txt_blocks <= kMaxBlocks,
            vx_format("%lld double blocks, %lld text blocks", (long long)c.double_blocks, (long long)c.txt_blocks));
}

} // namespace MiniT2I

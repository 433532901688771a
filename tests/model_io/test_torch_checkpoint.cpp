// PyTorch checkpoints through the model loader: files written by torch.save
// in both containers (tests/fixtures/torch_checkpoint/generate.py), hand-made
// zip archives for the placement rules and legacy streams for the layout
// rules, with the exact messages.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <zip.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "loading_fixtures.h"
#include "model_io/model_loader.h"
#include "model_io/torch_checkpoint.h"
#include "support/capture.h"

using loading_test::HostTensors;
using loading_test::write_file;

namespace {

// The macro has to expand to a string literal, because it is joined to the next literal before the
// std::string is built.
const std::string kFixtures = VX_TEST_FIXTURES_DIR "/torch_checkpoint";

// Small pickle writer for hand-made checkpoints (protocol 2).
struct CheckpointPickle {
    // The stream built so far. Every writer appends here and returns *this, so the order of a call
    // chain is the order of the bytes.
    std::string b;
    CheckpointPickle& op(uint8_t c) {
        b += (char)c;
        return *this;
    }
    // Appends the low n bytes of v, least significant first: le(3, 4) gives 03 00 00 00. n must
    // not exceed 8, or the shift would be wider than the value.
    CheckpointPickle& le(uint64_t v, int n) {
        for (int i = 0; i < n; i++) {
            b += (char)(uint8_t)(v >> (8 * i));
        }
        return *this;
    }
    // The length field counts bytes, not characters, and is always four bytes wide, even for a
    // one-letter name.
    CheckpointPickle& str(const std::string& s) {
        op(0x58).le(s.size(), 4);
        b += s;
        return *this;
    }
    // The value is narrowed to 32 bits, so counts, offsets and extents must fit in an int32_t. The
    // largest one used below is 1 << 27.
    CheckpointPickle& i4(int64_t v) { return op(0x4A).le((uint32_t)(int32_t)v, 4); }
    // Both names end at a newline rather than carrying a length, so neither may contain one.
    CheckpointPickle& global(const std::string& m, const std::string& n) {
        op(0x63);
        b += m + "\n" + n + "\n";
        return *this;
    }
    // Writes a mark, the numbers and the tuple opcode, which gathers everything back to the mark.
    // An empty vector therefore yields an empty tuple.
    CheckpointPickle& ints(const std::vector<int64_t>& v) {
        op(0x28);
        for (int64_t x : v) {
            i4(x);
        }
        return op(0x74);
    }
    // name: _rebuild_tensor_v2(storage(cls, key, count), offset, shape, contiguous strides)
    CheckpointPickle& item(const std::string& name, const std::string& cls, const std::string& key, int64_t count,
                 int64_t offset, const std::vector<int64_t>& shape) {
        // Strides count elements and are built from the last axis backwards. For shape {2, 3}, the
        // last axis gets 1 and s becomes 3, then the first axis gets 3, giving {3, 1}.
        std::vector<int64_t> stride(shape.size());
        int64_t s = 1;
        for (size_t i = shape.size(); i-- > 0;) {
            stride[i] = s;
            s *= shape[i];
        }
        // The name goes on the pickle stack first and stays below the value until the final opcode
        // stores both in the dictionary. The mark after the global opens the argument tuple of the
        // rebuild call.
        str(name).global("torch._utils", "_rebuild_tensor_v2").op(0x28);
        // The inner mark opens the storage tuple. Once closed, it is turned into a persistent
        // reference, which becomes the first argument of the rebuild call.
        op(0x28).str("storage").global("torch", cls).str(key).str("cpu").i4(count).op(0x74).op(0x51);
        // offset is in elements of the storage, not bytes. The second-last opcode closes the
        // arguments and the last one applies the function to them.
        i4(offset).ints(shape).ints(stride).op(0x74).op(0x52);
        return op(0x73); // SETITEM
    }
};

// Wraps the items in a protocol 2 header, an empty dictionary and the stop opcode. The callback
// must leave only that dictionary on the stack, which item() does, since each call stores its own
// pair.
CheckpointPickle dict_of(const std::function<void(CheckpointPickle&)>& items) {
    CheckpointPickle p;
    p.op(0x80).op(2).op(0x7D);
    items(p);
    p.op(0x2E);
    return p;
}

std::string write_zip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    // Removes what an earlier call left at this path, since the placement cases reuse a single
    // file name.
    std::remove(path.c_str());
    int error  = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(zip, nullptr);
    for (const auto& [name, bytes] : entries) {
        // The last argument 0 leaves the buffer with the caller. libzip reads it only in
        // zip_close, so the entries must stay alive until then; they do, because the loop binds
        // references to the caller's vector.
        zip_source_t* source = zip_source_buffer(zip, bytes.data(), bytes.size(), 0);
        // Entries are added in vector order, so an entry's position in the list is its index in
        // the archive. The index_in_zip checks depend on this. An entry with a repeated name would
        // replace the earlier one.
        EXPECT_GE(zip_file_add(zip, name.c_str(), source, ZIP_FL_OVERWRITE), 0);
    }
    EXPECT_EQ(zip_close(zip), 0);
    return path;
}

// Copies the elements' memory as it is, so the bytes are in the host's order and T must be a plain
// value type.
template <typename T>
std::string raw_of(const std::vector<T>& v) {
    return std::string((const char*)v.data(), v.size() * sizeof(T));
}

struct ReadResult {
    bool ok;
    std::string error;
    std::vector<TensorStorage> tensors;
};

// Calls the zip reader directly, without ModelLoader, so that a test can compare the error text
// itself instead of searching the log.
ReadResult read_zip(const std::string& path) {
    ReadResult r;
    r.ok = read_torch_zip_file(path, r.tensors, &r.error);
    return r;
}

ReadResult read_legacy(const std::string& path) {
    ReadResult r;
    r.ok = read_torch_legacy_file(path, r.tensors, &r.error);
    return r;
}

// A legacy stream: magic, version, system information, the state dict, the
// key list, then the storages in the given order with their element counts.
std::string legacy_stream(uint32_t version, const CheckpointPickle& state, const std::vector<std::string>& storages) {
    // The fixed parts are 15, 6 and 4 bytes before the state dict and 4 after it. LegacyLayout
    // adds up the same numbers to predict offsets, so a change here must be made there too.
    std::string s;
    s += std::string("\x80\x02\x8A\x0A\x6C\xFC\x9C\x46\xF9\x20\x6A\xA8\x50\x19\x2E", 15);
    // The version is written as two bytes, low byte first, so it must fit in 16 bits. 1001 is
    // 0x03E9 and becomes E9 03.
    s += std::string("\x80\x02\x4D", 3) + (char)(version & 0xFF) + (char)(version >> 8) + '\x2E';
    s += std::string("\x80\x02\x7D\x2E", 4); // system information: {}
    s += state.b;
    s += std::string("\x80\x02\x5D\x2E", 4); // key list: []
    for (const std::string& bytes : storages) {
        // The eight bytes in front of each storage are zeros here. They still take up space, so
        // the expected offsets include 8 for every storage up to and including the tensor's own.
        s += std::string(8, '\0') + bytes;
    }
    return s;
}

// The archive with the uncompressed size of entry `name` changed to `size` in
// its local header and in the central directory (the data stays as it is).
std::string with_declared_size(std::string archive, const std::string& name, uint32_t size) {
    // Each byte passes through uint8_t before widening. Where char is signed, a byte of 0x80 or
    // more would otherwise extend its sign into the upper bits.
    auto u16 = [&](size_t at) { return (uint32_t)(uint8_t)archive[at] | (uint32_t)(uint8_t)archive[at + 1] << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    auto set = [&](size_t at) {
        for (int i = 0; i < 4; i++) {
            archive[at + i] = (char)(uint8_t)(size >> (8 * i));
        }
    };
    // Walks the central directory records by their signature. The same four bytes could also turn
    // up in entry data, so a hit counts only if the name at that place matches; otherwise the
    // search goes on.
    for (size_t at = archive.find("PK\x01\x02"); at != std::string::npos; at = archive.find("PK\x01\x02", at + 4)) {
        // In a central record the name length is at byte 28 and the name at byte 46. The
        // uncompressed size is at 24, and the field at 42 gives the position of the local header,
        // whose own size field is at 22.
        if (archive.compare(at + 46, u16(at + 28), name) == 0 && name.size() == u16(at + 28)) {
            set(at + 24);
            set(u32(at + 42) + 22);
            return archive;
        }
    }
    // The helper returns a value, so it cannot use a fatal assertion. It records the failure and
    // hands back the archive unchanged.
    ADD_FAILURE() << "no entry " << name;
    return archive;
}

// True when this build runs under a sanitizer, which reserves more address
// space than a limit on it can allow.
constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    // Clang reports sanitizers through __has_feature. The query sits in a nested #if because a
    // preprocessor that lacks __has_feature could not parse the call, even behind a defined()
    // check in the same condition.
    true;
#else
    false;
#endif
#else
    false;
#endif

// Limits this process's address space to what it maps now plus `extra` bytes.
void limit_address_space(uint64_t extra) {
    std::ifstream status("/proc/self/status");
    std::string line;
    uint64_t mapped_kb = 0;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) {
            // substr(7) drops "VmSize:"; stoull skips the blanks and stops before the unit. The
            // value is in kB, hence the factor 1024 below.
            mapped_kb = std::stoull(line.substr(7));
        }
    }
    // Soft and hard limit are set alike, and an unprivileged process cannot raise its hard limit
    // again. Call this only in a process that is about to end, such as the child of a death test.
    const rlimit limit{mapped_kb * 1024 + extra, mapped_kb * 1024 + extra};
    setrlimit(RLIMIT_AS, &limit);
}

} // namespace

// Checkpoints written by torch.save, zip and legacy: nested dictionaries, every
// storage class, views at a storage offset, a scalar; values equal torch's.
TEST(TorchCheckpoint, TorchWrittenFilesLoadThroughTheLoader) {
    const auto refs = vx_test::read_reference_arrays((kFixtures + "/refs.bin").c_str());
    ASSERT_EQ(refs.size(), 14u); // these files' 10 tensors, then the 4 of the layouts below
    for (const char* file : {"zip.pt", "legacy.pt"}) {
        SCOPED_TRACE(file);
        const std::string path = kFixtures + "/" + file;
        ModelLoader loader;
        vx_test::LogCapture log;
        ASSERT_TRUE(loader.add_file(path, "pfx."));
        // The first letter of the file name tells which container is expected, so a file that
        // loads through the wrong reader fails here.
        EXPECT_EQ(log.count(std::string("using torch ") + (file[0] == 'z' ? "zip" : "legacy") + " format"), 1u);
        ASSERT_EQ(loader.tensor_storage_map.size(), 10u);

        HostTensors host;
        std::map<std::string, ggml_tensor*> dst;
        for (const auto& item : loader.tensor_storage_map) {
            const TensorStorage& t = item.second;
            ASSERT_EQ(item.first.rfind("pfx.", 0), 0u);
            // Every type other than I32 gets an F32 destination, so loading also has to convert
            // the half, bfloat and double tensors. The scalar has n_dims 0 and is given one axis,
            // as a destination needs at least one extent.
            const bool integer = t.type == GGML_TYPE_I32;
            dst[item.first]    = host.make(integer ? GGML_TYPE_I32 : GGML_TYPE_F32,
                                           std::vector<int64_t>(t.ne, t.ne + std::max(1, t.n_dims)));
        }
        // A double tensor is catalogued as F32 with a flag for its real width on disk, so the type
        // alone does not tell how many bytes to read.
        const TensorStorage& f64 = loader.tensor_storage_map.find("pfx.f64")->second;
        EXPECT_TRUE(f64.is_f64);
        EXPECT_EQ(f64.type, GGML_TYPE_F32);
        const TensorStorage& i64 = loader.tensor_storage_map.find("pfx.i64")->second;
        EXPECT_TRUE(i64.is_i64);
        const TensorStorage& view = loader.tensor_storage_map.find("pfx.view")->second;
        EXPECT_EQ(std::vector<int64_t>(view.ne, view.ne + 3), (std::vector<int64_t>{5, 2, 1}));
        EXPECT_EQ(loader.tensor_storage_map.find("pfx.scalar")->second.n_dims, 0);
        EXPECT_EQ(loader.tensor_storage_map.find("pfx.layer.weight")->second.type, GGML_TYPE_F16);
        EXPECT_EQ(loader.tensor_storage_map.find("pfx.bf16")->second.type, GGML_TYPE_BF16);

        loader.set_n_threads(4);
        ASSERT_TRUE(loader.load_tensors(
            [&](const TensorStorage& t, ggml_tensor** out) {
                *out = dst.at(t.name);
                return true;
            },
            false, nullptr, false));
        for (const auto& [name, tensor] : dst) {
            SCOPED_TRACE(name);
            // Reference names have no prefix; substr(4) strips "pfx.".
            const std::vector<float>& want = refs.at(name.substr(4));
            ASSERT_EQ((size_t)ggml_nelements(tensor), want.size());
            for (size_t i = 0; i < want.size(); i++) {
                // The references are floats, so integers are converted before the comparison. It
                // is exact, with no tolerance, so integer fixture values should stay within what a
                // float represents exactly.
                const float got = tensor->type == GGML_TYPE_I32 ? (float)((const int32_t*)tensor->data)[i]
                                                                : ((const float*)tensor->data)[i];
                EXPECT_EQ(got, want[i]) << i;
            }
            EXPECT_TRUE(host.guard_intact(tensor));
        }
    }

    // A transposed view is refused with the pickle reader's message.
    ReadResult t = read_zip(kFixtures + "/transposed.pt");
    EXPECT_FALSE(t.ok);
    EXPECT_EQ(t.error, "invalid tensor shape or stride in torch pickle");
    ModelLoader loader;
    vx_test::LogCapture log;
    // The loader returns only false, so the reader's message is looked for in the log.
    EXPECT_FALSE(loader.add_file(kFixtures + "/transposed.pt"));
    EXPECT_EQ(log.count("invalid tensor shape or stride in torch pickle"), 1u);
}

// Placement rules of zip checkpoints with their messages.
// Layouts of released upscaler checkpoints, written by torch.save: channels-
// last convolution weights whose extent-1 axes carry strides no row-major rule
// gives (their bytes are row-major), and a trainer's file holding "params"
// beside "params_ema" under the same names, of which the average loads.
TEST(TorchCheckpoint, ChannelsLastWeightsAndTheMovingAverageLoad) {
    const auto refs = vx_test::read_reference_arrays((kFixtures + "/refs.bin").c_str());
    struct Case {
        const char* file;
        std::map<std::string, std::vector<int64_t>> shapes; // the tensor library's order
    };
    // Extents are listed innermost first, so a torch weight of shape (4, 1, 3, 3) appears as {3,
    // 3, 1, 4}.
    const Case cases[] = {
        {"channels_last.pt", {{"one_by_one", {1, 1, 4, 4}}, {"single_channel", {3, 3, 1, 4}}}},
        {"params_ema.pt", {{"conv.weight", {3, 2}}, {"conv.bias", {2}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ModelLoader loader;
        ASSERT_TRUE(loader.add_file(kFixtures + "/" + c.file));
        // The exact count matters for the trainer's file: two names, not four, so the two
        // dictionaries must not both add entries.
        ASSERT_EQ(loader.tensor_storage_map.size(), c.shapes.size());
        HostTensors host;
        std::map<std::string, ggml_tensor*> dst;
        for (const auto& [name, shape] : c.shapes) {
            auto found = loader.tensor_storage_map.find(name);
            ASSERT_NE(found, loader.tensor_storage_map.end()) << name;
            EXPECT_EQ(std::vector<int64_t>(found->second.ne, found->second.ne + shape.size()), shape) << name;
            dst[name] = host.make(GGML_TYPE_F32, shape);
        }
        ASSERT_TRUE(loader.load_tensors(
            [&](const TensorStorage& t, ggml_tensor** out) {
                *out = dst.at(t.name);
                return true;
            },
            false, nullptr, false));
        for (const auto& [name, tensor] : dst) {
            // Names and shapes are the same in both of the trainer's dictionaries, so only the
            // values show which one was loaded.
            const std::vector<float>& want = refs.at(name);
            ASSERT_EQ((size_t)ggml_nelements(tensor), want.size()) << name;
            EXPECT_EQ(std::vector<float>((const float*)tensor->data, (const float*)tensor->data + want.size()), want)
                << name;
        }
    }
}

TEST(TorchCheckpoint, ZipPlacement) {
    const std::string dir = vx_test::temp_dir();
    const CheckpointPickle three_f32 = dict_of([](CheckpointPickle& p) { p.item("w", "FloatStorage", "0", 3, 0, {3}); });
    const std::string floats = raw_of(std::vector<float>{1, 2, 3});

    ReadResult good = read_zip(write_zip(dir + "/good.pt", {{"archive/data.pkl", three_f32.b},
                                                            {"archive/data/0", floats},
                                                            {"archive/version", "3\n"}}));
    ASSERT_TRUE(good.ok) << good.error;
    ASSERT_EQ(good.tensors.size(), 1u);
    // The index is the entry's place in the archive, where data.pkl is 0. The offset is counted
    // from the start of that entry's data, not from the start of the file.
    EXPECT_EQ(good.tensors[0].index_in_zip, 1);
    EXPECT_EQ(good.tensors[0].storage_key, "");
    EXPECT_EQ(good.tensors[0].offset, 0u);

    // Two top folders both contribute.
    const CheckpointPickle other = dict_of([](CheckpointPickle& p) { p.item("v", "HalfStorage", "x", 2, 0, {2}); });
    ReadResult two = read_zip(write_zip(dir + "/two.pt", {{"a/data.pkl", three_f32.b},
                                                          {"a/data/0", floats},
                                                          {"b/data.pkl", other.b},
                                                          {"b/data/x", std::string(4, '\0')}}));
    ASSERT_TRUE(two.ok) << two.error;
    ASSERT_EQ(two.tensors.size(), 2u);
    EXPECT_EQ(two.tensors[1].name, "v");
    // Each pickle finds its storages under its own top folder: "x" resolves to b/data/x, the
    // fourth entry. The key need not be a number.
    EXPECT_EQ(two.tensors[1].index_in_zip, 3);

    // 4 halves in an 8-byte entry, 4 elements at offset 2: the storage fits,
    // the tensor (bytes 4..11) does not.
    const CheckpointPickle past = dict_of([](CheckpointPickle& p) { p.item("t", "HalfStorage", "0", 4, 2, {4}); });
    // Three doubles need 24 bytes. The 20-byte entry used below would hold them if they were
    // counted at the 4 bytes of the F32 type they are catalogued as, so this case pins the use of
    // the width on disk.
    const CheckpointPickle doubles = dict_of([](CheckpointPickle& p) { p.item("d", "DoubleStorage", "0", 3, 0, {3}); });

    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> entries;
        std::string error;
    };
    // Declared before the table because some of the expected messages contain this path.
    const std::string p = dir + "/case.pt";
    const std::vector<Case> cases = {
        {"storage entry too small", {{"archive/data.pkl", three_f32.b}, {"archive/data/0", std::string(10, '\0')}},
         "storage entry 'archive/data/0' is smaller than pickle metadata"},
        {"tensor past its entry", {{"archive/data.pkl", past.b}, {"archive/data/0", std::string(8, '\0')}},
         "tensor 't' exceeds storage entry 'archive/data/0'"},
        {"double storage needs 24 bytes", {{"archive/data.pkl", doubles.b}, {"archive/data/0", std::string(20, '\0')}},
         "storage entry 'archive/data/0' is smaller than pickle metadata"},
        {"missing storage entry", {{"archive/data.pkl", three_f32.b}, {"archive/data/1", floats}},
         "storage entry 'archive/data/0' was not found"},
        {"no data.pkl", {{"archive/data/0", floats}}, "data.pkl was not found in '" + p + "'"},
        {"empty data.pkl", {{"archive/data.pkl", ""}}, "failed to read 'archive/data.pkl' from '" + p + "'"},
        {"unparsable pickle", {{"archive/data.pkl", std::string("\x80\x02\x30", 3)}},
         "failed to parse torch zip pickle metadata"},
        {"pickle message kept", {{"archive/data.pkl", std::string("\x80\x01", 2)}},
         "unsupported torch pickle protocol"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReadResult r = read_zip(write_zip(p, c.entries));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
    }
    ReadResult missing = read_zip(dir + "/none.pt");
    EXPECT_EQ(missing.error, "failed to open '" + dir + "/none.pt'");
    // A path that cannot be opened is simply not a torch zip file; the probe answers false.
    EXPECT_FALSE(is_torch_zip_file(dir + "/none.pt"));
    EXPECT_TRUE(is_torch_zip_file(dir + "/good.pt"));
}

// An entry's declared size is only a claim: an archive of a few hundred bytes
// that declares a 1 GiB pickle, or a tensor entry that declares 512 MiB around
// a few real bytes, costs no memory of that size. Run in a child whose address
// space leaves no room for such an allocation.
TEST(TorchCheckpoint, DeclaredEntrySizesAreNotTrusted) {
    if (kSanitized) {
        GTEST_SKIP() << "address-space limits do not work under sanitizers";
    }
    const std::string dir    = vx_test::temp_dir();
    const CheckpointPickle three_f32   = dict_of([](CheckpointPickle& p) { p.item("w", "FloatStorage", "0", 3, 0, {3}); });
    // The archive has no storage entry. Reading has to stop at the pickle, and the child checks
    // for exactly that message.
    const std::string pickle = write_zip(dir + "/pickle.pt", {{"archive/data.pkl", three_f32.b}});
    write_file(pickle, with_declared_size(vx_test::read_file(pickle), "archive/data.pkl", 1u << 30));

    // 2^27 floats declared, the tensor is the 2 floats at element 1.
    const CheckpointPickle view = dict_of([](CheckpointPickle& p) { p.item("w", "FloatStorage", "0", 1 << 27, 1, {2}); });
    const std::string data = write_zip(dir + "/data.pt", {{"archive/data.pkl", view.b},
                                                          {"archive/data/0", raw_of(std::vector<float>{1, 2, 3})}});
    write_file(data, with_declared_size(vx_test::read_file(data), "archive/data/0", 1u << 29));

    // The statement runs in a child process, so the limit never reaches the other tests. Its 256
    // MiB of headroom is less than either claimed size. Exit codes tell the failures apart: 2 for
    // the pickle, 3 for the tensor data, 4 for a failed allocation.
    EXPECT_EXIT(
        {
            limit_address_space(256u << 20);
            try {
                std::vector<TensorStorage> tensors;
                std::string error;
                if (read_torch_zip_file(pickle, tensors, &error) ||
                    error != "failed to read 'archive/data.pkl' from '" + pickle + "'") {
                    std::_Exit(2);
                }
                ModelLoader loader;
                HostTensors host;
                ggml_tensor* w = host.make(GGML_TYPE_F32, {2});
                // The order of the conditions matters: the file is added, then loaded, and only
                // then are the values of w looked at.
                if (!loader.add_file(data) ||
                    !loader.load_tensors(
                        [&](const TensorStorage&, ggml_tensor** out) {
                            *out = w;
                            return true;
                        },
                        false, nullptr, false) ||
                    ((const float*)w->data)[0] != 2 || ((const float*)w->data)[1] != 3) {
                    std::_Exit(3);
                }
            } catch (const std::bad_alloc&) {
                std::_Exit(4);
            }
            std::fputs("within bounds\n", stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "within bounds");
}

// Legacy streams: storages in byte order of their keys, the version rule, and
// the diagnostics text for what no reader accepts.
TEST(TorchCheckpoint, LegacyLayout) {
    const std::string dir = vx_test::temp_dir();
    // Keys "10" and "9": "10" is laid out first.
    const CheckpointPickle state = dict_of([](CheckpointPickle& p) {
        // "9" comes first in the dictionary and is the smaller number, yet "10" sorts first by
        // bytes because '1' is less than '9'. Neither dictionary order nor numeric order would
        // give the offsets checked below.
        p.item("a", "FloatStorage", "9", 2, 0, {2});
        p.item("b", "FloatStorage", "10", 3, 1, {2});
    });
    const std::string ten  = raw_of(std::vector<float>{10, 11, 12});
    const std::string nine = raw_of(std::vector<float>{9, 8});
    const std::string path = write_file(dir + "/m.pt", legacy_stream(1001, state, {ten, nine}));
    ReadResult r           = read_legacy(path);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.tensors.size(), 2u);
    const uint64_t data_start = 15 + 6 + 4 + state.b.size() + 4;
    // Tensors keep dictionary order, so index 0 is "a". Its offset passes the 8 bytes before "10",
    // the 12 bytes of its three floats and the 8 bytes before "9". Unlike in a zip, it counts from
    // the start of the file.
    EXPECT_EQ(r.tensors[0].offset, data_start + 8 + 12 + 8); // "9" after "10"
    EXPECT_EQ(r.tensors[1].offset, data_start + 8 + 4);      // element 1 of "10"
    EXPECT_EQ(r.tensors[0].storage_key, "");
    // -1 marks a tensor that lies directly in the file and not in a zip entry.
    EXPECT_EQ(r.tensors[0].index_in_zip, -1);

    ModelLoader loader;
    ASSERT_TRUE(loader.add_file(path));
    std::vector<float> b;
    ASSERT_TRUE(loader.load_float_tensor("b", b));
    EXPECT_EQ(b, (std::vector<float>{11, 12}));

    // A raw stream (no magic number): the dictionary comes first.
    const std::string raw = state.b + std::string("\x80\x02\x5D\x2E", 4) + std::string(8, '\0') + ten +
                            std::string(8, '\0') + nine;
    ReadResult raw_read = read_legacy(write_file(dir + "/raw.bin", raw));
    ASSERT_TRUE(raw_read.ok) << raw_read.error;
    EXPECT_EQ(raw_read.tensors[0].offset, state.b.size() + 4 + 8 + 12 + 8);

    const std::string full = legacy_stream(1001, state, {ten, nine});
    const std::string head = "unsupported PyTorch file '";
    struct Case {
        const char* what;
        std::string name;
        std::string bytes;
        std::string error;
    };
    // The message quotes the first 32 bytes. In the version case these are the 25 header bytes,
    // with 1000 as E8-03, and the first seven of the state dict. An empty error means the reader
    // fails without a text, as it does here for .ckpt names.
    const std::vector<Case> cases = {
        {"version 1000", "v.pt", legacy_stream(1000, state, {ten, nine}),
         head + dir + "/v.pt': first bytes 80-02-8A-0A-6C-FC-9C-46-F9-20-6A-A8-50-19-2E-80-02-4D-E8-03-2E-80-02-7D-2E-"
                      "80-02-7D-58-01-00-00, raw_pickle=true, tar=false; raw pickle did not match the restricted state_dict "
                      "layouts currently supported"},
        {"one byte short", "short.pth", full.substr(0, full.size() - 1), std::string()},
        {"one byte short, other name", "short.ckpt", full.substr(0, full.size() - 1), ""},
        {"not a pickle", "junk.ckpt", "not a checkpoint", ""},
        {"empty", "empty.pt", "", "empty file '" + dir + "/empty.pt'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReadResult bad = read_legacy(write_file(dir + "/" + c.name, c.bytes));
        EXPECT_FALSE(bad.ok);
        if (c.name == "short.pth") {
            // The table leaves this case's error empty, because only the start of the message is
            // compared.
            EXPECT_EQ(bad.error.rfind(head + dir + "/short.pth': first bytes 80-02-8A", 0), 0u) << bad.error;
        } else {
            EXPECT_EQ(bad.error, c.error);
        }
    }

    // Diagnostics for a tar header and for other bytes.
    std::vector<uint8_t> tar(300, 0);
    std::memcpy(tar.data() + 257, "ustar", 5);
    EXPECT_EQ(torch_legacy_diagnostics("x.pt", tar),
              "unsupported PyTorch file 'x.pt': first bytes "
              "00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00, "
              "raw_pickle=false, tar=true; legacy tar PyTorch checkpoints are not supported yet");
    // Fewer than 32 bytes are quoted in full, and with neither a pickle nor a tar recognised no
    // reason follows.
    EXPECT_EQ(torch_legacy_diagnostics("x.pth", {0x41, 0x42}),
              "unsupported PyTorch file 'x.pth': first bytes 41-42, raw_pickle=false, tar=false");
    EXPECT_EQ(torch_legacy_diagnostics("x.pt", {}), "unsupported PyTorch file 'x.pt': empty file");
    // The file extension decides whether there is any text: a .bin name gets none, even for a byte
    // that starts a pickle.
    EXPECT_EQ(torch_legacy_diagnostics("x.bin", {0x80}), "");

    // Through the loader: the reader's text is logged (warning) for .pt only.
    for (const auto& [name, logged] : {std::pair<std::string, size_t>{"junk.pt", 1}, {"junk.ckpt", 0}}) {
        write_file(dir + "/" + name, "not a checkpoint");
        ModelLoader l;
        vx_test::LogCapture log;
        EXPECT_FALSE(l.add_file(dir + "/" + name));
        EXPECT_EQ(log.count("unsupported PyTorch file"), logged) << name;
        EXPECT_EQ(log.count("unknown format"), 1u) << name;
    }
}

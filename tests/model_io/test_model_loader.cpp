/*
 * Writes small model files into a temporary folder, loads them through ModelLoader and checks its
 * sources, catalogue and revisions. The helpers build safetensors files and shard indexes byte by
 * byte, so a test controls sizes, names and damage exactly. dump() turns a loader's state into
 * text, which is compared before and after an operation that must change nothing. Other tests
 * change a file behind the loader's back and follow files_changed, validate_sources and
 * refresh_files. Log messages are part of what is checked, through LogCapture and OnLogLine.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "model_io/model_loader.h"
#include "support/capture.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A loader's ne holds these extents reversed: a shape of {2, 3} here reads back as ne[0] = 3 and
// ne[1] = 2.
struct Tensor {
    std::string name;
    std::vector<int64_t> shape; // file order (slowest first), F32
};

// Creates missing parent folders first, because an ofstream does not, and replaces what the path
// held before. Returning the path lets a caller write a file and pass its name on in one
// expression.
std::string write_bytes(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
    return path;
}

// A safetensors file of zero-filled F32 tensors.
std::string write_st(const std::string& path, const std::vector<Tensor>& tensors, const json& meta = nullptr) {
    // A default nlohmann object keeps its keys sorted, so the header lists tensors by name
    // whatever order the caller used, while the data offsets follow the caller's order. Writing a2
    // and then a yields a header that starts with a.
    json header = json::object();
    uint64_t offset = 0;
    for (const Tensor& t : tensors) {
        uint64_t bytes = 4;
        for (int64_t e : t.shape) {
            bytes *= (uint64_t)e;
        }
        // Ranges follow one another without a gap. For a.x with shape {2, 3} and b with {4} the
        // sizes are 4 * 6 = 24 and 4 * 4 = 16, so the offsets are 0 to 24 and 24 to 40.
        header[t.name] = {{"dtype", "F32"}, {"shape", t.shape}, {"data_offsets", {offset, offset + bytes}}};
        offset += bytes;
    }
    if (!meta.is_null()) {
        header["__metadata__"] = meta;
    }
    const std::string text = header.dump();
    std::string bytes(8, '\0');
    // The file opens with the header length as eight little-endian bytes: a header of 300 bytes
    // gives 44, 1 and six zeros. Shifting the value produces that order whatever the byte order of
    // the host.
    for (int i = 0; i < 8; i++) {
        bytes[i] = (char)((uint64_t)text.size() >> (8 * i));
    }
    return write_bytes(path, bytes + text + std::string(offset, '\0'));
}

std::string write_index(const std::string& path, const json& weight_map) {
    return write_bytes(path, json{{"metadata", json::object()}, {"weight_map", weight_map}}.dump());
}

// Moves the time on from the file's own stamp and leaves the size alone, so the time is all that
// can give the change away. Rewriting the same bytes at once might land on the same time.
void touch(const std::string& path) { fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(2)); }

// Everything observable about a loader's sources and catalogue.
std::string dump(const ModelLoader& loader) {
    // The lists are written in iteration order, so a changed position shows up as well as a
    // changed value. Of the stamps just the count is printed, not the times.
    std::ostringstream s;
    s << "catalog_version " << loader.catalog_version << " converted " << loader.names_converted << " version "
      << loader.version << "\n";
    for (const std::string& path : loader.file_paths) {
        s << "path '" << path << "'\n";
    }
    for (const auto& r : loader.file_records) {
        s << "record " << r.id << " rev " << r.revision << " " << r.path << " prefix '" << r.prefix << "' scope "
          << (int)r.scope << " stamps " << r.stamps.size() << " tensors " << r.tensors.size() << "\n";
    }
    for (const auto& item : loader.tensor_storage_map) {
        const TensorStorage& t = item.second;
        s << item.first << " = " << t.to_string() << " file " << t.file_index << " id " << t.file_id << " rev "
          << t.file_revision << " @" << t.offset << "\n";
    }
    for (const auto& m : loader.metadata) {
        s << "meta " << m.first << "=" << m.second << "\n";
    }
    return s.str();
}

std::vector<std::string> names(const TensorStorageMap& map) {
    std::vector<std::string> out;
    for (const auto& item : map) {
        out.push_back(item.first);
    }
    return out;
}

} // namespace

// Walks one loader through adding, re-adding, forcing, prefixing, touching and deleting, so the
// steps depend on one another and cannot be reordered. Path and prefix together identify a source;
// its id stays while it is registered, and its revision grows when the file is read again.
TEST(ModelLoader, IdsRevisionsAndReAdding) {
    const std::string dir  = vx_test::temp_dir();
    const std::string file = write_st(dir + "/a.safetensors", {{"a.x", {2, 3}}, {"b", {4}}});
    ModelLoader loader;

    uint64_t id = 0;
    ASSERT_TRUE(loader.add_file(file, "", &id));
    ASSERT_EQ(loader.file_records.size(), 1u);
    EXPECT_GT(id, 0u);
    EXPECT_EQ(loader.file_revision(id), id); // a new source uses one value for both
    EXPECT_EQ(loader.file_path(id), file);
    EXPECT_EQ(names(loader.tensor_storage_map), (std::vector<std::string>{"a.x", "b"}));
    const TensorStorage& ax = loader.tensor_storage_map.find("a.x")->second;
    EXPECT_EQ(ax.file_id, id);
    EXPECT_EQ(ax.file_revision, id);
    EXPECT_EQ(std::vector<int64_t>(ax.ne, ax.ne + 2), (std::vector<int64_t>{3, 2}));

    // Unchanged: same id, nothing read, nothing changed.
    const std::string before = dump(loader);
    {
        vx_test::LogCapture log;
        uint64_t again = 0;
        ASSERT_TRUE(loader.add_file(file, "", &again));
        EXPECT_EQ(again, id);
        EXPECT_EQ(log.count("using safetensors format"), 0u);
    }
    EXPECT_EQ(dump(loader), before);

    // Forced: read again, new revision, same id and place.
    const std::string other = write_st(dir + "/other.safetensors", {{"c", {1}}});
    uint64_t other_id       = 0;
    ASSERT_TRUE(loader.add_file(other, "", &other_id));
    EXPECT_NE(other_id, id);
    uint64_t forced = 0;
    // The last argument asks for a read although the file has not changed. Another source was
    // added in between so that the position checks mean something: a record appended anew would
    // land behind it.
    ASSERT_TRUE(loader.add_file(file, "", &forced, true));
    EXPECT_EQ(forced, id);
    EXPECT_GT(loader.file_revision(id), id);
    EXPECT_EQ(loader.file_records[0].id, id);
    EXPECT_EQ(loader.tensor_storage_map.find("b")->second.file_revision, loader.file_revision(id));
    EXPECT_EQ(names(loader.tensor_storage_map), (std::vector<std::string>{"a.x", "b", "c"}));

    // Same path, another prefix: a second record. "a.x" already carries the
    // prefix and replaces the first record's entry in place; "b" gets it.
    uint64_t prefixed = 0;
    ASSERT_TRUE(loader.add_file(file, "a.", &prefixed));
    EXPECT_NE(prefixed, id);
    EXPECT_EQ(loader.file_records.size(), 3u);
    EXPECT_EQ(names(loader.tensor_storage_map), (std::vector<std::string>{"a.x", "b", "c", "a.b"}));
    EXPECT_EQ(loader.tensor_storage_map.find("a.x")->second.file_id, prefixed);
    EXPECT_EQ(loader.file_paths.size(), 2u); // one path shared by both records

    // The argument limits the result to sources owning a catalogue entry that starts with a given
    // prefix. Both a.x and a.b now belong to the prefixed record, so the first record is left out;
    // without a filter it is back, since it still owns b.
    EXPECT_EQ(loader.file_versions({"a."}), (std::map<uint64_t, uint64_t>{{prefixed, prefixed}}));
    EXPECT_EQ(loader.file_versions().size(), 3u);

    // A changed file is re-read on a plain add: same id, new revision.
    const uint64_t rev = loader.file_revision(other_id);
    touch(other);
    uint64_t readded = 0;
    ASSERT_TRUE(loader.add_file(other, "", &readded));
    EXPECT_EQ(readded, other_id);
    EXPECT_GT(loader.file_revision(other_id), rev);

    // Removing a source blanks its path; other indexes stay.
    const uint64_t version_before = loader.catalog_version;
    ASSERT_TRUE(loader.del_file(other_id));
    EXPECT_GT(loader.catalog_version, version_before);
    EXPECT_EQ(loader.file_paths, (std::vector<std::string>{file, ""}));
    EXPECT_EQ(names(loader.tensor_storage_map), (std::vector<std::string>{"a.x", "b", "a.b"}));
    // Entries refer to their file by position, so closing the gap in file_paths would shift the
    // positions behind it.
    EXPECT_EQ(loader.tensor_storage_map.find("b")->second.file_index, 0u);
    // A removed id is unknown from here on: deleting it again fails, its revision reads as 0 and
    // its path as empty.
    EXPECT_FALSE(loader.del_file(other_id));
    EXPECT_EQ(loader.file_revision(other_id), 0u);
    EXPECT_EQ(loader.file_path(other_id), "");
}

// An add is all or nothing. The loader already holds a good source with metadata, so a failed add
// that disturbed its records, entries or metadata would show in the dump; an empty loader could
// hide that.
TEST(ModelLoader, FailedAddLeavesLoaderUnchanged) {
    const std::string dir = vx_test::temp_dir();
    const std::string good =
        write_st(dir + "/good.safetensors", {{"w", {2}}}, json{{"format", "pt"}, {"origin", "good"}});

    struct Case {
        const char* what;
        std::string path;
        const char* message;
    };
    std::vector<Case> cases;
    cases.push_back({"missing path", dir + "/none.safetensors", "cannot inspect model source"});
    // The literal contains zero bytes, so its length is passed along; without it the string would
    // end after the five bytes in front of the first zero.
    cases.push_back({"gguf", write_bytes(dir + "/m.gguf", std::string("GGUF\x03\0\0\0", 8) + std::string(4, '\0')),
                     "with GGUFReader"});
    // An empty zip archive: only its end record.
    cases.push_back({"torch zip", write_bytes(dir + "/m.ckpt", std::string("PK\x05\x06", 4) + std::string(18, '\0')),
                     "data.pkl was not found in"});
    cases.push_back({"unknown", write_bytes(dir + "/m.bin", "not a model"), "unknown format"});
    cases.push_back({"bad header entry",
                     write_bytes(dir + "/bad.safetensors",
                                 [] {
                                     const std::string h = R"({"t":{"dtype":7,"shape":[1],"data_offsets":[0,4]}})";
                                     std::string b(8, '\0');
                                     // One length byte is enough because this header is 50 bytes
                                     // long; from 256 bytes on the next byte would be needed too.
                                     b[0] = (char)h.size();
                                     return b + h + std::string(4, '\0');
                                 }()),
                     "invalid model source"});
    cases.push_back({"not an index", write_bytes(dir + "/x.json", R"({"weights":{}})"), "invalid safetensors index"});
    // A name far beyond any real one: the type rules would search it, every
    // catalogue would hold it.
    cases.push_back({"tensor name too long",
                     write_st(dir + "/long.safetensors", {{std::string(kMaxTensorNameBytes + 1, 'n'), {2}}}),
                     "holds a tensor name of 4097 bytes, more than 4096"});

    // The limit itself is still accepted: a name of 4096 bytes loads, while the case above with
    // one byte more is refused.
    ModelLoader at_bound;
    EXPECT_TRUE(at_bound.add_file(write_st(dir + "/bound.safetensors", {{std::string(kMaxTensorNameBytes, 'n'), {2}}})));

    ModelLoader loader;
    ASSERT_TRUE(loader.add_file(good));
    const std::string before = dump(loader);
    for (const Case& c : cases) {
        vx_test::LogCapture log;
        EXPECT_FALSE(loader.add_file(c.path)) << c.what;
        // Counted before the second attempt below, which may log the same message again.
        EXPECT_EQ(log.count(c.message), 1u) << c.what;
        EXPECT_EQ(dump(loader), before) << c.what;
        // On success the converting call also sets the converted flag and a version. dump() prints
        // both, so the comparison covers them too.
        EXPECT_FALSE(loader.init_from_file_and_convert_name(c.path, "", VERSION_FLUX)) << c.what;
        EXPECT_EQ(dump(loader), before) << c.what;
    }
}

// Checks single records against an imagined file of 40 bytes, with nothing on disk. Several cases
// sit right at a limit: eight F32 values take 32 bytes, so they fit from offset 8 (8 + 32 = 40)
// and miss by one byte from offset 9.
TEST(ModelLoader, RecordChecks) {
    // 2^30, which reaches the 64-bit limits in a few factors: g * g * 16 is 2^64 elements, while a
    // single extent of g * g * 4 = 2^62 still fits its type but needs 2^64 bytes as F32.
    const int64_t g = (int64_t)1 << 30;
    auto record     = [](ggml_type type, std::initializer_list<int64_t> ne, uint64_t offset = 0) {
        const std::vector<int64_t> extents(ne);
        return TensorStorage("t", type, extents.data(), (int)extents.size(), 0, offset);
    };
    struct Case {
        const char* what;
        TensorStorage t;
        const char* expected; // nullptr: sound
    };
    // Empty tensors have an element count of zero, yet these two are refused, because their other
    // extents overflow when multiplied: g * g * g is 2^90. One has the zero second and one first,
    // so the result cannot depend on where it stands. Q4_0 stores rows in blocks of 32 values, so
    // a row of 33 is not whole. Offset 41 starts beyond the 40 bytes, where an unsigned 40 - 41
    // would wrap.
    std::vector<Case> cases = {
        {"fits its file exactly", record(GGML_TYPE_F32, {4, 2}, 8), nullptr},
        {"one byte past the end", record(GGML_TYPE_F32, {4, 2}, 9), "tensor '%s' extends beyond its model file"},
        {"offset past the end", record(GGML_TYPE_F32, {1}, 41), "tensor '%s' extends beyond its model file"},
        {"empty with huge extents", record(GGML_TYPE_F32, {g, 0, g, g}), "invalid tensor dimensions for '%s'"},
        {"empty with a huge extent", record(GGML_TYPE_F32, {0, (int64_t)1 << 62, 2, 2}),
         "invalid tensor dimensions for '%s'"},
        {"negative extent", record(GGML_TYPE_F32, {-1}), "invalid tensor dimensions for '%s'"},
        {"elements overflow", record(GGML_TYPE_F32, {g * g, 16}), "invalid tensor dimensions for '%s'"},
        {"rows not whole blocks", record(GGML_TYPE_Q4_0, {33}), "invalid tensor storage size for '%s'"},
        {"bytes overflow", record(GGML_TYPE_F32, {g * g * 4}), "invalid tensor storage size for '%s'"},
        {"type out of range", record(GGML_TYPE_COUNT, {1}), "invalid tensor metadata for '%s'"},
    };
    {
        TensorStorage t = record(GGML_TYPE_F32, {2, 2});
        // The record has two dimensions, so a 2 in the fourth place is refused; code that
        // multiplies all extents would otherwise count twice the elements.
        t.ne[3]         = 2; // past n_dims
        cases.push_back({"extent past the dimensions", t, "invalid tensor dimensions for '%s'"});
        t = record(GGML_TYPE_F32, {1});
        t.n_dims = TensorStorage::MAX_DIMS + 1;
        cases.push_back({"too many dimensions", t, "invalid tensor metadata for '%s'"});
        t            = record(GGML_TYPE_F32, {1});
        t.file_index = 1;
        cases.push_back({"unknown file", t, "invalid tensor metadata for '%s'"});
        t = record(GGML_TYPE_F32, {4}, 32);
        t.is_f64 = true; // 16 stored bytes
        cases.push_back({"64-bit storage past the end", t, "tensor '%s' extends beyond its model file"});
    }
    for (const Case& c : cases) {
        const char* problem = check_tensor_record(c.t, 1, {40});
        // The check returns its message with %s still in place, so the texts are compared as
        // format strings. EXPECT_STREQ treats two null pointers as equal, which lets sound records
        // share this comparison.
        EXPECT_STREQ(problem, c.expected) << c.what;
    }
}

// Runs an action once, when the first log line containing a text arrives.
class OnLogLine {
public:
    // Registers its own address with the logger, so the object has to stay where it was built for
    // as long as it listens.
    OnLogLine(std::string text, std::function<void()> action) : text_(std::move(text)), action_(std::move(action)) {
        vx_set_log_callback(&OnLogLine::callback, this);
    }
    // Clears the callback so that no later log line reaches a destroyed object. A callback that
    // was set earlier is not put back, so one listener should not be nested in another.
    ~OnLogLine() { vx_set_log_callback(nullptr, nullptr); }
    std::vector<std::string> lines;

private:
    static void callback(vx_log_level_t, const char* text, void* data) {
        auto* self = static_cast<OnLogLine*>(data);
        self->lines.push_back(text);
        if (self->action_ && std::string(text).find(self->text_) != std::string::npos) {
            // action_ is emptied before the call, so a matching line logged while the action runs
            // does not start it a second time, and neither does a later one.
            std::exchange(self->action_, nullptr)();
        }
    }
    std::string text_;
    std::function<void()> action_;
};

// Changes a shard in the middle of a load. The message about opening p2 arrives after p1 has been
// read, which gives a fixed point for the change without threads or timing.
TEST(ModelLoader, SourceChangingWhileRead) {
    const std::string dir = vx_test::temp_dir();
    const std::string p1  = write_st(dir + "/p1.safetensors", {{"x", {2}}});
    write_st(dir + "/p2.safetensors", {{"y", {2}}});
    const std::string index = write_index(dir + "/index.json", {{"x", "p1.safetensors"}, {"y", "p2.safetensors"}});
    const std::string original = vx_test::read_file(p1);

    struct Case {
        const char* what;
        std::function<void()> change; // applied to p1 once it has been read
        std::string message;
    };
    // Both changes alter p1's stamp, but they surface in different places. A touch keeps the size
    // and is found by comparing stamps, reported under the index path that was added. A cut leaves
    // tensor x one byte short of its 8, so the check against the file size reports it by tensor
    // name.
    const Case cases[] = {
        {"touched", [&] { touch(p1); }, "model source changed while reading metadata: '" + index + "'"},
        {"cut by one byte", [&] { write_bytes(p1, original.substr(0, original.size() - 1)); },
         "tensor 'x' extends beyond its model file"},
    };
    for (const Case& c : cases) {
        write_bytes(p1, original);
        ModelLoader loader;
        {
            OnLogLine on_second_shard("p2.safetensors using safetensors format", c.change);
            EXPECT_FALSE(loader.add_file(index)) << c.what;
            size_t found = 0;
            for (const std::string& line : on_second_shard.lines) {
                found += line.find(c.message) != std::string::npos;
            }
            EXPECT_EQ(found, 1u) << c.what;
        }
        EXPECT_TRUE(loader.file_records.empty() && loader.tensor_storage_map.empty()) << c.what;
    }
    write_bytes(p1, original);
    // The counter-check: with p1 restored and nothing interfering, the same index loads, so the
    // failures above came from the change.
    ModelLoader loader;
    EXPECT_TRUE(loader.add_file(index));
}

// Content that matches no known format gets the general message whatever the file is called. The
// endings .pt and .pth add a more specific one, and .dat is the control without it.
TEST(ModelLoader, LegacyCheckpointNames) {
    const std::string dir = vx_test::temp_dir();
    for (const char* name : {"m.pt", "m.pth", "m.dat"}) {
        const std::string path = write_bytes(dir + "/" + name, "garbage bytes");
        vx_test::LogCapture log;
        ModelLoader loader;
        EXPECT_FALSE(loader.add_file(path));
        const bool torch_name = ends_with(name, ".pt") || ends_with(name, ".pth");
        EXPECT_EQ(log.count("unsupported PyTorch file '" + path + "': first bytes"), torch_name ? 1u : 0u) << name;
        EXPECT_EQ(log.count("unknown format " + path), 1u) << name;
    }
}

// Follows three sources through changes made on disk. files_changed answers through its argument,
// while its return value says whether the check could be made; validate_sources returns false for
// a changed source; refresh_files reads changed sources again and keeps the old state if one
// fails. The steps build on each other.
TEST(ModelLoader, ChangeDetectionAndRefresh) {
    const std::string dir   = vx_test::temp_dir();
    const std::string a     = write_st(dir + "/a.safetensors", {{"a", {2}}});
    const std::string b     = write_st(dir + "/b.safetensors", {{"b", {3}}});
    const std::string lora  = write_st(dir + "/l.safetensors", {{"l.down", {4}}});
    ModelLoader loader;
    uint64_t id_a = 0, id_b = 0, id_l = 0;
    ASSERT_TRUE(loader.add_file(a, "", &id_a));
    ASSERT_TRUE(loader.add_file(b, "", &id_b));
    ASSERT_TRUE(loader.add_file(lora, "lora.", &id_l, false, ModelLoader::FileScope::Lora));

    // LoRA sources stay out of the catalogue but are reachable per source.
    EXPECT_EQ(names(loader.tensor_storage_map), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(loader.file_versions().count(id_l), 0u);
    EXPECT_EQ(names(loader.file_tensors(id_l)), (std::vector<std::string>{"lora.l.down"}));
    // A separate loader for this one source, with its names marked as converted. Its file_index
    // values count in its own file_paths, so they must not be looked up in the parent loader.
    ModelLoader reader = loader.file_reader(id_l, VERSION_COUNT);
    EXPECT_EQ(names(reader.tensor_storage_map), (std::vector<std::string>{"lora.l.down"}));
    EXPECT_TRUE(reader.names_converted);
    EXPECT_EQ(reader.file_paths[reader.tensor_storage_map.find("lora.l.down")->second.file_index], lora);
    EXPECT_TRUE(loader.file_tensors(12345).empty());

    bool changed = true;
    ASSERT_TRUE(loader.files_changed(changed));
    EXPECT_FALSE(changed);
    EXPECT_TRUE(loader.validate_sources());

    // A touched LoRA file counts only when LoRA sources are included.
    touch(lora);
    ASSERT_TRUE(loader.files_changed(changed));
    EXPECT_FALSE(changed);
    // The second argument includes LoRA sources. refresh_files(true) is the matching call and
    // brings the stored stamps up to date, which is why the check after it finds no change.
    ASSERT_TRUE(loader.files_changed(changed, true));
    EXPECT_TRUE(changed);
    ASSERT_TRUE(loader.refresh_files(true));
    ASSERT_TRUE(loader.files_changed(changed, true));
    EXPECT_FALSE(changed);

    // Touch: same size, new time.
    touch(a);
    ASSERT_TRUE(loader.files_changed(changed));
    EXPECT_TRUE(changed);
    {
        vx_test::LogCapture log;
        EXPECT_FALSE(loader.validate_sources());
        // A set of names narrows validation to the sources owning those tensors. A name found in
        // no source is ignored, so only_b passes although a has changed.
        const std::set<std::string> only_a{"a"}, only_b{"b", "not.in.catalogue"};
        EXPECT_FALSE(loader.validate_sources(&only_a));
        EXPECT_TRUE(loader.validate_sources(&only_b));
        EXPECT_EQ(log.count("model source changed; refresh it before execution: '" + a + "'"), 2u);
    }

    // Refresh re-reads only the changed source: same id, new revision.
    const uint64_t rev_a = loader.file_revision(id_a), rev_b = loader.file_revision(id_b);
    const uint64_t catalog_version = loader.catalog_version;
    ASSERT_TRUE(loader.refresh_files());
    EXPECT_GT(loader.file_revision(id_a), rev_a);
    EXPECT_EQ(loader.file_revision(id_b), rev_b);
    EXPECT_GT(loader.catalog_version, catalog_version);
    EXPECT_EQ(loader.file_versions({"a"}), (std::map<uint64_t, uint64_t>{{id_a, loader.file_revision(id_a)}}));
    EXPECT_TRUE(loader.validate_sources());

    // New content is picked up in the source's place.
    write_st(a, {{"a2", {5}}, {"a", {2}}});
    ASSERT_TRUE(loader.refresh_files());
    EXPECT_EQ(names(loader.tensor_storage_map), (std::vector<std::string>{"a", "a2", "b"}));

    // One broken source fails the whole refresh: the valid change read
    // before it is not committed either.
    const std::string before = dump(loader);
    // a comes first and is valid, so it has been read by the time b fails. The dump stays free of
    // a3 only if the new state is built aside and put in place after the last source succeeded.
    write_st(a, {{"a3", {7}}});
    write_bytes(b, "broken now");
    EXPECT_FALSE(loader.refresh_files());
    EXPECT_EQ(dump(loader), before);

    // A removed file: the refresh fails and nothing changes.
    write_st(b, {{"b", {3}}});
    fs::remove(a);
    // A missing file counts as a change, not as a check that could not be made.
    ASSERT_TRUE(loader.files_changed(changed));
    EXPECT_TRUE(changed);
    {
        vx_test::LogCapture log;
        EXPECT_FALSE(loader.refresh_files());
        EXPECT_EQ(log.count("cannot inspect model source '" + a + "'"), 1u);
    }
    EXPECT_EQ(dump(loader), before);
    EXPECT_FALSE(loader.validate_sources());

    // Without the vanished source the loader refreshes again.
    ASSERT_TRUE(loader.del_file(id_a));
    ASSERT_TRUE(loader.refresh_files());
    EXPECT_TRUE(loader.validate_sources());
    EXPECT_EQ(names(loader.tensor_storage_map), (std::vector<std::string>{"b"}));
}

// Component folders become name prefixes behind the one passed to add_file: unet and vae keep
// their names, text_encoder becomes te and text_encoder_2 becomes te.1. Both encoders hold a
// tensor called text_model.w, so with one shared prefix they would collide.
TEST(ModelLoader, DiffusersFolders) {
    const std::string dir = vx_test::temp_dir();
    const std::string full = dir + "/full";
    write_bytes(full + "/model_index.json", "{}");
    write_st(full + "/unet/diffusion_pytorch_model.safetensors", {{"conv_in.weight", {2}}});
    write_st(full + "/vae/diffusion_pytorch_model.safetensors", {{"decoder.w", {2}}});
    write_st(full + "/text_encoder/model.safetensors", {{"text_model.w", {2}}});
    write_st(full + "/text_encoder_2/model.safetensors", {{"text_model.w", {2}}}, json{{"k", "v"}});

    ModelLoader loader;
    uint64_t id = 0;
    ASSERT_TRUE(loader.add_file(full, "x.", &id));
    EXPECT_EQ(names(loader.tensor_storage_map),
              (std::vector<std::string>{"x.unet.conv_in.weight", "x.vae.decoder.w", "x.te.text_model.w",
                                        "x.te.1.text_model.w"}));
    EXPECT_EQ(loader.file_paths.size(), 4u);
    EXPECT_EQ(loader.file_metadata(id), (std::map<std::string, std::string>{{"k", "v"}}));
    // The folder itself and every file read are stamped once.
    EXPECT_EQ(loader.file_records[0].stamps.size(), 5u);

    // Only the unet: read alone; a folder with neither index nor unet fails.
    const std::string unet_only = dir + "/unet_only";
    write_st(unet_only + "/unet/diffusion_pytorch_model.safetensors", {{"conv_in.weight", {2}}});
    ModelLoader single;
    ASSERT_TRUE(single.add_file(unet_only));
    EXPECT_EQ(names(single.tensor_storage_map), (std::vector<std::string>{"unet.conv_in.weight"}));

    fs::create_directories(dir + "/empty");
    vx_test::LogCapture log;
    ModelLoader empty;
    EXPECT_FALSE(empty.add_file(dir + "/empty"));
    EXPECT_EQ(log.count("using diffusers format"), 1u);
    EXPECT_EQ(log.count("cannot inspect model source '" + dir + "/empty/unet/diffusion_pytorch_model.safetensors'"), 1u);
}

TEST(ModelLoader, ShardedIndexFiles) {
    const std::string dir = vx_test::temp_dir();

    // A folder holding only the index is a sharded model; shards in a subfolder resolve against it.
    const std::string root = dir + "/root";
    write_st(root + "/p1.safetensors", {{"x", {2}}, {"y", {3}}});
    write_st(root + "/sub/p2.safetensors", {{"z", {4}}});
    // x and y name the same shard in two spellings. Both must lead to one file, so file_paths ends
    // up with two entries and not three.
    write_index(root + "/model.safetensors.index.json", {{"x", "p1.safetensors"}, {"y", "./p1.safetensors"},
                                                         {"z", "sub/p2.safetensors"}});
    ModelLoader loader;
    vx_test::LogCapture log;
    uint64_t id = 0;
    ASSERT_TRUE(loader.add_file(root, "m.", &id));
    EXPECT_EQ(log.count("using root safetensors index"), 1u);
    EXPECT_EQ(names(loader.tensor_storage_map), (std::vector<std::string>{"m.x", "m.y", "m.z"}));
    EXPECT_EQ(loader.file_paths.size(), 2u);
    // folder, index, two shards
    EXPECT_EQ(loader.file_records[0].stamps.size(), 4u);

    // Touching the index alone is a change of the source.
    bool changed = false;
    touch(root + "/model.safetensors.index.json");
    ASSERT_TRUE(loader.files_changed(changed));
    EXPECT_TRUE(changed);
    const uint64_t rev = loader.file_revision(id);
    ASSERT_TRUE(loader.refresh_files());
    EXPECT_GT(loader.file_revision(id), rev);

    // Broken indexes, each given directly as a .json path.
    struct Case {
        const char* what;
        json weight_map;
        const char* message;
    };
    write_st(dir + "/bad/s1.safetensors", {{"x", {2}}, {"dup", {1}}});
    write_st(dir + "/bad/s2.safetensors", {{"dup", {1}}});
    write_st(dir + "/outside.safetensors", {{"o", {1}}});
    // In the third case the declared shards do hold their tensors, but reading both files yields
    // dup twice, and the index's choice of s2 does not settle which one counts.
    const Case cases[] = {
        {"tensor not in its shard", {{"x", "s1.safetensors"}, {"q", "s1.safetensors"}},
         "safetensors index tensor 'q' is missing from its declared shard"},
        {"tensor in another shard", {{"x", "s2.safetensors"}, {"dup", "s2.safetensors"}},
         "safetensors index tensor 'x' is missing from its declared shard"},
        {"same name in two shards", {{"x", "s1.safetensors"}, {"dup", "s2.safetensors"}},
         "invalid model source '"},
        {"missing shard", {{"x", "gone.safetensors"}}, "cannot inspect model source"},
    };
    for (const Case& c : cases) {
        const std::string index = write_index(dir + "/bad/index.json", c.weight_map);
        vx_test::LogCapture case_log;
        ModelLoader bad;
        EXPECT_FALSE(bad.add_file(index)) << c.what;
        EXPECT_EQ(case_log.count(c.message), 1u) << c.what;
        EXPECT_TRUE(bad.file_records.empty() && bad.tensor_storage_map.empty()) << c.what;
    }
    {
        vx_test::LogCapture dup_log;
        ModelLoader bad;
        // The loop left another index at this path, so the one with the duplicate is written
        // again. This failure logs two messages: the general one counted in the loop and the
        // tensor's name counted here.
        write_index(dir + "/bad/index.json", {{"x", "s1.safetensors"}, {"dup", "s2.safetensors"}});
        EXPECT_FALSE(bad.add_file(dir + "/bad/index.json"));
        EXPECT_EQ(dup_log.count("duplicate tensor in model source: dup"), 1u);
    }

    // Shard names leading out of the index's folder, relative or absolute, are
    // read from where they point, and their stamps are watched.
    const std::string outside = fs::absolute(dir + "/outside.safetensors").lexically_normal().string();
    for (const std::string shard : {std::string("../outside.safetensors"), outside}) {
        const std::string index = write_index(dir + "/bad/outside.json", {{"o", shard}});
        ModelLoader loader_out;
        ASSERT_TRUE(loader_out.add_file(index)) << shard;
        EXPECT_EQ(names(loader_out.tensor_storage_map), (std::vector<std::string>{"o"})) << shard;
        ASSERT_EQ(loader_out.file_paths.size(), 1u) << shard;
        // The stored path may still contain the dots it was given with, so it is made absolute and
        // normalised before comparing.
        EXPECT_EQ(fs::absolute(loader_out.file_paths[0]).lexically_normal().string(), outside) << shard;
        touch(outside);
        bool changed_out = false;
        ASSERT_TRUE(loader_out.files_changed(changed_out));
        EXPECT_TRUE(changed_out) << shard;
    }
}

TEST(ModelLoader, SourcesOverrideAndMergeMetadata) {
    const std::string dir = vx_test::temp_dir();
    const std::string a   = write_st(dir + "/a.safetensors", {{"w", {2}}, {"x", {2}}}, json{{"k", "a"}, {"only_a", "1"}});
    const std::string b   = write_st(dir + "/b.safetensors", {{"w", {3}}}, json{{"k", "b"}});
    ModelLoader loader;
    ASSERT_TRUE(loader.add_file(a));
    ASSERT_TRUE(loader.add_file(b));
    // The later source wins and the entry keeps its first position.
    EXPECT_EQ(names(loader.tensor_storage_map), (std::vector<std::string>{"w", "x"}));
    EXPECT_EQ(loader.tensor_storage_map.find("w")->second.ne[0], 3);
    EXPECT_EQ(loader.file_paths[loader.tensor_storage_map.find("w")->second.file_index], b);
    // Metadata merges by key in the order of adding: k comes from b, the later source, and only_a
    // stays because b has no such key.
    EXPECT_EQ(loader.metadata, (std::map<std::string, std::string>{{"k", "b"}, {"only_a", "1"}}));
}

TEST(ModelLoader, NameConversionSwitch) {
    const std::string dir = vx_test::temp_dir();
    const std::string a   = write_st(dir + "/a.safetensors", {{"w", {2}}});
    const std::string b   = write_st(dir + "/b.safetensors", {{"v", {2}}});
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file_and_convert_name(a, "model.diffusion_model.", VERSION_SDXL));
    EXPECT_TRUE(loader.names_converted);
    EXPECT_EQ(loader.version, VERSION_SDXL);
    // A stored version is kept; later sources join the converted catalogue.
    ASSERT_TRUE(loader.init_from_file_and_convert_name(b, "", VERSION_FLUX));
    EXPECT_EQ(loader.version, VERSION_SDXL);
    EXPECT_EQ(names(loader.tensor_storage_map), (std::vector<std::string>{"model.diffusion_model.w", "v"}));
    // The key and the name inside the entry are two copies of one value, and conversion has to
    // keep them equal.
    for (const auto& item : loader.tensor_storage_map) {
        EXPECT_EQ(item.first, item.second.name);
    }
}

// GGUF loading figures: a 512 MiB GGUF file of F16 weights through the model
// loader with 1/4/8 loading threads (page cache warm; goal: at least 2 GB/s
// with 8 threads), beside the same weights in a safetensors file in the same
// run, and the time to parse a header of 2,000 tensors with a 32,000-entry
// vocabulary in its metadata (our reader alone, read_gguf_file, and adding
// the file to a loader). Files live in a temporary folder removed at the end.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_common.h"
#include "bench_model_files.h"
#include "gguf.h"
#include "model_io/gguf_io.h"
#include "model_io/gguf_reader_ext.h"
#include "model_io/model_loader.h"
#include "model_io/safetensors_io.h"

namespace fs = std::filesystem;

using namespace vx_bench;

namespace {

constexpr int HEADER_TENSORS = 2000;
constexpr int VOCABULARY     = 32000;

// A header of many tensors (F16, 64 x 64 and 64 each) and a vocabulary
// array; the data section is left as zeros of the right length.
bool write_header_model(const std::string& path) {
    ggml_init_params params{(size_t)(HEADER_TENSORS + 1) * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx  = ggml_init(params);
    gguf_context* gguf = gguf_init_empty();
    gguf_set_val_str(gguf, "general.architecture", "bench");
    std::vector<std::string> words(VOCABULARY);
    std::vector<const char*> pointers(VOCABULARY);
    for (int i = 0; i < VOCABULARY; i++) {
        words[i]    = "token_" + std::to_string(i);
        pointers[i] = words[i].c_str();
    }
    gguf_set_arr_str(gguf, "tokenizer.ggml.tokens", pointers.data(), VOCABULARY);
    uint64_t data_size = 0;
    for (int i = 0; i < HEADER_TENSORS; i++) {
        ggml_tensor* t = i % 2 == 0 ? ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 64)
                                    : ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 64);
        const std::string name = "model.diffusion_model.blocks." + std::to_string(i / 2) +
                                 (i % 2 == 0 ? ".attn.qkv.weight" : ".attn.qkv.bias");
        ggml_set_name(t, name.c_str());
        gguf_add_tensor(gguf, t);
        data_size += (ggml_nbytes(t) + 31) / 32 * 32;
    }
    const bool ok = gguf_write_to_file(gguf, path.c_str(), true);
    const uint64_t meta = gguf_get_meta_size(gguf);
    gguf_free(gguf);
    ggml_free(ctx);
    if (!ok) {
        return false;
    }
    std::error_code ec;
    fs::resize_file(path, meta + data_size, ec);
    std::printf("\nheader model %s: %d tensors, %d vocabulary strings, header %.2f MiB\n", path.c_str(),
                HEADER_TENSORS, VOCABULARY, (double)meta / 1048576.0);
    return !ec;
}

} // namespace

int main() {
    char folder_template[] = "/tmp/bench_gguf_XXXXXX";
    const char* folder     = mkdtemp(folder_template);
    if (folder == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    int status = 0;
    {
        double gguf8 = -1.0, st8 = -1.0;
        {
            ModelLoader loader;
            GGUFStreamingWriter writer;
            if (prepare_model(writer, std::string(folder) + "/model.gguf", loader)) {
                gguf8 = print_load_table(loader, "GGUF");
            }
        }
        {
            ModelLoader loader;
            SafetensorsStreamingWriter writer;
            if (prepare_model(writer, std::string(folder) + "/model.safetensors", loader)) {
                st8 = print_load_table(loader, "safetensors, same weights (peer)");
            }
        }
        if (gguf8 < 0 || st8 < 0) {
            status = 1;
        } else {
            std::printf("\nGGUF / safetensors at 8 threads: %.2f\n", gguf8 / st8);
        }

        const std::string header_path = std::string(folder) + "/header.gguf";
        if (!write_header_model(header_path)) {
            std::fprintf(stderr, "cannot write %s\n", header_path.c_str());
            status = 1;
        } else {
            bool ok               = true;
            const double t_reader = median_ms(20, [&] {
                GGUFReader reader;
                ok = reader.load(header_path) && reader.tensor_infos().size() == HEADER_TENSORS && ok;
            });
            const double t_read   = median_ms(20, [&] {
                std::vector<TensorStorage> records;
                ok = read_gguf_file(header_path, records) && records.size() == HEADER_TENSORS && ok;
            });
            const double t_add    = median_ms(20, [&] {
                ModelLoader loader;
                ok = loader.add_file(header_path) && loader.tensor_storage_map.size() == HEADER_TENSORS && ok;
            });
            if (!ok) {
                std::fprintf(stderr, "header model did not read\n");
                status = 1;
            }
            std::printf("header parse, median of 20 (ms): GGUFReader::load %.2f; read_gguf_file %.2f; "
                        "ModelLoader::add_file %.2f\n",
                        t_reader, t_read, t_add);
        }
    }
    fs::remove_all(folder);
    return status;
}

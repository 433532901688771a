// Loading tensor data: catalogue records are read file by file, each file by
// a few worker threads that claim records through one atomic counter; 64-bit
// storage is narrowed, types are converted (quantising with importance values
// when some were collected), and data for non-host back-ends is copied in.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/callbacks.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "model_io/model_loader.h"
#include "model_io/zip_reader.h"
#include "name_conversion/name_conversion.h"
#include "runtime/imatrix.h"

namespace {

// Multiplies every extent, so a single zero extent makes the count 0.
int64_t record_elements(const TensorStorage& record) {
    int64_t count = 1;
    for (int64_t extent : record.ne) {
        count *= extent; // the loader checked that the product fits
    }
    return count;
}

// Accumulated over a whole load; times in microseconds.
struct LoadTotals {
    // The times are summed over all workers and can exceed the elapsed time: four workers reading
    // for one second each add four seconds. The closing log line of load_tensors divides them by a
    // worker count.
    std::atomic<int64_t> read_us{0};
    std::atomic<int64_t> memcpy_us{0};
    std::atomic<int64_t> convert_us{0};
    std::atomic<int64_t> copy_us{0};
    std::atomic<uint64_t> bytes_read{0};
    std::mutex backend_copy; // serialises copies into non-host back-end tensors
};

// The shared state of one file's load.
struct FileLoad {
    const ModelFileData& file;
    // Filled before the first worker starts and only read afterwards, so the workers use it
    // without a lock.
    std::vector<const TensorStorage*> selected;
    // Buffers over this file's mappings: tensors in them already hold their data.
    std::vector<ggml_backend_buffer_t> mapped_buffers;
    const TensorLoadCallback& on_tensor;
    VXVersion version;
    LoadTotals& totals;
    // Index of the next record to claim. Each increment hands out a different index, and every
    // worker that finishes normally draws one past the end, so the value can exceed the number of
    // records.
    std::atomic<uint64_t> next{0};
    // Set by any worker that fails and tested by the others before each record, so they stop after
    // the one in hand.
    std::atomic<bool> failed{false};
    // Workers still running; the calling thread waits on `finished` between
    // progress updates and wakes as soon as the last worker ends.
    int running = 0;
    std::mutex running_mutex;
    std::condition_variable finished;

    FileLoad(const ModelFileData& file, const TensorLoadCallback& on_tensor, VXVersion version, LoadTotals& totals)
        : file(file), on_tensor(on_tensor), version(version), totals(totals) {}
};

// Importance values collected for the weight, copied; none when nothing was collected.
std::vector<float> importance_values(const std::string& name, VXVersion version) {
    IMatrixCollector& collector = get_imatrix_collector();
    {
        // Looking for collected values first spares the name conversion when there are none. The
        // lock is released during the conversion and taken again for the lookup, which searches
        // afresh and so sees any change made in between.
        std::lock_guard<std::mutex> lock(collector.lock);
        if (collector.stats.empty()) {
            return {};
        }
    }
    // The statistics are looked up by the converted name, not by the name stored in the model
    // file. A weight without an entry yields an empty vector, the same result as when nothing was
    // collected.
    const std::string converted = convert_tensor_name(name, version);
    std::lock_guard<std::mutex> lock(collector.lock);
    auto found = collector.stats.find(converted);
    return found == collector.stats.end() ? std::vector<float>() : found->second.sums;
}

// One thread's share of a file load. Each worker has its own stream, zip reader and buffers, so
// file positions and scratch data are not shared between threads; what they share is the FileLoad
// and its totals. Each call of run must be matched by one earlier increment of `running`.
class LoadWorker {
public:
    explicit LoadWorker(FileLoad& load) : load_(load) {}

    // Never throws: a failure of any kind is logged and sets the load's failure flag.
    void run() noexcept {
        load_records();
        // load_records does not throw, so this point is reached after success and failure alike.
        // The calling thread waits for `running` to reach zero and would hang if a decrement were
        // missed. Changing it under the mutex keeps the change from falling between the waiter's
        // test and its sleep.
        std::lock_guard<std::mutex> lock(load_.running_mutex);
        load_.running--;
        load_.finished.notify_all();
    }

private:
    FileLoad& load_;
    // Both buffers are kept from record to record. Shrinking a vector does not give up its
    // capacity, so a worker stops allocating once it has met its largest record.
    std::vector<uint8_t> read_buffer_;
    std::vector<uint8_t> convert_buffer_;
    std::ifstream stream_;
    vx::ZipReader zip_;

    void load_records() noexcept {
        // Declared outside the try block so that the handlers can name the tensor being loaded;
        // still null if opening the source throws.
        const TensorStorage* current = nullptr;
        try {
            if (!open_source()) {
                load_.failed = true;
                return;
            }
            const uint64_t count = load_.selected.size();
            // Each pass claims one index. With three records and two workers, indices 0 to 2 go to
            // whichever worker is free, and drawing 3 and 4 ends the two loops. After a failure,
            // an index already claimed is dropped without being loaded.
            for (uint64_t i = load_.next++; i < count && !load_.failed; i = load_.next++) {
                current = load_.selected[i];
                if (!load_record(*current)) {
                    load_.failed = true;
                    break;
                }
            }
        } catch (const std::exception& e) {
            LOG_ERROR("loading tensor '%s' failed: %s", current ? current->name.c_str() : "", e.what());
            load_.failed = true;
        } catch (...) {
            LOG_ERROR("loading tensor '%s' failed", current ? current->name.c_str() : "");
            load_.failed = true;
        }
    }

    // Opens the source once per worker. A mapped file needs no handle, because read_file copies
    // from the mapping.
    bool open_source() {
        const std::string& path = load_.file.path;
        if (load_.file.is_zip) {
            if (!zip_.open(path)) {
                LOG_ERROR("failed to open zip '%s'", path.c_str());
                return false;
            }
        } else if (!load_.file.mmap) {
            stream_.open(path, std::ios::binary);
            if (!stream_) {
                LOG_ERROR("failed to open '%s'", path.c_str());
                return false;
            }
        }
        return true;
    }

    // The destination must take exactly the stored elements, in as many bytes
    // as the stored (or converted) data occupies; anything else would read or
    // write past one of the buffers.
    bool check_destination(const TensorStorage& record, const ggml_tensor* dst) {
        const int64_t elements = record_elements(record);
        if (elements != ggml_nelements(dst)) {
            LOG_ERROR("tensor '%s' has %lld elements in its model file but %lld in its destination",
                      record.name.c_str(), (long long)elements, (long long)ggml_nelements(dst));
            return false;
        }
        uint64_t expected = record.nbytes();
        if (dst->type != record.type) {
            const int64_t row = record.ne[0];
            // F32 is accepted from any stored type. Other targets must be conversion types whose
            // blocks divide the row evenly: with blocks of 32 elements a row of 64 passes and a
            // row of 48 is refused.
            const bool producible =
                dst->type == GGML_TYPE_F32 ||
                (is_conversion_target_type(dst->type) && (row == 0 || row % ggml_blck_size(dst->type) == 0));
            if (!producible) {
                LOG_ERROR("tensor '%s' cannot be converted from %s to %s", record.name.c_str(),
                          ggml_type_name(record.type), ggml_type_name(dst->type));
                return false;
            }
            // Size after conversion: 4096 elements in blocks of 32 elements and 18 bytes need 4096
            // * 18 / 32 = 2304 bytes.
            expected = (uint64_t)elements * ggml_type_size(dst->type) / (uint64_t)ggml_blck_size(dst->type);
        }
        // Equality is required, not just enough room, so a destination whose rows are spread apart
        // in memory is refused too.
        if ((uint64_t)ggml_nbytes(dst) != expected) {
            LOG_ERROR("tensor '%s' needs %llu bytes but its destination holds %llu", record.name.c_str(),
                      (unsigned long long)expected, (unsigned long long)ggml_nbytes(dst));
            return false;
        }
        return true;
    }

    // Takes one record through all stages: the callback names a destination, the sizes are
    // checked, the bytes are read, then narrowed, converted and copied to the back-end as needed.
    // Returning false ends the load of the whole file.
    bool load_record(const TensorStorage& record) {
        LoadTotals& totals = load_.totals;
        int64_t t_start    = ggml_time_us();
        ggml_tensor* dst   = nullptr;
        // The callback runs on the worker's thread, at the same time as calls from other workers,
        // so whatever state it changes must be atomic or locked.
        if (!load_.on_tensor(record, &dst)) {
            LOG_WARN("process tensor failed: '%s'", record.name.c_str());
            return false;
        }
        // A callback that succeeds without setting a destination declines the tensor; it is
        // skipped and the load goes on.
        if (dst == nullptr) {
            totals.read_us += ggml_time_us() - t_start;
            return true;
        }
        if (dst->data == nullptr) {
            LOG_ERROR("process tensor data failed: '%s'", record.name.c_str());
            return false;
        }
        if (dst->buffer != nullptr &&
            std::find(load_.mapped_buffers.begin(), load_.mapped_buffers.end(), dst->buffer) !=
                load_.mapped_buffers.end()) {
            return true; // already points into the file's mapping
        }
        if (!check_destination(record, dst)) {
            return false;
        }
        // Placed after check_destination, so an empty destination is accepted only for a record
        // that has no elements either.
        if (ggml_nbytes(dst) == 0) {
            return true; // an empty tensor: nothing to read, convert or copy
        }

        // A tensor without a back-end buffer counts as host memory. load_float_tensor relies on
        // this when it passes a tensor laid over its own vector.
        const bool host      = dst->buffer == nullptr || ggml_backend_buffer_is_host(dst->buffer);
        const bool same_type = dst->type == record.type;
        const bool narrow    = record.is_f64 || record.is_i64;
        // R is the size as stored and N the size after narrowing: ten doubles take 80 bytes to
        // read and 40 as floats.
        const uint64_t R     = record.nbytes_to_read();
        const uint64_t N     = record.nbytes();
        const int64_t count  = record_elements(record);

        void* target = dst->data;
        // The file is read straight into the destination only if that is host memory of the stored
        // type and nothing is narrowed. A narrowed record needs the buffer even on the host, since
        // its 80 stored bytes would overrun a 40-byte destination.
        if (!(host && same_type && !narrow)) {
            read_buffer_.resize((size_t)std::max(R, N));
            target = read_buffer_.data();
        }
        if (!read_data(record, target, R)) {
            return false;
        }

        t_start = ggml_time_us();
        // Narrowing writes straight into a host destination of the stored type,
        // otherwise in place.
        void* data = (host && same_type) ? dst->data : target;
        // Narrowing in place depends on the helpers working from the first element upwards:
        // element i is written at byte 4 * i and read from byte 8 * i, so a write never reaches
        // values still to be read.
        if (record.is_f64) {
            f64_to_f32_vec((const double*)target, (float*)data, count);
        } else if (record.is_i64) {
            i64_to_i32_vec((const int64_t*)target, (int32_t*)data, count);
        }
        // Conversion follows narrowing because it takes its input as record.type, the 32-bit form.
        // A host destination receives the result directly; any other gets it through
        // convert_buffer_ and the copy below.
        if (!same_type) {
            void* out = dst->data;
            if (!host) {
                convert_buffer_.resize(ggml_nbytes(dst));
                out = convert_buffer_.data();
                if (convert_buffer_.empty()) {
                    LOG_ERROR("read tensor data failed: too less memory for conversion");
                    return false;
                }
            }
            const int64_t row  = record.ne[0];
            // All dimensions above the first are folded into the row count, so 64 x 10 x 3 becomes
            // 30 rows of 64. The test for zero avoids a division by zero.
            const int64_t rows = row == 0 ? 0 : count / row;
            convert_tensor(data, record.type, out, dst->type, rows, row, importance_values(record.name, load_.version));
            data = out;
        }
        totals.convert_us += ggml_time_us() - t_start;

        if (!host) {
            // The clock starts before the lock is taken, so time spent waiting for another
            // worker's copy counts as copy time.
            t_start = ggml_time_us();
            std::lock_guard<std::mutex> lock(totals.backend_copy);
            ggml_backend_tensor_set(dst, data, 0, ggml_nbytes(dst));
            totals.copy_us += ggml_time_us() - t_start;
        }
        // Counts bytes as stored, before narrowing or conversion. Declined, empty and already
        // mapped tensors returned earlier and add nothing.
        totals.bytes_read += R;
        return true;
    }

    // Reads the R stored bytes of the record into target.
    bool read_data(const TensorStorage& record, void* target, uint64_t R) {
        if (R == 0) {
            return true;
        }
        const int64_t t_start = ggml_time_us();
        const bool ok         = load_.file.is_zip ? read_zip_entry(record, target, R) : read_file(record, target, R);
        load_.totals.read_us += ggml_time_us() - t_start;
        return ok;
    }

    bool read_zip_entry(const TensorStorage& record, void* target, uint64_t R) {
        const char* name = record.name.c_str();
        if (!zip_.open_entry(record.index_in_zip)) {
            LOG_ERROR("failed to open zip entry for tensor '%s'", name);
            return false;
        }
        // Closes the entry on every way out of this function, including an exception, as the same
        // reader serves the worker's next record.
        struct EntryCloser {
            vx::ZipReader& zip;
            ~EntryCloser() { zip.close_entry(); }
        } closer{zip_};

        const uint64_t size = zip_.entry_size();
        // Compared by subtraction because offset + R could wrap around. In an entry of 100 bytes
        // with an offset of 60, an R of 40 passes and 41 fails.
        if (size < record.offset || size - record.offset < R) {
            LOG_ERROR("tensor '%s' exceeds its zip storage entry", name);
            return false;
        }
        // The bytes before the tensor are read and dropped piece by piece: the
        // entry's declared size is never allocated.
        if (!zip_.skip_entry(record.offset) || zip_.read_entry(target, R) != (int64_t)R) {
            LOG_ERROR("failed to read zip entry for tensor '%s'", name);
            return false;
        }
        return true;
    }

    bool read_file(const TensorStorage& record, void* target, uint64_t R) {
        bool ok = false;
        if (load_.file.mmap) {
            ok = load_.file.mmap->copy_data(target, R, record.offset);
        } else {
            // Error or end-of-file flags left by an earlier read would make the seek or the read
            // fail, so they are cleared first.
            stream_.clear();
            stream_.seekg((std::streamoff)record.offset);
            stream_.read((char*)target, (std::streamsize)R);
            // If the file ends early the stream goes into a failed state and gcount stays below R,
            // so a truncated file is reported as an error.
            ok = stream_ && (uint64_t)stream_.gcount() == R;
        }
        if (!ok) {
            LOG_ERROR("read tensor data failed: '%s'", load_.file.path.c_str());
        }
        return ok;
    }
};

// The buffers made over any mapping of the file at `path`.
void collect_mapped_buffers(const std::vector<ModelFileData>& files, const std::string& path,
                            std::vector<ggml_backend_buffer_t>& buffers) {
    // Entries are matched by path rather than position, so every listing of the same file
    // contributes its host buffer and its device buffers. The pointers collected are borrowed, and
    // the file entries must outlive their use.
    for (const ModelFileData& file : files) {
        if (file.path != path) {
            continue;
        }
        if (file.host_buffer) {
            buffers.push_back(file.host_buffer.get());
        }
        for (const auto& item : file.device_buffers) {
            buffers.push_back(item.second.get());
        }
    }
}

} // namespace

// Loads the records chosen by `names`, or all of them when it is null, one file after another.
// Each file gets its own FileLoad and set of workers, which are waited for and joined before the
// next file starts. The first failing file ends the load, and tensors written by then keep their
// new contents. The sources are validated at the start and again at the end, so a load that read
// everything can still return false.
bool ModelLoader::load_tensors(const TensorLoadCallback& on_tensor, bool use_mmap, const std::set<std::string>* names,
                               bool progress) {
    if (!validate_sources(names)) {
        return false;
    }
    process_model_files(use_mmap, false);

    const int64_t start = ggml_time_ms();
    // Holds one list per entry of file_data, with pointers to the records inside it, so file_data
    // must not change until loading has ended.
    std::vector<std::vector<const TensorStorage*>> selections(file_data.size());
    size_t total = 0;
    for (size_t i = 0; i < file_data.size(); i++) {
        for (const TensorStorage& record : file_data[i].tensors) {
            if (names == nullptr || names->count(record.name)) {
                selections[i].push_back(&record);
            }
        }
        total += selections[i].size();
    }

    // VERSION_COUNT stands for no version set, in which case get_vx_version supplies one. The
    // workers use it only to convert names when looking up importance values.
    const VXVersion use_version = version != VERSION_COUNT ? version : get_vx_version();
    const bool draw             = progress && total != 0;
    // Interval between progress updates: 10 ms for fewer than five tensors, otherwise 200 ms.
    const auto poll_interval    = std::chrono::milliseconds(total < 5 ? 10 : 200);
    auto seconds_since_start    = [&]() { return (float)(ggml_time_ms() - start) / 1000.0f; };

    LoadTotals totals;
    size_t done      = 0;
    int last_workers = 1;
    bool failed      = false;
    for (size_t i = 0; i < file_data.size() && !failed; i++) {
        const ModelFileData& file = file_data[i];
        if (selections[i].empty()) {
            continue;
        }
        if (progress) {
            LOG_VERBOSE("loading %zu/%zu tensors from %s", selections[i].size(), file.tensors.size(),
                        file.path.c_str());
        }
        FileLoad load(file, on_tensor, use_version, totals);
        // The list is moved out of `selections`, which is why the count below is taken from
        // load.selected.
        load.selected = std::move(selections[i]);
        collect_mapped_buffers(file_data, file.path, load.mapped_buffers);
        collect_mapped_buffers(writable_file_data, file.path, load.mapped_buffers);
        const uint64_t count = load.selected.size();

        // There are never more workers than records, and a zip file gets just one. Eight threads
        // and three records give three workers; a thread setting of zero or less gives one.
        int n_workers = file.is_zip ? 1 : (int)std::min<uint64_t>((uint64_t)std::max(n_threads, 1), count);
        n_workers     = std::max(n_workers, 1);
        // Workers are held by pointer so that their addresses stay fixed while this vector grows;
        // threads already running use those addresses.
        std::vector<std::unique_ptr<LoadWorker>> workers;
        std::vector<std::thread> threads;
        try {
            for (int w = 0; w < n_workers; w++) {
                workers.push_back(std::make_unique<LoadWorker>(load));
                {
                    // Counted before the thread starts, because a quick worker could finish and
                    // decrement before emplace_back returns.
                    std::lock_guard<std::mutex> lock(load.running_mutex);
                    load.running++;
                }
                try {
                    threads.emplace_back(&LoadWorker::run, workers.back().get());
                } catch (...) {
                    // With no thread to run this worker, nothing else would take back the
                    // increment, and the wait below would never end.
                    std::lock_guard<std::mutex> lock(load.running_mutex);
                    load.running--;
                    throw;
                }
            }
        } catch (const std::exception& e) { // a thread could not be started: stop the others
            LOG_ERROR("cannot start model loading threads: %s", e.what());
            // Control carries on from here instead of returning, so threads that did start are
            // still waited for and joined.
            load.failed = true;
        }

        {
            // The mutex is held while progress is drawn and released only inside wait_for, so a
            // worker that ends during drawing waits briefly before it can sign off.
            std::unique_lock<std::mutex> lock(load.running_mutex);
            while (load.running > 0) {
                if (draw) {
                    // `next` runs past the last record as workers draw their final index, hence
                    // the limit to count. It tells how many records were claimed, so those still
                    // being loaded are included.
                    pretty_bytes_progress((int)(done + std::min<uint64_t>(load.next, count)), (int)total,
                                          totals.bytes_read, seconds_since_start());
                }
                // Wakes when the last worker ends or the interval is over. The predicate ignores
                // notifications from workers that end while others are still running.
                load.finished.wait_for(lock, poll_interval, [&]() { return load.running == 0; });
            }
        }
        // A worker signs off shortly before its thread function returns, so a count of zero does
        // not mean the threads have ended. They must be joined before `workers` and `load` are
        // destroyed.
        for (std::thread& thread : threads) {
            thread.join();
        }
        last_workers = n_workers;
        if (load.failed) {
            failed = true;
            break;
        }
        done += count;
        if (draw) {
            pretty_bytes_progress((int)done, (int)total, totals.bytes_read, seconds_since_start());
        }
        if (progress && done < total) {
            printf("\n");
            fflush(stdout);
        }
    }
    if (failed) {
        return false;
    }

    if (progress) {
        // Turns summed microseconds into seconds per worker, using the worker count of the last
        // file loaded: 8,000,000 over four workers is reported as 2 seconds.
        const double per_worker = 1e6 * (double)last_workers;
        LOG_INFO("loading tensors completed, taking %.2fs (read: %.2fs, memcpy: %.2fs, convert: %.2fs, "
                 "copy_to_backend: %.2fs)",
                 (double)(ggml_time_ms() - start) / 1000.0, (double)totals.read_us / per_worker,
                 (double)totals.memcpy_us / per_worker, (double)totals.convert_us / per_worker,
                 (double)totals.copy_us / per_worker);
    }
    return validate_sources(names);
}

// Fills one tensor by running the general load with a single name. The record offered during that
// load must match the caller's in file, revision, index and offset, so an outdated record or
// another tensor of the same name makes the load fail instead of supplying its data.
bool ModelLoader::load_tensor(const TensorStorage& tensor_storage, ggml_tensor* tensor) {
    const char* name = tensor_storage.name.c_str();
    if (tensor == nullptr || tensor->data == nullptr) {
        LOG_ERROR("load tensor failed: null destination for '%s'", name);
        return false;
    }
    // Atomic because the callback sets it on a worker thread.
    std::atomic<bool> found{false};
    auto on_tensor = [&](const TensorStorage& offered, ggml_tensor** dst) {
        if (offered.name != tensor_storage.name) {
            return true;
        }
        if (offered.file_id != tensor_storage.file_id || offered.file_revision != tensor_storage.file_revision ||
            offered.file_index != tensor_storage.file_index || offered.offset != tensor_storage.offset ||
            offered.index_in_zip != tensor_storage.index_in_zip) {
            LOG_ERROR("load tensor failed: storage mismatch for '%s'", name);
            return false;
        }
        if (offered.n_dims != tensor_storage.n_dims || record_elements(offered) != record_elements(tensor_storage)) {
            LOG_ERROR("load tensor failed: metadata changed for '%s'", name);
            return false;
        }
        for (int i = 0; i < offered.n_dims; i++) {
            // The tensor has GGML_MAX_DIMS extents; a record dimension beyond those has no
            // counterpart and must be 1.
            const int64_t extent = i < GGML_MAX_DIMS ? tensor->ne[i] : 1;
            if (offered.ne[i] != extent) {
                LOG_ERROR("load tensor failed: shape mismatch for '%s'", name);
                return false;
            }
        }
        *dst  = tensor;
        found = true;
        return true;
    };
    const std::set<std::string> names = {tensor_storage.name};
    if (!load_tensors(on_tensor, false, &names, false)) {
        LOG_ERROR("load tensor failed: '%s'", name);
        return false;
    }
    // load_tensors also succeeds when no record has the requested name, so only this flag shows
    // that the tensor was really offered.
    if (!found) {
        LOG_ERROR("load tensor failed: tensor '%s' not found", name);
        return false;
    }
    return true;
}

// Reads one tensor as floats, whatever its stored type, by offering the loader an F32 tensor laid
// over a vector. `data` is cleared first and filled only by the move at the end, so a call that
// returns false leaves it empty.
bool ModelLoader::load_float_tensor(const std::string& name, std::vector<float>& data, int n_threads,
                                    bool use_mmap) {
    data.clear();
    auto found = tensor_storage_map.find(name);
    if (found == tensor_storage_map.end()) {
        return false;
    }
    const TensorStorage& record = found->second;
    const int64_t count         = record_elements(record);
    if (count <= 0) {
        LOG_ERROR("tensor '%s' has invalid element count: %lld", name.c_str(), (long long)count);
        return false;
    }
    // ggml_new_tensor takes between one and four dimensions.
    if (record.n_dims < 1 || record.n_dims > 4) {
        LOG_ERROR("tensor '%s' has unsupported dims: %d", name.c_str(), record.n_dims);
        return false;
    }

    std::vector<float> values((size_t)count, 0.0f);
    // The context has room for a single tensor header. The last argument turns off data
    // allocation, so the tensor's data pointer can be set to the vector's memory.
    ggml_init_params params = {ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx       = ggml_init(params);
    if (ctx == nullptr) {
        LOG_ERROR("failed to create context for tensor '%s'", name.c_str());
        return false;
    }
    ggml_tensor* tensor = ggml_new_tensor(ctx, GGML_TYPE_F32, record.n_dims, record.ne);
    ggml_set_name(tensor, name.c_str());
    tensor->data = values.data();

    // Changes the loader's own thread setting, and nothing below puts the earlier value back. Zero
    // or less leaves it as it was.
    if (n_threads > 0) {
        set_n_threads(n_threads);
    }
    std::atomic<bool> loaded{false};
    auto on_tensor = [&](const TensorStorage& offered, ggml_tensor** dst) {
        if (offered.name != name) {
            return true;
        }
        // The vector was sized from the catalogue record, so a record with another element count
        // is turned away before it gets this memory.
        if (record_elements(offered) != count) {
            LOG_ERROR("tensor '%s' element count changed during load", name.c_str());
            return false;
        }
        *dst   = tensor;
        loaded = true;
        return true;
    };
    const std::set<std::string> names = {name};
    const bool ok                     = load_tensors(on_tensor, use_mmap, &names, true);
    // Frees only the tensor header; the numbers are in `values`, outside the context.
    ggml_free(ctx);
    if (!ok || !loaded) {
        return false;
    }
    data = std::move(values);
    return true;
}

// Loads every record that has an entry in `tensors`, then checks that the requested names were all
// present. An entry with a null tensor counts as present but loads nothing. Records without an
// entry are skipped, and unless an ignored prefix covers them they are logged without failing the
// load.
bool ModelLoader::load_tensors(std::map<std::string, ggml_tensor*>& tensors,
                               const std::set<std::string>& ignore_prefixes, bool use_mmap) {
    std::set<std::string> offered;
    std::mutex offered_mutex;
    auto on_tensor = [&](const TensorStorage& record, ggml_tensor** dst) {
        {
            // Workers call this concurrently, so the set needs a lock. The map and the prefixes
            // are only read here and need none.
            std::lock_guard<std::mutex> lock(offered_mutex);
            offered.insert(record.name);
        }
        auto found = tensors.find(record.name);
        if (found != tensors.end()) {
            ggml_tensor* tensor = found->second;
            if (tensor != nullptr) {
                // Extents are compared one by one because check_destination looks only at totals:
                // an 8 x 4 record would pass there for a 4 x 8 tensor.
                for (int d = 0; d < GGML_MAX_DIMS; d++) {
                    if (record.ne[d] != tensor->ne[d]) {
                        LOG_ERROR("tensor '%s' has wrong shape in model file: got [%d, %d, %d, %d], expected [%d, "
                                  "%d, %d, %d]",
                                  record.name.c_str(), (int)record.ne[0], (int)record.ne[1], (int)record.ne[2],
                                  (int)record.ne[3], (int)tensor->ne[0], (int)tensor->ne[1], (int)tensor->ne[2],
                                  (int)tensor->ne[3]);
                        return false;
                    }
                }
            }
            *dst = tensor;
            return true;
        }
        for (const std::string& prefix : ignore_prefixes) {
            if (starts_with(record.name, prefix)) {
                return true;
            }
        }
        LOG_INFO("unknown tensor '%s' in model file", record.to_string().c_str());
        return true;
    };
    if (!load_tensors(on_tensor, use_mmap, nullptr, true)) {
        LOG_ERROR("load tensors from file failed");
        return false;
    }
    bool complete = true;
    for (const auto& item : tensors) {
        // A requested name that no record offered makes the result false, except for the two name
        // patterns tested here, which may be absent. The loop goes on after a miss so that all
        // missing names are logged.
        if (offered.count(item.first) || contains(item.first, "cond_stage_model.transformer.text_model.encoder.layers.23") ||
            contains(item.first, "alphas_cumprod")) {
            continue;
        }
        LOG_ERROR("tensor '%s' not in model file", item.first.c_str());
        complete = false;
    }
    return complete;
}

// Loads from one registered file through a temporary loader obtained from file_reader, with
// progress output turned off. An unknown id or a record whose revision is 0 returns false without
// a log message.
bool ModelLoader::load_file_tensors(uint64_t id, VXVersion version, const TensorLoadCallback& on_tensor,
                                    const std::set<std::string>* names, bool use_mmap) {
    const FileRecord* record = find_record(id);
    if (record == nullptr || record->revision == 0) {
        return false;
    }
    ModelLoader reader = file_reader(id, version);
    return reader.load_tensors(on_tensor, use_mmap, names, false);
}

// Estimates the memory for all catalogue tensors if converted to `type` where the conversion rule
// applies. A full alignment unit is added per tensor, which covers the padding needed to align it,
// so the sum errs on the high side. Without a back-end the unit is 128 bytes: two tensors of 100
// bytes give 2 * (128 + 100) = 456.
uint64_t ModelLoader::get_params_mem_size(ggml_backend_t backend, ggml_type type) const {
    const uint64_t alignment = backend != nullptr ? (uint64_t)ggml_backend_get_alignment(backend) : 128;
    uint64_t total           = 0;
    for (const auto& item : tensor_storage_map) {
        const TensorStorage& record = item.second;
        uint64_t bytes              = record.nbytes();
        if (tensor_should_be_converted(record, type)) {
            bytes = (uint64_t)record_elements(record) * ggml_type_size(type) / (uint64_t)ggml_blck_size(type);
        }
        total += alignment + bytes;
    }
    return total;
}

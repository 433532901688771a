// Generation jobs of the server: the job records, the request records of image
// and video jobs, the job manager (table, queue, expired ids) and the job
// status document that clients poll.
//
// Locks: the manager's `mutex` guards the table, the queue, the expired ids and
// in every job its id, detail, start position, status, times, result, error
// and document.
// A job's `progress_mutex` guards its progress fields and `preview_mutex` its
// preview fields. The manager's mutex is always taken before a job's own locks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "common.h"
#include "core/progress_record.h"
#include "remembered_ids.h"

struct ServerRuntime;
namespace httplib {
struct Response;
}

enum class AsyncJobKind : int32_t {
    img_gen = 0,
    vid_gen = 1,
};

enum class AsyncJobStatus : int32_t {
    queued     = 0, // in the table and in the queue
    generating = 1, // taken by the worker
    completed  = 2, // finished with a result
    failed     = 3, // finished with an error
    cancelled  = 4, // cancelled by the client
};

// "vid_gen" for a video job, "img_gen" for anything else.
const char* async_job_kind_name(AsyncJobKind kind);
// "queued" ... "cancelled"; values past the last are named "failed".
const char* async_job_status_name(AsyncJobStatus status);

// Unix time in milliseconds (system clock), the time of every stamp a client sees.
int64_t unix_timestamp_now_ms();
// Monotonic clock in nanoseconds, the stage clock of job progress.
int64_t steady_now_ns();

// One detailer pass of an image request.
struct ServerADetailerPass {
    std::string prompt;
    std::string negative_prompt;
    std::string args; // comma-separated key=value list for the detailer
    std::optional<int32_t> width;
    std::optional<int32_t> height;
    std::optional<float> strength;
    std::optional<int32_t> clip_skip;
    bool auto_scheduler = false; // the redraw uses the scheduler "auto"
};

// The request of an image job: the route parses the body once and stores the
// document and the client's request id; the worker reads the document into
// the parameters and lets it go.
struct ImgGenJobRequest {
    VXGenerationParams params; // the server's defaults with the body read over them
    // The request document as the route parsed it; null once it was read.
    nlohmann::json body;
    // What the document costs while the job waits: its text length and a
    // node's size for each of its values.
    uint64_t body_bytes = 0;
    RequestImages images; // the body's images as the route read them, until the body is read
    std::string request_id; // becomes the job id (a generated one when empty)
    std::string peer;       // the address the request came from
    std::string output_format = "png";
    int32_t output_compression = 100;
    std::string preview = "none";
    int32_t preview_interval = 1;
    bool adetailer = true; // run the detailer passes after generation
    std::vector<ServerADetailerPass> adetailer_passes; // empty: one pass from the parameters
    std::vector<std::string> warnings; // keys of the body that nothing reads
    // The job failed because of the request (a value refused, an input the
    // model cannot take), not the server: its error code says so.
    bool refused = false;
};

// The request of a video job (no route adds one yet).
struct VidGenJobRequest {
    VXGenerationParams params;
    std::string request_id;
    std::string output_format = "webm";
    int32_t output_compression = 100;
    std::string preview = "none";
    int32_t preview_interval = 1;
};

struct AsyncGenerationJob {
    AsyncGenerationJob();

    // Guarded by the manager's mutex.
    std::string id;
    std::string detail;  // short description of the request, written before it runs
    int32_t start_pos = 0; // pending jobs in the table when this one was added
    AsyncJobKind kind = AsyncJobKind::img_gen;
    AsyncJobStatus status = AsyncJobStatus::queued;
    std::atomic<bool> cancel_requested{false};
    int64_t created_ms = 0;
    int64_t started_ms = 0;   // queuing time, then the time the worker took it
    int64_t completed_ms = 0; // 0 while pending
    // Request bytes the job holds while it is pending (its body); counted
    // against the manager's max_pending_bytes, 0 once it has finished.
    uint64_t held_bytes = 0;
    // The request; its body and parameters (with every decoded input) are
    // released when the job ends, only the output options stay.
    ImgGenJobRequest request;
    VidGenJobRequest video_request;
    std::vector<std::string> images_b64;
    nlohmann::json generation_info; // array per image (image job), one document (video job)
    std::string video_b64;
    std::string video_mime_type;
    int32_t frame_count = 0;
    int32_t fps = 0;
    std::string error_code;    // "invalid_request", "generation_failed" or "cancelled"
    std::string error_message;
    std::vector<std::string> warnings; // the request's, once the worker has read it
    // The status document of the finished job, written once when it ends;
    // polls are served from it. While the worker writes it, `document_pending`
    // is set and readers wait on `done`. Once it is written the result lives
    // only in it (the images and their information are moved in).
    std::shared_ptr<const std::string> document;
    bool document_pending = false;
    uint64_t finished_bytes = 0; // what the finished job holds, counted against max_finished_bytes
    // The address of the client that posted it (empty for jobs made inside
    // the server): the finished jobs of the client with the most give way
    // first when the table is full.
    std::string peer;
    uint64_t finished_seq = 0; // its place among the finished jobs of one end time
    std::condition_variable done; // waited on with the manager's mutex

    // Guarded by progress_mutex.
    std::mutex progress_mutex;
    std::string stage = "queued";
    std::string stage_detail;
    std::string unit;
    int32_t pass = 0;
    int64_t units_done = 0;
    int64_t units_total = 0; // below 1: the stage has no count
    int64_t stage_started = 0; // steady clock, ns
    int64_t finished_at = 0;   // steady clock, ns; 0 while pending

    // Guarded by preview_mutex.
    std::mutex preview_mutex;
    std::string preview_b64;
    int32_t preview_pass = 0;
    int32_t preview_step = 0;
    int32_t preview_total_steps = 0;
};

struct AsyncJobManager {
    std::mutex mutex;
    // Bytes of request bodies being received (ReceivingBytes), counted
    // against max_pending_bytes with the pending jobs' own.
    uint64_t receiving_bytes = 0;
    std::condition_variable wakeup; // the worker waits here for work or for stop
    std::unordered_map<std::string, std::shared_ptr<AsyncGenerationJob>> jobs;
    std::unordered_map<std::string, int64_t> expired; // id -> remembered until (Unix ms)
    std::deque<std::string> pending;                  // ids waiting for the worker, oldest first
    bool stop = false;
    uint64_t max_pending = 64; // queued or generating jobs the table may hold
    uint64_t max_pending_bytes = uint64_t(256) << 20; // request bytes those jobs may hold together
    int64_t completed_ttl_s = 600;
    int64_t failed_ttl_s = 600; // failed and cancelled jobs
    // Finished jobs the table may hold, and the bytes of their results; past
    // either bound the oldest expire early (the newest is always kept).
    uint64_t max_finished = 1024;
    uint64_t max_finished_bytes = uint64_t(1024) << 20;

    // Indexes over the table, so that no request walks every job: the ids of
    // jobs not yet seen finished; the finished ones oldest first, completed
    // ([0]) apart from failed or cancelled ([1]), each kind with its own time
    // to live, in all and by the client address that posted them, with the
    // addresses ranked by how many of each kind they hold; the bytes the
    // finished jobs hold; and the expired ids by the time they are forgotten.
    using FinishedOrder = std::map<std::pair<int64_t, uint64_t>, std::string>; // (completed_ms, seq) -> id
    struct PeerFinished {
        FinishedOrder kinds[2];
    };
    std::unordered_set<std::string> unfinished;
    FinishedOrder finished[2];
    std::unordered_map<std::string, PeerFinished> finished_by_peer;
    std::set<std::pair<size_t, std::string>> peers_by_count[2];
    uint64_t finished_seq = 0;
    uint64_t finished_bytes = 0;
    std::multimap<int64_t, std::string> forget_order;
    // Every id that left the table, for id_memory_ms() after it left (the
    // ids above are forgotten sooner, and early when there are many): no new
    // job takes one of them.
    RememberedIds remembered;

    // Source of "now" in Unix milliseconds for every stamp and expiry decision
    // of this manager; unset means unix_timestamp_now_ms. Tests install a fake.
    std::function<int64_t()> clock;
    // Source of the 32 hexadecimal digits of a generated id; unset means 128
    // bits of the system's random source. Tests install a fake.
    std::function<std::string()> id_digits;

    AsyncJobManager();
    int64_t now_ms() const;
    // The worker's wake-up test: stop is set or a job is queued. The caller
    // holds the mutex.
    bool waiting_done() const;

    // Takes the limits from the server options: the most pending jobs, the
    // time to live of every finished job, the most request bytes the pending
    // jobs may hold, and the most finished jobs and result bytes the table
    // keeps (each of the last three unchanged when 0). Locks the mutex.
    void set_limits(uint64_t max_pending_jobs, int64_t ttl_seconds, uint64_t max_pending_request_bytes = 0,
                    uint64_t max_finished_jobs = 0, uint64_t max_finished_result_bytes = 0);
    // Expired ids remembered at most: past it the oldest are forgotten early.
    uint64_t max_expired() const;
    // How long an id that left the table stays taken: an hour, or twice the
    // time it answers "job expired" when that is longer.
    int64_t id_memory_ms() const;
    // The id is of a job that left the table no longer ago than the time an
    // id answers "job expired" (the larger of the times to live and 60 s).
    // The caller holds the mutex.
    bool answers_expired(const std::string& id) const;
    // A job has the id, or had it within id_memory_ms(). The caller holds
    // the mutex.
    bool id_taken(const std::string& id) const;
};

// Why an add did not queue a job.
enum class AsyncAddStatus {
    added,
    queue_full,   // max_pending jobs are pending, or their requests (and bodies being received) hold max_pending_bytes
    stopping,     // the server is shutting down
    invalid_id,   // not 1 to 128 characters of [A-Za-z0-9_.-]
    reserved_id,  // of the form of the ids the server chooses ("job_" and 32 hexadecimal digits)
    duplicate_id, // a job with this id is in the table or left it within id_memory_ms()
};

// The error text a job keeps: text_excerpt of at most 4096 bytes.
std::string bounded_error_text(const std::string& text);

// A client id a job may carry: 1 to 128 characters of A-Z, a-z, 0-9, '_', '.', '-'
// (what the job routes accept in their path).
bool is_valid_job_id(const std::string& id);

// An id of the form the server gives jobs without a client id: "job_" and
// 32 lower-case hexadecimal digits. Clients may not choose one.
bool is_server_job_id(const std::string& id);

// Whether `id` may name a new job (added; empty included: the server then
// chooses one), or why not (invalid_id, reserved_id).
AsyncAddStatus job_id_status(const std::string& id);

// The HTTP status and error document of a refused add (queue_full: 429,
// stopping: 503, invalid_id and reserved_id: 400, duplicate_id: 409); 200 and
// an empty object for added.
int async_add_status_http(AsyncAddStatus status, nlohmann::json* body);

// Returns the memory freed in the allocator's lists to the system (a large
// request or result leaves most of it there otherwise, and in the arena of
// whichever thread freed it).
void give_back_memory();

// The bytes of one request body while it is received, counted against the
// manager's pending bound, so that uploads in flight are refused before their
// memory is spent. Released when the guard ends, or taken over by the job the
// body becomes.
class ReceivingBytes {
public:
    explicit ReceivingBytes(AsyncJobManager& manager) : manager_(manager) {}
    ~ReceivingBytes();
    ReceivingBytes(const ReceivingBytes&) = delete;
    ReceivingBytes& operator=(const ReceivingBytes&) = delete;

    // Counts `total` bytes for this body (more or fewer than before); false,
    // with the count unchanged, when the queue holds its most jobs, or when
    // the pending jobs and the other bodies hold so much that they would pass
    // the bound. A body is always counted when nothing is pending or
    // received besides it. Without `count_jobs` the job count is not asked:
    // the job's own queueing judges it, after the body has been read.
    bool reserve(uint64_t total, bool count_jobs = true);
    // Whether reserve() would count `total` now; nothing is counted.
    bool fits(uint64_t total, bool count_jobs = true) const;
    // Guarded by the manager's mutex.
    uint64_t bytes() const { return bytes_; }
    // The bytes counted, taken off the manager's count (a job took them
    // over). The caller holds the manager's mutex.
    uint64_t release_locked();

private:
    bool fits_locked(uint64_t total, bool count_jobs) const;

    AsyncJobManager& manager_;
    uint64_t bytes_ = 0; // guarded by the manager's mutex
};

// Queue an image (or video) job under the request's id; nullptr when it was not
// queued, with the reason in *status when given. The bytes `receiving`
// counted for the body become the job's own when it is queued.
std::shared_ptr<AsyncGenerationJob> async_add_job(ServerRuntime* runtime, ImgGenJobRequest&& request,
                                                  AsyncAddStatus* status = nullptr,
                                                  ReceivingBytes* receiving = nullptr);
std::shared_ptr<AsyncGenerationJob> async_add_job(ServerRuntime* runtime, VidGenJobRequest&& request,
                                                  AsyncAddStatus* status = nullptr);
std::shared_ptr<AsyncGenerationJob> async_add_job_internal(ServerRuntime* runtime,
                                                           std::shared_ptr<AsyncGenerationJob> job,
                                                           AsyncAddStatus* status = nullptr,
                                                           ReceivingBytes* receiving = nullptr);

// The following expect the manager's mutex held by the caller.
// "job_" and 32 lower-case hexadecimal digits of 128 random bits; never an id
// taken (id_taken).
std::string make_async_job_id(AsyncJobManager& manager);
// Removes finished jobs whose time to live has passed, then finished ones
// past the count and byte bounds: failed and cancelled jobs before completed
// ones, of a kind the oldest of the client address holding the most (so a
// client flooding the server mostly pushes out its own), the newest job
// always kept. Their ids are remembered as expired. The work is that of what
// it removes, not of the table's size.
void purge_expired_jobs(AsyncJobManager& manager);
size_t count_pending_jobs(const AsyncJobManager& manager);
// The request bytes the pending jobs hold together.
uint64_t count_pending_bytes(const AsyncJobManager& manager);
bool cancel_queued_job(AsyncJobManager& manager, AsyncGenerationJob& job);
// Frees the request body and parameters of a job that has ended (or will
// never run): the decoded inputs go with them. The caller is the only one
// using them (the worker, or a canceller holding the mutex of a queued job).
void release_job_inputs(AsyncGenerationJob& job);
// The status document of a job. With `take_result` the result images and
// their information are moved into it instead of copied.
nlohmann::json make_async_job_json(AsyncJobManager& manager, AsyncGenerationJob& job, bool take_result = false);
// Writes the job's status document as the answer: a finished job's from its
// stored text (waiting while the worker writes it, shared rather than copied
// into the answer), any other's made now. The caller holds the lock on the
// manager's mutex.
void answer_job_document(AsyncJobManager& manager, const std::shared_ptr<AsyncGenerationJob>& job,
                         std::unique_lock<std::mutex>& lock, httplib::Response& res);

// The compact text of a job document. The base64 members ("b64_json" of the
// result images, of a video result and of the preview) are spliced in as they
// are: their alphabet needs no escaping, and passing megabytes of them through
// the JSON writer is what a poll of a finished job would spend its time on.
std::string dump_job_json(nlohmann::json doc);

// Blocks until the job is finished (completed, failed or cancelled).
void async_wait_job(ServerRuntime* runtime, const std::shared_ptr<AsyncGenerationJob>& job);

// Stores one progress report; a negative pass keeps the current one. The stage
// clock restarts when the stage, its detail or the pass changes.
void update_job_progress(AsyncGenerationJob& job, const std::string& stage, const std::string& detail,
                         int32_t pass, int64_t done, int64_t total, const std::string& unit);

// The job worker: runs the queued jobs one at a time, oldest first, until the
// manager is stopped; jobs still queued then end as cancelled.
void async_job_worker(ServerRuntime* runtime);

// Runs one job on the worker's thread (read the body, generate, store the
// outcome, give the freed memory back to the system); the worker's step for a
// taken job.
void async_run_job(ServerRuntime* runtime, const std::shared_ptr<AsyncGenerationJob>& job);

// Stores the end of a job the worker ran: its status (cancelled when asked
// for, else completed or failed), result or error, and its document, written
// once outside the manager's lock; then notifies the job's waiters.
void store_job_outcome(AsyncJobManager& manager, const std::shared_ptr<AsyncGenerationJob>& job, bool ok,
                       std::vector<std::string>&& images_b64, nlohmann::json&& generation_info,
                       const std::string& message);

// Local time as "%F %X".
std::string as_string(std::chrono::system_clock::time_point time);
// Short name of an engine stage ("Init", "Diff", ...; "Unknown" for others).
std::string as_string(vx_stage_t stage);

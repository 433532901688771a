/*
 * Queues generation jobs, runs them one after another in a worker loop and keeps each outcome for
 * clients that poll. A request becomes a job in the manager's table and pending queue; the worker
 * pops it, runs it and stores the outcome as one finished JSON text that later polls share. The
 * manager's mutex guards the table, the queue, the byte counts and the indexes of finished jobs; a
 * job's progress and preview have mutexes of their own, taken inside it. Finished jobs leave by
 * age, count and size during purges, and their ids stay taken for a while afterwards.
 */
#include "async_jobs.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <ctime>
#include <random>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "job_execution.h"
#include "routes_veltrix.h"
#include "runtime.h"

using json = nlohmann::json;

const char* async_job_kind_name(AsyncJobKind kind) {
    return kind == AsyncJobKind::vid_gen ? "vid_gen" : "img_gen";
}

// The strings appear as "status" in the job document, so clients see them. The default covers
// failed itself as well as a value outside the enum.
const char* async_job_status_name(AsyncJobStatus status) {
    switch (status) {
        case AsyncJobStatus::queued:
            return "queued";
        case AsyncJobStatus::generating:
            return "generating";
        case AsyncJobStatus::completed:
            return "completed";
        case AsyncJobStatus::cancelled:
            return "cancelled";
        default:
            return "failed";
    }
}

// Wall-clock time, used for the times shown to clients and for expiry. It can jump when the system
// clock is set, so stage durations use steady_now_ns instead.
int64_t unix_timestamp_now_ms() {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return static_cast<int64_t>(us / 1000);
}

// Nanoseconds of a clock that does not go backwards. Its zero point is arbitrary: subtract two of
// these values, and don't mix them with the millisecond timestamps.
int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

AsyncGenerationJob::AsyncGenerationJob() : created_ms(unix_timestamp_now_ms()), stage_started(steady_now_ns()) {}

AsyncJobManager::AsyncJobManager() {
    jobs.max_load_factor(1.0f);
    expired.max_load_factor(1.0f);
}

// Expiry, id memory and job times go through here, so setting `clock` moves them all together.
// Without one the wall clock is used.
int64_t AsyncJobManager::now_ms() const {
    return clock ? clock() : unix_timestamp_now_ms();
}

// The two byte bounds and the finished count keep their present value when given 0. The pending
// limit and the time to live are taken as they are: a pending limit of 0 makes each add answer
// queue_full, since `pending >= 0` holds for an empty queue too.
void AsyncJobManager::set_limits(uint64_t max_pending_jobs, int64_t ttl_seconds, uint64_t max_pending_request_bytes,
                                 uint64_t max_finished_jobs, uint64_t max_finished_result_bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    max_pending = max_pending_jobs;
    completed_ttl_s = ttl_seconds;
    failed_ttl_s = ttl_seconds;
    if (max_pending_request_bytes > 0) {
        max_pending_bytes = max_pending_request_bytes;
    }
    if (max_finished_jobs > 0) {
        max_finished = max_finished_jobs;
    }
    if (max_finished_result_bytes > 0) {
        max_finished_bytes = max_finished_result_bytes;
    }
}

// Bounds how many ids the `expired` table holds, following the finished bound: 100 finished jobs
// allow 400 ids, while 10 would give 40 and so get the floor of 256.
uint64_t AsyncJobManager::max_expired() const {
    return std::max<uint64_t>(4 * max_finished, 256);
}

std::string bounded_error_text(const std::string& text) {
    return text_excerpt(text, 4096);
}

bool is_valid_job_id(const std::string& id) {
    if (id.empty() || id.size() > 128) {
        return false;
    }
    // Plain range comparisons keep the answer independent of the C locale, which isalnum would
    // not. A slash, a space or a percent sign fails the id.
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == '-';
    });
}

// 36 characters are "job_" and 32 lower-case hexadecimal digits, the form random_id_digits yields.
// An id with upper-case digits does not match and stays open to clients.
bool is_server_job_id(const std::string& id) {
    return id.size() == 36 && id.compare(0, 4, "job_") == 0 &&
           std::all_of(id.begin() + 4, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

AsyncAddStatus job_id_status(const std::string& id) {
    // A client id must be one the job routes can reach; an empty one gets a
    // generated id.
    if (!id.empty() && !is_valid_job_id(id)) {
        return AsyncAddStatus::invalid_id;
    }
    // Ids of the server's form are the server's: a client that took one
    // could take over another client's generated id.
    if (!id.empty() && is_server_job_id(id)) {
        return AsyncAddStatus::reserved_id;
    }
    // Here `added` means that the id raises no objection; nothing has been queued. Whether the id
    // is already in use is checked later, under the manager's mutex.
    return AsyncAddStatus::added;
}

// Gives the HTTP code for an add and, when `body` is not null, replaces its content. For `added`
// that is 200 with an empty object, which the caller can fill in.
int async_add_status_http(AsyncAddStatus status, json* body) {
    json answer = json::object();
    int code = 200;
    switch (status) {
        case AsyncAddStatus::added:
            break;
        case AsyncAddStatus::queue_full:
            code = 429;
            answer["error"] = "job queue is full";
            break;
        case AsyncAddStatus::stopping:
            code = 503;
            answer["error"] = "server is shutting down";
            break;
        case AsyncAddStatus::invalid_id:
            code = 400;
            answer["error"] = "invalid job id";
            answer["message"] = "a job id is 1 to 128 characters of A-Z, a-z, 0-9, '_', '.' and '-'";
            break;
        case AsyncAddStatus::reserved_id:
            code = 400;
            answer["error"] = "invalid job id";
            answer["message"] = "ids of the form job_<32 hexadecimal digits> are the ones the server gives";
            break;
        case AsyncAddStatus::duplicate_id:
            code = 409;
            answer["error"] = "job id already in use";
            break;
    }
    if (body) {
        *body = std::move(answer);
    }
    return code;
}

static std::shared_ptr<AsyncGenerationJob> make_job(const std::string& id, AsyncJobKind kind) {
    auto job = std::make_shared<AsyncGenerationJob>();
    job->id = id;
    job->kind = kind;
    return job;
}

void give_back_memory() {
#if defined(__GLIBC__)
    // Asks glibc to hand free heap pages back to the system. After a job has freed large images
    // they could otherwise stay with the process; with other C libraries this function does
    // nothing.
    malloc_trim(0);
#endif
}

ReceivingBytes::~ReceivingBytes() {
    // Takes the manager's mutex, which is not recursive: an object of this type must not be
    // destroyed by a thread that already holds it.
    std::lock_guard<std::mutex> lock(manager_.mutex);
    release_locked();
}

// Takes this body's share out of the common count. Zeroing `bytes_` makes a second call harmless:
// once a job has taken the bytes over, the destructor subtracts 0.
uint64_t ReceivingBytes::release_locked() {
    const uint64_t held = bytes_;
    manager_.receiving_bytes -= held;
    bytes_ = 0;
    return held;
}

// Tells whether a body of `total` bytes may be held next to the pending jobs and the other bodies
// being received. This body's earlier reservation is left out, since `total` replaces it. A body
// with nothing beside it fits whatever its size. With a bound of 100 and one pending job of 10
// bytes, 90 fits and 91 does not.
bool ReceivingBytes::fits_locked(uint64_t total, bool count_jobs) const {
    const uint64_t others  = manager_.receiving_bytes - bytes_;
    const uint64_t held    = count_pending_bytes(manager_);
    const size_t pending   = count_pending_jobs(manager_);
    // A queue already full of jobs refuses the body as well, before it is read.
    return !(count_jobs && pending >= manager_.max_pending) &&
           !((others > 0 || pending > 0) && held + others + total > manager_.max_pending_bytes);
}

bool ReceivingBytes::fits(uint64_t total, bool count_jobs) const {
    std::lock_guard<std::mutex> lock(manager_.mutex);
    return fits_locked(total, count_jobs);
}

// `total` is the new whole reservation, not an addition: a body that holds 30 and reserves 50
// raises the common count by 20. On refusal the earlier reservation stays as it was. Check and
// change happen under one lock, so two bodies cannot both claim the last room.
bool ReceivingBytes::reserve(uint64_t total, bool count_jobs) {
    std::lock_guard<std::mutex> lock(manager_.mutex);
    if (!fits_locked(total, count_jobs)) {
        return false;
    }
    const uint64_t others  = manager_.receiving_bytes - bytes_;
    manager_.receiving_bytes = others + total;
    bytes_                   = total;
    return true;
}

static std::shared_ptr<AsyncGenerationJob> make_image_job(ImgGenJobRequest&& request) {
    auto job = make_job(request.request_id, AsyncJobKind::img_gen);
    job->peer       = request.peer;
    // Sized before the request is moved into the job, because the images are gone from `request`
    // afterwards. This is the figure count_pending_bytes adds up.
    job->held_bytes = request.body_bytes + request.images.byte_size();
    job->request = std::move(request);
    return job;
}

std::shared_ptr<AsyncGenerationJob> async_add_job(ServerRuntime* runtime, ImgGenJobRequest&& request,
                                                  AsyncAddStatus* status, ReceivingBytes* receiving) {
    return async_add_job_internal(runtime, make_image_job(std::move(request)), status, receiving);
}

std::shared_ptr<AsyncGenerationJob> async_add_job(ServerRuntime* runtime, VidGenJobRequest&& request,
                                                  AsyncAddStatus* status) {
    auto job = make_job(request.request_id, AsyncJobKind::vid_gen);
    job->video_request = std::move(request);
    return async_add_job_internal(runtime, std::move(job), status);
}

// Checks the id's form without the lock, then does the other checks and the insertion under a
// single lock, so that neither the limits nor the id can change in between. A refusal returns null
// and puts the reason in `status` when that is given.
std::shared_ptr<AsyncGenerationJob> async_add_job_internal(ServerRuntime* runtime,
                                                           std::shared_ptr<AsyncGenerationJob> job,
                                                           AsyncAddStatus* status, ReceivingBytes* receiving) {
    AsyncJobManager& manager = *runtime->job_manager;
    auto refuse = [&](AsyncAddStatus why) -> std::shared_ptr<AsyncGenerationJob> {
        if (status) {
            *status = why;
        }
        return nullptr;
    };
    const AsyncAddStatus id_status = job_id_status(job->id);
    if (id_status != AsyncAddStatus::added) {
        return refuse(id_status);
    }
    {
        std::unique_lock<std::mutex> lock(manager.mutex);
        // Once shutdown has begun nothing new is queued: it would only be
        // cancelled.
        if (manager.stop || server_shutdown_begun()) {
            return refuse(AsyncAddStatus::stopping);
        }
        job->status = AsyncJobStatus::queued;
        job->created_ms = manager.now_ms();
        // Purged before anything is counted or looked up, so that ids whose memory has run out no
        // longer block this job.
        purge_expired_jobs(manager);
        const size_t pending = count_pending_jobs(manager);
        // The bytes count as well, so that memory cannot grow as fast as
        // clients upload; a job that finds nothing pending is always taken.
        // Bodies still being received count too; the one this job was
        // read from becomes the job's own bytes.
        const uint64_t held = count_pending_bytes(manager) + manager.receiving_bytes -
                              (receiving != nullptr ? receiving->bytes() : 0);
        // The ids that left the table are kept for their whole window: when
        // that many have left within it, nothing is queued until the oldest
        // may be forgotten.
        if (pending >= manager.max_pending || manager.remembered.full() ||
            (pending > 0 && held + job->held_bytes > manager.max_pending_bytes)) {
            return refuse(AsyncAddStatus::queue_full);
        }
        // A reused id would replace a job clients still read, queue one
        // stored job twice, or hand a client polling a job that has gone
        // another client's job.
        if (!job->id.empty() && manager.id_taken(job->id)) {
            return refuse(AsyncAddStatus::duplicate_id);
        }
        // Generated after the refusals, under the same lock that inserts the job, so no other add
        // can take the id first.
        if (job->id.empty()) {
            job->id = make_async_job_id(manager);
        }
        // The reservation ends under the lock that makes the job pending, so no other thread sees
        // the bytes counted twice or not at all.
        if (receiving != nullptr) {
            receiving->release_locked();
        }
        // The number of unfinished jobs before this one, the running one included; 0 means nothing
        // is ahead of it.
        job->start_pos = static_cast<int32_t>(pending);
        // The id goes into three places: `jobs` owns the job, `unfinished` is what the pending
        // counts and the finish check walk through, and `pending` is the order in which the worker
        // takes jobs.
        manager.jobs[job->id] = job;
        manager.unfinished.insert(job->id);
        manager.pending.push_back(job->id);
        job->status = AsyncJobStatus::queued;
        job->started_ms = manager.now_ms();
        update_job_progress(*job, "waiting", "", -1, 0, 0, "");
    }
    EX_LOG_DEBUG("async_add_job_internal: runtime = %p, manager = %p, cv = %p notify_one", (void*)runtime,
              (void*)&manager, (void*)&manager.wakeup);
    // Sent after the mutex is released, so the woken worker does not run straight into a lock
    // still held here.
    manager.wakeup.notify_one();
    if (status) {
        *status = AsyncAddStatus::added;
    }
    return job;
}

namespace {

// Makes 32 lower-case hexadecimal digits from four 32-bit draws of 8 digits each. Each snprintf
// also writes a terminating zero, which the next one overwrites; the last lands at index 32, hence
// 33 characters. The mutex guards the random source shared by all callers.
std::string random_id_digits() {
    static std::mutex source_mutex;
    static std::random_device source;
    char digits[33];
    {
        std::lock_guard<std::mutex> lock(source_mutex);
        for (int i = 0; i < 4; ++i) {
            snprintf(digits + 8 * i, 9, "%08" PRIx32, static_cast<uint32_t>(source()));
        }
    }
    return std::string(digits, 32);
}

// Relies on the order of the enum: queued and generating must stand before completed, and the
// other end states after it. async_wait_job makes the same comparison.
bool is_finished(const AsyncGenerationJob& job) {
    return static_cast<int32_t>(job.status) >= static_cast<int32_t>(AsyncJobStatus::completed);
}

// The kind a finished job is indexed under: 0 completed, 1 failed or cancelled.
int finished_kind(const AsyncGenerationJob& job) {
    return job.status == AsyncJobStatus::completed ? 0 : 1;
}

// In seconds, while job times are in milliseconds; callers multiply by 1000.
int64_t ttl_of(const AsyncJobManager& manager, const AsyncGenerationJob& job) {
    return job.status == AsyncJobStatus::completed ? manager.completed_ttl_s : manager.failed_ttl_s;
}

// What a finished job holds: its document, and the result and error still
// kept beside it (once the document is written the result lives only there,
// unless the job keeps it).
uint64_t result_bytes(const AsyncGenerationJob& job) {
    // The flat 1024 makes tiny jobs count too. A failed job with a 24-byte error and a document of
    // 2000 bytes counts as 3048.
    uint64_t bytes = 1024 + job.error_message.size() + (job.document ? job.document->size() : 0);
    for (const std::string& image : job.images_b64) {
        bytes += image.size();
    }
    return bytes + job.video_b64.size();
}

// Moves the address from `from` jobs of a kind to `to` in its ranking.
void rerank_peer(AsyncJobManager& manager, int kind, const std::string& peer, size_t from, size_t to) {
    // The ranking holds {count, address} pairs, so a changed count means removing the old pair and
    // inserting a new one. Going from 2 jobs to 3 replaces {2, peer} by {3, peer}; a count of 0
    // has no entry.
    if (from > 0) {
        manager.peers_by_count[kind].erase({from, peer});
    }
    if (to > 0) {
        manager.peers_by_count[kind].insert({to, peer});
    }
}

// Enters a finished job in the order of its kind, in the order of its address and in the byte
// total. Its completed_ms, finished_seq, status and peer form the keys, so they must not change
// until unindex_finished has run.
void index_finished(AsyncJobManager& manager, AsyncGenerationJob& job) {
    const int kind = finished_kind(job);
    // Tells jobs that ended in the same millisecond apart; without it their keys would be equal
    // and the second would not be entered.
    job.finished_seq = ++manager.finished_seq;
    const auto key = std::make_pair(job.completed_ms, job.finished_seq);
    manager.finished[kind].emplace(key, job.id);
    AsyncJobManager::FinishedOrder& own = manager.finished_by_peer[job.peer].kinds[kind];
    own.emplace(key, job.id);
    // The job is already in `own`, so the count before it was one less.
    rerank_peer(manager, kind, job.peer, own.size() - 1, own.size());
    // The size is stored with the job so that the same amount is subtracted later, even if the
    // job's strings have changed by then.
    job.finished_bytes = result_bytes(job);
    manager.finished_bytes += job.finished_bytes;
}

void unindex_finished(AsyncJobManager& manager, const AsyncGenerationJob& job) {
    const int kind = finished_kind(job);
    const auto key = std::make_pair(job.completed_ms, job.finished_seq);
    manager.finished[kind].erase(key);
    const auto peer = manager.finished_by_peer.find(job.peer);
    if (peer != manager.finished_by_peer.end()) {
        AsyncJobManager::FinishedOrder& own = peer->second.kinds[kind];
        const size_t before = own.size();
        own.erase(key);
        rerank_peer(manager, kind, job.peer, before, own.size());
        // The address's entry goes with its last finished job, otherwise the table would grow with
        // each address ever seen.
        if (peer->second.kinds[0].empty() && peer->second.kinds[1].empty()) {
            manager.finished_by_peer.erase(peer);
        }
    }
    // The minimum keeps the unsigned total from wrapping below zero.
    manager.finished_bytes -= std::min(manager.finished_bytes, job.finished_bytes);
}

// Moves the jobs that have finished since the last look from `unfinished`
// into the finished indexes. A job whose document is still being written is
// looked at again next time.
void note_finished_jobs(AsyncJobManager& manager) {
    for (auto it = manager.unfinished.begin(); it != manager.unfinished.end();) {
        const auto found = manager.jobs.find(*it);
        if (found == manager.jobs.end()) {
            it = manager.unfinished.erase(it);
            continue;
        }
        // Waiting for the document matters for the byte total: result_bytes has to measure the
        // written text, which is what the job then holds.
        if (is_finished(*found->second) && !found->second->document_pending) {
            index_finished(manager, *found->second);
            it = manager.unfinished.erase(it);
            continue;
        }
        ++it;
    }
}

// Takes a finished job out of the table and remembers its id.
void expire_job(AsyncJobManager& manager, const std::string id, int64_t now) {
    // The id is passed by value on purpose: purge_expired_jobs hands in the string stored in the
    // finished index, which unindex_finished erases before the id is used again below.
    const auto it = manager.jobs.find(id);
    if (it == manager.jobs.end()) {
        return;
    }
    // Worked out while the job still exists, as its status picks the time to live. At least a
    // minute is given: with a time to live of 10 seconds the id answers as expired for another 60.
    const int64_t until = now + std::max<int64_t>(ttl_of(manager, *it->second), 60) * 1000;
    unindex_finished(manager, *it->second);
    manager.jobs.erase(it);
    // The same time goes into both tables: `expired` is looked up by id, and `forget_order` gives
    // the entry that ends first.
    manager.expired[id] = until;
    manager.forget_order.emplace(until, id);
    manager.remembered.add(id, now);
}

// The finished job that gives way next to the count and byte bounds: a
// failed or cancelled one while there is any, else a completed one; of
// that kind the oldest of the address holding the most. The newest finished
// job is never the one: then the oldest other goes.
std::string next_to_give_way(const AsyncJobManager& manager) {
    // Needs at least two finished jobs, which the caller's loop condition ensures. With none, the
    // rbegin calls here would have no element to read; with one, there would be no other job to
    // fall back on.
    const int kind = manager.finished[1].empty() ? 0 : 1;
    // The ranking is sorted by count, so its last pair is the address with the most jobs of this
    // kind; equal counts go to the address that sorts last.
    const std::string& peer = manager.peers_by_count[kind].rbegin()->second;
    const auto& chosen = *manager.finished_by_peer.at(peer).kinds[kind].begin();
    std::pair<int64_t, uint64_t> newest = manager.finished[kind].rbegin()->first;
    if (!manager.finished[1 - kind].empty()) {
        newest = std::max(newest, manager.finished[1 - kind].rbegin()->first);
    }
    if (chosen.first != newest) {
        return chosen.second;
    }
    // Reached when the pick is the newest job itself. If a single failed job ended at 500 and
    // completed ones at 100 and 200, the failed one is newest and the first of its kind, so the
    // completed one of 100 is returned.
    const auto& oldest = manager.finished[kind].begin()->first != newest ? *manager.finished[kind].begin()
                                                                         : *manager.finished[1 - kind].begin();
    return oldest.second;
}

// Needs a non-empty `forget_order`. The id leaves `expired` when the times agree; an id entered
// again with another time keeps its newer entry.
void forget_first(AsyncJobManager& manager) {
    const auto first = manager.forget_order.begin();
    const auto it = manager.expired.find(first->second);
    if (it != manager.expired.end() && it->second == first->first) {
        manager.expired.erase(it);
    }
    manager.forget_order.erase(first);
}

} // namespace

namespace {

// The longest a job id that left the table answers "job expired": the
// longer time to live of the two kinds, a minute at least.
int64_t expired_answer_seconds(const AsyncJobManager& manager) {
    return std::max<int64_t>({manager.completed_ttl_s, manager.failed_ttl_s, 60});
}

} // namespace

int64_t AsyncJobManager::id_memory_ms() const {
    // Twice the longest expired answer and an hour at least, in milliseconds. With both times to
    // live at 600 seconds, 1200 is below 3600 and the hour counts; with 7200 seconds the ids are
    // kept for 14400.
    return std::max<int64_t>(3600, 2 * expired_answer_seconds(*this)) * 1000;
}

// `expired` is cut down by number in a purge, so an id can leave it early. The second look, in
// `remembered`, still answers for such an id until its time since leaving the table is up.
bool AsyncJobManager::answers_expired(const std::string& id) const {
    if (expired.count(id)) {
        return true;
    }
    const std::optional<int64_t> left = remembered.added_at(id);
    return left && now_ms() < *left + expired_answer_seconds(*this) * 1000;
}

bool AsyncJobManager::id_taken(const std::string& id) const {
    // An id is in use while its job is in the table and for as long as either memory of departed
    // ids holds it.
    return jobs.count(id) || expired.count(id) || remembered.added_at(id).has_value();
}

std::string make_async_job_id(AsyncJobManager& manager) {
    // Taken ids are skipped (a job that kept a generated id is still polled).
    for (;;) {
        // `id_digits` replaces the random source when set. It has to come up with a free id sooner
        // or later, since the loop has no other end and runs with the manager's mutex held.
        std::string id = "job_" + (manager.id_digits ? manager.id_digits() : random_id_digits());
        if (!manager.id_taken(id)) {
            return id;
        }
    }
}

// The caller holds the manager's mutex. Old ids are forgotten first, then newly finished jobs are
// indexed, and only then are age and bounds applied, since both work on the indexes alone.
void purge_expired_jobs(AsyncJobManager& manager) {
    const int64_t now = manager.now_ms();
    while (!manager.forget_order.empty() && manager.forget_order.begin()->first <= now) {
        forget_first(manager);
    }
    manager.remembered.forget_until(now - manager.id_memory_ms());
    note_finished_jobs(manager);
    for (AsyncJobManager::FinishedOrder& list : manager.finished) {
        // Each list is in order of completion and holds one time to live, so the first job still
        // within it ends the walk. With 60 seconds and a completion at 1000 ms, a job stays at
        // 60999 and goes at 61000.
        while (!list.empty()) {
            const auto front = list.begin();
            const auto it = manager.jobs.find(front->second);
            if (it == manager.jobs.end()) {
                list.erase(front);
                continue;
            }
            if (now - it->second->completed_ms < ttl_of(manager, *it->second) * 1000) {
                break;
            }
            // Moves the loop on as well: unindex_finished removes this front entry from the list.
            expire_job(manager, front->second, now);
        }
    }
    // The bounds: failed jobs first, the newest always stays.
    for (;;) {
        const size_t count = manager.finished[0].size() + manager.finished[1].size();
        // A single job stays even when it is larger than the byte bound, so the latest result can
        // still be fetched.
        if (count <= 1 || (count <= manager.max_finished && manager.finished_bytes <= manager.max_finished_bytes)) {
            break;
        }
        expire_job(manager, next_to_give_way(manager), now);
    }
    // Drops the ids that would be forgotten soonest. They remain in `remembered`, so they are not
    // free for reuse yet.
    while (manager.expired.size() > manager.max_expired() && !manager.forget_order.empty()) {
        forget_first(manager);
    }
}

size_t count_pending_jobs(const AsyncJobManager& manager) {
    size_t count = 0;
    for (const std::string& id : manager.unfinished) {
        const auto it = manager.jobs.find(id);
        // `unfinished` is brought up to date only in a purge, so a job that has ended since is
        // skipped here. The running job counts as pending.
        if (it != manager.jobs.end() && !is_finished(*it->second)) {
            count++;
        }
    }
    return count;
}

uint64_t count_pending_bytes(const AsyncJobManager& manager) {
    uint64_t bytes = 0;
    for (const std::string& id : manager.unfinished) {
        const auto it = manager.jobs.find(id);
        if (it != manager.jobs.end() && !is_finished(*it->second)) {
            bytes += it->second->held_bytes;
        }
    }
    return bytes;
}

// Frees the large inputs of a job that no longer needs them. The output format, the warnings and
// the `refused` flag are left alone, because the outcome and the job document are still made from
// them.
void release_job_inputs(AsyncGenerationJob& job) {
    // Moved out and destroyed: assigning fresh values would keep the
    // strings' storage.
    job.request.body       = json();
    job.request.body_bytes = 0;
    job.request.images     = RequestImages();
    { const VXGenerationParams released(std::move(job.request.params)); }
    job.request.params = VXGenerationParams();
    // Swapping with an empty temporary frees the vector's storage; clear() would keep its
    // capacity.
    std::vector<ServerADetailerPass>().swap(job.request.adetailer_passes);
    { const VXGenerationParams released(std::move(job.video_request.params)); }
    job.video_request.params = VXGenerationParams();
}

// The caller holds the manager's mutex. Being in `pending` decides: the worker pops an id and
// marks the job generating under the same mutex, so a job that has started is not found here, is
// left untouched and gives false.
bool cancel_queued_job(AsyncJobManager& manager, AsyncGenerationJob& job) {
    const auto before = manager.pending.size();
    manager.pending.erase(std::remove(manager.pending.begin(), manager.pending.end(), job.id), manager.pending.end());
    if (manager.pending.size() == before) {
        return false;
    }
    job.cancel_requested.store(true);
    job.status = AsyncJobStatus::cancelled;
    job.completed_ms = manager.now_ms();
    job.images_b64.clear();
    job.generation_info = nullptr;
    job.video_b64.clear();
    job.video_mime_type.clear();
    job.frame_count = 0;
    job.fps = 0;
    job.error_code = "cancelled";
    job.error_message = "job cancelled by client";
    // Makes room for other bodies at once, without waiting for the next purge.
    job.held_bytes = 0;
    release_job_inputs(job);
    {
        std::lock_guard<std::mutex> lock(job.progress_mutex);
        job.finished_at = steady_now_ns();
    }
    job.done.notify_one();
    return true;
}

void async_wait_job(ServerRuntime* runtime, const std::shared_ptr<AsyncGenerationJob>& job) {
    AsyncJobManager& manager = *runtime->job_manager;
    std::unique_lock<std::mutex> lock(manager.mutex);
    // The wait gives up the manager's mutex meanwhile and returns at once for a job that has
    // ended. The end state can be seen shortly before the document is written; answer_job_document
    // waits for that on its own.
    job->done.wait(lock, [&] {
        return static_cast<int32_t>(job->status) >= static_cast<int32_t>(AsyncJobStatus::completed);
    });
}

void update_job_progress(AsyncGenerationJob& job, const std::string& stage, const std::string& detail,
                         int32_t pass, int64_t done, int64_t total, const std::string& unit) {
    std::lock_guard<std::mutex> lock(job.progress_mutex);
    // A negative pass means "keep the current one", for callers that report a stage without
    // knowing the pass.
    if (pass < 0) {
        pass = job.pass;
    }
    // The stage clock restarts when stage, detail or pass changes. Reports that merely move the
    // unit count leave it running, so the elapsed time covers the whole stage.
    if (stage != job.stage || detail != job.stage_detail || pass != job.pass) {
        job.stage_started = steady_now_ns();
    }
    job.stage = stage;
    job.stage_detail = detail;
    job.pass = pass;
    job.units_done = done;
    job.units_total = total;
    job.unit = unit;
}

// Times of 0 mean "not yet" in a job; the document shows them as null.
static json null_if_zero(int64_t value) {
    return value == 0 ? json(nullptr) : json(value);
}

// The caller holds the manager's mutex; the progress and preview mutexes are taken inside it, and
// code that needs both must keep that order. With `take_result` the images and their info are
// moved out of the job, so a later call would find no result to show.
json make_async_job_json(AsyncJobManager& manager, AsyncGenerationJob& job, bool take_result) {
    json doc = json::object();
    doc["id"] = job.id;
    doc["kind"] = async_job_kind_name(job.kind);
    doc["status"] = async_job_status_name(job.status);
    doc["cancel_requested"] = job.cancel_requested.load();
    doc["created"] = job.created_ms;
    doc["started"] = null_if_zero(job.started_ms);
    doc["completed"] = null_if_zero(job.completed_ms);

    int64_t queue_position = 0;
    if (job.status == AsyncJobStatus::queued) {
        auto it = std::find(manager.pending.begin(), manager.pending.end(), job.id);
        if (it != manager.pending.end()) {
            // Counted from 1 for the next job to run; 0 stands for a job that is not waiting in
            // the queue.
            queue_position = static_cast<int64_t>(it - manager.pending.begin()) + 1;
        }
    }
    doc["queue_position"] = queue_position;

    json progress = json::object();
    {
        std::lock_guard<std::mutex> lock(job.progress_mutex);
        progress["stage"] = job.stage;
        progress["detail"] = job.stage_detail;
        progress["pass"] = job.pass;
        // A total below 1 means the amount of work is unknown, so both numbers are null rather
        // than a misleading 0 of 0.
        const bool counted = job.units_total >= 1;
        progress["completed"] = counted ? json(job.units_done) : json(nullptr);
        progress["total"] = counted ? json(job.units_total) : json(nullptr);
        progress["unit"] = job.unit.empty() ? json(nullptr) : json(job.unit);
        // Once the job has ended, its end time stops the stage clock. Both values are steady
        // nanoseconds; 2500000 of them show as 2 ms.
        const int64_t stage_end = job.finished_at != 0 ? job.finished_at : steady_now_ns();
        progress["stage_elapsed_ms"] = (stage_end - job.stage_started) / 1000000;
    }
    int64_t elapsed_ms = 0;
    if (job.started_ms != 0) {
        const int64_t end = job.completed_ms != 0 ? job.completed_ms : manager.now_ms();
        // The wall clock may have been set back since the start, so a negative span is shown as 0.
        elapsed_ms = std::max<int64_t>(0, end - job.started_ms);
    }
    progress["elapsed_ms"] = elapsed_ms;
    doc["progress"] = std::move(progress);

    json result = nullptr;
    if (job.status == AsyncJobStatus::completed) {
        // Moved in when taken: the document is then the only holder.
        auto text = [take_result](std::string& value) { return take_result ? json(std::move(value)) : json(value); };
        auto value = [take_result](json& info) { return take_result ? std::move(info) : info; };
        result = json::object();
        if (job.kind == AsyncJobKind::vid_gen) {
            result["output_format"] = job.video_request.output_format;
            result["mime_type"] = job.video_mime_type;
            result["fps"] = job.fps;
            result["frame_count"] = job.frame_count;
            result["b64_json"] = text(job.video_b64);
            result["generation_info"] = value(job.generation_info);
        } else {
            json images = json::array();
            for (size_t i = 0; i < job.images_b64.size(); ++i) {
                json info = nullptr;
                // The info is matched to the images by position; an image without an entry gets
                // null.
                if (job.generation_info.is_array() && i < job.generation_info.size()) {
                    info = value(job.generation_info[i]);
                }
                images.push_back({{"index", i}, {"b64_json", text(job.images_b64[i])}, {"generation_info", std::move(info)}});
            }
            result["images"] = std::move(images);
            result["output_format"] = job.request.output_format;
        }
        if (take_result) {
            // Swapped rather than cleared, so that the storage goes too and the written document
            // does not sit beside leftovers.
            std::vector<std::string>().swap(job.images_b64);
            std::string().swap(job.video_b64);
            job.generation_info = nullptr;
        }
    }
    doc["result"] = std::move(result);

    json error = nullptr;
    if (job.status == AsyncJobStatus::failed || job.status == AsyncJobStatus::cancelled) {
        error = {{"code", job.error_code}, {"message", job.error_message}};
    }
    doc["error"] = std::move(error);
    if (!job.warnings.empty()) {
        doc["warnings"] = job.warnings;
    }

    if (job.status == AsyncJobStatus::generating) {
        std::lock_guard<std::mutex> lock(job.preview_mutex);
        if (!job.preview_b64.empty()) {
            doc["preview"] = {{"pass", job.preview_pass},
                              {"step", job.preview_step},
                              {"total_steps", job.preview_total_steps},
                              {"b64_json", job.preview_b64}};
        }
    }
    return doc;
}

// Expects `lock` to hold the manager's mutex and returns with it released.
void answer_job_document(AsyncJobManager& manager, const std::shared_ptr<AsyncGenerationJob>& job,
                         std::unique_lock<std::mutex>& lock, httplib::Response& res) {
    job->done.wait(lock, [&] { return !job->document_pending; });
    // This copy of the pointer, passed on to the sender below, keeps the text alive even if the
    // job is purged while the answer is still going out.
    const std::shared_ptr<const std::string> text = job->document;
    if (!text) {
        // No stored document (pending, or ended without a result): small, made now.
        json doc = make_async_job_json(manager, *job);
        // Written after the manager is free again: other polls and the worker need not wait for it.
        lock.unlock();
        res.status = 200;
        res.set_content(dump_job_json(std::move(doc)), "application/json");
        return;
    }
    lock.unlock();
    res.status = 200;
    // The stored text is shared with the answer, not copied into it: polls of
    // a large result cost no memory of their own.
    res.set_content_provider(text->size(), "application/json",
                             [text](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // Sends one piece per call, cut at the end of the text so that a
                                 // longer requested length does not read past it.
                                 return sink.write(text->data() + offset, std::min(length, text->size() - offset));
                             });
}

namespace {

// Moves a base64 member out of `holder` and leaves a marker string in its
// place; the marker's JSON text is what dump_job_json replaces.
void take_b64(json& holder, const std::string& marker_base, std::vector<std::pair<std::string, std::string>>& taken) {
    if (!holder.is_object()) {
        return;
    }
    // A member that is missing or not a string, such as null, stays for the JSON writer to handle.
    auto it = holder.find("b64_json");
    if (it == holder.end() || !it->is_string()) {
        return;
    }
    // The running number makes each marker of the document distinct.
    std::string marker = marker_base + std::to_string(taken.size());
    // Kept with its quotes, as it will stand in the written text. The closing quote stops marker 1
    // from matching the start of marker 10.
    taken.emplace_back("\"" + marker + "\"", std::move(it->get_ref<std::string&>()));
    *it = std::move(marker);
}

} // namespace

// Writes the document with short markers in place of the base64 texts, then puts the texts back
// while copying. The writer would otherwise check each character of many megabytes. This works
// because base64 has no character that JSON must escape. `doc` is taken apart on the way, so
// callers pass one they no longer need.
std::string dump_job_json(json doc) {
    // A marker no client text can hold: a fresh random tag per call.
    static std::atomic<uint64_t> counter{0};
    const uint64_t tag = (static_cast<uint64_t>(steady_now_ns()) * 0x9E3779B97F4A7C15ull) ^ (++counter << 17);
    char base[48];
    // Comes to 22 characters: "@b64-", 16 digits and a dash. None of them is escaped in JSON, so
    // the marker is found unchanged in the output.
    snprintf(base, sizeof(base), "@b64-%016" PRIx64 "-", tag);
    std::vector<std::pair<std::string, std::string>> taken;
    if (doc.contains("result") && doc["result"].is_object()) {
        json& result = doc["result"];
        take_b64(result, base, taken);
        if (result.contains("images") && result["images"].is_array()) {
            for (json& image : result["images"]) {
                take_b64(image, base, taken);
            }
        }
    }
    if (doc.contains("preview")) {
        take_b64(doc["preview"], base, taken);
    }
    // Compact output. Text that is not valid UTF-8, from an error message for example, gets
    // replacement characters instead of making dump throw.
    std::string text = doc.dump(-1, ' ', false, json::error_handler_t::replace);
    if (taken.empty()) {
        return text;
    }
    size_t extra = 0;
    for (const auto& entry : taken) {
        extra += entry.second.size();
    }
    // The writer orders members by key, so the markers are found first and
    // spliced in text order.
    std::vector<std::pair<size_t, size_t>> places; // (offset in text, index in taken)
    for (size_t i = 0; i < taken.size(); ++i) {
        const size_t at = text.find(taken[i].first);
        if (at != std::string::npos) {
            places.emplace_back(at, i);
        }
    }
    // The order of taking is not the order in the text: a preview is taken after the result, but
    // "preview" sorts before "result". The copy below moves forward only, so it needs rising
    // offsets.
    std::sort(places.begin(), places.end());
    std::string out;
    // Enough for the whole answer, so the large text is not copied again as it grows.
    out.reserve(text.size() + extra + 2 * taken.size());
    size_t from = 0;
    for (const auto& [at, i] : places) {
        out.append(text, from, at - from);
        out += '"';
        out += taken[i].second;
        out += '"';
        // Goes on right behind the marker: one of 25 characters found at 20 means 0 to 19 are
        // copied, then the quoted value, then the text from 45.
        from = at + taken[i].first.size();
    }
    out.append(text, from, std::string::npos);
    return out;
}

// Local time as date and time of day. localtime_r fills a struct of the caller, so threads do not
// share a buffer. The form of %X follows the C locale; a text too long for the buffer comes back
// empty.
std::string as_string(std::chrono::system_clock::time_point time) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32];
    const size_t n = std::strftime(buf, sizeof(buf), "%F %X", &local);
    return std::string(buf, n);
}

std::string as_string(vx_stage_t stage) {
    switch (stage) {
        case VX_STAGE_INIT:
            return "Init";
        case VX_STAGE_READY:
            return "Ready";
        case VX_STAGE_LORA:
            return "LORA";
        case VX_STAGE_PM:
            return "PM";
        case VX_STAGE_LLM:
            return "LLM";
        case VX_STAGE_DIFF:
            return "Diff";
        case VX_STAGE_VAE:
            return "VAE";
        case VX_STAGE_SRGAN:
            return "SRGAN";
        case VX_STAGE_IPA:
            return "IPA";
        default:
            return "Unknown";
    }
}

// ---- the job worker -------------------------------------------------------------------

bool AsyncJobManager::waiting_done() const {
    // The worker's wait condition, evaluated with the manager's mutex held. `stop` counts as well,
    // so that an empty queue does not keep the worker from ending.
    const bool done = stop || !pending.empty();
    EX_LOG_DEBUG(done ? "AsyncJobManager: waiting done" : "AsyncJobManager: waiting...");
    return done;
}

namespace {

// Ends every job still queued as cancelled (the server is going away). The
// caller holds the manager's mutex.
void cancel_queued_jobs(AsyncJobManager& manager) {
    while (!manager.pending.empty()) {
        const std::string id = manager.pending.front();
        auto it              = manager.jobs.find(id);
        // A successful cancel takes the id out of `pending` itself. The pop covers the other case,
        // an id without a job, so each round shortens the queue and the loop ends.
        if (it == manager.jobs.end() || !cancel_queued_job(manager, *it->second)) {
            manager.pending.pop_front();
            continue;
        }
        EX_LOG_VERBOSE("async_job_worker: job_id = %s cancelled, the server is stopping", id.c_str());
    }
}

// Reads the job's stored document into its request (letting the document
// go); false with the message.
bool read_job_request(ServerRuntime* runtime, AsyncGenerationJob& job, std::string& message) {
    // Parsing is left to the worker, so a malformed body shows up as a failed job and not as a
    // refused add.
    std::string error;
    bool ok = false;
    job.request.refused = true; // a body that does not read is the request's fault
    try {
        ok = parse_img_gen_request(std::move(job.request.body), runtime, job.request, error);
    } catch (const std::exception& e) {
        EX_LOG_DEBUG("async_job_worker: body of %s not read: %s", job.id.c_str(), e.what());
        ok = false;
    }
    job.request.body = json();
    if (!ok) {
        // An exception's own text goes to the debug log; the client gets the general message
        // unless the parser had already set an error.
        message = error.empty() ? "parse_img_gen_request failed" : error;
    }
    return ok;
}

// Shows the request's warnings in the job document; passes `read` on.
bool publish_warnings(AsyncJobManager& manager, AsyncGenerationJob& job, bool read) {
    // The document is made from `warnings` under this mutex, so they are copied under it too. The
    // work that yields `read` is an argument of the call: it has finished, without this lock,
    // before the warnings are copied.
    std::lock_guard<std::mutex> lock(manager.mutex);
    job.warnings = job.request.warnings;
    return read;
}

} // namespace

// Called without the manager's mutex, as a generation takes long and polls must get through
// meanwhile. Each way out of the try block, exceptions included, leads to store_job_outcome, so
// waiting clients see the job end.
void async_run_job(ServerRuntime* runtime, const std::shared_ptr<AsyncGenerationJob>& job) {
    AsyncJobManager& manager = *runtime->job_manager;
    std::vector<std::string> images_b64;
    json generation_info;
    std::string message;
    bool ok = false;
    try {
        if (job->kind != AsyncJobKind::img_gen) {
            message = "unsupported job kind";
        } else if (!publish_warnings(manager, *job, read_job_request(runtime, *job, message))) {
            EX_LOG_ERROR("async_job_worker: FAILED %s : %s", job->id.c_str(), message.c_str());
        } else {
            // Read into the parameters: the document and its images are not
            // needed any more.
            job->request.images = RequestImages();
            {
                // The log of the job table reads `detail` under this mutex.
                std::lock_guard<std::mutex> lock(manager.mutex);
                job->detail = VxServer::gen_detail(job->request.params);
            }
            // The generation may add warnings of its own (a LoRA that could
            // not be loaded).
            ok = publish_warnings(manager, *job,
                                  execute_img_gen_job(runtime, *job, images_b64, generation_info, message));
        }
    } catch (const std::exception& e) {
        // Nothing a job does may end the worker: the job fails, the queue goes on.
        ok      = false;
        message = std::string("job failed with an exception: ") + e.what();
    } catch (...) {
        ok      = false;
        message = "job failed with an unknown exception";
    }
    // Only the outcome stays for the job's lifetime.
    release_job_inputs(*job);
    // The images are moved along, so the result exists once while the document is built from it.
    store_job_outcome(manager, job, ok, std::move(images_b64), std::move(generation_info), message);
    // Comes last, when inputs and raw results have been freed and there is something to give back.
    give_back_memory();
}

// Works in two locked steps with the slow writing between them. The first sets the end state and
// moves the result into `doc`; the second stores the finished text. `document_pending` spans the
// gap and keeps readers waiting and the job out of the finished indexes.
void store_job_outcome(AsyncJobManager& manager, const std::shared_ptr<AsyncGenerationJob>& job, bool ok,
                       std::vector<std::string>&& images_b64, json&& generation_info, const std::string& message) {
    json doc;
    {
        std::lock_guard<std::mutex> lock(manager.mutex);
        if (!manager.jobs.count(job->id)) {
            EX_LOG_ERROR("async_job_worker: processed %s not found in jobs", job->id.c_str());
            return;
        }
        job->completed_ms = manager.now_ms();
        job->held_bytes   = 0;
        {
            std::lock_guard<std::mutex> progress(job->progress_mutex);
            job->finished_at = steady_now_ns();
        }
        job->video_b64.clear();
        job->video_mime_type.clear();
        job->frame_count = 0;
        job->fps         = 0;
        // A cancel request wins over a generation that succeeded: its images are dropped and the
        // job ends as cancelled.
        if (job->cancel_requested.load()) {
            job->status        = AsyncJobStatus::cancelled;
            job->error_code    = "cancelled";
            job->error_message = "job cancelled by client";
        } else if (ok) {
            job->status          = AsyncJobStatus::completed;
            job->images_b64      = std::move(images_b64);
            job->generation_info = std::move(generation_info);
            job->error_code.clear();
            job->error_message.clear();
        } else {
            job->status          = AsyncJobStatus::failed;
            // Separates a request that could not be used from a generation that went wrong. The
            // flag is still valid here because release_job_inputs leaves it alone.
            job->error_code      = job->request.refused ? "invalid_request" : "generation_failed";
            job->error_message   = bounded_error_text(message.empty() ? "unknown generation error" : message);
            job->images_b64.clear();
            job->generation_info = nullptr;
            EX_LOG_ERROR("async_job_worker: FAILED %s : %s", job->id.c_str(), job->error_message.c_str());
        }
        // The document is final now; readers wait while it is written.
        job->document_pending = true;
        doc = make_async_job_json(manager, *job, true);
    }
    // Written once, outside the lock: the base64 images are spliced in, not
    // passed through the JSON writer.
    auto text = std::make_shared<const std::string>(dump_job_json(std::move(doc)));
    {
        std::lock_guard<std::mutex> lock(manager.mutex);
        job->document         = std::move(text);
        job->document_pending = false;
        // Runs after `document_pending` is cleared, so this job is indexed right away with the
        // size of its document and counts against the bounds.
        purge_expired_jobs(manager);
    }
    // Wakes all waiters, since async_wait_job and answer_job_document wait on the same condition
    // and several clients may ask for one job.
    job->done.notify_all();
}

// Takes jobs in queue order and runs each to its end before looking at the queue again. `stop` is
// therefore noticed between jobs; what is still queued then is cancelled so that nobody waits for
// it.
void async_job_worker(ServerRuntime* runtime) {
    AsyncJobManager& manager = *runtime->job_manager;
    EX_LOG_DEBUG("async_job_worker: START runtime = %p, manager = %p, cv = %p, waiting", (void*)runtime,
                 (void*)&manager, (void*)&manager.wakeup);
    for (;;) {
        std::shared_ptr<AsyncGenerationJob> job;
        {
            std::unique_lock<std::mutex> lock(manager.mutex);
            EX_LOG_DEBUG("async_job_worker: manager = %p, cv = %p, waiting", (void*)&manager, (void*)&manager.wakeup);
            manager.wakeup.wait(lock, [&] { return manager.waiting_done(); });
            if (manager.stop) {
                // Jobs still queued are not started once the server stops.
                cancel_queued_jobs(manager);
                EX_LOG_VERBOSE("async_job_worker: STOP signaled, queue is empty, exiting");
                break;
            }
            purge_expired_jobs(manager);
            if (manager.pending.empty()) {
                EX_LOG_DEBUG("async_job_worker: queue is empty, loop");
                continue;
            }
            // Copied, because pop_front destroys the string in the queue.
            const std::string id = manager.pending.front();
            manager.pending.pop_front();
            auto it = manager.jobs.find(id);
            if (it == manager.jobs.end()) {
                EX_LOG_WARN("async_job_worker: job_id = %s NOT FOUND in manager.jobs", id.c_str());
                if (log_level <= VX_LOG_DEBUG) {
                    EX_LOG_DEBUG("manager.jobs: [");
                    for (const auto& entry : manager.jobs) {
                        EX_LOG_DEBUG("%s : %s", entry.first.c_str(), entry.second->detail.c_str());
                    }
                    EX_LOG_DEBUG("] // manager.jobs");
                }
                continue;
            }
            job             = it->second;
            // Set under the lock that popped the id, so a cancel finds the job either still queued
            // or already generating.
            job->status     = AsyncJobStatus::generating;
            // Replaces the time set when the job was queued: from here on elapsed_ms measures the
            // run and no longer the wait.
            job->started_ms = manager.now_ms();
            update_job_progress(*job, "waiting", "", -1, 0, 0, "");
            EX_LOG_DEBUG("async_job_worker: job_id = %s, detail: %s", id.c_str(), job->detail.c_str());
        }
        // Set to zero before and after the run, so that idle time counted up during a long job
        // does not carry over into the wait that follows.
        runtime->server->idle_seconds = 0;
        async_run_job(runtime, job);
        runtime->server->idle_seconds = 0;
    }
    EX_LOG_DEBUG("async_job_worker: EXITING");
}

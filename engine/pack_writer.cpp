// writePacks, writePacksSerial and the in-order writing step of the parallel
// path: sample tests, reference window, streaming dictionary, selector forks
// and their replay in stream order, pack heads and counters.
#include "engine/pack_writer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accel/resource_planner.h"
#include "base/execution_context.h"
#include "base/pool.h"
#include "base/sha256.h"
#include "codecs/lz_dictionary.h"
#include "codecs/oxa1.h"
#include "codecs/search/entropy_estimates.h"
#include "codecs/search/extended_packet.h"
#include "codecs/search/method_search.h"
#include "codecs/search/online_selector.h"
#include "codecs/search/packet_frame.h"
#include "engine/pack_head.h"
#include "engine/report_throttle.h"

namespace oxa {
namespace detail {

PackTests samplePack(const std::vector<std::uint8_t>& pack, bool tensorCondition, const Options& options) {
    const std::vector<std::uint8_t> sample = advanced::sampleForAnalysis(pack);
    const double limit = kIncompressibleEntropyShare * static_cast<double>(sample.size());
    const bool order0High = entropyBytes(sample) > limit;
    PackTests tests;
    tests.tensor = tensorCondition && order0High;
    // The order-1 estimate is dearer: only asked when order 0 already passed.
    tests.incompressible =
        options.speed && !options.intensive && order0High && estimateOrder1Entropy(sample) > limit;
    return tests;
}

// The fields both writers fill alike.
advanced::SearchOptions searchOptionsFor(const Options& options, const PackTests& tests) {
    const bool cheap = tests.tensor || tests.incompressible;
    advanced::SearchOptions search;
    search.intensive = options.intensive && !cheap;
    search.allowSplit = options.allowSplit && !cheap;
    search.tryContext2 = options.tryContext2;
    search.internalPatterns = options.internalPatterns;
    search.factors = options.factors;
    search.contextSegmentAns = options.contextSegmentAns;
    search.lzSubstreams = options.lzSubstreams;
    search.speed = options.speed && !options.intensive;
    search.quick = false;
    search.incompressible = cheap;
    search.ansParallel32 = options.ansParallel32;
    return search;
}

}  // namespace detail

namespace {

using advanced::OnlineSelector;
using advanced::SearchOptions;
using detail::PackTests;
using detail::samplePack;
using detail::searchOptionsFor;

// The trace and the hook are read by tests after a call; the counters are
// touched by the pool threads while it runs.
std::mutex& hookMutex() {
    static std::mutex mutex;
    return mutex;
}
std::function<void(std::uint64_t, bool)>& packTaskHook() {
    static std::function<void(std::uint64_t, bool)> hook;
    return hook;
}
thread_local detail::PackPipelineTrace lastTrace;

// Running encode tasks of one parallel call, with the highest count seen.
struct RunningCount {
    std::atomic<std::uint32_t> now{0};
    std::atomic<std::uint32_t> most{0};
};

bool tensorCondition(const Progress& progress, const Options& options, const Result& result) {
    return progress.stage == static_cast<std::int32_t>(ProgressStage::compress) &&
           tensorOnlySource(options, result);
}

// Reads a pack into buffer. A reused buffer of the pack's length is not filled
// again: only the bytes a vector gains are value-initialised.
void readPackInto(detail::ScratchFile& in, std::uint64_t offset, std::uint64_t length,
                  std::vector<std::uint8_t>& buffer) {
    buffer.resize(static_cast<std::size_t>(length));
    in.readCached(offset, buffer.data(), length);
}

std::uint64_t referenceLength(std::uint64_t packOffset, bool tensor) {
    return tensor ? 0 : std::min(packOffset, kMaxPackReferenceBytes);
}

// The serial path's reference: the stream bytes before the pack, read into a
// buffer that is reused from pack to pack.
void readReferenceInto(detail::ScratchFile& in, std::uint64_t packOffset, bool tensor,
                       std::vector<std::uint8_t>& reference) {
    const std::uint64_t length = referenceLength(packOffset, tensor);
    reference.resize(static_cast<std::size_t>(length));
    if (length != 0) in.readAt(packOffset - length, reference.data(), length);
}

using SharedPack = std::shared_ptr<const std::vector<std::uint8_t>>;

// The packs read last, which hold the reference of the next pack: the
// parallel path builds each reference in its task from these, so the main
// thread neither reads the reference window again nor fills it.
struct ReferencePieces {
    std::vector<SharedPack> packs;  // in stream order
    std::uint64_t bytes = 0;        // the tail of packs that is the reference

    // The reference, built by appending (no fill) on the calling thread.
    std::vector<std::uint8_t> assemble() const {
        std::vector<std::uint8_t> reference;
        reference.reserve(static_cast<std::size_t>(bytes));
        std::uint64_t skip = 0;
        for (const SharedPack& pack : packs) skip += pack->size();
        skip -= bytes;
        for (const SharedPack& pack : packs) {
            const std::uint64_t from = std::min<std::uint64_t>(skip, pack->size());
            skip -= from;
            reference.insert(reference.end(), pack->begin() + static_cast<std::ptrdiff_t>(from), pack->end());
        }
        return reference;
    }
};

// The parallel path's read side: the window of recent packs and the buffers
// of packs no task and no reference needs any more, which are read into again.
class PackWindow {
  public:
    // Reads the pack at offset into a spare buffer (or a new one). collected
    // is the number of tasks whose results the writing step has taken: their
    // reads of the packs happened before.
    std::shared_ptr<std::vector<std::uint8_t>> read(detail::ScratchFile& in, std::uint64_t offset,
                                                    std::uint64_t length, std::uint64_t collected) {
        recycle(collected);
        std::vector<std::uint8_t> buffer;
        if (!spare_.empty()) {
            buffer = std::move(spare_.back());
            spare_.pop_back();
        }
        readPackInto(in, offset, length, buffer);
        return std::make_shared<std::vector<std::uint8_t>>(std::move(buffer));
    }

    // The pieces of the reference of pack number, which follows the window directly.
    ReferencePieces referenceFor(std::uint64_t number, std::uint64_t packOffset, bool tensor) {
        ReferencePieces pieces;
        pieces.bytes = referenceLength(packOffset, tensor);
        if (pieces.bytes == 0) return pieces;
        std::uint64_t held = 0;
        std::size_t first = window_.size();
        while (first > 0 && held < pieces.bytes) held += window_[--first].pack->size();
        for (std::size_t i = first; i < window_.size(); ++i) {
            window_[i].lastUser = number;
            pieces.packs.push_back(window_[i].pack);
        }
        return pieces;
    }

    // Adds pack number, just handed to its task; drops what no later reference reaches.
    void add(std::uint64_t number, std::shared_ptr<std::vector<std::uint8_t>> pack) {
        held_ += pack->size();
        window_.push_back({std::move(pack), number});
        while (held_ - window_.front().pack->size() >= kMaxPackReferenceBytes) {
            held_ -= window_.front().pack->size();
            retired_.push_back(std::move(window_.front()));
            window_.pop_front();
        }
    }

  private:
    struct Held {
        std::shared_ptr<std::vector<std::uint8_t>> pack;
        std::uint64_t lastUser = 0;  // the last task given the pack
    };

    // A retired pack whose last task has been collected is no longer read;
    // once its tasks' records are gone too, only the window holds it and its
    // buffer becomes spare.
    void recycle(std::uint64_t collected) {
        for (auto it = retired_.begin(); it != retired_.end();) {
            if (it->lastUser < collected && it->pack.use_count() == 1) {
                spare_.push_back(std::move(*it->pack));
                it = retired_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::deque<Held> window_;
    std::uint64_t held_ = 0;
    std::vector<Held> retired_;
    std::vector<std::vector<std::uint8_t>> spare_;
};

advanced::FilteredBlock dictionaryCoding(advanced::Dictionary& dictionary,
                                         const std::vector<std::uint8_t>& pack, const PackTests& tests,
                                         const Options& options, CancelFlag cancel) {
    return advanced::encodeDictionaryBlock(
        dictionary, pack, [cancel] { throwIfCancelled(cancel); }, options.intensive, tests.tensor ? 4u : 1u);
}

std::uint32_t serialWorkers(const Options& options) {
    if (options.workers != 0) return options.workers;
    const unsigned hardware = std::thread::hardware_concurrency();
    return std::clamp<std::uint32_t>(hardware, 1, 4);
}

void writePackHead(Writer& writer, std::uint64_t rawLength, const Digest& digest, std::uint32_t method,
                   const std::vector<std::uint8_t>& payload) {
    PackHeader head;
    head.rawLength = static_cast<std::uint32_t>(rawLength);
    head.storedLength = static_cast<std::uint32_t>(payload.size());
    head.method = static_cast<std::uint8_t>(method);
    head.digest = digest;
    const auto bytes = encodePackHead(head);
    writer.write(bytes.data(), bytes.size(), true);
    writer.write(payload.data(), payload.size(), true);
}

// One coded pack on its way from its task to the writing step.
struct Completed {
    std::uint64_t rawLength = 0;
    Digest digest{};
    std::vector<std::uint8_t> payload;
    std::uint32_t method = kPackMethodStored;
    advanced::SearchStatistics statistics;
    OnlineSelector selector;
    bool selectorUsed = false;
};

// Everything one encode task needs, owned by it.
struct EncodeTask {
    std::uint64_t number = 0;
    SharedPack pack;
    ReferencePieces reference;
    std::uint32_t trialWorkers = 1;
    advanced::FilteredBlock dictionary;
    OnlineSelector selector;
    bool useSelector = false;
    PackTests tests;
    std::shared_ptr<gpu::Session> gpuSession;
    std::shared_ptr<parallel::Pool> pool;
    Options options;
    CancelFlag cancel = nullptr;
    const std::atomic<bool>* stop = nullptr;
    RunningCount* running = nullptr;
    // The pack's bytes the search has analysed so far, read by the writing
    // thread for the progress bar.
    std::shared_ptr<std::atomic<std::uint64_t>> analysed;
};

Completed runEncodeTask(EncodeTask& task) {
    struct Context {
        std::shared_ptr<gpu::Session> savedSession;
        parallel::SavedPool savedPool;
        RunningCount& running;
        Context(EncodeTask& t) : running(*t.running) {
            savedSession = swapCurrentGpuSession(t.gpuSession);
            savedPool = parallel::swapCurrentPool(t.pool, t.options.ansParallel32, true);
            const std::uint32_t now = running.now.fetch_add(1) + 1;
            std::uint32_t most = running.most.load();
            while (now > most && !running.most.compare_exchange_weak(most, now)) {
            }
        }
        ~Context() {
            running.now.fetch_sub(1);
            parallel::restoreCurrentPool(std::move(savedPool));
            restoreCurrentGpuSession(std::move(savedSession));
        }
    } context(task);

    std::function<void(std::uint64_t, bool)> hook;
    {
        std::lock_guard<std::mutex> lock(hookMutex());
        hook = packTaskHook();
    }
    if (hook) hook(task.number, false);
    const std::atomic<bool>* stop = task.stop;
    const CancelFlag cancel = task.cancel;
    auto check = [stop, cancel] {
        if (stop->load()) throw Cancelled();
        throwIfCancelled(cancel);
    };
    check();

    const std::vector<std::uint8_t>& pack = *task.pack;
    const std::vector<std::uint8_t> reference = task.reference.assemble();
    Completed done;
    done.rawLength = pack.size();
    done.digest = sha256(pack.data(), pack.size());
    done.selector = std::move(task.selector);
    done.selectorUsed = task.useSelector;

    SearchOptions search = searchOptionsFor(task.options, task.tests);
    search.useSelector = task.useSelector;
    search.workers = task.trialWorkers;
    search.queueTrials = task.trialWorkers > 1;
    search.memoryAdaptive = false;
    search.dictionaryCoding = &task.dictionary;
    search.dictionaryInput = pack.data();
    search.selector = task.useSelector ? &done.selector : nullptr;
    search.tick = check;
    search.analysedBytes = [analysed = task.analysed](std::uint64_t bytes) {
        analysed->store(bytes, std::memory_order_relaxed);
    };
    ExtendedPacket coded =
        encodeExtendedPacket(pack, reference, search, [&check](const std::string&) { check(); });
    done.payload = std::move(coded.payload);
    done.method = coded.method;
    done.statistics = coded.statistics;
    if (hook) hook(task.number, true);
    return done;
}

void countPack(std::uint32_t method, const advanced::SearchStatistics& statistics, Result& result,
               Progress& progress) {
    if (method == kPackMethodFrame) {
        addPackStatistics(result, statistics);
        progress.codedPacks += 1;
    } else if (method == kPackMethodOxa1) {
        result.codecUses[1] += 1;
        progress.codedPacks += 1;
    } else {
        result.codecUses[0] += 1;
        progress.storedPacks += 1;
    }
}

// Raises stop, which every queued or running task sees at its next tick,
// waits for each and drops their results.
void stopAndWait(std::atomic<bool>& stop, std::deque<std::future<Completed>>& futures) noexcept {
    stop.store(true);
    for (std::future<Completed>& future : futures) {
        if (!future.valid()) continue;
        try {
            future.get();
        } catch (...) {
        }
    }
    futures.clear();
}

// The state of one parallel call and its writing step.
class ParallelWriter {
  public:
    ParallelWriter(Writer& writer, Progress& progress, const ProgressCallback& callback, CancelFlag cancel,
                   Result& result, OnlineSelector* selector)
        : writer_(writer),
          progress_(progress),
          callback_(callback),
          cancel_(cancel),
          result_(result),
          selector_(selector),
          label_(progress.item),
          startBytes_(writer.bytesWritten()) {}

    ~ParallelWriter() { drain(); }

    std::atomic<bool>& stop() { return stop_; }
    RunningCount& running() { return running_; }
    std::size_t queued() const { return queue_.size(); }
    std::uint32_t mostQueued() const { return mostQueued_; }
    // Packs whose results were taken from their tasks, all in stream order.
    std::uint64_t collected() const { return collected_; }

    void push(std::future<Completed> future, std::shared_ptr<const std::atomic<std::uint64_t>> analysed) {
        queue_.push_back(std::move(future));
        analysed_.push_back(std::move(analysed));
        mostQueued_ = std::max<std::uint32_t>(mostQueued_, static_cast<std::uint32_t>(queue_.size()));
    }

    // Waits for the oldest pack, writes it and replays what its selector copy learned.
    void writeFront() {
        std::future<Completed>& oldest = queue_.front();
        while (oldest.wait_for(std::chrono::milliseconds(kPackWaitStepMilliseconds)) !=
               std::future_status::ready) {
            throwIfCancelled(cancel_);
            progress_.done = written_ + analysedInFlight();
            if (callback_) callback_(progress_);
        }
        std::future<Completed> front = std::move(queue_.front());
        queue_.pop_front();
        analysed_.pop_front();
        Completed done = front.get();
        ++collected_;
        throwIfCancelled(cancel_);

        writePackHead(writer_, done.rawLength, done.digest, done.method, done.payload);
        countPack(done.method, done.statistics, result_, progress_);
        if (selector_ && done.selectorUsed) selector_->replay(done.selector);

        written_ += done.rawLength;
        progress_.item =
            label_ + ": Paketpipeline (" + std::to_string(queue_.size()) + " weitere Arbeitssaetze)";
        progress_.done = written_ + analysedInFlight();
        progress_.archiveBytes = writer_.bytesWritten();
        if (callback_) callback_(progress_);
    }

    std::uint64_t finish() {
        while (!queue_.empty()) writeFront();
        progress_.item = label_;
        return writer_.bytesWritten() - startBytes_;
    }

    // After a failure: every task still queued or running sees the stop flag
    // at its next tick; their results are dropped.
    void drain() noexcept {
        stopAndWait(stop_, queue_);
        analysed_.clear();
    }

  private:
    // The bar moves while packs are coded: the bytes their searches have
    // analysed, each at most its pack's length.
    std::uint64_t analysedInFlight() const {
        std::uint64_t bytes = 0;
        for (const auto& analysed : analysed_) bytes += analysed->load(std::memory_order_relaxed);
        return bytes;
    }

    Writer& writer_;
    Progress& progress_;
    const ProgressCallback& callback_;
    CancelFlag cancel_;
    Result& result_;
    OnlineSelector* selector_;
    const std::string label_;
    const std::uint64_t startBytes_;
    std::deque<std::future<Completed>> queue_;
    std::deque<std::shared_ptr<const std::atomic<std::uint64_t>>> analysed_;
    std::atomic<bool> stop_{false};
    RunningCount running_;
    std::uint64_t written_ = 0;
    std::uint32_t mostQueued_ = 0;
    std::uint64_t collected_ = 0;
};

}  // namespace

namespace detail {
PackPipelineTrace lastPackPipelineTrace() { return lastTrace; }

void setPackTaskHookForTesting(std::function<void(std::uint64_t pack, bool finished)> hook) {
    std::lock_guard<std::mutex> lock(hookMutex());
    packTaskHook() = std::move(hook);
}
}  // namespace detail

std::uint64_t writePacks(detail::ScratchFile& in, Writer& writer, std::uint32_t packSize, Progress& progress,
                         const ProgressCallback& callback, CancelFlag cancel, const Options& options,
                         Result& result, OnlineSelector* selector, const std::function<void()>& lastQueued) {
    std::uint32_t workers = options.workers != 0 ? options.workers : 2;
    if (options.autoResources) workers = packWorkerCount(workers, packSize);
    workers = std::min(workers, kMaxPacksCodedAtOnce);

    const std::shared_ptr<parallel::Pool> pool = parallel::currentPool();
    const std::uint64_t length = in.size();
    lastTrace = {};
    if (!options.parallel || !options.enhanced || !pool || workers < 2 || length / 2 < packSize) {
        lastTrace.limit = 1;
        return writePacksSerial(in, writer, packSize, progress, callback, cancel, options, result, selector,
                                lastQueued);
    }

    const bool tensor = tensorCondition(progress, options, result);
    advanced::Dictionary dictionary;
    ParallelWriter state(writer, progress, callback, cancel, result, selector);
    lastTrace.parallel = true;
    lastTrace.limit = workers;
    auto recordTrace = [&state] {
        lastTrace.maxQueued = state.mostQueued();
        lastTrace.maxRunning = state.running().most.load();
        lastTrace.runningAtEnd = state.running().now.load();
    };
    // Trials of a pack's search may go to the pool's queue while at most
    // `workers` searches wait on them, so a worker is always left to run them.
    std::uint32_t trialWorkers = 1;
    if (pool->threadCount() > workers) {
        trialWorkers = std::min<std::uint32_t>(static_cast<std::uint32_t>(pool->threadCount()),
                                               serialWorkers(options));
        if (options.autoResources) trialWorkers = packWorkerCount(trialWorkers, packSize);
    }
    lastTrace.trialWorkers = trialWorkers;
    PackWindow window;
    try {
        std::uint64_t number = 0;
        for (std::uint64_t offset = 0; offset < length; offset += packSize, ++number) {
            throwIfCancelled(cancel);
            auto task = std::make_shared<EncodeTask>();
            task->number = number;
            std::shared_ptr<std::vector<std::uint8_t>> pack = window.read(
                in, offset, std::min<std::uint64_t>(packSize, length - offset), state.collected());
            task->tests = samplePack(*pack, tensor, options);
            task->reference = window.referenceFor(number, offset, task->tests.tensor);
            // The streaming dictionary runs in stream order here, while the
            // pool codes the packs before this one.
            task->dictionary = dictionaryCoding(dictionary, *pack, task->tests, options, cancel);
            task->pack = pack;
            window.add(number, std::move(pack));

            // The pack waits for a place in the pipeline only now: the selector
            // copy is taken after the same replays as without the read ahead.
            const std::uint32_t limit = options.autoResources && memoryPressure() ? 1 : workers;
            while (state.queued() >= limit) state.writeFront();
            task->selector = selector ? selector->fork() : OnlineSelector();
            task->useSelector =
                selector && options.learningSelector && !task->tests.tensor && !task->tests.incompressible;
            task->trialWorkers = trialWorkers;
            task->gpuSession = currentGpuSession();
            task->pool = pool;
            task->options = options;
            task->cancel = cancel;
            task->stop = &state.stop();
            task->running = &state.running();
            task->analysed = std::make_shared<std::atomic<std::uint64_t>>(0);
            state.push(pool->submit([task] { return runEncodeTask(*task); }), task->analysed);
        }
        if (lastQueued) lastQueued();
        const std::uint64_t bytes = state.finish();
        recordTrace();
        return bytes;
    } catch (...) {
        state.drain();
        recordTrace();
        throw;
    }
}

struct PacksCodedAhead::Tasks {
    std::atomic<bool> stop{false};
    RunningCount running;
    std::deque<std::future<Completed>> futures;

    void drain() noexcept { stopAndWait(stop, futures); }
};

PacksCodedAhead::PacksCodedAhead(detail::ScratchFile& in, std::uint32_t packSize, const Options& options,
                                 CancelFlag cancel)
    : in_(in), packSize_(packSize), options_(options), cancel_(cancel) {}

void PacksCodedAhead::start() {
    if (tried_) return;
    tried_ = true;
    const std::shared_ptr<parallel::Pool> pool = parallel::currentPool();
    const std::uint64_t length = in_.size();
    // Under memory pressure the pool's packs are coded one at a time; these
    // wait for their turn as well.
    if (!options_.parallel || !options_.enhanced || options_.learningSelector || !pool ||
        pool->threadCount() < 2 || packSize_ == 0 || length == 0 ||
        length > std::uint64_t{kMaxPacksCodedAtOnce} * packSize_ || (options_.autoResources && memoryPressure()))
        return;

    tasks_ = std::make_unique<Tasks>();
    try {
        // The stream is short: its packs are read once, each task's reference
        // is the tail of the packs before it, shared, not copied; the
        // streaming dictionary runs in stream order on this thread.
        advanced::Dictionary dictionary;
        std::vector<SharedPack> earlier;
        std::uint64_t number = 0;
        for (std::uint64_t offset = 0; offset < length; offset += packSize_, ++number) {
            throwIfCancelled(cancel_);
            auto pack = std::make_shared<std::vector<std::uint8_t>>();
            readPackInto(in_, offset, std::min<std::uint64_t>(packSize_, length - offset), *pack);
            auto task = std::make_shared<EncodeTask>();
            task->number = number;
            // Not the pool's stream: no tensor search, as at its turn.
            task->tests = samplePack(*pack, false, options_);
            task->reference.bytes = referenceLength(offset, task->tests.tensor);
            if (task->reference.bytes != 0) task->reference.packs = earlier;
            task->dictionary = dictionaryCoding(dictionary, *pack, task->tests, options_, cancel_);
            task->pack = pack;
            earlier.push_back(std::move(pack));
            task->useSelector = false;
            // One trial worker: the task never waits on the pool, so it cannot
            // hold up the trials of the packs coded beside it.
            task->trialWorkers = 1;
            task->gpuSession = currentGpuSession();
            task->pool = pool;
            task->options = options_;
            task->cancel = cancel_;
            task->stop = &tasks_->stop;
            task->running = &tasks_->running;
            task->analysed = std::make_shared<std::atomic<std::uint64_t>>(0);
            tasks_->futures.push_back(pool->submit([task] { return runEncodeTask(*task); }));
        }
    } catch (...) {
        tasks_->drain();
        throw;
    }
}

PacksCodedAhead::~PacksCodedAhead() {
    if (tasks_) tasks_->drain();
}

bool PacksCodedAhead::started() const { return tasks_ != nullptr; }

std::uint64_t PacksCodedAhead::write(Writer& writer, Progress& progress, const ProgressCallback& callback,
                                     Result& result, OnlineSelector* selector) {
    if (!tasks_)
        return writePacks(in_, writer, packSize_, progress, callback, cancel_, options_, result, selector);
    lastTrace = {};
    lastTrace.parallel = true;
    lastTrace.limit = kMaxPacksCodedAtOnce;
    lastTrace.trialWorkers = 1;
    lastTrace.codedAhead = true;
    lastTrace.maxQueued = static_cast<std::uint32_t>(tasks_->futures.size());
    const std::uint64_t startBytes = writer.bytesWritten();
    std::uint64_t written = 0;
    try {
        while (!tasks_->futures.empty()) {
            std::future<Completed>& oldest = tasks_->futures.front();
            while (oldest.wait_for(std::chrono::milliseconds(kPackWaitStepMilliseconds)) !=
                   std::future_status::ready) {
                throwIfCancelled(cancel_);
                if (callback) callback(progress);
            }
            Completed done = oldest.get();
            tasks_->futures.pop_front();
            throwIfCancelled(cancel_);
            writePackHead(writer, done.rawLength, done.digest, done.method, done.payload);
            countPack(done.method, done.statistics, result, progress);
            written += done.rawLength;
            progress.done = written;
            progress.archiveBytes = writer.bytesWritten();
            if (callback) callback(progress);
        }
    } catch (...) {
        tasks_->drain();
        lastTrace.maxRunning = tasks_->running.most.load();
        throw;
    }
    lastTrace.maxRunning = tasks_->running.most.load();
    lastTrace.runningAtEnd = tasks_->running.now.load();
    return writer.bytesWritten() - startBytes;
}

bool tensorOnlySource(const Options& options, const Result& result) {
    return options.targetedTensorSearch && result.tensorFiles == result.fileCount && result.tensorFiles != 0 &&
           result.originalBytes >= kTensorSearchMinBytes;
}

std::uint64_t writePacksSerial(detail::ScratchFile& in, Writer& writer, std::uint32_t packSize,
                               Progress& progress, const ProgressCallback& callback, CancelFlag cancel,
                               const Options& options, Result& result, OnlineSelector* selector,
                               const std::function<void()>& lastQueued) {
    const std::uint64_t length = in.size();
    // The dictionary's tables are large to set up: an empty stream goes without.
    std::unique_ptr<advanced::Dictionary> dictionary;
    if (options.enhanced && length != 0) dictionary = std::make_unique<advanced::Dictionary>();
    const std::uint32_t workers = serialWorkers(options);
    const bool tensor = tensorCondition(progress, options, result);
    const std::string label = progress.item;
    const std::uint64_t startBytes = writer.bytesWritten();
    auto report = [&] {
        if (callback) callback(progress);
    };
    std::uint64_t written = 0;
    std::vector<std::uint8_t> pack;
    std::vector<std::uint8_t> reference;
    for (std::uint64_t offset = 0; offset < length; offset += packSize) {
        throwIfCancelled(cancel);
        if (lastQueued && length - offset <= packSize) lastQueued();
        readPackInto(in, offset, std::min<std::uint64_t>(packSize, length - offset), pack);
        // The search's lines and the coder's positions come far more often than
        // anyone can read them: within a pack one goes out per 50 ms, or when
        // the bar has moved by a sixteenth of the pack since; a pack's end
        // always reports.
        ReportThrottle lineReports;
        std::uint64_t lineReportedAt = progress.done;
        auto reportLine = [&] {
            if (!lineReports.due() && progress.done - std::min(progress.done, lineReportedAt) < packSize / 16)
                return;
            lineReportedAt = progress.done;
            report();
        };
        const Digest digest = sha256(pack.data(), pack.size());
        std::vector<std::uint8_t> payload;
        std::uint32_t method = kPackMethodStored;
        advanced::SearchStatistics statistics;

        if (options.enhanced) {
            const PackTests tests = samplePack(pack, tensor, options);
            readReferenceInto(in, offset, tests.tensor, reference);
            const advanced::FilteredBlock coding =
                dictionaryCoding(*dictionary, pack, tests, options, cancel);
            SearchOptions search = searchOptionsFor(options, tests);
            search.useSelector = options.learningSelector && !tests.tensor && !tests.incompressible;
            search.workers = workers;
            search.memoryAdaptive = options.autoResources;
            search.dictionaryCoding = &coding;
            search.dictionaryInput = pack.data();
            search.selector = selector;
            search.tick = [cancel] { throwIfCancelled(cancel); };
            // The bar moves with the bytes the search has analysed.
            std::uint64_t analysed = 0;
            search.analysedBytes = [&analysed](std::uint64_t bytes) { analysed = std::max(analysed, bytes); };
            ExtendedPacket coded =
                encodeExtendedPacket(pack, reference, search, [&](const std::string& text) {
                    throwIfCancelled(cancel);
                    progress.item = label + ": " + text;
                    progress.done = written + analysed;
                    progress.archiveBytes = writer.bytesWritten();
                    reportLine();
                });
            payload = std::move(coded.payload);
            method = coded.method;
            statistics = coded.statistics;
        } else {
            std::vector<std::uint8_t> coded =
                advanced::encodeOxa1(pack, [&](std::uint64_t position, std::uint64_t codedBytes) {
                    throwIfCancelled(cancel);
                    progress.done = written + position;
                    progress.archiveBytes = writer.bytesWritten() + codedBytes + kPackHeadBytes;
                    reportLine();
                });
            if (coded.size() < pack.size()) {
                payload = std::move(coded);
                method = kPackMethodOxa1;
            } else {
                payload = pack;
            }
        }

        writePackHead(writer, pack.size(), digest, method, payload);
        countPack(method, statistics, result, progress);
        written += pack.size();
        progress.item = label;
        progress.done = written;
        progress.archiveBytes = writer.bytesWritten();
        report();
    }
    return writer.bytesWritten() - startBytes;
}

}  // namespace oxa

// Pack read pipeline: read on the calling thread, entropy-decode on the pool,
// commit in order. Any failure sets the stop flag, waits for every task still
// queued and then leaves unchanged.
#include "engine/pack_reader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "accel/resource_planner.h"
#include "codecs/oxa1.h"
#include "engine/archive_io.h"
#include "base/execution_context.h"
#include "base/pool.h"
#include "base/scratch_file.h"
#include "base/sha256.h"
#include "engine/frame_decode.h"
#include "engine/pack_head.h"

namespace oxa {
namespace {

// The interval in which a waiting commit looks at the cancel flag and sends a
// heartbeat report.
constexpr auto kAwaitStep = std::chrono::milliseconds(25);

detail::DecodeEndObserver& decodeEndObserver() {
    static detail::DecodeEndObserver observer;
    return observer;
}

struct Packet {
    std::uint64_t rawLength = 0;
    PackMethod method = PackMethod::stored;
    Digest expected{};
    std::vector<std::uint8_t> bytes;   // methods 0 and 1
    frame_decode::Prepared frame;      // method 2

    Packet() = default;
    Packet(Packet&&) = default;
    Packet& operator=(Packet&&) = default;
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;
};

// One pack's decoding; owns its inputs and carries its own owners of the
// operation's GPU session and pool, so it never depends on the submitting
// thread's context.
struct DecodeTask {
    std::vector<std::uint8_t> payload;
    PackHeader head;
    std::shared_ptr<gpu::Session> session;
    std::shared_ptr<parallel::Pool> pool;
    unsigned frameLimit = 1;
    CancelFlag cancel = nullptr;
    const std::atomic<bool>* stop = nullptr;
    detail::DecodeEndObserver endObserver;

    void checkStop() const {
        if (stop->load() || (cancel != nullptr && cancel->load())) throw Cancelled();
    }

    Packet operator()() {
        // Declared first, so that it runs after everything else of the task.
        struct NotifyEnd {
            const detail::DecodeEndObserver& observer;
            std::uint64_t rawLength;
            ~NotifyEnd() {
                if (observer) observer(rawLength);
            }
        } notifyEnd{endObserver, head.rawLength};
        auto previousSession = swapCurrentGpuSession(session);
        auto previousPool = parallel::swapCurrentPool(pool, frameLimit >= 4, true);
        struct Restore {
            decltype(previousSession)& session;
            decltype(previousPool)& pool;
            ~Restore() {
                parallel::restoreCurrentPool(pool);
                restoreCurrentGpuSession(session);
            }
        } restore{previousSession, previousPool};

        checkStop();
        Packet packet;
        packet.rawLength = head.rawLength;
        packet.method = static_cast<PackMethod>(head.method);
        packet.expected = head.digest;
        switch (packet.method) {
            case PackMethod::frame:
                packet.frame = frame_decode::prepare(
                    payload, head.rawLength, [this] { checkStop(); }, frameLimit);
                break;
            case PackMethod::oxa1:
                packet.bytes = advanced::decodeOxa1(
                    payload, head.rawLength,
                    [this](std::uint64_t, std::uint64_t) { checkStop(); });
                break;
            case PackMethod::stored:
                packet.bytes = std::move(payload);
                break;
        }
        return packet;
    }
};

class PackPipeline {
public:
    PackPipeline(detail::ScratchFile& out, Progress& progress, const ProgressCallback& callback,
                 CancelFlag cancel, Result& result)
        : out_(out), progress_(progress), callback_(callback), cancel_(cancel), result_(result) {}

    std::atomic<bool> stop{false};
    std::deque<std::future<Packet>> queue;

    void checkCancel() const {
        if (cancel_ != nullptr && cancel_->load()) throw Cancelled();
    }

    void report() const {
        if (callback_) callback_(progress_);
    }

    void commitPacket(Packet packet) {
        checkCancel();
        std::vector<std::uint8_t> decoded;
        if (packet.method == PackMethod::frame) {
            // The window buffer is kept from pack to pack: a fresh 16 MiB
            // buffer per pack costs its zero fill and page faults every time.
            const std::uint64_t windowBytes = frame_decode::readsWindow(packet.frame)
                                                  ? std::min<std::uint64_t>(out_.size(), kMaxFrameWindowBytes)
                                                  : 0;
            window_.resize(windowBytes);
            if (windowBytes > 0) out_.readCached(out_.size() - windowBytes, window_.data(), windowBytes);
            decoded = frame_decode::reconstruct(packet.frame, window_, [this] { checkCancel(); }, result_);
        } else {
            decoded = std::move(packet.bytes);
            result_.codecUses[static_cast<unsigned>(packet.method)] += 1;
        }
        if (decoded.size() != packet.rawLength ||
            sha256(decoded.data(), decoded.size()) != packet.expected)
            throw std::runtime_error("OXA-Paketpruefsumme stimmt nicht.");
        out_.write(out_.size(), decoded.data(), decoded.size());
        committedBytes_ += packet.rawLength;
        if (packet.method == PackMethod::stored)
            progress_.storedPacks += 1;
        else
            progress_.codedPacks += 1;
        progress_.done = committedBytes_;
        report();
    }

    void awaitFront() {
        std::future<Packet>& front = queue.front();
        while (front.wait_for(kAwaitStep) != std::future_status::ready) {
            checkCancel();
            report();  // heartbeat for the interface
        }
        Packet packet = front.get();
        queue.pop_front();
        commitPacket(std::move(packet));
    }

    // After a failure: no task may outlive the call, and their results do not
    // matter any more.
    void drainAfterFailure() noexcept {
        stop.store(true);
        for (auto& future : queue)
            if (future.valid()) future.wait();
        queue.clear();
    }

private:
    detail::ScratchFile& out_;
    Progress& progress_;
    const ProgressCallback& callback_;
    CancelFlag cancel_;
    Result& result_;
    std::vector<std::uint8_t> window_;
    std::uint64_t committedBytes_ = 0;
};

}  // namespace

std::uint64_t readPacks(Reader& reader, detail::ScratchFile& out, std::uint64_t total,
                        unsigned packSize, Progress& progress, const ProgressCallback& callback,
                        CancelFlag cancel, bool allowFrames, Result& result) {
    std::shared_ptr<parallel::Pool> pool = parallel::currentPool();
    unsigned workers = 1;
    if (parallelEnabled() && pool)
        workers = std::min(kMaxPacksInFlight, packWorkerCount(pool->threadCount(), packSize));
    workers = std::max(workers, 1u);
    const unsigned frameLimit = maxFrameVersion(result.containerVersion);
    std::shared_ptr<gpu::Session> session = currentGpuSession();
    const detail::DecodeEndObserver endObserver = decodeEndObserver();

    PackPipeline pipeline(out, progress, callback, cancel, result);
    const std::uint64_t startPosition = reader.position();
    std::uint64_t bytesRead = 0;
    try {
        while (bytesRead < total) {
            pipeline.checkCancel();
            PackHeader head = readPackHeadFields(reader);
            checkStreamPackHead(head, total - bytesRead, packSize, allowFrames);
            readPackDigest(reader, head);
            std::vector<std::uint8_t> payload(head.storedLength);
            reader.read(payload.data(), payload.size(), true);

            DecodeTask task{std::move(payload), head, session, pool, frameLimit, cancel, &pipeline.stop,
                            endObserver};
            if (workers == 1) {
                pipeline.commitPacket(task());
            } else {
                pipeline.queue.push_back(pool->submit(std::move(task)));
                if (pipeline.queue.size() >= workers) pipeline.awaitFront();
            }
            bytesRead += head.rawLength;
        }
        while (!pipeline.queue.empty()) pipeline.awaitFront();
    } catch (...) {
        pipeline.drainAfterFailure();
        throw;
    }
    return reader.position() - startPosition;
}

namespace detail {

void setDecodeEndObserver(DecodeEndObserver observer) { decodeEndObserver() = std::move(observer); }

}  // namespace detail

}  // namespace oxa

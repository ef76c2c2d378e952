// Pack read pipeline: read on the calling thread, entropy-decode on the pool,
// commit in order. Any failure sets the stop flag, waits for every task still
// queued and then leaves unchanged. Payload buffers are reused from pack to
// pack without a fill, the frame window stays in memory, and digests are
// computed off the committing thread where the commit order allows.
#include "engine/pack_reader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "accel/resource_planner.h"
#include "codecs/oxa1.h"
#include "engine/archive_io.h"
#include "base/execution_context.h"
#include "base/no_fill_allocator.h"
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
// The window buffer holds the stream's last 16 MiB and room for this many
// packs behind them, so that its front moves once every few packs.
constexpr std::uint64_t kWindowSlackPacks = 4;
// Window bytes loaded from the work file at once when the window starts late.
constexpr std::uint64_t kWindowLoadPieceBytes = 1048576;

constexpr char kPackDigestMessage[] = "OXA-Paketpruefsumme stimmt nicht.";

detail::DecodeEndObserver& decodeEndObserver() {
    static detail::DecodeEndObserver observer;
    return observer;
}

// A payload is read over completely right after its allocation.
using PayloadBytes = NoFillBytes;

struct Packet {
    std::uint64_t rawLength = 0;
    PackMethod method = PackMethod::stored;
    Digest expected{};
    PayloadBytes payload;              // method 0: the pack; otherwise spent, kept for reuse
    std::vector<std::uint8_t> decoded;  // method 1
    bool digestMatches = false;         // methods 0 and 1: checked on the task
    frame_decode::Prepared frame;       // method 2

    Packet() = default;
    Packet(Packet&&) = default;
    Packet& operator=(Packet&&) = default;
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;

    std::span<const std::uint8_t> bytes() const {
        if (method == PackMethod::stored) return {payload.data(), payload.size()};
        return {decoded.data(), decoded.size()};
    }
};

bool digestMatches(std::span<const std::uint8_t> bytes, std::uint64_t rawLength, const Digest& expected) {
    return bytes.size() == rawLength && sha256(bytes.data(), bytes.size()) == expected;
}

// One pack's decoding; owns its inputs and carries its own owners of the
// operation's GPU session and pool, so it never depends on the submitting
// thread's context. The digest of a stored or OXA-1 pack is checked here too,
// off the committing thread; a frame pack is rebuilt at commit.
struct DecodeTask {
    PayloadBytes payload;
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
        const std::span<const std::uint8_t> input(payload.data(), payload.size());
        switch (packet.method) {
            case PackMethod::frame:
                packet.frame =
                    frame_decode::prepare(input, head.rawLength, [this] { checkStop(); }, frameLimit);
                break;
            case PackMethod::oxa1:
                packet.decoded = advanced::decodeOxa1(
                    input, head.rawLength, [this](std::uint64_t, std::uint64_t) { checkStop(); });
                break;
            case PackMethod::stored:
                break;
        }
        packet.payload = std::move(payload);
        if (packet.method != PackMethod::frame)
            packet.digestMatches = digestMatches(packet.bytes(), packet.rawLength, packet.expected);
        return packet;
    }
};

class PackPipeline {
public:
    // deferDigests: a frame pack's digest is computed on the pool while the
    // next pack is rebuilt (only with a pool of more than one worker).
    PackPipeline(detail::ScratchFile& out, std::uint64_t packSize, std::shared_ptr<parallel::Pool> pool,
                 bool deferDigests, Progress& progress, const ProgressCallback& callback, CancelFlag cancel,
                 Result& result)
        : out_(out),
          packSize_(packSize),
          pool_(std::move(pool)),
          deferDigests_(deferDigests && pool_ != nullptr),
          progress_(progress),
          callback_(callback),
          cancel_(cancel),
          result_(result) {}

    std::atomic<bool> stop{false};
    std::deque<std::future<Packet>> queue;

    void checkCancel() const {
        if (cancel_ != nullptr && cancel_->load()) throw Cancelled();
    }

    // Every report comes after the check of the packs committed before it,
    // exactly as if each digest had been checked at its own commit.
    void report() {
        resolvePending();
        if (callback_) callback_(progress_);
    }

    // A payload buffer of n bytes, reused from an earlier pack when there is
    // one; its bytes are uninitialised.
    PayloadBytes takePayload(std::uint64_t n) {
        PayloadBytes buffer;
        if (!spare_.empty()) {
            buffer = std::move(spare_.back());
            spare_.pop_back();
        }
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }

    void commitPacket(Packet packet) {
        checkCancel();
        std::span<const std::uint8_t> decoded;
        if (packet.method == PackMethod::frame) {
            startWindow();
            makeRoom(packet.rawLength);
            const std::size_t start = window_.size();
            frame_decode::reconstructInto(packet.frame, window_, [this] { checkCancel(); }, result_);
            decoded = std::span<const std::uint8_t>(window_.data() + start, window_.size() - start);
        } else {
            decoded = packet.bytes();
            result_.codecUses[static_cast<unsigned>(packet.method)] += 1;
        }
        // The pack before this one counts as committed only now, after this
        // pack's rebuild overlapped its digest.
        resolvePending();
        if (packet.method != PackMethod::frame) {
            if (!packet.digestMatches) throw std::runtime_error(kPackDigestMessage);
            if (windowKept_) {
                makeRoom(packet.rawLength);
                window_.insert(window_.end(), decoded.begin(), decoded.end());
            }
        } else if (deferDigests_) {
            startDigest(decoded, packet);
        } else if (!digestMatches(decoded, packet.rawLength, packet.expected)) {
            throw std::runtime_error(kPackDigestMessage);
        }
        out_.write(out_.size(), decoded.data(), decoded.size());
        recycle(std::move(packet.payload));
        if (pending_.check.valid()) return;  // counted and reported once its digest is known
        countCommitted(packet.method, packet.rawLength);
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

    // The check of the last pack whose digest is still being computed: a
    // mismatch throws as its commit would have, a match counts and reports it.
    void resolvePending() {
        if (!pending_.check.valid()) return;
        const bool matches = pending_.check.get();
        if (!matches) throw std::runtime_error(kPackDigestMessage);
        countCommitted(PackMethod::frame, pending_.rawLength);
        if (callback_) callback_(progress_);
    }

    // After a failure: a pack committed before it whose digest is still open
    // is checked first, so that its mismatch (or its report) comes before the
    // failure, as in commit order. No task may outlive the call.
    void settleAfterFailure() {
        struct Drain {
            PackPipeline& pipeline;
            ~Drain() { pipeline.drainAfterFailure(); }
        } drain{*this};
        resolvePending();
    }

private:
    struct PendingDigest {
        std::future<bool> check;
        std::uint64_t rawLength = 0;
        std::vector<std::uint8_t> bytes;  // the pack's own copy for the check, kept for reuse
    };

    void countCommitted(PackMethod method, std::uint64_t rawLength) {
        committedBytes_ += rawLength;
        if (method == PackMethod::stored)
            progress_.storedPacks += 1;
        else
            progress_.codedPacks += 1;
        progress_.done = committedBytes_;
    }

    // The window is kept in memory from the stream's first frame pack on: a
    // frame's dictionary sub-blocks read the stream's last 16 MiB, which
    // would otherwise be read back from the work file for every pack.
    void startWindow() {
        if (windowKept_) return;
        windowKept_ = true;
        const std::uint64_t packBytes = std::min<std::uint64_t>(packSize_, kMaxFrameWindowBytes);
        window_.reserve(static_cast<std::size_t>(kMaxFrameWindowBytes + kWindowSlackPacks * packBytes));
        const std::uint64_t kept = std::min<std::uint64_t>(out_.size(), kMaxFrameWindowBytes);
        PayloadBytes piece = takePayload(std::min(kept, kWindowLoadPieceBytes));
        for (std::uint64_t at = out_.size() - kept; at < out_.size();) {
            const std::uint64_t n = std::min<std::uint64_t>(piece.size(), out_.size() - at);
            out_.readCached(at, piece.data(), n);
            window_.insert(window_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
            at += n;
        }
        recycle(std::move(piece));
    }

    // Room for n more bytes without a reallocation: the front moves so that
    // only the last 16 MiB stay. Nothing else points into the window.
    void makeRoom(std::uint64_t n) {
        if (window_.capacity() - window_.size() >= n) return;
        const std::size_t kept =
            static_cast<std::size_t>(std::min<std::uint64_t>(window_.size(), kMaxFrameWindowBytes));
        window_.erase(window_.begin(), window_.end() - static_cast<std::ptrdiff_t>(kept));
        if (window_.capacity() - window_.size() < n) window_.reserve(static_cast<std::size_t>(kept + n));
    }

    // The pack's digest on the pool, from its own copy: the window may move
    // while the check runs.
    void startDigest(std::span<const std::uint8_t> decoded, const Packet& packet) {
        pending_.bytes.assign(decoded.begin(), decoded.end());
        pending_.rawLength = packet.rawLength;
        const std::vector<std::uint8_t>& bytes = pending_.bytes;
        pending_.check = pool_->submit([&bytes, rawLength = packet.rawLength, expected = packet.expected] {
            return digestMatches(bytes, rawLength, expected);
        });
    }

    void recycle(PayloadBytes buffer) {
        if (buffer.capacity() != 0 && spare_.size() <= kMaxPacksInFlight) spare_.push_back(std::move(buffer));
    }

    void drainAfterFailure() noexcept {
        stop.store(true);
        if (pending_.check.valid()) pending_.check.wait();
        for (auto& future : queue)
            if (future.valid()) future.wait();
        queue.clear();
    }

    detail::ScratchFile& out_;
    const std::uint64_t packSize_;
    const std::shared_ptr<parallel::Pool> pool_;
    const bool deferDigests_;
    Progress& progress_;
    const ProgressCallback& callback_;
    CancelFlag cancel_;
    Result& result_;
    // The stream's last up to 16 MiB, then the pack being rebuilt.
    std::vector<std::uint8_t> window_;
    bool windowKept_ = false;
    PendingDigest pending_;
    std::vector<PayloadBytes> spare_;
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

    PackPipeline pipeline(out, packSize, pool, workers > 1, progress, callback, cancel, result);
    const std::uint64_t startPosition = reader.position();
    std::uint64_t bytesRead = 0;
    try {
        while (bytesRead < total) {
            pipeline.checkCancel();
            PackHeader head = readPackHeadFields(reader);
            checkStreamPackHead(head, total - bytesRead, packSize, allowFrames);
            readPackDigest(reader, head);
            PayloadBytes payload = pipeline.takePayload(head.storedLength);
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
        pipeline.resolvePending();
    } catch (...) {
        pipeline.settleAfterFailure();
        throw;
    }
    return reader.position() - startPosition;
}

namespace detail {

void setDecodeEndObserver(DecodeEndObserver observer) { decodeEndObserver() = std::move(observer); }

}  // namespace detail

}  // namespace oxa

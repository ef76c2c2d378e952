// Writing and reading the tensor record container. The calling thread does
// every read, hash, write and sink call in file order; record tasks only code
// or decode one record each. A failure anywhere sets the abort flag, which the
// tasks' ticks turn into Cancelled, waits for every task still in flight and
// rethrows the first exception.
#include "stages/tensor/tensor_container.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <system_error>
#include <utility>

#include "base/execution_context.h"
#include "base/pool.h"
#include "base/records.h"
#include "platform/files.h"
#include "stages/tensor/tensor_record.h"

namespace oxa::llm {

namespace {

// min(4, pool threads) with parallel work on and a pool, else 1 (inline).
unsigned recordsInFlight() {
    // With parallel work off or no pool, this returns 1, and callers then code each record inline
    // on the calling thread.
    const std::shared_ptr<parallel::Pool>& pool = parallel::currentPool();
    if (!parallelEnabled() || !pool) return 1;
    return static_cast<unsigned>(std::min<std::size_t>(kMaxLxaRecordsInFlight, pool->threadCount()));
}

// The tick of a record task: it stops once the calling thread has failed.
Tick abortTick(const std::atomic<bool>& abortFlag) {
    // The lambda keeps a reference to the flag, so the flag must outlive every task; abandonAll
    // and the draining loops ensure this before the owner is destroyed.
    return [&abortFlag] {
        if (abortFlag.load(std::memory_order_acquire)) throw Cancelled();
    };
}

// Waits for the oldest task in steps, calling the caller's tick between them.
template <class T>
T takeOldest(std::deque<std::future<T>>& queue, const Tick& tick) {
    std::future<T>& oldest = queue.front();
    while (oldest.wait_for(kLxaRecordWaitStep) != std::future_status::ready) advanced::callTick(tick);
    T result = oldest.get();
    queue.pop_front();
    return result;
}

// After a failure: every task still queued ends (soon, by the abort flag)
// before the call returns; their results and exceptions are dropped.
template <class T>
void abandonAll(std::atomic<bool>& abortFlag, std::deque<std::future<T>>& queue) {
    // Setting the flag makes each task's next tick throw Cancelled. Waiting on every valid future
    // keeps tasks from outliving the members they reference.
    abortFlag.store(true, std::memory_order_release);
    for (std::future<T>& future : queue) {
        if (future.valid()) future.wait();
    }
    queue.clear();
}

// Reads until length bytes arrived or the file ends; returns the bytes read.
std::uint64_t readFully(int fd, std::uint8_t* data, std::uint64_t length) {
    // A result shorter than length means end of file; callers compare it with what they asked for.
    return platform::readFully(fd, data, static_cast<std::size_t>(length)).bytes;
}

class ContainerWriter {
  public:
    ContainerWriter(int fd, const Plan& plan, detail::ScratchFile& out, bool intensive, const Tick& tick,
                    bool extended)
        : fd_(fd),
          plan_(plan),
          out_(out),
          intensive_(intensive),
          tick_(tick),
          extended_(extended),
          inFlight_(recordsInFlight()),
          context_(captureExecutionContext()) {
        // Record tasks always run with parallel work on, whatever the captured context says.
        context_.parallelEnabled = true;
    }

    Prepared run() {
        try {
            return write();
        } catch (...) {
            abandonAll(abortFlag_, queue_);
            throw;
        }
    }

  private:
    Prepared write() {
        // Without the extended flag the magic is version 1; with it, version 3 when ANS-Parallel32
        // is on, else version 2.
        const char* magic = !extended_ ? kLxaMagicV1 : ansParallel32Enabled() ? kLxaMagicV3 : kLxaMagicV2;
        out_.write(0, magic, kLxaMagicBytes);
        // The original file size, then 8 zero bytes reserved for the record count, which is
        // patched at kLxaRecordCountOffset once all records are written.
        out_.appendLE(plan_.fileSize, 8);
        out_.appendLE(0, 8);

        Prepared prepared;
        std::uint64_t position = 0;
        for (const TensorInfo& tensor : plan_.tensors) {
            // Tensors must come in file order without overlap and lie inside the file. The length
            // is compared with fileSize - offset so the sum cannot overflow.
            if (tensor.offset < position || tensor.offset > plan_.fileSize ||
                tensor.length > plan_.fileSize - tensor.offset) {
                throw Unsupported("Tensor-Planbereich");
            }
            // The gap before each tensor is coded as layout 0, the tensor with its own layout.
            // Only typed tensors count toward tensorBytes.
            writeRegion(tensor.offset - position, 0);
            writeRegion(tensor.length, tensor.layout);
            if (tensor.layout != 0) prepared.tensorBytes += tensor.length;
            position = tensor.offset + tensor.length;
        }
        writeRegion(plan_.fileSize - position, 0);
        while (!queue_.empty()) append(takeOldest(queue_, tick_));

        std::uint8_t extra = 0;
        // One more readable byte means the file grew after it was planned, and the digest would no
        // longer cover it.
        if (readFully(fd_, &extra, 1) != 0) throw std::runtime_error("LLM-Quelldatei gewachsen");

        prepared.sourceDigest = sha256Final(digest_);
        prepared.recordCount = recordCount_;
        std::uint8_t count[8];
        // The count is written little-endian into the reserved header bytes.
        for (unsigned i = 0; i < 8; ++i) count[i] = static_cast<std::uint8_t>(recordCount_ >> (8 * i));
        out_.write(kLxaRecordCountOffset, count, sizeof count);
        const std::uint64_t containerBytes = out_.size();
        // A saving is reported only when the container is smaller than the file by more than
        // kLxaSavingMarginBytes; otherwise it stays at its default.
        if (containerBytes < plan_.fileSize && plan_.fileSize - containerBytes > kLxaSavingMarginBytes) {
            prepared.saving = plan_.fileSize - containerBytes;
        }
        return prepared;
    }

    void writeRegion(std::uint64_t bytes, std::uint32_t layout) {
        if (bytes == 0) return;
        // Each chunk is a whole number of blocks of the region's layout; the last chunk of a
        // region may be shorter.
        const std::uint64_t step = chunkLength(layout);
        while (bytes != 0) {
            advanced::callTick(tick_);
            const std::uint64_t length = std::min(step, bytes);
            std::vector<std::uint8_t> chunk(length);
            // A short read means the file shrank after it was planned.
            if (readFully(fd_, chunk.data(), length) != length) {
                throw std::runtime_error("LLM-Quelldatei abgeschnitten");
            }
            // The digest is updated on the calling thread in file order, before any task sees the
            // chunk.
            digest_.update(chunk.data(), length);
            if (inFlight_ < 2) {
                append({length, encodeTensorBlock(chunk, layout, intensive_, tick_, extended_)});
            } else {
                queue_.push_back(submit(std::move(chunk), layout));
                // At most inFlight_ chunks are queued. Once the queue is full, the oldest is
                // appended before reading on, so records keep file order.
                if (queue_.size() >= inFlight_) append(takeOldest(queue_, tick_));
            }
            bytes -= length;
        }
    }

    std::future<Encoded> submit(std::vector<std::uint8_t> chunk, std::uint32_t layout) {
        // The task captures references to the members, not copies; run() waits for every task
        // before returning or rethrowing.
        const ExecutionContext& context = context_;
        std::atomic<bool>& abortFlag = abortFlag_;
        const bool intensive = intensive_;
        const bool extended = extended_;
        return context_.pool->submit(
            [chunk = std::move(chunk), layout, intensive, extended, &context, &abortFlag]() -> Encoded {
                const AdoptedContext adopted(context, Adopt::all);
                return {chunk.size(),
                        encodeTensorBlock(chunk, layout, intensive, abortTick(abortFlag), extended)};
            });
    }

    void append(const Encoded& encoded) {
        // The reader's bounds, held by the writer too.
        if (encoded.record.size() < kLxaMinRecordBytes ||
            encoded.record.size() > encoded.rawLength + kLxaRecordOverheadBytes) {
            // Records outside the bounds the reader enforces are refused here rather than written.
            throw Unsupported("LXA-Recordgrenze");
        }
        // Each record is headed by its raw length and stored length, 4 bytes each, little-endian,
        // followed by the record bytes.
        out_.appendLE(encoded.rawLength, 4);
        out_.appendLE(encoded.record.size(), 4);
        out_.write(out_.size(), encoded.record.data(), encoded.record.size());
        ++recordCount_;
    }

    int fd_;
    const Plan& plan_;
    detail::ScratchFile& out_;
    bool intensive_;
    const Tick& tick_;
    bool extended_;
    // inFlight_ is the queue depth; below 2 the writer encodes inline.
    unsigned inFlight_;
    ExecutionContext context_;
    Sha256 digest_;
    std::uint64_t recordCount_ = 0;
    // Shared with the tasks through abortTick; it is set only by abandonAll.
    std::atomic<bool> abortFlag_{false};
    std::deque<std::future<Encoded>> queue_;
};

class ContainerReader {
  public:
    ContainerReader(detail::ScratchFile& in, std::uint64_t originalSize, RestoreSink& sink, RestoreTick& tick,
                    bool allowV2, bool allowV3)
        : in_(in),
          originalSize_(originalSize),
          sink_(sink),
          tick_(tick),
          allowV2_(allowV2),
          allowV3_(allowV3),
          inFlight_(recordsInFlight()),
          context_(captureExecutionContext()) {}

    void run() {
        try {
            read();
        } catch (...) {
            abandonAll(abortFlag_, queue_);
            throw;
        }
    }

  private:
    void read() {
        const std::uint64_t size = in_.size();
        // The file must hold at least the header before the magic and size are read.
        if (size < kLxaHeadBytes) throw Unsupported("LXA-Header");
        char magic[kLxaMagicBytes];
        in_.readCached(0, magic, kLxaMagicBytes);
        const auto is = [&](const char* expected) {
            return std::memcmp(magic, expected, kLxaMagicBytes) == 0;
        };
        const bool v1 = is(kLxaMagicV1);
        const bool v2 = allowV2_ && is(kLxaMagicV2);
        // Version 3 is accepted only when version 2 is allowed as well.
        const bool v3 = allowV2_ && allowV3_ && is(kLxaMagicV3);
        if ((!v1 && !v2 && !v3) || in_.readLEAt(4, 8) != originalSize_) {
            throw Unsupported("LXA-Version/Originalgroesse");
        }
        // The decoder flags come from the stream's magic, not from the caller.
        version2OrLater_ = v2 || v3;
        version3_ = v3;
        // A record task decodes with the stream's coder set, whatever the
        // calling thread's ANS-Parallel32 flag.
        context_.parallelEnabled = true;
        context_.ansParallel32Enabled = version3_;

        const std::uint64_t count = in_.readLEAt(kLxaRecordCountOffset, 8);
        // Each record needs at least kLxaMinRecordTotalBytes and yields at least one byte, so the
        // count is bounded by both the stream size and the original size.
        if (count < 1 || count > (size - kLxaHeadBytes) / kLxaMinRecordTotalBytes || count > originalSize_) {
            throw Unsupported("LXA-Recordanzahl");
        }

        std::uint64_t position = kLxaHeadBytes;
        std::uint64_t produced = 0;
        for (std::uint64_t i = 0; i < count; ++i) {
            advanced::callTick(tick_);
            if (size - position < kLxaRecordHeadBytes) throw Unsupported("LXA-Recordkopf");
            const std::uint64_t rawLength = in_.readLEAt(position, 4);
            const std::uint64_t storedLength = in_.readLEAt(position + 4, 4);
            // Each record must fit in the remaining stream, stay within the chunk and overhead
            // bounds, and not push the output past originalSize. The subtractions cannot
            // underflow, because position and produced never exceed size and originalSize.
            if (rawLength < 1 || rawLength > kMaxTensorChunkBytes || storedLength < kLxaMinRecordBytes ||
                storedLength > rawLength + kLxaRecordOverheadBytes ||
                storedLength > size - (position + kLxaRecordHeadBytes) ||
                rawLength > originalSize_ - produced) {
                throw Unsupported("LXA-Recordgrenze");
            }
            std::vector<std::uint8_t> record(storedLength);
            in_.readCached(position + kLxaRecordHeadBytes, record.data(), storedLength);
            // Decoded records are delivered to the sink in stream order, inline or through the
            // oldest-first queue.
            if (inFlight_ < 2) {
                deliver(decodeTensorRecord(record, rawLength, tick_, version2OrLater_, version3_));
            } else {
                queue_.push_back(submit(std::move(record), rawLength));
                if (queue_.size() >= inFlight_) deliver(takeOldest(queue_, tick_));
            }
            position += kLxaRecordHeadBytes + storedLength;
            produced += rawLength;
        }
        while (!queue_.empty()) deliver(takeOldest(queue_, tick_));
        // The records must add up to exactly the original size and use the whole stream, with no
        // trailing bytes.
        if (produced != originalSize_ || position != size) throw Unsupported("LXA-Gesamtlaenge/Restbytes");
    }

    std::future<std::vector<std::uint8_t>> submit(std::vector<std::uint8_t> record, std::uint64_t rawLength) {
        const ExecutionContext& context = context_;
        std::atomic<bool>& abortFlag = abortFlag_;
        const bool v2 = version2OrLater_;
        const bool v3 = version3_;
        return context_.pool->submit([record = std::move(record), rawLength, v2, v3, &context, &abortFlag] {
            // Tasks adopt only the GPU and pool parts of the context, and decode with the version
            // flags copied at submit time.
            const AdoptedContext adopted(context, Adopt::gpuAndPool);
            return decodeTensorRecord(record, rawLength, abortTick(abortFlag), v2, v3);
        });
    }

    void deliver(const std::vector<std::uint8_t>& bytes) {
        // An empty sink is allowed; records are then decoded and checked but not passed on.
        if (sink_) sink_(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    }

    detail::ScratchFile& in_;
    std::uint64_t originalSize_;
    RestoreSink& sink_;
    RestoreTick& tick_;
    bool allowV2_;
    bool allowV3_;
    unsigned inFlight_;
    ExecutionContext context_;
    bool version2OrLater_ = false;
    bool version3_ = false;
    std::atomic<bool> abortFlag_{false};
    std::deque<std::future<std::vector<std::uint8_t>>> queue_;
};

}  // namespace

std::uint64_t chunkLength(std::uint32_t layout) {
    const std::uint64_t bytes = tensorLayout(layout).bytes;
    // The largest multiple of the block size that does not exceed kMaxTensorChunkBytes; with a
    // limit of 100 and 34-byte blocks this would be 68.
    return kMaxTensorChunkBytes - kMaxTensorChunkBytes % bytes;
}

namespace {

void checkPreparable(const Plan& plan, const detail::ScratchFile& out) {
    // The output must be empty and the plan must name a format and hold at least one typed tensor.
    if (out.size() != 0 || plan.formatName.empty() || plan.typedTensorCount == 0) {
        throw Unsupported("Tensor-Vorbereitung ohne Plan");
    }
}

}  // namespace

Prepared prepare(const std::filesystem::path& file, const Plan& plan, detail::ScratchFile& out,
                 bool intensive, const Tick& tick, bool extended) {
    checkPreparable(plan, out);
    platform::OpenedFileStatus status;
    std::error_code error;
    const platform::FileDescriptor fd =
        platform::openRegularFileForReading(file, platform::FinalLink::refuse, status, error);
    if (!fd) throw std::runtime_error(kPrepareUnreadableMessage);
    ContainerWriter writer(fd.get(), plan, out, intensive, tick, extended);
    return writer.run();
}

Prepared prepare(int fd, const Plan& plan, detail::ScratchFile& out, bool intensive, const Tick& tick,
                 bool extended) {
    checkPreparable(plan, out);
    // The descriptor is rewound to the start, because the writer reads the file from offset 0 in
    // order.
    if (::lseek(fd, 0, SEEK_SET) != 0) throw std::runtime_error(kPrepareUnreadableMessage);
    ContainerWriter writer(fd, plan, out, intensive, tick, extended);
    return writer.run();
}

void restore(detail::ScratchFile& recordStream, std::uint64_t originalSize, RestoreSink sink,
             RestoreTick tick, bool allowV2, bool allowV3) {
    // The sink and tick are passed as references to these parameters, which stay alive for the
    // whole run.
    ContainerReader reader(recordStream, originalSize, sink, tick, allowV2, allowV3);
    reader.run();
}

}  // namespace oxa::llm

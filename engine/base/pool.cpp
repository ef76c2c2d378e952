// Worker threads, the bounded queue and shutdown of the operation's pool.
#include "engine/base/pool.h"

#include <stdexcept>

namespace oxa::parallel {

void throwQueueClosed() { throw std::runtime_error("Arbeitswarteschlange geschlossen."); }

Pool::Pool(unsigned n) {
    // The requested count is clamped into the pool's bounds; for example, 0 gives kMinPoolThreads.
    const unsigned count = n < kMinPoolThreads ? kMinPoolThreads
                           : n > kMaxPoolThreads ? kMaxPoolThreads
                                                 : n;
    threads.reserve(count);
    try {
        for (unsigned i = 0; i < count; ++i) threads.emplace_back([this] { workerLoop(); });
    } catch (...) {
        shutdown();
        throw;
    }
}

Pool::~Pool() { shutdown(); }

void Pool::enqueue(std::function<void()> item) {
    {
        std::unique_lock lock(mutex);
        // Submitters wait while the queue is at kMaxQueuedTasks. The stopping check is repeated
        // after every wake, so a submitter blocked during shutdown throws rather than enqueueing.
        for (;;) {
            if (stopping) throwQueueClosed();
            if (queue.size() < kMaxQueuedTasks) break;
            ++waitingSubmitters;
            spaceAvailable.wait(lock);
            --waitingSubmitters;
        }
        queue.push_back(std::move(item));
    }
    workAvailable.notify_one();
}

void Pool::workerLoop() {
    setWorkerPool(this);
    for (;;) {
        std::function<void()> item;
        {
            std::unique_lock lock(mutex);
            workAvailable.wait(lock, [this] { return stopping || !queue.empty(); });
            // Once stopping is set, workers keep taking tasks until the queue is empty, so
            // accepted work still runs.
            if (queue.empty()) break;  // stopping, and every accepted task has run
            item = std::move(queue.front());
            queue.pop_front();
        }
        // A popped task frees a slot, so one blocked submitter is woken, outside the lock.
        spaceAvailable.notify_one();
        // The packaged task stores the task's exception in its future, so a
        // worker never dies of a task's failure.
        item();
    }
    setWorkerPool(nullptr);
}

void Pool::shutdown() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    workAvailable.notify_all();
    spaceAvailable.notify_all();
    // joinMutex keeps two concurrent shutdown calls, such as the guard and the destructor, from
    // joining the same thread at once.
    std::lock_guard joinLock(joinMutex);
    for (std::thread& thread : threads)
        if (thread.joinable()) thread.join();
}

std::size_t Pool::queuedTasks() const {
    std::lock_guard lock(mutex);
    return queue.size();
}

std::size_t Pool::blockedSubmitters() const {
    std::lock_guard lock(mutex);
    return waitingSubmitters;
}

bool Pool::isStopping() const {
    std::lock_guard lock(mutex);
    return stopping;
}

std::shared_ptr<Pool> makePool(unsigned n) { return std::make_shared<Pool>(n); }

shutdownPoolGuard::~shutdownPoolGuard() {
    if (pool) pool->shutdown();
    pool.reset();
}

}  // namespace oxa::parallel

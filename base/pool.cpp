// Worker threads, the bounded queue and shutdown of the operation's pool.
#include "base/pool.h"

#include <stdexcept>

namespace oxa::parallel {

void throwQueueClosed() { throw std::runtime_error("Arbeitswarteschlange geschlossen."); }

Pool::Pool(unsigned n) : shared(std::make_shared<Shared>()) {
    const unsigned count = n < kMinPoolThreads ? kMinPoolThreads
                           : n > kMaxPoolThreads ? kMaxPoolThreads
                                                 : n;
    threads.reserve(count);
    try {
        for (unsigned i = 0; i < count; ++i)
            threads.emplace_back(&Pool::workerLoop, this, shared);
    } catch (...) {
        shutdown();
        throw;
    }
}

Pool::~Pool() { shutdown(); }

void Pool::enqueue(std::function<void()> item) {
    {
        std::unique_lock lock(shared->mutex);
        for (;;) {
            if (shared->stopping) throwQueueClosed();
            if (shared->queue.size() < kMaxQueuedTasks) break;
            ++shared->waitingSubmitters;
            shared->spaceAvailable.wait(lock);
            --shared->waitingSubmitters;
        }
        shared->queue.push_back(std::move(item));
    }
    shared->workAvailable.notify_one();
}

void Pool::workerLoop(Pool* pool, std::shared_ptr<Shared> state) {
    // pool only names this thread's pool; it is never dereferenced here.
    setWorkerPool(pool);
    for (;;) {
        std::function<void()> item;
        {
            std::unique_lock lock(state->mutex);
            state->workAvailable.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
            if (state->queue.empty()) break;  // stopping, and every accepted task has run
            item = std::move(state->queue.front());
            state->queue.pop_front();
        }
        state->spaceAvailable.notify_one();
        // The packaged task stores the task's exception in its future, so a
        // worker never dies of a task's failure.
        item();
    }
    setWorkerPool(nullptr);
}

void Pool::shutdown() {
    {
        std::lock_guard lock(shared->mutex);
        shared->stopping = true;
    }
    shared->workAvailable.notify_all();
    shared->spaceAvailable.notify_all();
    std::lock_guard joinLock(joinMutex);
    const std::thread::id self = std::this_thread::get_id();
    for (std::thread& thread : threads) {
        if (!thread.joinable()) continue;
        // Only when the last owner let go inside a task: this worker cannot
        // join itself; it leaves its loop on its own once the queue is empty.
        if (thread.get_id() == self)
            thread.detach();
        else
            thread.join();
    }
}

std::size_t Pool::queuedTasks() const {
    std::lock_guard lock(shared->mutex);
    return shared->queue.size();
}

std::size_t Pool::blockedSubmitters() const {
    std::lock_guard lock(shared->mutex);
    return shared->waitingSubmitters;
}

bool Pool::isStopping() const {
    std::lock_guard lock(shared->mutex);
    return shared->stopping;
}

std::shared_ptr<Pool> makePool(unsigned n) { return std::make_shared<Pool>(n); }

shutdownPoolGuard::~shutdownPoolGuard() {
    if (pool) pool->shutdown();
    pool.reset();
}

}  // namespace oxa::parallel

/*
 * Runs work three ways. Each DispatchQueue owns one thread that drains its deque in order, global
 * work goes to a thread pool that grows under load, and main-queue work waits until the host's
 * waker triggers a drain or runMain runs it. A single timer thread holds delayed work in due order
 * and posts it to the main queue or a serial queue when it comes due. The pool, the main queue and
 * the timer are allocated once and never freed. The thread-local currentQueue lets a queue
 * recognise its own thread, so sync and the destructor never wait on themselves.
 */
#include "app/core/Dispatch.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

struct DispatchQueue::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> work;
    bool closing = false;
};

namespace {

// Set once by each queue thread and null on every other thread.
thread_local const DispatchQueue::State* currentQueue = nullptr;

// The thread owns a shared_ptr to the state, so the state outlives a DispatchQueue whose thread
// was detached.
void runQueue(std::shared_ptr<DispatchQueue::State> state, std::string label) {
    setCurrentThreadName(label);
    currentQueue = state.get();
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return !state->work.empty() || state->closing; });
        // Work queued before closing still runs; the thread ends only when closing is set and the
        // deque is empty.
        if (state->work.empty()) return;  // closing, and nothing is left
        auto work = std::move(state->work.front());
        state->work.pop_front();
        lock.unlock();
        work();
        // Whatever the work captured is released before the next item runs.
        work = nullptr;
        lock.lock();
    }
}

// Returns false when the queue no longer takes work from timers.
bool enqueue(DispatchQueue::State& state, std::function<void()> work, bool evenWhenClosing) {
    {
        std::lock_guard lock(state.mutex);
        // async passes true, so its work is kept even while the queue closes; only timer
        // deliveries are dropped then.
        if (state.closing && !evenWhenClosing) return false;
        state.work.push_back(std::move(work));
    }
    state.wake.notify_one();
    return true;
}

// The global pool. It lives for the whole process (it is never destroyed), so
// work still running while the process exits never meets a pool torn down
// under it.
class Pool {
public:
    void post(std::function<void()> work) {
        bool grow = false;
        {
            std::lock_guard lock(mutex_);
            work_.push_back(std::move(work));
            // Grow when every thread is busy or already spoken for, so work that
            // waits for other global work cannot starve the pool.
            if (work_.size() > idle_ && threads_ < kMaxThreads) {
                ++threads_;
                grow = true;
            }
        }
        if (grow) {
            std::thread([this] { serve(); }).detach();
        } else {
            wake_.notify_one();
        }
    }

private:
    static constexpr std::size_t kMaxThreads = 64;
    static constexpr std::size_t kKeptThreads = 2;
    static constexpr std::chrono::seconds kIdleLimit{10};

    void serve() {
        setCurrentThreadName("veyra.global");
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            bool got = wake_.wait_for(lock, kIdleLimit, [&] { return !work_.empty(); });
            --idle_;
            if (!got) {
                // A thread idle for 10 s ends while more than 2 threads exist; the last 2 keep
                // waiting.
                if (threads_ > kKeptThreads) {
                    --threads_;
                    return;
                }
                continue;
            }
            auto work = std::move(work_.front());
            work_.pop_front();
            lock.unlock();
            work();
            work = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> work_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

Pool& pool() {
    static Pool* const instance = new Pool;
    return *instance;
}

class MainQueue {
public:
    // The waker runs outside the lock, and notify_all wakes a thread waiting in run.
    void post(std::function<void()> work) {
        std::function<void()> waker;
        {
            std::lock_guard lock(mutex_);
            work_.push_back(std::move(work));
            waker = waker_;
        }
        posted_.notify_all();
        if (waker) waker();
    }

    void setWaker(std::function<void()> waker) {
        std::lock_guard lock(mutex_);
        waker_ = std::move(waker);
    }

    // Only work present when drain starts runs; work posted during the drain calls the waker again
    // and waits for the next drain.
    void drain() {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(work_);
        }
        while (!batch.empty()) {
            auto work = std::move(batch.front());
            batch.pop_front();
            work();
        }
    }

    // Runs main-queue work on the calling thread until done holds or limit passes, and returns
    // done's last answer; with a 100 ms limit and nothing posted, done is tested roughly every 5
    // ms.
    bool run(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        // Work on other threads may be what `done` watches; it is tested again
        // at least this often while the main queue has nothing to run.
        constexpr std::chrono::milliseconds kPoll{5};
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (done()) return true;
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                auto now = std::chrono::steady_clock::now();
                if (work_.empty()) {
                    if (now >= deadline) break;
                    posted_.wait_until(lock, std::min(deadline, now + kPoll), [&] { return !work_.empty(); });
                    if (work_.empty()) continue;
                }
                work = std::move(work_.front());
                work_.pop_front();
            }
            work();
        }
        return done();
    }

private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> work_;
    std::function<void()> waker_;
};

MainQueue& mainQueue() {
    static MainQueue* const instance = new MainQueue;
    return *instance;
}

// One thread keeps every pending `after` until it comes due, then hands it to
// its queue. Like the pool, it lives for the whole process.
class Timer {
public:
    Timer() {
        std::thread([this] { serve(); }).detach();
    }

    // `target` empty means the main queue.
    void schedule(std::chrono::milliseconds delay, std::weak_ptr<DispatchQueue::State> target, bool toMain,
                  std::function<void()> work) {
        // A negative delay counts as zero.
        auto due = std::chrono::steady_clock::now() + std::max(delay, std::chrono::milliseconds(0));
        {
            std::lock_guard lock(mutex_);
            // Entries with the same due time keep their order: multimap inserts
            // after equal keys.
            pending_.emplace(due, Entry{std::move(target), toMain, std::move(work)});
        }
        changed_.notify_one();
    }

private:
    struct Entry {
        std::weak_ptr<DispatchQueue::State> target;
        bool toMain;
        std::function<void()> work;
    };

    void serve() {
        setCurrentThreadName("veyra.timer");
        std::unique_lock lock(mutex_);
        for (;;) {
            if (pending_.empty()) {
                changed_.wait(lock, [&] { return !pending_.empty(); });
                continue;
            }
            auto first = pending_.begin();
            if (std::chrono::steady_clock::now() < first->first) {
                // A newly scheduled earlier entry wakes this wait through changed_, and the loop
                // then reads the first entry again.
                changed_.wait_until(lock, first->first);
                continue;
            }
            Entry entry = std::move(first->second);
            pending_.erase(first);
            lock.unlock();
            // Delivered outside the lock, so posting to a queue, and the main queue's waker, never
            // run while the timer mutex is held.
            deliver(std::move(entry));
            lock.lock();
        }
    }

    static void deliver(Entry entry) {
        if (entry.toMain) {
            mainQueue().post(std::move(entry.work));
        } else if (auto state = entry.target.lock()) {
            enqueue(*state, std::move(entry.work), false);
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::multimap<std::chrono::steady_clock::time_point, Entry> pending_;
};

Timer& timer() {
    static Timer* const instance = new Timer;
    return *instance;
}

}  // namespace

DispatchQueue::DispatchQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()), thread_(runQueue, state_, label_) {}

DispatchQueue::~DispatchQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
    }
    state_->wake.notify_one();
    // Destroyed from its own thread, the queue cannot join itself, so the thread is detached and
    // finishes the remaining work.
    if (isCurrent()) {
        // The thread holds the state and ends once the queue is empty.
        thread_.detach();
    } else {
        thread_.join();
    }
}

void DispatchQueue::async(std::function<void()> work) { enqueue(*state_, std::move(work), true); }

// Work runs inline on the queue's own thread, where waiting would deadlock; otherwise the caller
// blocks until it finishes, and an exception from work is rethrown to the caller.
void DispatchQueue::sync(const std::function<void()>& work) {
    if (isCurrent()) {
        work();
        return;
    }
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::exception_ptr failure;
    async([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(mutex);
        done = true;
        finished.notify_one();
    });
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return done; });
    if (failure) std::rethrow_exception(failure);
}

bool DispatchQueue::isCurrent() const { return currentQueue == state_.get(); }

namespace Dispatch {

void global(std::function<void()> work) { pool().post(std::move(work)); }

void after(std::chrono::milliseconds delay, DispatchQueue& queue, std::function<void()> work) {
    // The timer holds the queue's state only weakly, so a pending delay does not keep a destroyed
    // queue alive.
    timer().schedule(delay, queue.state_, false, std::move(work));
}

void afterOnMain(std::chrono::milliseconds delay, std::function<void()> work) {
    timer().schedule(delay, {}, true, std::move(work));
}

void main(std::function<void()> work) { mainQueue().post(std::move(work)); }

bool runMain(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return mainQueue().run(done, limit);
}

void setMainWaker(std::function<void()> waker) { mainQueue().setWaker(std::move(waker)); }

void drainMain() { mainQueue().drain(); }

}  // namespace Dispatch

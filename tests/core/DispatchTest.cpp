/*
 * Checks the Dispatch layer: DispatchQueue, a serial queue with its own named thread;
 * Dispatch::after for delayed work on a queue or on main; Dispatch::global, a pool; and the main
 * queue, which runs only when a thread runs it through runMain or drainMain. The tests cover order
 * per producer, sync with exceptions and re-entry, what a destroyed queue does with pending and
 * delayed work, growth of the pool while its work is blocked, and the waker called for each post
 * to main. Gate holds a queue's thread so that later work piles up behind it.
 */
#include "app/core/Dispatch.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Generous: these bounds only keep a broken test from hanging.
constexpr auto kPatience = 10s;

// Each wait runs main work on the caller for at most kPatience, so a broken test fails instead of
// hanging.
bool waitFor(const std::function<bool()>& done) { return Dispatch::runMain(done, kPatience); }

// A gate that holds a queue's thread until the test opens it, so that work
// piles up behind it.
class Gate {
public:
    // open_ is checked under the lock, so an open that comes before the wait is not missed.
    void wait() {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [&] { return open_; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

}  // namespace

TEST(DispatchQueue, RunsWorkFromManyProducersInHandOverOrderOnItsOwnThread) {
    constexpr int kProducers = 8;
    constexpr int kItems = 500;
    DispatchQueue queue("veyra.test");
    // Written only on the queue: a serial queue needs no lock for it.
    std::vector<std::pair<int, int>> seen;
    std::atomic<int> offQueue = 0;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kItems; ++i) {
                // Each item captures its own p and i, so the order check below can tell the items
                // apart.
                queue.async([&, p, i] {
                    if (!queue.isCurrent()) ++offQueue;
                    seen.emplace_back(p, i);
                });
            }
        });
    }
    for (auto& producer : producers) producer.join();
    // An empty sync runs after everything queued before it, so all 4000 items have run when it
    // returns.
    queue.sync([] {});

    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kProducers * kItems));
    EXPECT_EQ(offQueue, 0);
    // Producers may interleave, but each producer's items must come as 0, 1, 2 and so on, because
    // a single thread handed them over in that order.
    std::vector<int> next(kProducers, 0);
    for (auto [p, i] : seen) {
        ASSERT_EQ(i, next[p]) << "producer " << p << "'s work ran out of order";
        ++next[p];
    }
}

TEST(DispatchQueue, SyncRunsOnTheQueueWaitsAndPassesExceptionsBack) {
    DispatchQueue queue("veyra.test");
    bool onQueue = false;
    int value = 0;
    queue.sync([&] {
        onQueue = queue.isCurrent();
        value = 42;
    });
    EXPECT_TRUE(onQueue);
    EXPECT_EQ(value, 42);
    EXPECT_FALSE(queue.isCurrent());
    // The exception thrown inside the block comes out of sync on the calling thread.
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("failed on the queue"); }), std::runtime_error);
    // The queue keeps working after a failed sync.
    queue.sync([&] { value = 7; });
    EXPECT_EQ(value, 7);
}

TEST(DispatchQueue, SyncFromTheQueueItselfRunsInline) {
    DispatchQueue queue("veyra.test");
    std::vector<int> order;
    queue.sync([&] {
        order.push_back(1);
        // A sync from the queue's own thread runs the block at once; waiting for the queue here
        // would mean waiting on itself.
        queue.sync([&] { order.push_back(2); });
        order.push_back(3);
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(DispatchQueue, IsCurrentOnlyOnItsOwnThread) {
    DispatchQueue first("veyra.first");
    DispatchQueue second("veyra.second");
    bool firstSeesSecond = true;
    first.sync([&] { firstSeesSecond = second.isCurrent(); });
    EXPECT_FALSE(firstSeesSecond);
    EXPECT_EQ(first.label(), "veyra.first");
}

TEST(DispatchQueue, DestructorRunsQueuedWorkAndWhatItQueues) {
    std::atomic<int> ran = 0;
    Gate gate;
    {
        DispatchQueue queue("veyra.test");
        // The gate keeps the queue busy, so all the later work is still pending when the
        // destructor begins.
        queue.async([&] { gate.wait(); });
        for (int i = 0; i < 100; ++i) queue.async([&] { ++ran; });
        queue.async([&] { queue.async([&] { ++ran; }); });
        gate.open();
    }
    // The hundred counted items plus the one queued from inside the queue while it was being
    // destroyed.
    EXPECT_EQ(ran, 101);
}

TEST(DispatchQueue, ReleasedByItsOwnWorkFinishesWhatIsQueued) {
    auto queue = std::make_unique<DispatchQueue>("veyra.test");
    std::atomic<bool> released = false;
    std::atomic<bool> laterRan = false;
    Gate gate;
    queue->async([&] {
        gate.wait();
        // The queue is destroyed from its own thread; the test needs this not to deadlock and the
        // item queued behind it still to run.
        queue.reset();
        released = true;
    });
    queue->async([&] { laterRan = true; });
    gate.open();
    EXPECT_TRUE(waitFor([&] { return released && laterRan; }));
}

TEST(DispatchQueue, NamesItsThreadAfterItsLabelCutToTheSystemLimit) {
    struct Case {
        std::string label;
        std::string name;
    };
    // Thread names are limited to 15 characters plus the terminator, so the second label comes
    // back cut to its first 15 characters.
    const std::vector<Case> cases = {
        {"veyra.log", "veyra.log"},
        {"veyra.restart-arming", "veyra.restart-a"},
    };
    for (const auto& c : cases) {
        DispatchQueue queue(c.label);
        char name[32] = {};
        queue.sync([&] { pthread_getname_np(pthread_self(), name, sizeof name); });
        EXPECT_EQ(std::string(name), c.name) << c.label;
    }
}

TEST(DispatchAfter, WaitsAtLeastTheDelayAndKeepsDueOrder) {
    DispatchQueue queue("veyra.test");
    std::mutex mutex;
    std::vector<std::pair<int, Clock::duration>> fired;
    const auto start = Clock::now();
    auto record = [&](int id) {
        return [&, id] {
            std::lock_guard lock(mutex);
            fired.emplace_back(id, Clock::now() - start);
        };
    };
    // Posted out of due order, to show that delayed work runs by its due time and not by when it
    // was posted.
    Dispatch::after(120ms, queue, record(3));
    Dispatch::after(40ms, queue, record(1));
    Dispatch::after(80ms, queue, record(2));
    Dispatch::afterOnMain(60ms, record(4));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return fired.size() == 4;
    }));

    const std::map<int, std::chrono::milliseconds> delays = {{1, 40ms}, {2, 80ms}, {3, 120ms}, {4, 60ms}};
    std::vector<int> queueOrder;
    for (auto [id, elapsed] : fired) {
        EXPECT_GE(elapsed, delays.at(id)) << "work " << id << " ran early";
        // Work 4 went to main, so only the three on the queue count toward the order check.
        if (id != 4) queueOrder.push_back(id);
    }
    EXPECT_EQ(queueOrder, (std::vector<int>{1, 2, 3}));
}

TEST(DispatchAfter, DropsWorkForAQueueDestroyedBeforeItIsDue) {
    std::atomic<bool> ran = false;
    {
        DispatchQueue queue("veyra.test");
        Dispatch::after(30ms, queue, [&] { ran = true; });
    }
    std::atomic<bool> later = false;
    // The later main item marks the time: once it has run at 150 ms, the 30 ms work was long due
    // and must have been dropped.
    Dispatch::afterOnMain(150ms, [&] { later = true; });
    ASSERT_TRUE(waitFor([&] { return later.load(); }));
    EXPECT_FALSE(ran);
}

TEST(DispatchGlobal, GrowsSoThatWorkWaitingForOtherGlobalWorkFinishes) {
    // Each item waits until all have started: a pool that did not grow while
    // its threads are blocked would never finish them.
    constexpr int kItems = 12;
    std::latch allStarted(kItems);
    std::atomic<int> finished = 0;
    for (int i = 0; i < kItems; ++i) {
        Dispatch::global([&] {
            allStarted.arrive_and_wait();
            ++finished;
        });
    }
    EXPECT_TRUE(waitFor([&] { return finished == kItems; }));
}

TEST(DispatchMain, RunMainRunsMainWorkOnItsCallerUntilDone) {
    const auto caller = std::this_thread::get_id();
    std::vector<int> order;
    bool onCaller = true;
    DispatchQueue queue("veyra.test");
    for (int i = 0; i < 5; ++i) {
        // The posts to main come from another queue's thread, yet all of them run on the runMain
        // caller in the order they were posted.
        queue.async([&, i] {
            Dispatch::main([&, i] {
                onCaller = onCaller && std::this_thread::get_id() == caller;
                order.push_back(i);
            });
        });
    }
    EXPECT_TRUE(Dispatch::runMain([&] { return order.size() == 5; }, kPatience));
    EXPECT_TRUE(onCaller);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(DispatchMain, RunMainReportsAMissedDeadline) {
    const auto start = Clock::now();
    EXPECT_FALSE(Dispatch::runMain([] { return false; }, 50ms));
    EXPECT_GE(Clock::now() - start, 50ms);
}

TEST(DispatchMain, RunMainSeesStateChangedOnAnotherThread) {
    std::atomic<bool> done = false;
    Dispatch::global([&] { done = true; });
    EXPECT_TRUE(Dispatch::runMain([&] { return done.load(); }, kPatience));
}

TEST(DispatchMain, TheWakerHearsEveryPostAndDrainMainRunsWhatIsQueued) {
    std::atomic<int> wakes = 0;
    Dispatch::setMainWaker([&] { ++wakes; });
    std::vector<int> ran;
    Dispatch::main([&] {
        ran.push_back(1);
        // Posted during a drain: waits for the next one.
        Dispatch::main([&] { ran.push_back(3); });
    });
    Dispatch::main([&] { ran.push_back(2); });
    // Each post calls the waker once; posting runs nothing by itself.
    EXPECT_EQ(wakes, 2);
    EXPECT_TRUE(ran.empty());

    // drainMain runs what was queued when it began. The item posted during the drain waits for the
    // next drain, and its post called the waker a third time.
    Dispatch::drainMain();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(wakes, 3);
    Dispatch::drainMain();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    Dispatch::setMainWaker(nullptr);
}

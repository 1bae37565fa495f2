#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

// Names the calling thread, so that queues show up by label in a debugger,
// `top -H` and crash reports. Implemented by the platform; names longer than
// the system allows are cut.
void setCurrentThreadName(const std::string& name);

class DispatchQueue;
namespace Dispatch {
void after(std::chrono::milliseconds delay, DispatchQueue& queue, std::function<void()> work);
}

// A serial queue: one thread of its own runs the queue's work one item at a
// time, in the order it was handed over.
class DispatchQueue {
public:
    explicit DispatchQueue(std::string label);
    // Runs what is already queued (and what that work queues in turn), then
    // joins the thread. Work scheduled with Dispatch::after that has not come
    // due yet is dropped. Called from the queue's own work, it returns at once
    // and the thread finishes the queue on its own.
    ~DispatchQueue();

    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    void async(std::function<void()> work);
    // Runs `work` on the queue and waits for it; from the queue itself it runs
    // inline, since waiting for a later turn there would never end. An
    // exception thrown by `work` reaches the caller.
    void sync(const std::function<void()>& work);
    // True on this queue's thread.
    bool isCurrent() const;
    const std::string& label() const { return label_; }

    // The queue's state outlives the object while its thread still drains, so
    // that a queue released by its own last work item shuts down cleanly.
    struct State;

private:
    friend void Dispatch::after(std::chrono::milliseconds, DispatchQueue&, std::function<void()>);

    std::string label_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

namespace Dispatch {

// The global pool (default quality). It grows while all of its threads are
// busy, so work that blocks waiting for other global work cannot starve it.
void global(std::function<void()> work);

// Hands `work` to `queue` once `delay` has passed. If the queue is destroyed
// first, the work is dropped.
void after(std::chrono::milliseconds delay, DispatchQueue& queue, std::function<void()> work);
void afterOnMain(std::chrono::milliseconds delay, std::function<void()> work);

// The main queue: drained by the application's event loop once it has set a
// waker, and by runMain in tests and command-line tools.
void main(std::function<void()> work);

// Plain run loop for tests and tools: runs main-queue work until `done()` is
// true or `limit` has passed; true when done. `done` is also tested while the
// main queue is idle, so it may watch state changed on other threads.
bool runMain(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Lets the application's event loop take over draining the main queue: the
// waker is called (on the posting thread) whenever work is posted, and should
// arrange for drainMain to run on the main thread soon.
void setMainWaker(std::function<void()> waker);

// Runs what is queued on the main queue now; work posted meanwhile waits for
// the next drain, so a busy producer cannot hold the event loop.
void drainMain();

}  // namespace Dispatch

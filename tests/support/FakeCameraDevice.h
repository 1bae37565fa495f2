/*
 * A scripted capture source for tests. Each frame is an 8×8 image whose first four bytes hold a
 * running number, so a test can read back with `numberOf` which frames arrived and in what order.
 * The camera drives it through configure, start, nextFrame, interrupt and stop, and each call
 * bumps a counter in a shared `Record`. The test keeps that `Record` after the camera has
 * destroyed the device. One mutex guards the running flag, the interrupt flag and the next number,
 * because reads and interrupt or stop can come from different threads.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "app/face/CameraDevice.h"
#include "app/face/Frame.h"

// Frames of the fake device carry their number in their first four bytes.
inline Frame numberedFrame(std::uint32_t number) {
    constexpr int kSide = 8;
    // 8×8 pixels at 4 bytes each, so the stride is 32 bytes; the `()` zero-fills the buffer, so
    // only the number's bytes differ between frames.
    std::shared_ptr<std::uint8_t[]> pixels(new std::uint8_t[kSide * kSide * 4]());
    std::memcpy(pixels.get(), &number, sizeof number);
    // The aliasing constructor shares ownership of the array while the frame sees a const pointer
    // to its first byte.
    return Frame(kSide, kSide, kSide * 4, std::shared_ptr<const std::uint8_t>(pixels, pixels.get()));
}

inline std::uint32_t numberOf(const Frame& frame) {
    Frame::ReadLock lock(frame);
    std::uint32_t number = 0;
    // Host byte order, matching the memcpy in `numberedFrame`, so frame 5 reads back as 5.
    std::memcpy(&number, lock.data(), sizeof number);
    return number;
}

// A capture source that hands out numbered frames, then, once its script has
// run out, ends capture the way a device that went away does.
class FakeCameraDevice : public CameraDevice {
public:
    struct Script {
        std::uint32_t frames = 1'000'000;
        std::chrono::microseconds interval = std::chrono::milliseconds(1);
        std::optional<std::string> configureFailure = std::nullopt;
        std::optional<std::string> startFailure = std::nullopt;
        // Thrown by start, the way a capture thread the system will not
        // start fails.
        std::optional<std::string> startThrows = std::nullopt;
    };
    // What the test watches; outlives the device, which the camera owns.
    struct Record {
        std::atomic<int> configures = 0;
        std::atomic<int> starts = 0;
        std::atomic<int> stops = 0;
        std::atomic<int> reads = 0;
        std::atomic<int> readsWhileStopped = 0;
        std::atomic<bool> ranOut = false;
    };

    FakeCameraDevice(Script script, std::shared_ptr<Record> record)
        : script_(std::move(script)), record_(std::move(record)) {}

    std::optional<std::string> configure() override {
        ++record_->configures;
        return script_.configureFailure;
    }
    std::optional<std::string> start() override {
        ++record_->starts;
        if (script_.startThrows)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    *script_.startThrows);
        if (script_.startFailure) return script_.startFailure;
        std::lock_guard lock(mutex_);
        running_ = true;
        // Resetting the flags here means a device started again after a stop counts from 0 and is
        // not ended by an earlier interrupt.
        interrupted_ = false;
        next_ = 0;
        return std::nullopt;
    }
    std::optional<Frame> nextFrame() override {
        ++record_->reads;
        std::unique_lock lock(mutex_);
        // Counts reads made before any start or after stop, so a test can see the camera reading a
        // stopped device.
        if (!running_) ++record_->readsWhileStopped;
        // The predicate returns true at once if interrupt came before this call. `interrupted_`
        // stays set until the next start, so every later read returns nothing immediately;
        // otherwise each read waits one full interval.
        if (wake_.wait_for(lock, script_.interval, [&] { return interrupted_; })) return std::nullopt;
        // With frames = 3, the reads give 0, 1 and 2, then nothing with `ranOut` set. `next_`
        // stays at 3, so every later read also gives nothing.
        if (next_ == script_.frames) {
            record_->ranOut = true;
            return std::nullopt;
        }
        return numberedFrame(next_++);
    }
    void interrupt() override {
        {
            std::lock_guard lock(mutex_);
            interrupted_ = true;
        }
        // Notified after the lock is released, so the woken reader does not block on the mutex.
        wake_.notify_all();
    }
    void stop() override {
        ++record_->stops;
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    CameraAuthorization authorization() override { return CameraAuthorization::authorized; }

private:
    Script script_;
    std::shared_ptr<Record> record_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool running_ = false;
    bool interrupted_ = false;
    std::uint32_t next_ = 0;
};

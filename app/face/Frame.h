#pragma once

#include <cstdint>
#include <memory>

// One camera frame: 32-bit BGRA pixels, rows of bytesPerRow bytes.
//
// Pixels are reached only through a ReadLock, because a camera buffer may
// already be gone (or was never mapped) when analysis gets to it; callers
// must treat "pixel data cannot be reached" as an ordinary outcome.
class Frame {
public:
    Frame() = default;
    Frame(int width, int height, int bytesPerRow, std::shared_ptr<const std::uint8_t> pixels)
        : width_(width), height_(height), bytesPerRow_(bytesPerRow), pixels_(std::move(pixels)) {}

    // A frame of its own zeroed buffer (black, alpha 0).
    static Frame blank(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }
    int bytesPerRow() const { return bytesPerRow_; }

    class ReadLock {
    public:
        explicit ReadLock(const Frame& frame) : pixels_(frame.pixels_) {}
        ReadLock(const ReadLock&) = delete;
        ReadLock& operator=(const ReadLock&) = delete;
        // Null when the pixel data cannot be reached.
        const std::uint8_t* data() const { return pixels_.get(); }
        explicit operator bool() const { return pixels_ != nullptr; }

    private:
        // Holding a reference keeps the buffer alive for as long as it is read.
        std::shared_ptr<const std::uint8_t> pixels_;
    };

private:
    int width_ = 0;
    int height_ = 0;
    int bytesPerRow_ = 0;
    std::shared_ptr<const std::uint8_t> pixels_;
};

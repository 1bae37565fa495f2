/*
 * Makes a zeroed, tightly packed BGRA frame; the aliasing shared_ptr owns the array while handing
 * Frame a const byte pointer.
 */
#include "app/face/Frame.h"

#include <cstddef>

Frame Frame::blank(int width, int height) {
    const int bytesPerRow = width * 4;
    const std::size_t size = static_cast<std::size_t>(bytesPerRow) * static_cast<std::size_t>(height);
    std::shared_ptr<std::uint8_t[]> buffer(new std::uint8_t[size]());
    return Frame(width, height, bytesPerRow, std::shared_ptr<const std::uint8_t>(buffer, buffer.get()));
}

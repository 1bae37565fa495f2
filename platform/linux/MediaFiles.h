#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "app/face/Frame.h"

// Still images and videos in any format OpenCV reads, as BGRA frames.
namespace MediaFiles {

// One still image; nothing when the file cannot be read as one.
std::optional<Frame> readImage(const std::filesystem::path& file);

// Every frame of an image (one) or a video, in order, until `frame` returns
// false. False when the file could be read neither way.
bool forEachFrame(const std::filesystem::path& file, const std::function<bool(int index, const Frame&)>& frame);

}  // namespace MediaFiles

#pragma once

#include <opencv2/core.hpp>

#include "app/face/Frame.h"

// A Frame over an 8-bit, 4-channel BGRA image without copying; the frame
// keeps the image's buffer alive.
Frame frameFromMat(const cv::Mat& bgra);

// Any 8-bit grey, BGR or BGRA image as a BGRA frame.
Frame frameFromImage(const cv::Mat& image);

// A view of a frame's pixels as a BGRA image; empty when the pixels cannot
// be reached. Valid while `lock` lives.
cv::Mat matView(const Frame& frame, const Frame::ReadLock& lock);

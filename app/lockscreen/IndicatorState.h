#pragma once

// What a face-check indicator shows, in the order a check moves through
// them. Shared by the lock-screen badge and the floating prompts.
enum class IndicatorState { scanning, recognized, success, failed };

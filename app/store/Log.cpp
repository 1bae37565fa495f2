#include "app/store/Log.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "app/core/Dispatch.h"
#include "app/store/Store.h"

namespace {

// Set on the log queue once the process exits: from then on lines go to
// standard output only, since the paths the file is found by are being torn
// down.
bool fileClosed = false;

void append(const std::string& line) {
    if (fileClosed) return;
    // Opened and closed for every line, so no handle stays open between
    // calls. Where the folder is missing nothing is written: the folder
    // belongs to the application's start-up, not to the log.
    std::ofstream file(Store::logURL(), std::ios::binary | std::ios::app);
    if (file) file.write(line.data(), static_cast<std::streamsize>(line.size()));
}

void closeFile() {
    // Lines handed over before the exit still reach the file.
    logQueue().sync([] { fileClosed = true; });
}

}  // namespace

DispatchQueue& logQueue() {
    // Never destroyed: threads kept alive on purpose (a check, a request
    // being answered) may still log while the process exits, and a queue
    // torn down under them would crash the exit or, fed faster than it
    // drains, hold it for ever.
    static DispatchQueue* const queue = [] {
        auto* made = new DispatchQueue("veyra.log");
        std::atexit(closeFile);
        return made;
    }();
    return *queue;
}

std::string logLine(std::chrono::system_clock::time_point time, const std::string& message) {
    using namespace std::chrono;
    const sys_seconds second = floor<seconds>(time);
    const sys_days day = floor<days>(second);
    const year_month_day date(day);
    const hh_mm_ss clock(second - day);
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02d:%02d:%02dZ ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return stamp + message + "\n";
}

void log(const std::string& message) {
    std::string line = logLine(std::chrono::system_clock::now(), message);
    // One call, so lines from several threads do not mix on the terminal.
    std::fwrite(line.data(), 1, line.size(), stdout);
    logQueue().async([line = std::move(line)] { append(line); });
}

#include "app/store/Log.h"

#include <cstdio>
#include <fstream>

#include "app/core/Dispatch.h"
#include "app/store/Store.h"

namespace {

void append(const std::string& line) {
    // Opened and closed for every line, so no handle stays open between
    // calls. Where the folder is missing nothing is written: the folder
    // belongs to the application's start-up, not to the log.
    std::ofstream file(Store::logURL(), std::ios::binary | std::ios::app);
    if (file) file.write(line.data(), static_cast<std::streamsize>(line.size()));
}

}  // namespace

DispatchQueue& logQueue() {
    static DispatchQueue queue("veyra.log");
    return queue;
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

#pragma once

#include <chrono>
#include <string>

class DispatchQueue;

// Writes one line, "<UTC time> <message>\n", to standard output at once and
// to the log file (Store::logURL) on the log queue, so the caller never waits
// for the disk. Callable from any thread; never fails. A message holding a
// line feed spans lines as it stands.
void log(const std::string& message);

// The serial queue "veyra.log" that appends the lines in the order they were
// handed to it; created on first use and never destroyed. Running an empty
// sync on it waits until every line handed over so far is in the file. Lines
// handed over before the process exits reach the file; later ones only
// standard output.
DispatchQueue& logQueue();

// One line as log writes it: ISO 8601 in UTC to the whole second (cut, not
// rounded), a space, the message and a line feed.
std::string logLine(std::chrono::system_clock::time_point time, const std::string& message);

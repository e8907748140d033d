/*
 * Finds connection messages by polling a captured log's text, first counting them and then parsing
 * the id.
 */
#include "connection_lines.h"

#include "core/log.h"

#include <chrono>
#include <regex>
#include <string>
#include <thread>

size_t connectionLines(CapturedLog& log) {
    std::string text = log.text();
    size_t n = 0;
    for (size_t at = text.find(" connected as connection "); at != std::string::npos;
         at = text.find(" connected as connection ", at + 1))
        ++n;
    return n;
}

// Take `before` from connectionLines before the client connects; a count taken later may include
// its line, and the wait then runs to the timeout. After a timeout the id of an earlier line can
// be returned.
uint16_t waitForConnectionLine(CapturedLog& log, size_t before, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (connectionLines(log) == before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Passing through the log's mutex orders the accepting thread's writes before ours.
    logDebug("connected");
    std::regex line("connected as connection ([0-9]+) \\(Standard TCP\\)\n");
    std::string text = log.text();
    uint16_t id = 0;
    // Each match overwrites id, so the last one in the log wins.
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
        id = uint16_t(std::stoi((*it)[1]));
    return id;
}

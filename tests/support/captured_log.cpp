/*
 * Points commandLineOptions.logStream at a memory stream for the fixture's lifetime and restores
 * the previous stream afterwards, so nested captures must end in reverse order.
 */
#include "captured_log.h"

#include "core/command_line.h"

#include <cstdlib>
#include <sstream>

CapturedLog::CapturedLog() : previous(commandLineOptions.logStream) {
    stream = open_memstream(&buffer, &size);
    commandLineOptions.logStream = stream;
}

CapturedLog::~CapturedLog() {
    // The old stream goes back first, so that later log calls do not pick up the closed one.
    commandLineOptions.logStream = previous;
    fclose(stream);
    // The buffer of open_memstream belongs to the caller and may be freed only after fclose.
    free(buffer);
}

// Under the stream's lock: a thread that logs meanwhile may move the buffer.
std::string CapturedLog::text() {
    flockfile(stream);
    // buffer and size are brought up to date only by a flush or a close.
    fflush(stream);
    std::string copy(buffer, size);
    funlockfile(stream);
    return copy;
}

bool CapturedLog::hasLine(const std::string& level, const std::string& message) {
    std::string ending = " " + level + " " + message;
    std::istringstream lines(text());
    for (std::string line; std::getline(lines, line);) {
        if (line.ends_with(ending)) return true;
    }
    return false;
}

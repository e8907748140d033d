#include "captured_log.h"

#include "core/command_line.h"

#include <cstdlib>
#include <sstream>

CapturedLog::CapturedLog() : previous(commandLineOptions.logStream) {
    stream = open_memstream(&buffer, &size);
    commandLineOptions.logStream = stream;
}

CapturedLog::~CapturedLog() {
    commandLineOptions.logStream = previous;
    fclose(stream);
    free(buffer);
}

std::string CapturedLog::text() {
    fflush(stream);
    return std::string(buffer, size);
}

bool CapturedLog::hasLine(const std::string& level, const std::string& message) {
    std::string ending = " " + level + " " + message;
    std::istringstream lines(text());
    for (std::string line; std::getline(lines, line);) {
        if (line.ends_with(ending)) return true;
    }
    return false;
}

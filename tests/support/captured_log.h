// Collects what the daemon logs while the fixture lives (through the -r stream).
#pragma once

#include <cstdio>
#include <string>

class CapturedLog {
  public:
    CapturedLog();
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // Everything logged so far: one line per message, "<time> <level> <message>".
    std::string text();
    // True when some line is `message` at `level`, the 11-character level name as logged
    // ("LOG_ERR    ", "LOG_WARNING").
    bool hasLine(const std::string& level, const std::string& message);

  private:
    FILE* previous;
    FILE* stream;
    char* buffer = nullptr;
    size_t size = 0;
};

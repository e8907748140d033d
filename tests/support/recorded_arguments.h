// The arguments a test program recorded: its argument count, then each argument, NUL-separated.
#pragma once

#include <string>
#include <vector>

// The recorded arguments, or {"<unreadable>"} when the file is missing or its count is off.
std::vector<std::string> recordedArguments(const std::string& path);

// Child processes without a shell in between (the shell, when wanted, is argv[0]).
// The child starts with an empty signal mask and default dispositions, whatever the
// daemon has blocked or ignored. Nothing here logs, so the log sink may use it.
#pragma once

#include <string>

// Runs argv[0] (an absolute path) and waits. Returns 0 with the wait status filled,
// or the errno of the failed start.
int spawnAndWait(const char* const argv[], int* waitStatus);

// As spawnAndWait, with the child's standard output collected into `output`.
int spawnAndRead(const char* const argv[], std::string& output, int* waitStatus);

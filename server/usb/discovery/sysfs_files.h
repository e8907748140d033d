// Small readers of sysfs attribute files, shared by discovery, admission and device creation.
// Paths are logical host paths, opened through hostPath().
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>

// The content of "/sys/<dir>/<name>" ("/<dir>/<name>" when dir begins with "/sys"), at most
// 1023 bytes, as text (cut at a NUL byte); none when it cannot be opened or reads nothing.
// With logErrors (and not on QNAP) the failure is logged.
std::optional<std::string> readSysfsFile(const char* dir, const char* name, bool logErrors);

// The sysfs directory of a device path: the path itself when it begins with "/sys", else
// "/sys/" followed by it.
std::string sysfsDirectoryOf(const char* path);

// Opens a logical host path read-only; -1 with errno on failure.
int openHostFile(const std::string& logicalPath);

// Reads until end of file or `size` bytes: kernfs hands out at most a page per read(), so
// one read is not the whole attribute. Returns the bytes read, or -1 with errno when the
// first read fails.
ssize_t readToEnd(int fd, void* buffer, size_t size);

// Test seam: every read() of readToEnd asks for at most `bytes` (0: no limit), as kernfs does.
void setSysfsReadChunkForTesting(size_t bytes);

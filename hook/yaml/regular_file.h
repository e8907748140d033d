// Reading the small configuration files the hook program depends on. The daemon waits on every
// hook run, so a FIFO, a device or a huge file at such a path must fail the run, not hold it up.
#pragma once

#include <cstddef>

// Files above this size are refused: the panel and the daemon's configuration are small texts.
constexpr size_t kRegularFileLimit = size_t{4} << 20;

// The failure text when memory runs out (other failures give the system's or their own text).
extern const char kRegularFileOutOfMemory[];

// Reads the whole file at `path`, which must be a regular file once links are followed, of at
// most kRegularFileLimit bytes. It is opened without blocking. On success: null, with the bytes
// in *bytes (malloc'd, the caller frees them) and their count in *length. Otherwise the reason.
const char* readRegularFile(const char* path, char** bytes, size_t* length);

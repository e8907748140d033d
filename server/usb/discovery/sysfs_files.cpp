/*
 * Opens and reads small attribute files of the host's sysfs. readSysfsFile builds the logical
 * path, openHostFile maps it to the real one, and readToEnd joins the pieces of several reads. The
 * chunk limit is a process-wide atomic, sampled once per readToEnd call.
 */
#include "usb/discovery/sysfs_files.h"

#include "core/host_path.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {
std::atomic<size_t> readChunk{0};
}

void setSysfsReadChunkForTesting(size_t bytes) {
    readChunk.store(bytes);
}

int openHostFile(const std::string& logicalPath) {
    return open(hostPath(logicalPath).c_str(), O_RDONLY | O_CLOEXEC);
}

ssize_t readToEnd(int fd, void* buffer, size_t size) {
    auto* bytes = static_cast<char*>(buffer);
    size_t total = 0;
    size_t chunk = readChunk.load();
    while (total < size) {
        size_t want = size - total;
        if (chunk && want > chunk) want = chunk;
        ssize_t n = read(fd, bytes + total, want);
        if (n < 0 && errno == EINTR) continue;
        // An error after some data counts as a short success: 100 bytes and then a failure return
        // 100.
        if (n < 0) return total ? static_cast<ssize_t>(total) : -1;
        if (n == 0) break;
        total += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(total);
}

std::string sysfsDirectoryOf(const char* path) {
    if (strncmp(path, "/sys", 4) == 0) return path;
    return std::string("/sys/") + path;
}

std::optional<std::string> readSysfsFile(const char* dir, const char* name, bool logErrors) {
    char path[256];
    // A dir of "/sys/a" gives "//sys/a/uevent" and "/devices/b" gives "/sys//devices/b/uevent";
    // Linux treats the repeated slashes as one.
    if (strncmp(dir, "/sys", 4) == 0)
        snprintf(path, sizeof path, "/%s/%s", dir, name);
    else
        snprintf(path, sizeof path, "/sys/%s/%s", dir, name);
    bool report = logErrors && platformInfo.platformId != PLATFORM_QNAP;
    int fd = openHostFile(path);
    if (fd < 0) {
        int err = errno;
        if (report) logError("Error %d opening device file '%s', %s", err, path, errorText(err));
        return std::nullopt;
    }
    // Zero-filled and read one byte short, so the text ends in a NUL even when the buffer is full.
    char content[1024] = {};
    // An empty file sets no errno, so without this the log could show a code left by an earlier
    // call.
    errno = 0;
    ssize_t n = readToEnd(fd, content, sizeof content - 1);
    int err = errno;
    close(fd);
    if (n <= 0) {
        if (report) logError("Error %d loading device file '%s', %s", err, path, errorText(err));
        return std::nullopt;
    }
    return std::string(content);
}

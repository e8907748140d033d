/*
 * Reads a small file whole into memory and reports each failure as a text, with null for success.
 * The file is opened first and examined through its descriptor, so the type and size checked
 * belong to the very file that is then read.
 */
#include "yaml/regular_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// ydocLoadFile recognizes this reason by its address, so memory failures must return this array,
// not an equal text.
const char kRegularFileOutOfMemory[] = "out of memory";

namespace {

// The file's bytes into a buffer that starts at 64 KiB and doubles whenever fewer than 4 KiB
// are free; one byte beyond the limit is enough to refuse the file.
const char* readAll(int fd, char** bytes, size_t* length) {
    size_t capacity = 65536, used = 0;
    char* buffer = static_cast<char*>(malloc(capacity));
    if (!buffer) return kRegularFileOutOfMemory;
    for (;;) {
        if (capacity - used < 4096) {
            char* grown = static_cast<char*>(realloc(buffer, capacity * 2));
            if (!grown) {
                free(buffer);
                return kRegularFileOutOfMemory;
            }
            buffer = grown;
            capacity *= 2;
        }
        ssize_t n = read(fd, buffer + used, capacity - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            free(buffer);
            return strerror(errno);
        }
        // An empty file succeeds too, with an allocated buffer and length 0.
        if (n == 0) break;
        used += size_t(n);
        // Needed besides the fstat check, since a file can grow while it is read.
        if (used > kRegularFileLimit) {
            free(buffer);
            return strerror(EFBIG);
        }
    }
    *bytes = buffer;
    *length = used;
    return nullptr;
}

} // namespace

const char* readRegularFile(const char* path, char** bytes, size_t* length) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer before fstat could refuse it.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return strerror(errno);
    struct stat st;
    const char* reason = nullptr;
    if (fstat(fd, &st) != 0)
        reason = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        reason = "not a regular file";
    else if (st.st_size > off_t(kRegularFileLimit))
        reason = strerror(EFBIG);
    else
        reason = readAll(fd, bytes, length);
    close(fd);
    return reason;
}

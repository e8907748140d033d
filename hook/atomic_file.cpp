/*
 * Prepares the complete new content under a temporary name, so a failure before the rename leaves
 * the old file as it was. Mode, bytes, flush and close must each succeed before the rename makes
 * the content visible. The directory flush comes last, and its result does not change the return
 * value.
 */
#include "atomic_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

int writeFileAtomically(const char* path, const char* bytes, size_t length) {
    char resolved[PATH_MAX];
    std::string target = realpath(path, resolved) ? resolved : path;
    mode_t mode = 0644;
    struct stat st;
    if (stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    std::string temp = target + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    // Cleanup calls can overwrite errno, so the first error is saved and put back for the caller.
    auto fail = [&]() {
        int saved = errno;
        if (fd >= 0) close(fd);
        unlink(temp.c_str());
        errno = saved;
        return -1;
    };
    if (fchmod(fd, mode) != 0) return fail();
    for (size_t done = 0; done < length;) {
        ssize_t n = write(fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail();
        done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0) return fail();
    int rc = close(fd);
    // Marks the descriptor as closed, so that fail() does not close it a second time.
    fd = -1;
    if (rc != 0) return fail();
    if (rename(temp.c_str(), target.c_str()) != 0) return fail();
    // The rename itself is durable only once the directory is.
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return 0;
}

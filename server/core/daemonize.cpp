/*
 * Detaches the process from its terminal with a fork, a new session and /dev/null on the standard
 * streams. makeOptionPathsAbsolute has to run before daemonize, while relative paths still resolve
 * against the starting directory. Failures up to the chdir go to stderr, later ones to the log.
 */
#include "core/daemonize.h"

#include "core/command_line.h"
#include "core/log.h"
#include "core/text.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string absoluteConfigPath;
std::string absoluteDeviceNodeDirectory;

// Returns null and absolute paths as they are, and a relative one too if getcwd fails. Otherwise
// the result points into `storage`, which must outlive it unmodified.
const char* absolute(const char* path, std::string& storage) {
    if (!path || path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return path;
    storage = std::string(cwd) + "/" + path;
    return storage.c_str();
}

// open takes the lowest free descriptor, so reopening 0, 1 and 2 in that order normally lands on
// `fd` directly; dup2 covers another result.
bool reopen(int fd, int flags, const char* name) {
    int opened = open("/dev/null", flags);
    if (opened == fd) return true;
    int err = errno;
    if (opened >= 0) {
        dup2(opened, fd);
        close(opened);
        return true;
    }
    logError("Error %d reopening %s while daemonising, %s", err, name, errorText(err));
    return false;
}

} // namespace

void makeOptionPathsAbsolute() {
    commandLineOptions.configPath = absolute(commandLineOptions.configPath, absoluteConfigPath);
    commandLineOptions.deviceNodeDirectory =
        absolute(commandLineOptions.deviceNodeDirectory, absoluteDeviceNodeDirectory);
}

int daemonize() {
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        fprintf(stderr, "Error %d creating daemon (pid), %s\n", err, errorText(err));
        return DAEMON_FAILED;
    }
    if (pid > 0) return DAEMON_PARENT;

    umask(022);
    // setsid fails for a process group leader, which a freshly forked child is not.
    if (setsid() < 0) {
        int err = errno;
        fprintf(stderr, "Error %d, setting sid, failed to continue daemon execution, %s\n", err,
                errorText(err));
        return DAEMON_FAILED;
    }
    if (chdir("/") < 0) {
        int err = errno;
        fprintf(stderr, "Error %d setting working path in daemon, %s\n", err, errorText(err));
        return DAEMON_FAILED;
    }
    fflush(stdout);
    fflush(stderr);
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    bool ok = reopen(STDIN_FILENO, O_RDONLY, "stdin");
    ok = reopen(STDOUT_FILENO, O_WRONLY, "stdout") && ok;
    ok = reopen(STDERR_FILENO, O_RDWR, "stderr") && ok;
    return ok ? DAEMON_CHILD : DAEMON_FAILED;
}

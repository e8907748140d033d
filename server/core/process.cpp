/*
 * Starts a program directly with posix_spawn and waits for it, draining its standard output
 * through a pipe first when the caller wants the text. Both entry points take the child's signal
 * state from a SpawnSetup, pass on the parent's environment and end in waitFor. Start and wait
 * errors come back as errno values, while the child's own result travels only in the wait status.
 */
#include "core/process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;

    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

int waitFor(pid_t pid, int* waitStatus) {
    while (waitpid(pid, waitStatus, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

} // namespace

int spawnAndWait(const char* const argv[], int* waitStatus) {
    SpawnSetup setup;
    pid_t pid;
    int err = posix_spawn(&pid, argv[0], &setup.actions, &setup.attr,
                          const_cast<char* const*>(argv), environ);
    if (err) return err;
    return waitFor(pid, waitStatus);
}

int spawnAndRead(const char* const argv[], std::string& output, int* waitStatus) {
    int pipeFds[2];
    // Both ends close on exec; the copy that dup2 makes in the child does not carry that flag, so
    // only standard output survives there.
    if (pipe2(pipeFds, O_CLOEXEC) < 0) return errno;
    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, pipeFds[1], STDOUT_FILENO);
    pid_t pid;
    int err = posix_spawn(&pid, argv[0], &setup.actions, &setup.attr,
                          const_cast<char* const*>(argv), environ);
    // While the parent holds a write end, the read loop would never see end of file.
    close(pipeFds[1]);
    if (err) {
        close(pipeFds[0]);
        return err;
    }
    char buffer[4096];
    for (;;) {
        ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipeFds[0]);
    // Reaping comes after draining: a child blocked on a full pipe would never exit.
    return waitFor(pid, waitStatus);
}

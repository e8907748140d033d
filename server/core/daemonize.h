#pragma once

enum DaemonizeResult { DAEMON_CHILD = 0, DAEMON_PARENT = 1, DAEMON_FAILED = -1 };

// Forks into the background: the parent gets DAEMON_PARENT and should exit 0 at once,
// the child a new session in "/" with umask 022 and /dev/null as standard streams.
int daemonize();

// Makes the -c and -d paths absolute, so they survive the change to "/".
void makeOptionPathsAbsolute();

// The front-end's run: settings, TLS context, listening socket, accept loop until SIGTERM/SIGINT.
#pragma once

// Returns the exit code: 2 for usage and configuration errors, 1 when the TLS context or the
// listening socket cannot be set up, 0 after a stop.
int linksealMain(int argc, char** argv);

// SIGHUP asks for a certificate reload; SIGTERM and SIGINT ask for a stop.
void frontSignalHandler(int signal);

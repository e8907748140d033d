#pragma once

// The whole life of the daemon; returns the process exit code.
int daemonMain(int argc, char** argv);

// The options of tlusbd, filled once by parseCommandLine and read-only afterwards.
#pragma once

#include <cstdio>

struct CommandLineOptions {
    bool preferIpv6;                 // -i
    bool launchdMode;                // -o, no effect on the platforms detected
    const char* deviceNodeDirectory; // -d
    const char* configPath;          // -c
    FILE* logStream;                 // -r
    bool daemonize;                  // -b
    bool exitAtOnce;                 // -u
};

extern CommandLineOptions commandLineOptions;

enum CommandLineResult { COMMAND_LINE_ERROR = 0, COMMAND_LINE_USAGE = 1, COMMAND_LINE_RUN = 2 };

// Returns a CommandLineResult; opens the -r stream; prints the usage on -h and on errors.
int parseCommandLine(int argc, char** argv);

// Closes the -r stream when it is a file that parseCommandLine opened.
void closeLogStream();

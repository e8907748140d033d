// The front-end's settings, filled once at start-up from the command line or a configuration file.
#pragma once

struct FrontSettings {
    char listen[128];
    char backend[128];
    char cert[512];
    char ca[512];
    char crl[512];
    char ciphers[1024];
    int transparent;
    int maxConnections;
};

extern FrontSettings frontSettings;

// Longest configuration line, its line ending not counted.
constexpr int kConfigLineMax = 1399;

// The trimming rule of the configuration file: leading blanks and tabs, trailing blanks, tabs,
// carriage returns and newlines removed in place; returns the first kept character.
char* trimBlanks(char* text);

// Defaults: empty texts, transparent 1, max_connections 256.
void settingsDefaults(FrontSettings* settings);

// Reads "key = value" lines into `settings`. Returns 0, or 2 after logging why the file is refused
// (cannot be opened, a line without '=', a line longer than kConfigLineMax). Unknown keys are
// logged and skipped.
int settingsLoadFile(const char* path, FrontSettings* settings);

// The whole command line: -c CONFIG, or LISTEN BACKEND CERT_PEM [CLIENT_CA_PEM]. Returns 0, or 2
// after writing the usage text or logging the configuration error. max_connections below 1
// becomes 1.
int settingsFromCommandLine(int argc, char** argv, FrontSettings* settings);

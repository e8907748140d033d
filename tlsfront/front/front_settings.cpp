/*
 * Fills FrontSettings from the command line, either from a configuration file or from positional
 * arguments. Defaults are set first, so whatever the chosen source leaves out keeps its default.
 * Both ways end in the same check for the three required texts and the same lower bound on the
 * connection limit.
 */
#include "front/front_settings.h"

#include "core/text.h"
#include "front/front_log.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

FrontSettings frontSettings;

namespace {

const char kUsage[] = "usage: linkseal -c CONFIG\n       linkseal LISTEN BACKEND CERT_PEM "
                      "[CLIENT_CA_PEM]\n";

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

bool isTrailing(char c) {
    return isBlank(c) || c == '\r' || c == '\n';
}

// Decimal integer as atoi reads it, clamped to int.
int integerValue(const char* text) {
    // Text without leading digits gives 0 and digits stop at the first other character, so "12x"
    // is 12.
    long value = strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return int(value);
}

// Returns false for an unknown key.
bool setKey(FrontSettings* s, const char* key, const char* value) {
    if (!strcmp(key, "listen"))
        copyText(s->listen, value);
    else if (!strcmp(key, "backend"))
        copyText(s->backend, value);
    else if (!strcmp(key, "cert"))
        copyText(s->cert, value);
    else if (!strcmp(key, "ca"))
        copyText(s->ca, value);
    else if (!strcmp(key, "crl"))
        copyText(s->crl, value);
    else if (!strcmp(key, "ciphers"))
        copyText(s->ciphers, value);
    else if (!strcmp(key, "transparent"))
        s->transparent = integerValue(value);
    else if (!strcmp(key, "max_connections"))
        s->maxConnections = integerValue(value);
    else
        return false;
    return true;
}

// Length of a line without its "\n" or "\r\n" ending.
size_t contentLength(const char* line, size_t length) {
    // One ending is taken off, the newline before the carriage return: 1399 characters with "\r\n"
    // count 1401 and come out as 1399, which still passes the limit.
    if (length && line[length - 1] == '\n') --length;
    if (length && line[length - 1] == '\r') --length;
    return length;
}

} // namespace

// The result points into the given text, so a caller that owns the buffer must free its own
// pointer and not this one. For "  \n" the two blanks are skipped and the newline is cut, which
// leaves an empty text.
char* trimBlanks(char* text) {
    while (isBlank(*text))
        ++text;
    size_t n = strlen(text);
    while (n && isTrailing(text[n - 1]))
        text[--n] = '\0';
    return text;
}

void settingsDefaults(FrontSettings* settings) {
    *settings = FrontSettings{};
    settings->transparent = 1;
    settings->maxConnections = 256;
}

int settingsLoadFile(const char* path, FrontSettings* settings) {
    // The "e" opens the file close-on-exec, so a program started later does not inherit it.
    FILE* file = fopen(path, "re");
    if (!file) {
        logLine("config %s: %s", path, errorText(errno));
        return 2;
    }
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    int number = 0;
    int result = 0;
    // getline allocates and grows the one buffer and reuses it for each line. Refusals leave the
    // loop by break, so the buffer and the file are released in one place below.
    while (result == 0 && (length = getline(&line, &capacity, file)) >= 0) {
        // Counted before blank and comment lines are skipped, so logged numbers match the file.
        ++number;
        // A longer line would otherwise be read as two lines, the second a bogus one.
        if (contentLength(line, size_t(length)) > size_t(kConfigLineMax)) {
            logLine("%s:%d: line longer than %d characters", path, number, kConfigLineMax);
            result = 2;
            break;
        }
        char* text = trimBlanks(line);
        // A comment mark counts only as the first character after the blanks; later in the line it
        // is part of the key or value.
        if (!*text || *text == '#' || *text == ';') continue;
        // The first '=' splits the line, so a value may hold more of them: "ciphers = A=B" gives
        // the value "A=B".
        char* equals = strchr(text, '=');
        if (!equals) {
            logLine("%s:%d: expected key = value", path, number);
            result = 2;
            break;
        }
        *equals = '\0';
        char* key = trimBlanks(text);
        char* value = trimBlanks(equals + 1);
        // Each known key overwrites its field, so the last of several equal keys wins.
        if (!setKey(settings, key, value))
            logLine("%s:%d: unknown key '%s' (ignored)", path, number, key);
    }
    free(line);
    fclose(file);
    return result;
}

int settingsFromCommandLine(int argc, char** argv, FrontSettings* settings) {
    settingsDefaults(settings);
    if (argc == 3 && !strcmp(argv[1], "-c")) {
        int result = settingsLoadFile(argv[2], settings);
        // Settings read before the refused line stay in the structure, so the caller must not use
        // it after a result other than 0.
        if (result) return result;
    } else if ((argc == 4 || argc == 5) && strcmp(argv[1], "-c") != 0) {
        copyText(settings->listen, argv[1]);
        copyText(settings->backend, argv[2]);
        copyText(settings->cert, argv[3]);
        if (argc == 5) copyText(settings->ca, argv[4]);
    } else {
        fputs(kUsage, stderr);
        return 2;
    }
    if (!settings->listen[0] || !settings->backend[0] || !settings->cert[0]) {
        logLine("config: listen, backend and cert are required");
        return 2;
    }
    // Covers 0, negative numbers and values that are not numbers, which integerValue reads as 0.
    if (settings->maxConnections <= 0) settings->maxConnections = 1;
    return 0;
}

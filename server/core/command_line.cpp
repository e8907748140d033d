/*
 * Turns the arguments into the global options with getopt and opens the log stream as soon as -r
 * is met. Parsing stops at the first error or -h, and options read before that stay set.
 * logStreamIsFile links opening with closing: it tells closeLogStream whether the stream is its
 * own to close.
 */
#include "core/command_line.h"

#include "core/text.h"

#include <cerrno>
#include <cstring>
#include <libgen.h>
#include <string>
#include <unistd.h>

CommandLineOptions commandLineOptions{};

namespace {

bool logStreamIsFile = false;

const char* programName(const char* argv0) {
    const char* slash = strrchr(argv0, '/');
    return slash ? slash + 1 : argv0;
}

void printUsage(const char* argv0) {
    const char* name = programName(argv0);
    std::string text;
    char line[512];
    snprintf(line, sizeof line, "%s v%d.%d.%d\n", name, 4, 5, 0);
    text += line;
    text += "Tessaralink USB Server for Linux\n";
    text += "Use USB Devices over the network\n";
    text += "\n";
    snprintf(line, sizeof line, "usage: %s [-bhiqnu] [-c <configuration file>] [-r <log file>]\n",
             name);
    text += line;
    text += "\noptions:\n";
    text += "   -b run as daemon in the background\n";
    text += "   -c configuration file\n";
    text += "   -h display this usage\n";
    text += "   -i prefer ipv6 (dual/stack)\n";
    text += "   -r log to file instead of syslog\n";
    text += "\n";
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

// A bare file name (dirname ".") goes beside the executable, not into the working directory.
std::string logFilePath(const char* operand) {
    // dirname and basename may change their argument, so each gets a fresh copy and the operand
    // stays whole.
    std::string copy = operand;
    // "/var/log/x.log" is kept, while "x.log" with an executable in /opt/app becomes
    // "/opt/app/x.log". "./x.log" has the dirname "." too and goes the same way.
    if (strcmp(dirname(copy.data()), ".") != 0) return std::string(operand).substr(0, 255);
    char exe[256];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    // readlink adds no terminator, hence the byte kept free above; a failure leaves an empty
    // string.
    exe[n > 0 ? n : 0] = '\0';
    if (char* slash = strrchr(exe, '/')) *slash = '\0';
    copy = operand;
    std::string path = std::string(exe) + "/" + basename(copy.data());
    return path.substr(0, 254);
}

bool openLogStream(const char* operand) {
    if (strcmp(operand, "stdout") == 0) {
        commandLineOptions.logStream = stdout;
        return true;
    }
    if (strcmp(operand, "stderr") == 0) {
        commandLineOptions.logStream = stderr;
        return true;
    }
    std::string path = logFilePath(operand);
    // Appends, so earlier log lines stay, and closes on exec, so started commands do not inherit
    // the file.
    FILE* file = fopen(path.c_str(), "ae");
    if (!file) {
        // Saved before later calls can change errno.
        int err = errno;
        fprintf(stderr, "ERROR, Cannot write to log file %s, error %d (%s)\n\n", operand, err,
                errorText(err));
        return false;
    }
    commandLineOptions.logStream = file;
    logStreamIsFile = true;
    return true;
}

} // namespace

int parseCommandLine(int argc, char** argv) {
    // Silences getopt's own messages, since the cases below print theirs; optind starts the scan
    // at the first argument.
    opterr = 0;
    optind = 1;
    int option;
    // The leading '+' stops at the first operand; ':' reports a missing operand as ':'.
    while ((option = getopt(argc, argv, "+:bc:d:hior:su")) != -1) {
        switch (option) {
        case 'b':
            commandLineOptions.daemonize = true;
            break;
        case 'c':
            // Points into argv, uncopied, so argv must outlive the options.
            commandLineOptions.configPath = optarg;
            break;
        case 'd':
            commandLineOptions.deviceNodeDirectory = optarg;
            break;
        case 'i':
            commandLineOptions.preferIpv6 = true;
            break;
        case 'o':
            commandLineOptions.launchdMode = true;
            break;
        // Accepted without effect, so a command line with -s still parses.
        case 's':
            break;
        case 'u':
            commandLineOptions.exitAtOnce = true;
            break;
        case 'h':
            printUsage(argv[0]);
            return COMMAND_LINE_USAGE;
        case 'r':
            if (!openLogStream(optarg)) {
                printUsage(argv[0]);
                return COMMAND_LINE_ERROR;
            }
            break;
        case ':':
            // After ':' or '?', optopt holds the option letter concerned.
            fprintf(stderr, "ERROR, Option -%c requires an operand\n\n", optopt);
            printUsage(argv[0]);
            return COMMAND_LINE_ERROR;
        default:
            fprintf(stderr, "ERROR, Unrecognized option: -%c\n\n", optopt);
            printUsage(argv[0]);
            return COMMAND_LINE_ERROR;
        }
    }
    return COMMAND_LINE_RUN;
}

void closeLogStream() {
    // stdout and stderr are left open, as they were not opened here.
    if (logStreamIsFile && commandLineOptions.logStream) fclose(commandLineOptions.logStream);
    // Both fields are reset, so a second call does nothing.
    commandLineOptions.logStream = nullptr;
    logStreamIsFile = false;
}

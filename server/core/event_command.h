// The one way configured event commands and device hooks reach the shell: placeholders are
// filled in as literal text, then the command runs through /bin/sh.
#pragma once

#include <span>
#include <string>
#include <string_view>

struct CommandPlaceholder {
    const char* name;  // as written in the command, dollars included: "$CLIENT_ID$"
    const char* value; // inserted as literal text; null leaves the placeholder as configured
};

// One pass over the configured command: every placeholder found there is replaced by its
// value, quoted for the context it stands in so that the shell takes every character
// literally: bare (also inside $(...), `...` and ${...}) as one single-quoted word, inside
// "..." with \ " $ ` escaped, inside '...' by closing the quote around a single-quoted word,
// inside "${...}" as a nested "...", inside a comment with line breaks turned into blanks.
// Inserted text is never searched again, so a value holding a placeholder stays as it is.
// Names are tried in table order. The command is one line (configuration values are).
std::string expandCommandTemplate(std::string_view commandTemplate,
                                  std::span<const CommandPlaceholder> placeholders);

// Runs `command` with /bin/sh -c and waits for it (default signal mask and dispositions for
// the child). Returns 0 with *waitStatus filled, or the errno of a failed start.
int runShellCommand(const char* command, int* waitStatus);

// Test seam: the shell that runs commands (null restores /bin/sh).
void setShellForTesting(const char* path);

// The one way configured event commands and device hooks reach the shell: placeholders are
// filled in so that each value is taken literally, then the command runs through /bin/sh.
#pragma once

#include <span>
#include <string>
#include <string_view>

struct CommandPlaceholder {
    const char* name;  // as written in the command, dollars included: "$CLIENT_ID$"
    const char* value; // taken as literal text; null leaves the placeholder as configured
};

// One pass over the configured command. No value is ever spliced into shell text: each
// placeholder found is replaced by a reference to a variable of the command's shell, quoted
// for the context it stands in (bare, also inside $(...), `...` and the word of ${...}: as
// "${v}" (v: tl_placeholder_ and the table position); inside "...": ${v}; inside '...': by closing
// the quote around "${v}"; inside a comment: left as written), and a first line assigns each
// referenced value to its variable as a single-quoted word. The analysis follows nested
// substitutions and backquotes (with their escapes), case patterns, parameter forms, arithmetic and
// here-documents. Where it cannot be sure that a value stays one literal word (arithmetic, a ${...}
// name or non-POSIX form, a here-document body, forms the shells read differently, text left
// unterminated), it logs an error and returns "exit 126", so the configured command does not run.
// Values are never searched for placeholders, so a value holding one stays as it is.
// Names are tried in table order.
std::string expandCommandTemplate(std::string_view commandTemplate,
                                  std::span<const CommandPlaceholder> placeholders);

// Runs `command` with /bin/sh -c and waits for it (default signal mask and dispositions for
// the child). Returns 0 with *waitStatus filled, or the errno of a failed start.
int runShellCommand(const char* command, int* waitStatus);

// Test seam: the shell that runs commands (null restores /bin/sh).
void setShellForTesting(const char* path);

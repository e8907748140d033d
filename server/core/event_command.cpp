#include "core/event_command.h"

#include "core/process.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

const char* shellPath = "/bin/sh";

// Where a position of the command stands, as the shell will read it.
enum class Context { Code, Substitution, Backquote, Single, Double, Parameter, Comment };

struct Frame {
    Context context;
    int parens; // open '(' inside a $( ... )
};

bool isCode(Context context) {
    return context == Context::Code || context == Context::Substitution ||
           context == Context::Backquote;
}

bool endsWord(char c) {
    return strchr(" \t\n;&|()<>", c) != nullptr;
}

std::string singleQuotedWord(std::string_view value) {
    std::string word = "'";
    for (char c : value) {
        if (c == '\'')
            word += "'\\''";
        else
            word += c;
    }
    word += '\'';
    return word;
}

std::string escapedForDoubleQuotes(std::string_view value, const char* special) {
    std::string text;
    for (char c : value) {
        if (strchr(special, c)) text += '\\';
        text += c;
    }
    return text;
}

// True when the parameter expansion on top of `stack` stands inside double quotes.
bool parameterIsDoubleQuoted(const std::vector<Frame>& stack) {
    for (size_t i = stack.size() - 1; i-- > 0;) {
        if (stack[i].context != Context::Parameter) return stack[i].context == Context::Double;
    }
    return false;
}

std::string literalFor(std::string_view value, const std::vector<Frame>& stack) {
    std::string text;
    switch (stack.back().context) {
    case Context::Code:
    case Context::Substitution:
    case Context::Backquote:
        text = singleQuotedWord(value);
        break;
    case Context::Single:
        text = "'" + singleQuotedWord(value) + "'";
        break;
    case Context::Double:
        text = escapedForDoubleQuotes(value, "\\\"$`");
        break;
    case Context::Parameter:
        // Inside "${...}" the shells differ on single quotes but agree on nested "...".
        text = parameterIsDoubleQuoted(stack)
                   ? "\"" + escapedForDoubleQuotes(value, "\\\"$`") + "\""
                   : singleQuotedWord(value);
        break;
    case Context::Comment:
        // Only a line break ends a comment.
        text = value;
        for (char& c : text) {
            if (c == '\n') c = ' ';
        }
        break;
    }
    // Each enclosing `...` takes one level of \ ` $ escapes off before its command is read.
    for (size_t i = stack.size(); i-- > 0;) {
        if (stack[i].context == Context::Backquote) text = escapedForDoubleQuotes(text, "\\`$");
    }
    return text;
}

const CommandPlaceholder* placeholderAt(std::string_view text,
                                        std::span<const CommandPlaceholder> placeholders) {
    for (const CommandPlaceholder& placeholder : placeholders) {
        if (text.starts_with(placeholder.name)) return &placeholder;
    }
    return nullptr;
}

bool hasBackquote(const std::vector<Frame>& stack) {
    for (const Frame& frame : stack) {
        if (frame.context == Context::Backquote) return true;
    }
    return false;
}

} // namespace

std::string expandCommandTemplate(std::string_view commandTemplate,
                                  std::span<const CommandPlaceholder> placeholders) {
    std::string out;
    std::vector<Frame> stack{{Context::Code, 0}};
    bool wordStart = true;
    size_t i = 0;
    auto copy = [&](size_t count) {
        count = std::min(count, commandTemplate.size() - i);
        out.append(commandTemplate.substr(i, count));
        i += count;
    };
    auto push = [&](Context context, size_t count) {
        copy(count);
        stack.push_back({context, 0});
        wordStart = true;
    };
    auto pop = [&](size_t count) {
        copy(count);
        stack.pop_back();
        wordStart = false;
    };
    while (i < commandTemplate.size()) {
        std::string_view rest = commandTemplate.substr(i);
        char c = rest[0];
        char next = rest.size() > 1 ? rest[1] : '\0';
        Frame& top = stack.back();
        if (c == '$') {
            if (const CommandPlaceholder* placeholder = placeholderAt(rest, placeholders)) {
                size_t length = strlen(placeholder->name);
                if (placeholder->value) {
                    // A '$' just before would otherwise join the value: $'...', $name.
                    Context context = top.context;
                    if (out.ends_with('$') && context != Context::Single &&
                        context != Context::Comment)
                        out += "\"\"";
                    out += literalFor(placeholder->value, stack);
                    i += length;
                } else {
                    copy(length);
                }
                wordStart = false;
                continue;
            }
        }
        switch (top.context) {
        case Context::Code:
        case Context::Substitution:
        case Context::Backquote:
            if (c == '\\') {
                copy(2);
            } else if (c == '\'') {
                push(Context::Single, 1);
            } else if (c == '"') {
                push(Context::Double, 1);
            } else if (c == '`') {
                if (top.context == Context::Backquote)
                    pop(1);
                else
                    push(Context::Backquote, 1);
                continue;
            } else if (c == '$' && next == '(') {
                push(Context::Substitution, 2);
                continue;
            } else if (c == '$' && next == '{') {
                push(Context::Parameter, 2);
            } else if (c == '#' && wordStart) {
                push(Context::Comment, 1);
            } else if (c == '(' && top.context == Context::Substitution) {
                ++top.parens;
                copy(1);
            } else if (c == ')' && top.context == Context::Substitution) {
                if (top.parens == 0) {
                    pop(1);
                    continue;
                }
                --top.parens;
                copy(1);
            } else {
                copy(1);
            }
            if (isCode(stack.back().context)) wordStart = endsWord(c);
            break;
        case Context::Single:
            if (c == '\'')
                pop(1);
            else
                copy(1);
            break;
        case Context::Double:
        case Context::Parameter:
            if (c == '\\')
                copy(2);
            else if (c == '"' && top.context == Context::Double)
                pop(1);
            else if (c == '}' && top.context == Context::Parameter)
                pop(1);
            else if (c == '"')
                push(Context::Double, 1);
            else if (c == '\'' && top.context == Context::Parameter &&
                     !parameterIsDoubleQuoted(stack))
                push(Context::Single, 1);
            else if (c == '`')
                push(Context::Backquote, 1);
            else if (c == '$' && next == '(')
                push(Context::Substitution, 2);
            else if (c == '$' && next == '{')
                push(Context::Parameter, 2);
            else
                copy(1);
            break;
        case Context::Comment:
            if (c == '\n') {
                copy(1);
                stack.pop_back();
                wordStart = true;
            } else if (c == '`' && hasBackquote(stack)) {
                stack.pop_back(); // the quote ends the enclosing `...`: read it there
            } else {
                copy(1);
            }
            break;
        }
    }
    return out;
}

int runShellCommand(const char* command, int* waitStatus) {
    const char* argv[] = {shellPath, "-c", command, nullptr};
    return spawnAndWait(argv, waitStatus);
}

void setShellForTesting(const char* path) {
    shellPath = path ? path : "/bin/sh";
}

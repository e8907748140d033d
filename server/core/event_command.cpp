/*
 * Turns a configured command text with placeholders into shell text in which values appear only as
 * quoted variables. expandCommandTemplate runs one Expander over it: level walks the text with a
 * stack of open quotes and expansions, insert writes a reference that suits the current context,
 * and assignments builds the line that sets the variables. The body of a `...` goes back through
 * level on the same object, so refusals and doubts add up across nesting. If a value's place
 * cannot be judged, the result is a command that only exits with a failure status.
 */
#include "core/event_command.h"

#include "core/log.h"
#include "core/process.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* shellPath = "/bin/sh";

// Values reach the shell only through variables of the command's own shell, assigned from
// single-quoted words in a first line that we write; the configured text only ever gets a
// reference to them. The shell never parses a value as code, whatever its context.
constexpr const char* VARIABLE_PREFIX = "tl_placeholder_";
// Stands in for a refused command, so a caller that runs the result gets a shell that ends at once
// with status 126.
constexpr const char* REFUSED_COMMAND = "exit 126";

// Where a position of the command stands, as the shell reads it.
enum class Context { Code, Substitution, Single, Double, Parameter, Arithmetic, Comment };
// Where the reading of a `case` command stands.
enum class CaseStep { Subject, In, Pattern, Arm };
// Of a ${...}: the name, the word of a POSIX operator, or any other form.
enum class ParameterPart { Name, Word, Other };

// One open construct on the stack of level. A code frame keeps its word and case state while
// quotes or expansions are open above it, so a word such as a"b c"d stays one word.
struct Frame {
    explicit Frame(Context context) : context(context) {}
    Context context;
    bool quoted = false; // Parameter: inside "..."
    ParameterPart part = ParameterPart::Name;
    int parens = 0;           // Substitution, Arithmetic: '(' still open
    bool commandStart = true; // code: the next word may be a reserved word
    std::vector<CaseStep> cases;
    bool patternSeen = false; // the innermost case has a word in its current pattern list
    std::string word;         // code: the word being read, while it is plain text
    bool inWord = false;
    bool plainWord = true;
};

// A document announced by << whose body has not been read yet. The delimiter is held without its
// quotes and backslashes, the form its closing line is compared with.
struct HereDocument {
    std::string delimiter;
    bool stripTabs;
};

// Nothing can be escaped inside '...', so a quote in the value closes the word, adds \' and opens
// it again: it's becomes 'it'\''s'.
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

// One more level of `...`: the shell takes exactly these escapes off before reading the body.
std::string escapedForBackquotes(std::string_view text, bool doubleQuoted) {
    std::string escaped;
    for (char c : text) {
        // A body text "$x" is written as "\$x", or as \"\$x\" when the `...` stands in double
        // quotes; the shell takes the backslashes off and reads "$x" again.
        if (c == '\\' || c == '`' || c == '$' || (doubleQuoted && c == '"')) escaped += '\\';
        escaped += c;
    }
    return escaped;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// A NUL counts as an end too, since strchr also finds the terminator of its string.
bool endsDelimiter(char c) {
    return strchr(" \t\n;&|()<>", c) != nullptr;
}

// After these words another reserved word may follow directly, as esac does in "case x in a) if b;
// then c; fi esac". Without fi in the list that esac would be read as an argument and the case
// would seem open.
bool keepsCommandStart(const std::string& word) {
    static const char* const words[] = {"if",    "then", "else", "elif", "do", "while",
                                        "until", "!",    "{",    "}",    "fi", "done"};
    for (const char* w : words)
        if (word == w) return true;
    return false;
}

// Text read there may be evaluated as arithmetic (bash runs $(...) in array subscripts), or
// names a parameter: no value may stand there.
bool feedsArithmetic(const std::vector<Frame>& stack) {
    // The whole stack counts, not just its top: in $(( $(echo 1) )) the inner command stands in a
    // Substitution frame, yet its output becomes arithmetic.
    for (const Frame& frame : stack) {
        if (frame.context == Context::Arithmetic ||
            (frame.context == Context::Parameter && frame.part != ParameterPart::Word))
            return true;
    }
    return false;
}

class Expander {
  public:
    // The span only borrows the placeholders, so the array must outlive the Expander. `used` has
    // one flag for each of them, at the same index.
    explicit Expander(std::span<const CommandPlaceholder> placeholders)
        : placeholders(placeholders), used(placeholders.size(), false) {}

    // One level of the command: the whole text, or the body of one `...`, escapes taken off.
    // `unsafe`: an enclosing level feeds this one's output to arithmetic.
    std::string level(std::string_view text, bool unsafe);

    // Why the command cannot run (empty: it can).
    std::string refusal() const {
        if (!refused.empty()) return refused;
        // A doubt matters only once a value was inserted. A command with $'a\n' and no placeholder
        // still runs, while the same text with a value in it is refused.
        if (!uncertain.empty() && inserted) return uncertain;
        return "";
    }

    // The first line that assigns every value referenced.
    std::string assignments() const {
        std::string line;
        for (size_t i = 0; i < placeholders.size(); i++) {
            // Skipping an unused value keeps the numbering: if only the second is referenced, the
            // line holds just tl_placeholder_2, the name insert wrote.
            if (!used[i]) continue;
            if (!line.empty()) line += ' ';
            line += VARIABLE_PREFIX + std::to_string(i + 1) + "=" +
                    singleQuotedWord(placeholders[i].value);
        }
        return line;
    }

    bool insertedAny() const { return inserted; }

  private:
    // The first reason is kept and reported. level stops at its next step after a refusal, but
    // goes on after a doubt.
    void refuse(const std::string& why) {
        if (refused.empty()) refused = why;
    }
    void doubt(const char* why) {
        if (uncertain.empty()) uncertain = why;
    }
    const CommandPlaceholder* placeholderAt(std::string_view text) const;
    void insert(std::string& out, const std::vector<Frame>& stack, bool unsafe, size_t index);
    void wordEnded(Frame& frame);
    size_t backquote(std::string_view text, size_t at, bool doubleQuoted, bool unsafe,
                     std::string& out);
    size_t hereDocumentOperator(std::string_view text, size_t at, std::string& out,
                                std::vector<HereDocument>& pending);
    size_t hereDocumentBodies(std::string_view text, size_t at, std::string& out,
                              std::vector<HereDocument>& pending);

    std::span<const CommandPlaceholder> placeholders;
    std::vector<bool> used;
    bool inserted = false;
    std::string refused;
    std::string uncertain;
};

const CommandPlaceholder* Expander::placeholderAt(std::string_view text) const {
    // The first name that matches wins, so of two names where one begins the other, the longer
    // must be listed first to be found.
    for (const CommandPlaceholder& placeholder : placeholders) {
        if (text.starts_with(placeholder.name)) return &placeholder;
    }
    return nullptr;
}

void Expander::insert(std::string& out, const std::vector<Frame>& stack, bool unsafe,
                      size_t index) {
    const char* name = placeholders[index].name;
    // Quoting is no help here: bash evaluates the content of a variable used in arithmetic, so
    // even a quoted reference could run code from the value.
    if (unsafe || feedsArithmetic(stack)) {
        refuse(std::string(name) + " stands in arithmetic or in a parameter expansion's name");
        return;
    }
    std::string variable = std::string("${") + VARIABLE_PREFIX + std::to_string(index + 1) + "}";
    Context context = stack.back().context;
    // A '$' just before would otherwise join the reference: $"...", $${...}.
    if (out.ends_with('$') && context != Context::Single) out += "\"\"";
    switch (context) {
    case Context::Double:
        // The surrounding quotes already protect the reference; another pair would close them and
        // leave the value open to splitting.
        out += variable;
        break;
    case Context::Single:
        // Closes the single quotes, adds the reference in double quotes and reopens them, because
        // nothing expands inside '...'. With a placeholder between a and b, 'a b' style text
        // becomes 'a '"${tl_placeholder_1}"' b'.
        out += "'\"" + variable + "\"'";
        break;
    default: // code, and the word of a ${...} (quoted or not: the shells agree on nested "...")
        out += "\"" + variable + "\"";
        break;
    }
    used[index] = true;
    inserted = true;
}

// A word of code has ended: follow the reserved words that decide what a ')' means.
void Expander::wordEnded(Frame& frame) {
    // Separators call this even when no word came before. Without the test, the second blank in
    // "case  x in" would pass for the subject.
    if (!frame.inWord) return;
    std::string word = std::move(frame.word);
    bool plain = frame.plainWord;
    frame.word.clear();
    frame.inWord = false;
    frame.plainWord = true;
    // The steps for "case x in a) b;; esac": case pushes Subject, x moves it to In, in to Pattern,
    // the ')' to Arm, the ';;' back to Pattern, and esac removes it.
    CaseStep* step = frame.cases.empty() ? nullptr : &frame.cases.back();
    if (step && *step == CaseStep::Subject) {
        *step = CaseStep::In;
        return;
    }
    if (step && *step == CaseStep::In) {
        if (plain && word == "in") {
            *step = CaseStep::Pattern;
            frame.patternSeen = false;
        } else {
            doubt("a case without its 'in'");
        }
        return;
    }
    if (step && *step == CaseStep::Pattern) {
        // esac closes the case only as the first word of a pattern list; in "a|esac)" it is an
        // ordinary pattern, as patternSeen is already true.
        if (!frame.patternSeen && plain && word == "esac") {
            frame.cases.pop_back();
            frame.commandStart = false;
        } else {
            frame.patternSeen = true;
        }
        return;
    }
    // Only an unquoted word in command position is reserved: "echo case" and a quoted "case" open
    // nothing.
    if (frame.commandStart && plain) {
        if (word == "case") {
            frame.cases.push_back(CaseStep::Subject);
            frame.commandStart = false;
            return;
        }
        // The last arm may lack its ';;', so esac is also accepted where a command could start.
        if (word == "esac" && step) {
            frame.cases.pop_back();
            frame.commandStart = false;
            return;
        }
        if (keepsCommandStart(word)) return;
    }
    frame.commandStart = false;
}

// The `...` starting at `at`: its body is read up to the first unescaped '`' with one level
// of escapes taken off, as the shell does, and expanded as a level of its own.
size_t Expander::backquote(std::string_view text, size_t at, bool doubleQuoted, bool unsafe,
                           std::string& out) {
    std::string body;
    size_t j = at + 1;
    for (; j < text.size() && text[j] != '`'; j++) {
        char c = text[j];
        if (c == '\\' && j + 1 < text.size()) {
            char e = text[++j];
            // Other backslashes belong to the body and stay. A nested \` loses its backslash here,
            // so the recursive level finds it as the start of a `...` of its own.
            if (!(e == '$' || e == '`' || e == '\\' || (doubleQuoted && e == '"'))) body += c;
            body += e;
            continue;
        }
        body += c;
    }
    if (j >= text.size()) {
        // Without a closing '`' the text cannot be read as a level, so it is copied raw and a
        // placeholder with a value anywhere in it is refused.
        for (size_t k = at; k < text.size(); k++) {
            const CommandPlaceholder* placeholder = placeholderAt(text.substr(k));
            if (placeholder && placeholder->value)
                refuse(std::string(placeholder->name) + " stands in a `...` without its end");
        }
        out.append(text.substr(at));
        return text.size();
    }
    // The body starts with a fresh stack, so `unsafe` is the only trace of arithmetic around it.
    std::string expanded = level(body, unsafe);
    out += '`';
    out += escapedForBackquotes(expanded, doubleQuoted);
    out += '`';
    return j + 1;
}

// "<<" or "<<-" and the delimiter word at `at`: notes the document whose body follows the
// next line break.
size_t Expander::hereDocumentOperator(std::string_view text, size_t at, std::string& out,
                                      std::vector<HereDocument>& pending) {
    size_t i = at + 2;
    bool stripTabs = i < text.size() && text[i] == '-';
    if (stripTabs) i++;
    // The third '<' also ends the delimiter loop before it starts, leaving an empty delimiter;
    // this more exact doubt is noted first and therefore the one reported.
    if (i < text.size() && text[i] == '<') doubt("a '<<<' the shells read differently");
    while (i < text.size() && isBlank(text[i]))
        i++;
    std::string delimiter;
    while (i < text.size() && !endsDelimiter(text[i])) {
        char c = text[i];
        if (c == '$' || c == '`') doubt("a here-document delimiter with an expansion");
        if (c == '\\' && i + 1 < text.size()) {
            delimiter += text[i + 1];
            i += 2;
        } else if (c == '\'' || c == '"') {
            size_t end = text.find(c, i + 1);
            if (end == std::string_view::npos) end = text.size();
            delimiter.append(text.substr(i + 1, end - i - 1));
            i = std::min(end + 1, text.size());
        } else {
            delimiter += c;
            i++;
        }
    }
    if (delimiter.empty()) doubt("a here-document without its delimiter");
    // Bodies begin after the current line, so several operators on one line queue up here and are
    // read in the same order.
    pending.push_back({delimiter, stripTabs});
    // The operator and its word are copied as written; a placeholder in the delimiter is not
    // replaced, and its '$' has already raised a doubt.
    out.append(text.substr(at, i - at));
    return i;
}

// The bodies of the pending here-documents, from the start of the line at `at`. A value
// cannot be shown to stay literal there (the delimiter may turn expansions off), so none
// is taken.
size_t Expander::hereDocumentBodies(std::string_view text, size_t at, std::string& out,
                                    std::vector<HereDocument>& pending) {
    size_t i = at;
    for (const HereDocument& document : pending) {
        // Ends at the closing line or, if there is none, at the end of the text. The closing line
        // is scanned and copied like the others.
        while (i < text.size()) {
            size_t end = text.find('\n', i);
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = text.substr(i, end - i);
            for (size_t k = 0; k < line.size(); k++) {
                const CommandPlaceholder* placeholder = placeholderAt(line.substr(k));
                if (placeholder && placeholder->value)
                    refuse(std::string(placeholder->name) + " stands in a here-document");
            }
            out.append(text.substr(i, std::min(end + 1, text.size()) - i));
            i = std::min(end + 1, text.size());
            // Tabs are dropped only for the comparison with the delimiter; the line was copied
            // with them.
            if (document.stripTabs)
                while (!line.empty() && line[0] == '\t')
                    line.remove_prefix(1);
            if (line == document.delimiter) break;
        }
    }
    pending.clear();
    return i;
}

std::string Expander::level(std::string_view text, bool unsafe) {
    std::string out;
    // The bottom frame is never popped: a ')' in plain code at most lowers `parens`, so
    // stack.back() is valid throughout.
    std::vector<Frame> stack{Frame(Context::Code)};
    std::vector<HereDocument> pending;
    size_t i = 0;
    auto copy = [&](size_t count) {
        // Clamped, so callers may ask for two characters at the last one.
        count = std::min(count, text.size() - i);
        out.append(text.substr(i, count));
        i += count;
    };
    auto push = [&](Context context, size_t count) {
        copy(count);
        stack.push_back(Frame(context));
    };
    while (i < text.size() && refused.empty()) {
        std::string_view rest = text.substr(i);
        char c = rest[0];
        char next = rest.size() > 1 ? rest[1] : '\0';
        char third = rest.size() > 2 ? rest[2] : '\0';
        Frame& top = stack.back();
        bool code = top.context == Context::Code || top.context == Context::Substitution;
        // Taken before inWord is set below, since a '#' starts a comment only at the start of a
        // word: "a#b" is one word.
        bool wordStart = code && !top.inWord;
        if (code && !strchr(" \t\n;&|()<>", c)) {
            top.inWord = true;
            if (strchr("\\'\"`$", c)) top.plainWord = false;
        }
        // Placeholders are looked for before any shell syntax, so a name that looks like an
        // expansion is not parsed as one. A placeholder with a null value is copied as it stands.
        if (c == '$' && top.context != Context::Comment) {
            if (const CommandPlaceholder* placeholder = placeholderAt(rest)) {
                size_t length = strlen(placeholder->name);
                if (placeholder->value) {
                    insert(out, stack, unsafe, size_t(placeholder - placeholders.data()));
                    i += length;
                } else {
                    copy(length);
                }
                continue;
            }
        }
        // Expansions open the same way in code, in "...", in a ${...} word and in arithmetic.
        if (top.context != Context::Single && top.context != Context::Comment &&
            !(top.context == Context::Parameter && top.part == ParameterPart::Name)) {
            // Whether the shell treats this spot as double-quoted: inside "...", in arithmetic,
            // and in a ${...} that itself opened under quotes.
            bool quotedHere = top.context != Context::Code &&
                              top.context != Context::Substitution &&
                              !(top.context == Context::Parameter && !top.quoted);
            if (c == '\\') {
                if (code && next == '\n') doubt("a line continuation in code");
                // Taking both characters keeps an escaped quote from opening or closing anything,
                // and keeps a placeholder whose '$' is escaped from being replaced.
                copy(2);
                continue;
            }
            if (c == '`') {
                // bash takes no \" off a `...` inside "${...}", dash does.
                for (const Frame& frame : stack)
                    if (frame.context == Context::Parameter)
                        doubt("a `...` inside ${...} the shells read differently");
                i = backquote(text, i, quotedHere, unsafe || feedsArithmetic(stack), out);
                continue;
            }
            // Has to come before the test for "$(", which would match the same text.
            if (c == '$' && next == '(' && third == '(') {
                push(Context::Arithmetic, 3);
                continue;
            }
            if (c == '$' && next == '(') {
                push(Context::Substitution, 2);
                continue;
            }
            if (c == '$' && next == '{') {
                push(Context::Parameter, 2);
                // The new frame is reached through stack.back(), because the push may have moved
                // the frames and left `top` dangling.
                stack.back().quoted = quotedHere;
                continue;
            }
        }
        switch (top.context) {
        case Context::Code:
        case Context::Substitution:
            if (c == '\'') {
                push(Context::Single, 1);
            } else if (c == '"') {
                push(Context::Double, 1);
            } else if (c == '$' && next == '\'') {
                // $'...' is a quote of its own in bash, '$' and '...' in dash: alike unless
                // a backslash is inside.
                size_t end = rest.find('\'', 2);
                if (end == std::string_view::npos ||
                    rest.substr(2, end - 2).find('\\') != std::string_view::npos)
                    doubt("a $'...' the shells read differently");
                // Copied in one piece, so placeholders inside are left as written.
                copy(end == std::string_view::npos ? rest.size() : end + 1);
            } else if (c == '$' && next == '"') {
                push(Context::Double, 2);
            } else if (c == '#' && wordStart) {
                // The '#' was counted as the start of a word above. Taking that back keeps the
                // line break after the comment from ending a word that does not exist.
                top.inWord = false;
                push(Context::Comment, 1);
            } else if (isBlank(c)) {
                wordEnded(top);
                copy(1);
            } else if (c == '\n') {
                wordEnded(top);
                copy(1);
                top.commandStart = true;
                // Only a line break in code starts the bodies; one inside quotes is handled by
                // another case and leaves them pending.
                if (!pending.empty()) i = hereDocumentBodies(text, i, out, pending);
            } else if (c == ';') {
                wordEnded(top);
                if (next == ';' || next == '&') {
                    if (next == '&' || third == '&') doubt("a ';&' the shells read differently");
                    // Closes the arm: what follows is a new pattern list or esac.
                    if (!top.cases.empty() && top.cases.back() == CaseStep::Arm) {
                        top.cases.back() = CaseStep::Pattern;
                        top.patternSeen = false;
                    }
                    copy(next == ';' && third == '&' ? 3 : 2);
                } else {
                    copy(1);
                }
                top.commandStart = true;
            } else if (c == '&' || c == '|') {
                wordEnded(top);
                copy(1);
                // In "a|b)" the '|' separates patterns, so no command starts after it. Elsewhere
                // "&&" and "||" pass through here one character at a time.
                if (top.cases.empty() || top.cases.back() != CaseStep::Pattern)
                    top.commandStart = true;
            } else if (c == '(') {
                wordEnded(top);
                if (!top.cases.empty() && top.cases.back() == CaseStep::Pattern) {
                    // One '(' may stand before a pattern list, as in "(a) b;;". It is not counted
                    // in `parens`, because the ')' that follows ends the pattern.
                    if (top.patternSeen) doubt("a '(' inside a case pattern");
                    copy(1);
                } else {
                    // At the start of a command bash reads "((" as arithmetic and dash as two
                    // nested subshells.
                    if (next == '(' && top.commandStart)
                        doubt("a '((' the shells read differently");
                    top.parens++;
                    copy(1);
                    top.commandStart = true;
                }
            } else if (c == ')') {
                wordEnded(top);
                // The pattern is tested first: in $(case x in a) b;; esac) the first ')' only
                // opens the arm, and the second, with the case removed and `parens` at 0, ends the
                // substitution.
                if (!top.cases.empty() && top.cases.back() == CaseStep::Pattern) {
                    if (!top.patternSeen) doubt("an empty case pattern");
                    top.cases.back() = CaseStep::Arm;
                    top.commandStart = true;
                    copy(1);
                } else if (top.context == Context::Substitution && top.parens == 0) {
                    if (!top.cases.empty()) doubt("a $(...) that ends inside a case");
                    copy(1);
                    stack.pop_back();
                } else {
                    if (top.parens > 0) top.parens--;
                    copy(1);
                    top.commandStart = false;
                }
            } else if (c == '<' || c == '>') {
                wordEnded(top);
                if (c == '<' && next == '<')
                    i = hereDocumentOperator(text, i, out, pending);
                else
                    copy(1);
            } else {
                if (!strchr("\\'\"`$", c)) top.word += c;
                copy(1);
            }
            break;
        case Context::Single:
            // A backslash means nothing here, so the next quote always ends the string.
            if (c == '\'') stack.pop_back();
            copy(1);
            break;
        case Context::Double:
            // Escaped quotes were consumed above, so this one closes the string.
            if (c == '"') stack.pop_back();
            copy(1);
            break;
        case Context::Parameter:
            if (c == '}') {
                copy(1);
                stack.pop_back();
            } else if (top.part == ParameterPart::Name) {
                // ${x%%y} reads x as the name and %% as the operator, and y is a word that may
                // hold a value. A '$' gets here as a special parameter, as in ${$}, because the
                // expansion block skips the name part.
                bool first = top.word.empty();
                if (isalnum(static_cast<unsigned char>(c)) || c == '_' ||
                    (first && strchr("@*#?-$!", c))) {
                    top.word += c;
                    copy(1);
                } else if (c == ':' && next && strchr("-=?+", next)) {
                    top.part = ParameterPart::Word;
                    copy(2);
                } else if (!first && strchr("-=?+#%", c)) {
                    top.part = ParameterPart::Word;
                    copy(next == c && (c == '#' || c == '%') ? 2 : 1);
                } else {
                    // Forms such as ${x:1} or ${x[1]} stay Other until their '}', so
                    // feedsArithmetic refuses a value anywhere inside.
                    top.part = ParameterPart::Other;
                    copy(1);
                }
            } else if (c == '"') {
                push(Context::Double, 1);
            } else if (c == '\'' && !top.quoted) {
                push(Context::Single, 1);
            } else {
                if (c == '\'') doubt("a quote inside \"${...}\" the shells read differently");
                copy(1);
            }
            break;
        case Context::Arithmetic:
            if (c == '(') {
                top.parens++;
                copy(1);
            } else if (c == ')' && top.parens > 0) {
                top.parens--;
                copy(1);
            } else if (c == ')') {
                // In $(( (1+2)*3 )) the inner pair is counted in `parens`, so the end must be
                // "))". A single ')' at depth 0, as in $((a); b), suggests a subshell inside
                // $(...).
                if (next != ')') doubt("a $((...) that may be a command substitution");
                copy(2);
                stack.pop_back();
            } else if (c == '"') {
                push(Context::Double, 1);
            } else {
                if (c == '\'') doubt("a quote inside arithmetic");
                copy(1);
            }
            break;
        case Context::Comment:
            if (c == '\n')
                stack.pop_back(); // the line break is read as code
            else
                copy(1);
            break;
        }
    }
    if (stack.back().context == Context::Comment) stack.pop_back();
    // The text may end without a separator, and a final esac has to close its case before the
    // check below.
    wordEnded(stack.back());
    if (stack.size() != 1 || !stack.back().cases.empty() || !pending.empty())
        doubt("a quote, expansion or case without its end");
    return out;
}

} // namespace

std::string expandCommandTemplate(std::string_view commandTemplate,
                                  std::span<const CommandPlaceholder> placeholders) {
    Expander expander(placeholders);
    std::string command = expander.level(commandTemplate, false);
    std::string refusal = expander.refusal();
    // The log gets the configured text and the placeholder's name, but not the values.
    if (!refusal.empty()) {
        logError("Refused to run a command whose placeholder cannot be kept literal (%s): %.*s",
                 refusal.c_str(), int(commandTemplate.size()), commandTemplate.data());
        return REFUSED_COMMAND;
    }
    if (!expander.insertedAny()) return command;
    // The line break makes the assignments a command of their own. On the same line, as in x=1
    // echo "$x", the reference would be expanded before x is set.
    return expander.assignments() + "\n" + command;
}

int runShellCommand(const char* command, int* waitStatus) {
    // The whole command is one argument after -c, so the shell parses it as a script; the null
    // ends the list.
    const char* argv[] = {shellPath, "-c", command, nullptr};
    return spawnAndWait(argv, waitStatus);
}

// Keeps the pointer, not a copy, so the path must stay valid while commands run; null restores
// /bin/sh.
void setShellForTesting(const char* path) {
    shellPath = path ? path : "/bin/sh";
}

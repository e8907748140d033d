/*
 * Exercises a process-wide configuration store through its free functions: loading an ini file,
 * reading with environment expansion, editing, saving by replacing the file, and a background
 * writer thread. The store, the environment and the captured log outlive a single call, so the
 * fixture prepares them before a test and afterwards stops the writer, saves and frees the store,
 * then deletes the temporary directory, in that order. A typical test loads a file, changes
 * entries, saves and compares the bytes on disk. Where a load or save might hang, exhaust memory
 * or be killed, it runs in a forked child and the parent judges it by exit status, pipe or file
 * content.
 */
#include "captured_log.h"
#include "core/config_store.h"
#include "core/host_path.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened yields an empty string, the same as an empty file. The writer tests
// rely on this when they poll for a file that the first save has yet to create.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Truncates in place, so an existing file keeps its mode and a link is written through. The stream
// closes on return, so the text is in the file before the caller loads it.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Follows links, and the mask drops the file type but keeps the permission, setuid, setgid and
// sticky bits. A path that cannot be examined gives 0, which differs from the modes the tests
// expect.
mode_t modeOf(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// Polls generously: the writer thread runs on its own schedule on a loaded machine.
bool waitFor(const std::function<bool()>& done) {
    // 600 pauses of 100 ms bound the wait at about a minute. The call after the loop catches a
    // condition that came true during the last pause.
    for (int i = 0; i < 600; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

// A temporary directory, a captured log and a store that is saved and freed afterwards.
class ConfigStore : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X's with the name it picked, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/tl-config-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        setenv("TL_TEST_PORT", "7575", 1);
        setenv("TL_TEST_EMPTY", "", 1);
        setenv("TL_TEST_ONE", "1", 1);
        setenv("TL_TEST_INNER", "in", 1);
        // No shell is involved, so the value really holds the text ${TL_TEST_INNER}. Expanding
        // TL_TEST_OUTER therefore brings in a further reference, which tests that expansion
        // continues into inserted text.
        setenv("TL_TEST_OUTER", "<${TL_TEST_INNER}>", 1);
        // Both of the next variables refer to themselves and can never be fully expanded.
        // Replacing the reference in this one leaves a reference and one more x, so the text grows
        // slowly; in the next one a reference becomes two, so it doubles.
        setenv("TL_TEST_SELF", "${TL_TEST_SELF}x", 1);
        setenv("TL_TEST_TWICE", "${TL_TEST_TWICE}${TL_TEST_TWICE}", 1);
        unsetenv("TL_TEST_UNSET");
    }
    void TearDown() override {
        // The writer goes first so that no thread saves while the store is freed or the directory
        // removed. The period is then set to 5, so that the 1 used by the thread tests does not
        // carry over, and the final save runs while the directory still exists.
        stopConfigWriter();
        setConfigWriterPeriodForTesting(5);
        finalSaveAndFreeConfiguration();
        // With an error_code the filesystem calls report failure without throwing, so a test that
        // has already removed something does not fail again during cleanup.
        std::error_code ignored;
        fs::permissions(dir, fs::perms::owner_all, ignored);
        fs::remove_all(dir, ignored);
    }
    std::string logText() { return capture.text(); }
    bool logged(const std::string& text) { return logText().find(text) != std::string::npos; }
    // Loads `text` as the configuration file config.ini of the temporary directory.
    std::string load(const std::string& text) {
        // The name is fixed, so a second load in the same test overwrites the first file. Tests
        // that load in a loop depend on the new load replacing the entries of the one before.
        std::string path = dir + "/config.ini";
        writeFile(path, text);
        EXPECT_EQ(loadConfiguration(path.c_str(), 1), 1);
        return path;
    }
    std::string value(const char* key) { return getRawProperty(key, nullptr).value_or("<none>"); }

    CapturedLog capture;
    std::string dir;
};

TEST_F(ConfigStore, FirstEntryWinsIgnoringCaseAndSetLeavesOneAtTheEnd) {
    // The keys differ only in case where they repeat, '#' starts an ordinary key rather than a
    // comment, and a line that begins with '=' has the empty string as its key.
    std::string path = load("A=1\nServerName=First\nB=2\nservername=second\nno equals sign\n"
                            "#c=3\n=empty key\n");
    EXPECT_EQ(value("SERVERNAME"), "First");
    EXPECT_EQ(value("servername"), "First");
    EXPECT_EQ(value("#c"), "3");
    EXPECT_EQ(value(""), "empty key");
    // Setting drops both spellings and appends one entry spelled as passed in. That is why
    // ServerName=New follows the empty key in the saved text instead of standing between A and B.
    ASSERT_TRUE(setProperty("ServerName", "New"));
    EXPECT_EQ(value("SERVERNAME"), "New");
    ASSERT_TRUE(saveConfigurationIfDirty());
    // The line without '=' is gone: a save writes the entries only.
    EXPECT_EQ(readFile(path), "A=1\nB=2\n#c=3\n=empty key\nServerName=New\n");
}

TEST_F(ConfigStore, LinesAreSplitAtTheFirstEqualsAndNeverTrimmed) {
    // Far longer than a typical fixed line buffer, so a reader that cut lines into pieces would
    // lose part of the value.
    std::string longValue(100000, 'v');
    // Only '\n' ends a line, so "Flag=1\r\n" gives the value "1\r". The key ends at the first '=',
    // so "Eq=a=b=c" gives "a=b=c", and blanks belong to the key or value they touch, so " Spaced "
    // is found but "Spaced" is not.
    load("Flag=1\r\nEq=a=b=c\n Spaced = v \nLong=" + longValue + "\nEmpty=\nLast=no newline");
    struct Case {
        const char* key;
        std::string expect;
    } cases[] = {
        {"Flag", "1\r"},     {"Eq", "a=b=c"}, {" Spaced ", " v "},    {"Spaced", "<none>"},
        {"Long", longValue}, {"Empty", ""},   {"Last", "no newline"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(value(c.key), c.expect) << c.key;
}

TEST_F(ConfigStore, LoadReportsMissingPresentAndUnreadableFiles) {
    std::string missing = dir + "/missing.ini";
    // A missing file counts as a successful load of an empty configuration, hence 1. The path is
    // remembered so that a later save knows where to create the file.
    EXPECT_EQ(loadConfiguration(missing.c_str(), 1), 1);
    EXPECT_TRUE(logged("Creating default configuration " + missing + "\n"));
    EXPECT_FALSE(logged("Using configuration"));
    EXPECT_EQ(configurationPath(), missing);
    EXPECT_FALSE(fs::exists(missing)); // created by the first save only

    std::string present = dir + "/present.ini";
    writeFile(present, "K=v\n");
    EXPECT_EQ(loadConfiguration(present.c_str(), 1), 1);
    EXPECT_TRUE(logged("LOG_INFO    Using configuration " + present + "\n"));
    EXPECT_EQ(value("K"), "v");

    // A directory opens for reading but cannot be read: that is a failure, not an empty file.
    EXPECT_EQ(loadConfiguration(dir.c_str(), 1), 0);
    EXPECT_TRUE(logged("LOG_ERR     Error 21 loading config file " + dir + ", (Is a directory)\n"));
    // The K read from present.ini just before is gone too: a failed load leaves no entries of the
    // previous configuration behind.
    EXPECT_EQ(value("K"), "<none>");

    // A plain file used as a directory gives ENOTDIR, 20 on Linux. It must not be taken for the
    // missing file above, which is accepted as a new configuration.
    writeFile(dir + "/plain", "");
    std::string underFile = dir + "/plain/config.ini";
    EXPECT_EQ(loadConfiguration(underFile.c_str(), 1), 0);
    EXPECT_TRUE(
        logged("LOG_ERR     Error 20 loading config file " + underFile + ", (Not a directory)\n"));
}

TEST_F(ConfigStore, AnnounceZeroLogsNoInfoLines) {
    // Both loads succeed, one on the path that creates a default and one on the path that uses an
    // existing file. With announce set to 0 the whole log has to stay empty, not just lack one of
    // the two lines.
    std::string missing = dir + "/missing.ini";
    EXPECT_EQ(loadConfiguration(missing.c_str(), 0), 1);
    writeFile(dir + "/present.ini", "K=v\n");
    EXPECT_EQ(loadConfiguration((dir + "/present.ini").c_str(), 0), 1);
    EXPECT_EQ(logText(), "");
}

TEST_F(ConfigStore, DefaultPathIsBesideTheExecutableThenHomeThenHere) {
    fs::create_directories(dir + "/root/proc/self");
    fs::create_directories(dir + "/bin");
    fs::create_directories(dir + "/home");
    // The host root set below makes the store look up /proc/self/exe under the temporary
    // directory. The link's target does not exist, which is enough because only the directory part
    // of its text is used.
    fs::create_symlink(dir + "/bin/tlusbd", dir + "/root/proc/self/exe");
    setHostRootForTesting(dir + "/root");
    // HOME and the working directory belong to the whole process, so both are saved here and
    // restored at the end. The value is copied into a string because the pointer from getenv may
    // not survive the setenv below.
    const char* savedHome = getenv("HOME");
    std::string home = savedHome ? savedHome : "";
    fs::path savedCwd = fs::current_path();

    EXPECT_EQ(loadConfiguration(nullptr, 1), 1);
    EXPECT_EQ(configurationPath(), dir + "/bin/config.ini");
    // Opened for appending, so created, and private like any new configuration file.
    EXPECT_EQ(modeOf(dir + "/bin/config.ini"), mode_t(0600));

    // The executable's directory cannot hold the file: HOME.
    fs::remove(dir + "/root/proc/self/exe");
    // blocker is a plain file, so no config.ini can be opened beneath it. The link itself is
    // readable, which separates this fallback to HOME from the next one, where the link is missing
    // and a warning is expected.
    writeFile(dir + "/blocker", "");
    fs::create_symlink(dir + "/blocker/tlusbd", dir + "/root/proc/self/exe");
    setenv("HOME", (dir + "/home").c_str(), 1);
    EXPECT_EQ(loadConfiguration(nullptr, 1), 1);
    EXPECT_EQ(configurationPath(), dir + "/home/config.ini");

    // No link to read: a warning, then HOME; without HOME the working directory.
    fs::remove(dir + "/root/proc/self/exe");
    EXPECT_EQ(loadConfiguration(nullptr, 1), 1);
    EXPECT_TRUE(logged("LOG_WARNING Warning, cannot lookup the exe path, 2 (No such file or "
                       "directory) (defaulting to HOME)\n"));
    EXPECT_EQ(configurationPath(), dir + "/home/config.ini");
    unsetenv("HOME");
    // Without HOME the path is the relative "config.ini", so the test moves into the temporary
    // directory first and the file is looked for there.
    fs::current_path(dir);
    EXPECT_EQ(loadConfiguration(nullptr, 1), 1);
    EXPECT_TRUE(logged("LOG_WARNING Warning, tried finding HOME directory but that also failed, "
                       "config.ini will be loaded from pwd\n"));
    EXPECT_EQ(configurationPath(), "config.ini");

    fs::current_path(savedCwd);
    if (savedHome) setenv("HOME", home.c_str(), 1);
    setHostRootForTesting("");
    // Gives the store an absolute path in the temporary directory again. Otherwise it would keep
    // the relative "config.ini", which after the return to the saved directory names a file
    // outside the test.
    loadConfiguration((dir + "/after.ini").c_str(), 0);
}

TEST_F(ConfigStore, ExpandsEnvironmentReferences) {
    // Names of 63 and 64 characters sit on either side of the longest variable name that is
    // expanded: the first is replaced by its value, the second stays in the text as written,
    // though both variables are set.
    std::string name63(63, 'N'), name64(64, 'L');
    setenv(name63.c_str(), "sixty-three", 1);
    setenv(name64.c_str(), "sixty-four", 1);
    load("");
    // Only a complete ${name} is a reference. An unclosed one, a '}' that comes before the "${"
    // and a bare $NAME stay as they are, while text taken from a variable is expanded in turn:
    // ${TL_TEST_OUTER} becomes <${TL_TEST_INNER}> and then <in>.
    struct Case {
        std::string stored;
        std::string expect;
    } cases[] = {
        {"${TL_TEST_PORT}", "7575"},
        {"port ${TL_TEST_PORT} and ${TL_TEST_PORT}!", "port 7575 and 7575!"},
        {"a${TL_TEST_EMPTY}b", "ab"},
        {"${TL_TEST_PORT", "${TL_TEST_PORT"},
        {"}${TL_TEST_PORT", "}${TL_TEST_PORT"},
        {"$TL_TEST_PORT {x}", "$TL_TEST_PORT {x}"},
        {"${TL_TEST_OUTER}", "<in>"},
        {"${TL_TEST_PORT}:${TL_TEST_OUTER}", "7575:<in>"},
        {"${" + name63 + "}", "sixty-three"},
        {"${" + name64 + "}", "${" + name64 + "}"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(setProperty("Key", c.stored));
        EXPECT_EQ(getProperty("Key", nullptr).value_or("<none>"), c.expect) << c.stored;
        EXPECT_EQ(value("Key"), c.stored); // the raw getter never expands
    }
    // A variable that is set but empty expands to nothing without a warning, and so do the texts
    // left unexpanded. The warning belongs to a variable that is not set at all.
    EXPECT_FALSE(logged("Did not find"));
    EXPECT_EQ(getProperty("Missing", "${TL_TEST_PORT}/x"), "7575/x"); // the default too
    EXPECT_EQ(getProperty("Missing", nullptr), std::nullopt);
    unsetenv(name63.c_str());
    unsetenv(name64.c_str());
}

TEST_F(ConfigStore, UnsetVariableExpandsToNothingWithAWarning) {
    load("Port=[${TL_TEST_UNSET}]\n");
    EXPECT_EQ(getProperty("Port", nullptr), "[]");
    EXPECT_TRUE(logged("LOG_WARNING Did not find environment variable 'TL_TEST_UNSET' for "
                       "property 'Port'\n"));
}

TEST_F(ConfigStore, SelfReferenceStopsExpanding) {
    load("Self=${TL_TEST_SELF}\nTwice=${TL_TEST_TWICE}\n");
    for (const char* key : {"Self", "Twice"}) {
        std::optional<std::string> got = getProperty(key, nullptr);
        ASSERT_TRUE(got);
        // The limit is 2 MiB, or 2097152 bytes. The reference ${TL_TEST_TWICE} has 16 characters,
        // so doubling fills that after 17 rounds, since 16 * 2^17 = 2^21. The partly expanded text
        // is still returned, and the warning tells why it ends there.
        EXPECT_LE(got->size(), size_t(2) << 20) << key;
        EXPECT_TRUE(logged(std::string("Warning, stopped expanding property '") + key + "'"));
    }
}

TEST_F(ConfigStore, BooleansAreTrueOnlyForTheTextOne) {
    // The comparison is with the exact text "1" after expansion. A file with CRLF line ends
    // therefore turns Flag=1 into "1\r", which is false, whereas Var is true because its variable
    // holds "1".
    load("One=1\nCrLf=1\r\nZeroOne=01\nBlank=1 \nWord=true\nZero=0\nVar=${TL_TEST_ONE}\n");
    struct Case {
        const char* key;
        bool expect;
    } cases[] = {{"One", true},   {"CrLf", false}, {"ZeroOne", false}, {"Blank", false},
                 {"Word", false}, {"Zero", false}, {"Var", true},      {"Missing", false}};
    for (const Case& c : cases)
        EXPECT_EQ(getBoolProperty(c.key), c.expect) << c.key;
    // The default is a text and passes the same test as a stored value: "1" is true, "0" and null
    // are false. It applies to an absent key only, so the stored 0 wins over the default "1" in
    // the last check.
    EXPECT_TRUE(getBoolPropertyOr("Missing", "1"));
    EXPECT_FALSE(getBoolPropertyOr("Missing", "0"));
    EXPECT_FALSE(getBoolPropertyOr("Missing", nullptr));
    EXPECT_FALSE(getBoolPropertyOr("Zero", "1"));
}

TEST_F(ConfigStore, IntegersConvertLikeStrtolAndSaturate) {
    // Conversion skips leading blanks, takes a sign and stops at the first other character:
    // "42abc" gives 42, and "abc" or an empty value gives 0. The default serves an absent key
    // alone, not a value that is no number. 99999999999 does not fit 32 bits and becomes
    // 2147483647, and its negative becomes -2147483648.
    load("Digits=42abc\nLetters=abc\nSpaced= \t-17\nPlus=+5\nHuge=99999999999\n"
         "Tiny=-99999999999\nEmpty=\nVar=${TL_TEST_PORT}\nMax=2147483647\nMin=-2147483648\n");
    struct Case {
        const char* key;
        int32_t defaultValue;
        int32_t expect;
    } cases[] = {
        {"Digits", 1, 42},     {"Letters", 1, 0},      {"Spaced", 1, -17},
        {"Plus", 1, 5},        {"Huge", 1, INT32_MAX}, {"Tiny", 1, INT32_MIN},
        {"Empty", 1, 0},       {"Var", 1, 7575},       {"Max", 1, INT32_MAX},
        {"Min", 1, INT32_MIN}, {"Missing", 9, 9},      {"Missing", INT32_MIN, INT32_MIN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(getIntProperty(c.key, c.defaultValue), c.expect) << c.key;
    EXPECT_FALSE(logged("invalid value"));
}

TEST_F(ConfigStore, UnstorableTextsAreRefusedAndChangeNothing) {
    std::string path = load("Name=old\n");
    // Brings the store to a clean state first, so that the save further down can only write if one
    // of the refused calls marked it changed.
    ASSERT_TRUE(saveConfigurationIfDirty());
    // The texts with a NUL are built with an explicit length, because a plain literal would end at
    // the NUL and arrive as an ordinary, storable text.
    struct Case {
        std::string key;
        std::string value;
    } refused[] = {
        {"Name", "a\nInjected=1"}, {"Name", "a\rb"}, {"Name", std::string("a\0b", 3)},
        {"Na\nme", "v"},           {"Na\rme", "v"},  {std::string("N\0", 2), "v"},
        {"Name=x", "v"},
    };
    for (const Case& c : refused) {
        // Each pair has one text that cannot be stored, so the two checks never both pass. The
        // flag is true for a key, where '=' is refused as well: the key "Name=x" would come back
        // from a file as the key Name.
        EXPECT_FALSE(isStorableConfigText(c.key, true) && isStorableConfigText(c.value, false));
        EXPECT_FALSE(setProperty(c.key, c.value));
    }
    EXPECT_EQ(value("Name"), "old");
    // Changes the file behind the store's back. A save that wrote anything would replace this text
    // with Name=old.
    writeFile(path, "untouched\n");
    EXPECT_TRUE(saveConfigurationIfDirty());
    EXPECT_EQ(readFile(path), "untouched\n"); // nothing was marked changed

    // '=' is allowed in a value because a line is split at its first '=', so the value is read
    // back whole.
    EXPECT_TRUE(isStorableConfigText("a=b", false));
    EXPECT_TRUE(isStorableConfigText("", true));
    struct ClientCase {
        const char* text;
        bool accepted;
    } client[] = {{"plain text", true}, {"$HOME", true}, {"${HOME}", false},     {"a${", false},
                  {"$ {x}", true},      {"{$}", true},   {"line\nbreak", false}, {"a=b", true}};
    // Text from a client must be storable and must not contain "${" anywhere, not even unclosed,
    // as in "a${". A '$' and a '{' that are not adjacent in that order cannot start a reference
    // and are accepted.
    for (const ClientCase& c : client)
        EXPECT_EQ(isClientConfigText(c.text), c.accepted) << c.text;
}

// An edit starts from the value readers see, the first entry's, and leaves one entry of the key
// at the end of the store.
TEST_F(ConfigStore, UpdateStartsFromTheFirstEntryAndLeavesOne) {
    // The callback edits the value in place and returns true to have it stored. It captures
    // nothing; the text to append comes through the user pointer, which is why the callers cast
    // away const from a literal that is only read here.
    auto append = [](std::string& value, void* user) {
        value += ",";
        value += static_cast<const char*>(user);
        return true;
    };
    // The append adds a comma even to an empty value, which shows where the edit started. With
    // "reverse=" first and "Reverse=b" later the result is ",c" and not "b,c", because an empty
    // first entry still counts as present. The value for an absent key is the starting text only
    // when no entry exists: "d1,d2" becomes "d1,d2,c".
    struct Case {
        const char* title;
        const char* file;
        const char* valueWhenAbsent;
        const char* saved;
    } cases[] = {
        {"one entry", "Reverse=a\nOther=x\n", nullptr, "Other=x\nReverse=a,c\n"},
        {"later entries of any case", "Reverse=a\nOther=x\nREVERSE=b\nreverse=d\n", nullptr,
         "Other=x\nReverse=a,c\n"},
        {"the first entry empty", "reverse=\nOther=x\nReverse=b\n", nullptr,
         "Other=x\nReverse=,c\n"},
        {"absent", "Other=x\n", nullptr, "Other=x\nReverse=,c\n"},
        {"absent, with a value for that", "Other=x\n", "d1,d2", "Other=x\nReverse=d1,d2,c\n"},
        {"present, the value for absent unused", "Reverse=a\nREVERSE=b\n", "d1,d2",
         "Reverse=a,c\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        std::string path = load(c.file);
        ASSERT_TRUE(updateProperty("Reverse", append, const_cast<char*>("c"), c.valueWhenAbsent));
        ASSERT_TRUE(saveConfigurationIfDirty());
        EXPECT_EQ(readFile(path), c.saved);
    }
}

TEST_F(ConfigStore, UpdateRefusesAnUnstorableEdit) {
    std::string path = load("Reverse=a\nOther=x\nREVERSE=b\n");
    auto append = [](std::string& value, void* user) {
        value += ",";
        value += static_cast<const char*>(user);
        return true;
    };
    // The edit itself runs and yields "a,d\nInjected=1", which a save would write as two lines, so
    // the result has to be checked after the callback. The next call fails on its key, which
    // contains '='.
    EXPECT_FALSE(updateProperty("Reverse", append, const_cast<char*>("d\nInjected=1")));
    EXPECT_FALSE(updateProperty("Re=verse", append, const_cast<char*>("d")));
    EXPECT_EQ(value("Reverse"), "a");
    EXPECT_TRUE(saveConfigurationIfDirty());
    // The later REVERSE=b is still there as well, so a refusal has to be decided before the
    // duplicates are dropped.
    EXPECT_EQ(readFile(path), "Reverse=a\nOther=x\nREVERSE=b\n");
}

TEST_F(ConfigStore, AnEditThatDeclinesLeavesTheStoreClean) {
    std::string path = load("Reverse=a\n");
    // Changes the text before it returns false, which shows that the edit works on a copy: the
    // changed text is thrown away.
    auto decline = [](std::string& value, void*) {
        value = "changed";
        return false;
    };
    // A declined edit is not an error, so the result is still true. For the absent key the default
    // is handed to the callback but not stored, as the raw getter confirms.
    EXPECT_TRUE(updateProperty("Reverse", decline, nullptr));
    EXPECT_TRUE(updateProperty("Absent", decline, nullptr, "default"));
    EXPECT_EQ(value("Reverse"), "a");
    EXPECT_FALSE(getRawProperty("Absent", nullptr));
    EXPECT_TRUE(saveConfigurationIfDirty());
    EXPECT_EQ(readFile(path), "Reverse=a\n");
}

TEST_F(ConfigStore, RemoveDropsEveryEntryOfTheKey) {
    std::string path = load("K=1\nOther=2\nk=3\n");
    // Matches keys without regard to case, as lookups do, so K=1 and k=3 both go. If only the
    // first were removed, k=3 would become visible as the value of K.
    removeProperty("K");
    EXPECT_EQ(value("k"), "<none>");
    ASSERT_TRUE(saveConfigurationIfDirty());
    EXPECT_EQ(readFile(path), "Other=2\n");
}

TEST_F(ConfigStore, NewFileIsPrivateAndAnExistingModeIsKept) {
    std::string fresh = dir + "/fresh.ini";
    ASSERT_EQ(loadConfiguration(fresh.c_str(), 1), 1);
    ASSERT_TRUE(setProperty("K", "v"));
    ASSERT_TRUE(saveConfigurationIfDirty());
    EXPECT_EQ(readFile(fresh), "K=v\n");
    EXPECT_EQ(modeOf(fresh), mode_t(0600));

    std::string shared = dir + "/shared.ini";
    writeFile(shared, "K=old\n");
    // The mode is set explicitly because the one writeFile creates depends on the umask. A save
    // puts a new file in place of the old one, so the old mode has to be carried over
    // deliberately.
    chmod(shared.c_str(), 0644);
    ASSERT_EQ(loadConfiguration(shared.c_str(), 1), 1);
    ASSERT_TRUE(setProperty("K", "new"));
    ASSERT_TRUE(saveConfigurationIfDirty());
    EXPECT_EQ(readFile(shared), "K=new\n");
    EXPECT_EQ(modeOf(shared), mode_t(0644));

    // No temporary file is left beside the target.
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir))
        files += entry.is_regular_file();
    EXPECT_EQ(files, 2u);
}

// A secret is stored like any value; a file that group or others can read is named, with its
// mode, in a warning that never holds the secret, and keeps that mode.
TEST_F(ConfigStore, SecretInAFileOthersCanReadIsWarnedAbout) {
    const std::string secret = "S3cr3tPin";
    // Only the read bits of group and others matter: 0640 and 0604 share a bit with 0044 and are
    // warned about, 0620 does not. A file that does not exist yet is created by the save as 0600,
    // so it needs no warning.
    struct Case {
        const char* title;
        mode_t mode; // 0: no file yet
        bool linked; // loaded through a link to the file
        bool warned;
    } cases[] = {
        {"private", 0600, false, false},
        {"group can read", 0640, false, true},
        {"others can read", 0604, false, true},
        {"everybody can read", 0644, false, true},
        {"group can only write", 0620, false, false},
        {"a link to a file others can read", 0644, true, true},
        {"no file yet", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // The index of the case in the array names its file, 0.ini, 1.ini and so on. A warning
        // from an earlier case therefore carries another path and cannot satisfy the search for
        // this one.
        std::string file = dir + "/" + std::to_string(&c - cases) + ".ini";
        if (c.mode) {
            writeFile(file, "K=v\n");
            ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        }
        std::string loaded = file;
        // The warning is expected to name the path that was configured, here the link, but to
        // judge and print the mode of the file behind it.
        if (c.linked) {
            loaded = file + ".link";
            fs::create_symlink(file, loaded);
        }
        ASSERT_EQ(loadConfiguration(loaded.c_str(), 1), 1);
        // The log grows across the cases, so the text so far is kept and its length cut off later
        // to leave what this case added.
        std::string before = logText();
        ASSERT_TRUE(setSecretProperty("SkylatchPin", secret));
        EXPECT_EQ(value("SkylatchPin"), secret);
        ASSERT_TRUE(saveConfigurationIfDirty());
        std::string added = logText().substr(before.size());
        char warning[512];
        snprintf(warning, sizeof warning,
                 "Warning, SkylatchPin is stored in %s, which group or others can read (mode %04o)",
                 loaded.c_str(), unsigned(c.mode));
        EXPECT_EQ(capture.hasLine("LOG_WARNING", warning), c.warned) << added;
        if (!c.warned) {
            // Beyond the missing warning, storing and saving a secret in a private file must log
            // nothing at all.
            EXPECT_EQ(added, "");
        }
        EXPECT_EQ(modeOf(file), c.mode ? c.mode : mode_t(0600));
        EXPECT_EQ(logText().find(secret), std::string::npos);
    }
}

TEST_F(ConfigStore, SaveThroughALinkReplacesTheFileItNames) {
    fs::create_directories(dir + "/real");
    writeFile(dir + "/real/config.ini", "K=old\n");
    fs::create_symlink(dir + "/real/config.ini", dir + "/link.ini");
    ASSERT_EQ(loadConfiguration((dir + "/link.ini").c_str(), 1), 1);
    ASSERT_TRUE(setProperty("K", "new"));
    ASSERT_TRUE(saveConfigurationIfDirty());
    // Replacing the link's own path would leave a plain file there and the old text in
    // real/config.ini, so the save has to find the link's target first.
    EXPECT_TRUE(fs::is_symlink(dir + "/link.ini"));
    EXPECT_EQ(readFile(dir + "/real/config.ini"), "K=new\n");
}

// Symbolic links are followed however they are written; the links stay links.
TEST_F(ConfigStore, SaveThroughLinksWritesTheFileTheyName) {
    fs::create_directories(dir + "/real");
    struct Case {
        const char* title;
        // The first link is the path that gets loaded. In the chain, "target.ini" is relative to
        // the directory that holds step.ini, so it means real/target.ini; resolving it against the
        // temporary directory would write the wrong file.
        std::vector<std::pair<std::string, std::string>> links; // link -> what it holds
        std::string written;
    } cases[] = {
        {"to a missing file", {{"dangling.ini", dir + "/real/new.ini"}}, "real/new.ini"},
        {"relative, in a chain",
         {{"chain.ini", "real/step.ini"}, {"real/step.ini", "target.ini"}},
         "real/target.ini"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        for (const auto& [link, target] : c.links)
            fs::create_symlink(target, dir + "/" + link);
        std::string configured = dir + "/" + c.links.front().first;
        ASSERT_EQ(loadConfiguration(configured.c_str(), 1), 1);
        ASSERT_TRUE(setProperty("K", c.title));
        ASSERT_TRUE(saveConfigurationIfDirty()) << logText();
        for (const auto& [link, target] : c.links)
            EXPECT_TRUE(fs::is_symlink(dir + "/" + link)) << link;
        EXPECT_EQ(readFile(dir + "/" + c.written), "K=" + std::string(c.title) + "\n");
    }
}

// Makes a file of a kind other than regular at `path`: a FIFO, a device node (a scratch node
// of the null device, made here) or a Unix socket.
void makeSpecialFile(const std::string& kind, const std::string& path) {
    // A failed ASSERT returns from this helper only; the calling test is marked failed but carries
    // on.
    if (kind == "FIFO") {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else if (kind == "device node") {
        // Creating a character device needs CAP_MKNOD on Linux; without it this assertion fails.
        ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    } else {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Strictly less leaves room for a terminating NUL, which the zero-initialised address
        // already holds after the copied path.
        ASSERT_LT(path.size(), sizeof address.sun_path);
        memcpy(address.sun_path, path.c_str(), path.size());
        // bind creates the socket's file, and that file stays after the descriptor is closed,
        // which is all the tests need.
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(fd);
    }
}

bool isKind(const std::string& kind, const std::string& path) {
    // Looks through links, so a link to a FIFO counts as a FIFO. A missing path is of no kind and
    // gives false.
    fs::file_status status = fs::status(path);
    if (kind == "FIFO") return fs::is_fifo(status);
    if (kind == "device node") return fs::is_character_file(status);
    return fs::is_socket(status);
}

// A configuration that stops being a regular file while the daemon runs is never replaced by
// a plain file: the save fails, the store stays dirty and a later save succeeds once the
// path names a regular file again. Through a link, the file it names is checked.
TEST_F(ConfigStore, SaveLeavesATargetThatIsNotARegularFileAlone) {
    for (std::string kind : {"FIFO", "device node", "socket"}) {
        for (bool linked : {false, true}) {
            SCOPED_TRACE(kind + (linked ? " behind a link" : ""));
            std::string target = dir + "/special";
            std::string path = linked ? dir + "/link.ini" : target;
            // The file has to be regular during the load, because a load of a special file is
            // refused. It is swapped for the special one only afterwards.
            writeFile(target, "K=old\n");
            if (linked) fs::create_symlink("special", path);
            ASSERT_EQ(loadConfiguration(path.c_str(), 1), 1);
            fs::remove(target);
            makeSpecialFile(kind, target);
            ASSERT_TRUE(setProperty("K", "new"));
            EXPECT_FALSE(saveConfigurationIfDirty());
            EXPECT_TRUE(
                logged("LOG_ERR     Error 95 updating " + path + ", Operation not supported\n"))
                << logText();
            EXPECT_TRUE(isKind(kind, target));
            if (linked) {
                EXPECT_TRUE(fs::is_symlink(path));
            }
            // The directory holds the special file and, in the linked round, the link. One entry
            // more would be a temporary file from the failed save.
            EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()),
                      linked ? 2 : 1)
                << "no temporary file left";

            fs::remove(target);
            writeFile(target, "K=old\n");
            // No property was set since the failure, so this save writes K=new only if the failed
            // one left the change pending.
            EXPECT_TRUE(saveConfigurationIfDirty()) << "still dirty, so saved now";
            EXPECT_EQ(readFile(target), "K=new\n");
            fs::remove(target);
            if (linked) fs::remove(path);
        }
    }
}

// Only a regular file is read: a FIFO would block start-up until a writer came, a device could
// read without end. None of them is opened.
TEST_F(ConfigStore, LoadRefusesPathsThatAreNotRegularFiles) {
    for (std::string kind : {"device node", "socket", "FIFO"}) {
        for (bool linked : {false, true}) {
            SCOPED_TRACE(kind + (linked ? " behind a link" : ""));
            std::string target = dir + "/special";
            std::string path = linked ? dir + "/link.ini" : target;
            makeSpecialFile(kind, target);
            if (linked) fs::create_symlink(target, path);
            // In a child, so that a load blocked in open() fails the test instead of hanging it.
            fflush(nullptr);
            pid_t child = fork();
            ASSERT_GE(child, 0);
            // The exit status turns the result round: 0 means that the load was refused, which is
            // what the test wants.
            if (child == 0) _exit(loadConfiguration(path.c_str(), 1) == 0 ? 0 : 1);
            int status = -1;
            // waitpid fills in status only once the child has ended, and a real status is not -1,
            // so -1 after the loop means the child is still blocked after about a minute. It is
            // then killed and reaped so that it does not outlive the test.
            for (int i = 0; i < 600 && waitpid(child, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (status == -1) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                ADD_FAILURE() << "the load did not return";
            }
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "refused";
            // Repeats the load in this process to check its log line. The FIFO is left to the
            // child, since a load that blocked here would hang the whole test.
            if (kind != "FIFO") {
                EXPECT_EQ(loadConfiguration(path.c_str(), 1), 0);
                EXPECT_TRUE(logged("LOG_ERR     Error 95 loading config file " + path +
                                   ", (Operation not supported)\n"))
                    << logText();
            }
            fs::remove(target);
            if (linked) fs::remove(path);
        }
    }
}

// A line whose buffer cannot grow is a failed load, not the end of the file: a 1 GiB file of
// NUL bytes without a line break, read under an address-space limit.
TEST_F(ConfigStore, AllocationFailureWhileReadingFailsTheLoad) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#endif
    std::string path = load("Early=1\n");
    { std::ofstream out(path, std::ios::app); }
    // Extends the file with zero bytes without writing them, so it takes little disk space.
    // Early=1 remains as a first, readable line, followed by a single line of almost 1 GiB.
    ASSERT_EQ(truncate(path.c_str(), off_t(1) << 30), 0);
    // The child's log and store are its own copies after the fork, so it sends both back through
    // this pipe.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        // The first number in statm is the size of the address space in pages. The limit is that
        // size plus 256 MiB: with 50000 pages of 4096 bytes it is 204800000 + 268435456 =
        // 473235456 bytes. Ordinary work fits, but a buffer for the long line does not. The limit
        // is set in the child so that the test process keeps its own.
        std::ifstream statm("/proc/self/statm");
        unsigned long pages = 0;
        statm >> pages;
        rlim_t limit = rlim_t(pages) * sysconf(_SC_PAGESIZE) + (rlim_t(256) << 20);
        rlimit bound{limit, limit};
        if (setrlimit(RLIMIT_AS, &bound) != 0) _exit(2);
        int loaded = loadConfiguration(path.c_str(), 1);
        std::string text = capture.text() + "|" + value("Early");
        [[maybe_unused]] ssize_t n = write(report[1], text.data(), text.size());
        _exit(loaded);
    }
    // The parent's copy of the write end has to be closed, or the read loop below would never see
    // the end of the data. Reading to that end before waiting also keeps the child from blocking
    // on a full pipe.
    close(report[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, size_t(n));
    close(report[0]);
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The child exits with the load's own result, so 0 is the refusal; 2 would mean that the limit
    // could not be set.
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    EXPECT_NE(text.find("LOG_ERR     Error 12 loading config file " + path +
                        ", (Cannot allocate memory)\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("|<none>")) << "nothing kept from a failed load";
}

TEST_F(ConfigStore, FinalSaveWritesAndFreesTheStore) {
    std::string path = dir + "/final.ini";
    ASSERT_EQ(loadConfiguration(path.c_str(), 1), 1);
    ASSERT_TRUE(setProperty("ServerName", "Final"));
    // TearDown calls this again, so it has to accept a store that is already freed. A read after
    // it finds no entry, as the last check shows.
    finalSaveAndFreeConfiguration();
    EXPECT_EQ(readFile(path), "ServerName=Final\n");
    EXPECT_EQ(value("ServerName"), "<none>");
}

TEST_F(ConfigStore, KilledSaveLeavesTheOldOrTheNewFileWhole) {
    // In memory where there is a tmpfs: a kill keeps what was written, so the disk's flushes,
    // slow on a busy machine, prove nothing here.
    std::string saves = dir;
    char pattern[] = "/dev/shm/tl-config-XXXXXX";
    if (mkdtemp(pattern)) saves = pattern;
    // Removes the in-memory directory even when an ASSERT leaves the test early. Its path is empty
    // when mkdtemp failed and the fixture's directory serves instead, which TearDown removes.
    struct Removed {
        std::string dir;
        ~Removed() {
            std::error_code ignored;
            if (!dir.empty()) fs::remove_all(dir, ignored);
        }
    } removed{saves == dir ? "" : saves};
    std::string path = saves + "/big.ini";
    const std::string original = "Original=1\n";
    // A megabyte a save: long enough a write that the kill lands inside one.
    constexpr size_t VALUE = 50000;
    // Builds the exact file a save should give: setting a key moves it to the end, so setting Key0
    // to Key19 in turn fixes their order. The size is 10 * 50006 + 10 * 50007 = 1000130 bytes for
    // either fill character.
    auto contentOf = [](char fill) {
        std::string text;
        for (int i = 0; i < 20; ++i)
            text += "Key" + std::to_string(i) + "=" + std::string(VALUE, fill) + "\n";
        return text;
    };
    const std::string first = contentOf('a'), second = contentOf('b');
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The temporary file a killed save left would read as a save under way.
        for (const auto& entry : fs::directory_iterator(saves))
            fs::remove(entry.path());
        writeFile(path, original);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        fflush(nullptr);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            if (loadConfiguration(path.c_str(), 0) != 1) _exit(2);
            // Saves 'a' and 'b' contents in turn until it is killed. Original is removed before
            // the first save, so its line belongs to neither expected content.
            for (long n = 0;; ++n) {
                char fill = n % 2 ? 'b' : 'a';
                for (int i = 0; i < 20; ++i)
                    setProperty("Key" + std::to_string(i), std::string(VALUE, fill));
                removeProperty("Original");
                saveConfigurationIfDirty();
                // Reports once the first save is complete. From then on the initial text is no
                // longer a valid state of the file, and the parent can insist on one of the two
                // contents.
                if (n == 0 && write(ready[1], "x", 1) != 1) _exit(3);
            }
        }
        // With this copy of the write end closed, a child that exits early makes the read return 0
        // and fail the assertion instead of blocking.
        close(ready[1]);
        char byte;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        // Kill while a save is under way (its temporary file exists), or at once should the
        // file itself ever be seen half written.
        auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
            struct stat info;
            // Both contents have the same size, so any other size means that the file was seen
            // partly written. This is checked on every pass, also during the delay below.
            if (stat(path.c_str(), &info) == 0 && size_t(info.st_size) != first.size()) break;
            // Holds the kill back by 5 ms per round, from 0 in the first to 25 ms in the last, so
            // that the rounds hit different saves.
            if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(5 * round))
                continue;
            bool saving = false;
            for (const auto& entry : fs::directory_iterator(saves))
                saving |= entry.path().filename().string().rfind("big.ini.", 0) == 0;
            if (saving) break;
        }
        kill(child, SIGKILL);
        int status;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Anything but death by signal means the child left on its own, by a failed load (2) or a
        // failed report (3), and proved nothing about saves.
        ASSERT_TRUE(WIFSIGNALED(status));
        std::string text = readFile(path);
        EXPECT_TRUE(text == first || text == second)
            << "file of " << text.size() << " bytes is neither save";
    }
}

// Adds nothing to the fixture; the separate suite name lets a test filter select the tests that
// run the writer thread.
class ConfigWriterThreads : public ConfigStore {};

TEST_F(ConfigWriterThreads, WriterSavesAChangeWithinItsPeriod) {
    std::string path = dir + "/written.ini";
    ASSERT_EQ(loadConfiguration(path.c_str(), 1), 1);
    setConfigWriterPeriodForTesting(1);
    startConfigWriter();
    ASSERT_TRUE(setProperty("ServerName", "Written"));
    // Waiting for the first text before the second change makes the writer save twice, so it has
    // to keep running after a save.
    EXPECT_TRUE(waitFor([&] { return readFile(path) == "ServerName=Written\n"; }));
    ASSERT_TRUE(setProperty("ServerName", "Again"));
    EXPECT_TRUE(waitFor([&] { return readFile(path) == "ServerName=Again\n"; }));
    stopConfigWriter();
    EXPECT_EQ(modeOf(path), mode_t(0600));
}

TEST_F(ConfigWriterThreads, FailedSaveStaysDirtyAndIsRetried) {
    fs::create_directories(dir + "/sub");
    std::string path = dir + "/sub/config.ini";
    ASSERT_EQ(loadConfiguration(path.c_str(), 1), 1);
    // The directory becomes a plain file, so no file can be made in it (root passes mode bits).
    fs::remove(dir + "/sub");
    writeFile(dir + "/sub", "");
    ASSERT_TRUE(setProperty("K", "v"));
    EXPECT_FALSE(saveConfigurationIfDirty());
    EXPECT_TRUE(logged("LOG_ERR     Error 20 updating " + path + ", Not a directory\n"));

    setConfigWriterPeriodForTesting(1);
    startConfigWriter();
    // The writer keeps failing on its own, then succeeds once the directory is back.
    EXPECT_TRUE(waitFor([&] {
        std::string text = logText();
        // The direct save above logged the first of these errors, so a second one must come from
        // the writer's own attempt.
        size_t first = text.find("Error 20 updating");
        return first != std::string::npos &&
               text.find("Error 20 updating", first + 1) != std::string::npos;
    }));
    fs::remove(dir + "/sub");
    fs::create_directories(dir + "/sub");
    EXPECT_TRUE(waitFor([&] { return readFile(path) == "K=v\n"; }));
    stopConfigWriter();
    // The writer has saved the change, so there is nothing left to write, and that counts as
    // success.
    EXPECT_TRUE(saveConfigurationIfDirty());
}

TEST_F(ConfigWriterThreads, ReadersAndWritersShareTheStore) {
    std::string path = dir + "/busy.ini";
    ASSERT_EQ(loadConfiguration(path.c_str(), 1), 1);
    setConfigWriterPeriodForTesting(1);
    startConfigWriter();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // Each thread has a key of its own, so whatever it reads back is a number it has set.
            // The default of -1 would appear only if a reader could see the moment between
            // dropping the old entry and appending the new one.
            std::string key = "Key" + std::to_string(t);
            for (int i = 0; i < 300; ++i) {
                setProperty(key, std::to_string(i));
                EXPECT_GE(getIntProperty(key.c_str(), -1), 0);
                getBoolProperty("Other");
            }
        });
    for (auto& thread : threads)
        thread.join();
    // The writer has to be stopped before the store is freed. The final save then writes whatever
    // changed after the writer's last pass.
    stopConfigWriter();
    finalSaveAndFreeConfiguration();
    // Entries stand in the order of their last change, which the threads decide.
    std::istringstream lines(readFile(path));
    std::set<std::string> saved;
    for (std::string line; std::getline(lines, line);)
        saved.insert(line);
    // Every thread ends with i = 299, so an older number here would be a lost update.
    EXPECT_EQ(saved, (std::set<std::string>{"Key0=299", "Key1=299", "Key2=299", "Key3=299"}));
}

} // namespace

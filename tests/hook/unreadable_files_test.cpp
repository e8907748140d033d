// The panel and the daemon's configuration when the path does not name a small regular file: a
// FIFO, a link to a device, a directory or a huge file fails the run at once, as the program.
#include "hook_fixture.h"
#include "yaml/regular_file.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kPanel[] = "/etc/qorusb/qorusb.yml";
constexpr char kCfg[] = "/opt/qoreusb/service/qorusbsh.cfg";

class UnreadableFiles : public HookWorld {
  protected:
    // Runs the program over the tree, killed after 60 s (status 124) should it block.
    int program(const std::string& arguments, std::string* err = nullptr) {
        std::string out;
        int rc = shell("TL_HOOK_ROOT=" + shellWord(root) + " timeout -s KILL 60 " +
                           TL_HOOK_TESTROOT_PATH " " + arguments + " 2>&1 </dev/null",
                       &out);
        if (err) *err = out;
        return rc;
    }
    // Puts a thing of `kind` at the logical path; the reason the program gives for it.
    std::string make(const std::string& logical, const std::string& kind) {
        std::string p = path(logical);
        unlink(p.c_str());
        if (kind == "fifo") {
            EXPECT_EQ(mkfifo(p.c_str(), 0644), 0);
        } else if (kind == "link to /dev/zero") {
            EXPECT_EQ(symlink("/dev/zero", p.c_str()), 0);
        } else if (kind == "directory") {
            EXPECT_EQ(mkdir(p.c_str(), 0755), 0);
        } else {
            // Valid YAML and valid configuration lines, only too long.
            writeFile(logical, "a: 1\n" + std::string(kRegularFileLimit, '#') + "\n");
            return "File too large";
        }
        return "not a regular file";
    }
    void remove(const std::string& logical) { shell("rm -rf " + shellWord(path(logical))); }
};

const char* const kKinds[] = {"fifo", "link to /dev/zero", "directory", "oversized file"};

TEST_F(UnreadableFiles, PanelFailsTheHooksAndTheGenerator) {
    writeFile(kCfg, "X=1\n");
    for (const char* kind : kKinds) {
        SCOPED_TRACE(kind);
        const std::string reason = make(kPanel, kind);
        const std::string file = path(kPanel);
        std::string err;
        EXPECT_EQ(program("qorusbsh-gen-env", &err), 1);
        EXPECT_EQ(err, "qorusbsh-gen-env: cannot load " + file + ": " + reason + "\n");
        EXPECT_EQ(program("clientDeauthorization 1 2 alice 10.0.0.7 5 6 1-1.2 nick"), 1);
        EXPECT_EQ(program("clientAuthorization 1 2 alice 10.0.0.7 5 '' 1-1.2 nick 9"), 0);
        auto events = this->events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_NE(events[0].find("10.0.0.7 [alice] failed to authorize to hub[undefined],port[0],"
                                 "alias[nick] - configuration error"),
                  std::string::npos)
            << events[0];
        remove(kPanel);
    }
}

TEST_F(UnreadableFiles, ConfigurationFailsTheGenerator) {
    writePanel("TessaralinkConfiguration: {TCPPort: 17602}\n");
    for (const char* kind : kKinds) {
        SCOPED_TRACE(kind);
        const std::string reason = make(kCfg, kind);
        std::string err;
        EXPECT_EQ(program("qorusbsh-gen-env", &err), 1);
        EXPECT_EQ(err, "qorusbsh-gen-env: cannot read " + path(kCfg) + ": " + reason + "\n");
        EXPECT_NE(access(path("/opt/qoreusb/service/qorusbsh.env").c_str(), F_OK), 0);
        remove(kCfg);
    }
}

// In the run itself, the panel's load failure is the log line with the reason.
TEST_F(UnreadableFiles, LoadFailureLine) {
    const std::string reason = make(kPanel, "directory");
    EXPECT_EQ(run("clientDeauthorization", {"1", "2", "alice", "10.0.0.7", "5", "6", "1-1.2", "n"}),
              1);
    const std::string file = path(kPanel);
    EXPECT_EQ(logLines(), std::vector<std::string>{"3 cannot load " + file + ": " + reason});
}

} // namespace

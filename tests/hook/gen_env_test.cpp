// qorusbsh-gen-env, run as the program over a temporary tree: TLS placement, configuration
// line edits, the environment file and the nickname export.
#include "front/front_settings.h"
#include "hook_fixture.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// These three are logical paths: readFile and writeFile take them as they are, but direct system
// calls need path() to land inside the temporary tree.
constexpr char kCfg[] = "/opt/qoreusb/service/qorusbsh.cfg";
constexpr char kEnv[] = "/opt/qoreusb/service/qorusbsh.env";
constexpr char kFront[] = "/opt/qoreusb/service/linkseal.conf";

// A test writes the panel and the configuration file, runs generate() and reads back what the
// program left in the tree. The configuration file must exist even if empty, since the generator
// fails without it.
class GenEnv : public HookWorld {
  protected:
    // Runs the generator; its exit status, standard error into *err.
    int generate(std::string* err = nullptr) {
        std::string out;
        // Both output streams end up in the captured text, so a test comparing it exactly also
        // notices anything unexpected on standard output.
        int rc = shell("TL_HOOK_ROOT=" + shellWord(root) +
                           " " TL_HOOK_TESTROOT_PATH " qorusbsh-gen-env 2>&1",
                       &out);
        if (err) *err = out;
        return rc;
    }
    void installFrontEnd() { writeFile("/usr/bin/linkseal", "#!/bin/sh\n", 0755); }
    bool exists(const std::string& logical) { return access(path(logical).c_str(), F_OK) == 0; }
    std::string envLine(const std::string& name) {
        std::string env = readFile(kEnv);
        size_t at = env.find(name + "=");
        return at == std::string::npos ? "<none>" : env.substr(at, env.find('\n', at) - at);
    }
};

// TLS ends up in one of three places: in the front-end, which gets its own file while the daemon
// loses its SSL lines; in the daemon, with no front-end file; or nowhere, with neither.
TEST_F(GenEnv, TlsPlacement) {
    struct Case {
        const char* ssl;  // SSLEnabled value, or nullptr for absent
        const char* port; // TCPPort value, or nullptr for absent
        bool frontEnd;
        bool frontEndFile;
        const char* message; // standard error
    };
    // The front-end listens on 17601 itself, so that port cannot be its backend as well. 0 and
    // 70000 lie outside the TCP range and "word" is no number. Without a front-end installed the
    // daemon keeps SSL silently, and without a TCPPort the backend is 17602.
    const Case cases[] = {
        {"true", "7575", true, true, ""},
        {"true", "17601", true, false,
         "qorusbsh-gen-env: TCPPort '17601' unusable for linkseal, SSL stays in tlusbd\n"},
        {"true", "0", true, false,
         "qorusbsh-gen-env: TCPPort '0' unusable for linkseal, SSL stays in tlusbd\n"},
        {"true", "70000", true, false,
         "qorusbsh-gen-env: TCPPort '70000' unusable for linkseal, SSL stays in tlusbd\n"},
        {"true", "word", true, false,
         "qorusbsh-gen-env: TCPPort 'word' unusable for linkseal, SSL stays in tlusbd\n"},
        {"true", "7575", false, false, ""},
        {"yes", nullptr, true, true, ""},
        {nullptr, "7575", true, false, ""},
        {"0", "7575", true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ssl ? c.ssl : "-") + " " + (c.port ? c.port : "-") +
                     (c.frontEnd ? " front-end" : ""));
        // The previous row may have installed the front-end, so each row starts without it.
        unlink(path("/usr/bin/linkseal").c_str());
        if (c.frontEnd) installFrontEnd();
        // An old file must be either replaced or removed; left behind, it would show up as "stale"
        // or as still existing.
        writeFile(kFront, "stale\n");
        std::string panel = "TessaralinkConfiguration:\n";
        if (c.ssl) panel += std::string("  SSLEnabled: ") + c.ssl + "\n";
        if (c.port) panel += std::string("  TCPPort: ") + c.port + "\n";
        writePanel(panel);
        writeFile(kCfg, "ServerName=hub\nSSLCert=/old.pem\nSSLPort=1\n");
        std::string err;
        EXPECT_EQ(generate(&err), 0);
        EXPECT_EQ(err, c.message);
        const bool tlsOn = c.ssl && std::string(c.ssl) != "0";
        if (c.frontEndFile) {
            EXPECT_EQ(readFile(kCfg), "ServerName=hub\n");
            EXPECT_EQ(readFile(kFront),
                      std::string("# written by qorusbsh-gen-env: SSL is on in the panel\n"
                                  "listen = 0.0.0.0:17601\nbackend = local:") +
                          (c.port ? c.port : "17602") + "\ncert = /etc/qorusb/qorusbTL.pem\n");
        } else if (tlsOn) {
            // The placeholders are written literally; the environment file carries SSLCert and
            // SSLPort with the actual values.
            EXPECT_EQ(readFile(kCfg), "ServerName=hub\nSSLCert=${SSLCert}\nSSLPort=${SSLPort}\n");
            EXPECT_FALSE(exists(kFront));
        } else {
            EXPECT_EQ(readFile(kCfg), "ServerName=hub\n");
            EXPECT_FALSE(exists(kFront));
        }
        // The panel's port is passed on as written, even when it was refused for the front-end:
        // 70000 still appears here.
        EXPECT_EQ(envLine("TLTCPPort"), std::string("TLTCPPort=") + (c.port ? c.port : "17602"));
    }
}

// The front-end's own configuration reader takes the generated file.
TEST_F(GenEnv, FrontEndReadsItsFile) {
    installFrontEnd();
    writePanel("TessaralinkConfiguration: {SSLEnabled: true, TCPPort: 7575}\n");
    writeFile(kCfg, "");
    ASSERT_EQ(generate(), 0);
    // Defaults go in first because the loader is given a struct to fill in; the checks below then
    // cover the three keys that the generator writes.
    FrontSettings settings;
    settingsDefaults(&settings);
    ASSERT_EQ(settingsLoadFile(path(kFront).c_str(), &settings), 0);
    EXPECT_STREQ(settings.listen, "0.0.0.0:17601");
    EXPECT_STREQ(settings.backend, "local:7575");
    EXPECT_STREQ(settings.cert, "/etc/qorusb/qorusbTL.pem");
}

TEST_F(GenEnv, LinesAreEditedInPlace) {
    writePanel("TessaralinkConfiguration: {SSLEnabled: true, TCPPort: 7575}\n");
    // Keys match in any case and with blanks or tabs around the equals sign. The first SSLCert
    // line keeps its spacing and comment and loses only its old value and the carriage return; the
    // second, sslcert, is dropped. The quotes around 17601 go with the value.
    const std::string cfg = "# tlusbd settings\nSSLCert = /old/path.pem   # the certificate\r\n"
                            "ServerName=hub\nsslcert=/second.pem\nSSLPort\t=\t'17601' # quoted\n"
                            "not a key line\n";
    writeFile(kCfg, cfg);
    EXPECT_EQ(generate(), 0);
    EXPECT_EQ(readFile(kCfg), "# tlusbd settings\nSSLCert = ${SSLCert}   # the certificate\n"
                              "ServerName=hub\nSSLPort\t=\t${SSLPort} # quoted\nnot a key line\n");
    // A file that needs no change is not touched.
    struct stat before, after;
    ASSERT_EQ(stat(path(kCfg).c_str(), &before), 0);
    // File times advance in coarse steps, so without a pause a rewrite could leave the same
    // nanoseconds. The inode check catches a file replaced by renaming, which the time alone might
    // not.
    usleep(20000);
    EXPECT_EQ(generate(), 0);
    ASSERT_EQ(stat(path(kCfg).c_str(), &after), 0);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(GenEnv, EnvironmentValues) {
    struct Case {
        const char* value; // HideClientInfo, or nullptr for absent
        const char* expected;
    };
    // The value's YAML type decides, not its text: 0 is off, but the quoted '0' is a non-empty
    // string and so on. Null and an absent key are off, an empty list is on.
    const Case cases[] = {{"false", "0"}, {"0", "0"}, {"0.0", "0"},  {"no", "0"}, {"'0'", "1"},
                          {nullptr, "0"}, {"~", "0"}, {"true", "1"}, {"2", "1"},  {"[]", "1"}};
    writeFile(kCfg, "");
    for (const Case& c : cases) {
        std::string panel = "TessaralinkConfiguration:\n  UseAVAHI: 1\n";
        if (c.value) panel += std::string("  HideClientInfo: ") + c.value + "\n";
        writePanel(panel);
        EXPECT_EQ(generate(), 0);
        EXPECT_EQ(envLine("TLHideClientInfo"), std::string("TLHideClientInfo=") + c.expected)
            << (c.value ? c.value : "absent");
    }
    // This is the file of the last row, "[]", hence the 1 for TLHideClientInfo; the port and
    // server name are the defaults, as the panel sets neither.
    EXPECT_EQ(readFile(kEnv), "TLHideClientInfo=1\nTLTCPPort=17602\nTLServerName=qorusb\n"
                              "TLUseAVAHI=1\nSSLCert=/etc/qorusb/qorusbTL.pem\nSSLPort=17601\n");
}

TEST_F(GenEnv, HostileServerNameStaysLiteral) {
    writeFile(kCfg, "");
    // This file would appear if a shell ever ran the command substitution in the server name.
    const std::string marker = path("/ran");
    // YAML turns \r and \n inside the double quotes into two control characters, and each becomes
    // an underscore, giving "it's__next".
    writePanel("TessaralinkConfiguration:\n  ServerName: \"Hub $(touch " + marker +
               ") `x` it's\\r\\nnext\"\n  TCPPort: 1234\n");
    EXPECT_EQ(generate(), 0);
    std::string out;
    // The file is sourced by a real shell, which is where faulty quoting of $(...), backticks or
    // the apostrophe would take effect.
    ASSERT_EQ(shell("set -a; . " + shellWord(path(kEnv)) +
                        "; printf '%s|%s' \"$TLServerName\" \"$TLTCPPort\"",
                    &out),
              0);
    EXPECT_EQ(out, "Hub $(touch " + marker + ") `x` it's__next|1234");
    EXPECT_FALSE(exists("/ran"));
}

TEST_F(GenEnv, NicknamesExported) {
    // Each nickname becomes four fields: name, ffff, ffff and the port path without its
    // punctuation, so 1-1.4 gives 114 and 2-3 gives 23. Commas separate fields, so the one in
    // "Desk, left" turns into an underscore, as does the newline. An empty nickname and another
    // group are passed over silently, an unusable path with a message.
    writePanel(R"(PCBConfiguration:
- ports:
  - {groupName: hub, devPath: 1-1.4, nickname: "Desk, left"}
  - {groupName: hub, devPath: 1-1.5, nickname: 12}
  - {groupName: hub, devPath: 1-1.6, nickname: ''}
  - {groupName: other, devPath: 1-1.7, nickname: Kept out}
  - {groupName: hub, devPath: '1-1.8,x', nickname: Bad}
- ports:
  - {groupName: hub, devPath: 2-3, nickname: "Two\nlines"}
)");
    // The first matching line is replaced whole, including its trailing comment, and the duplicate
    // in lower case is removed.
    writeFile(kCfg, "DeviceNicknames=old,ffff,ffff,11 # old\nA=1\ndevicenicknames=x\n");
    std::string err;
    EXPECT_EQ(generate(&err), 0);
    EXPECT_EQ(err,
              "qorusbsh-gen-env: skipping nickname of devPath '1-1.8,x': not a hub port path\n");
    EXPECT_EQ(
        readFile(kCfg),
        "DeviceNicknames=Desk_ left,ffff,ffff,114,12,ffff,ffff,115,Two_lines,ffff,ffff,23\nA=1\n");
    // With no nickname left to export the line goes away altogether.
    writePanel("PCBConfiguration: []\n");
    EXPECT_EQ(generate(), 0);
    EXPECT_EQ(readFile(kCfg), "A=1\n");
}

TEST_F(GenEnv, LinkedConfigurationStaysALink) {
    writePanel("TessaralinkConfiguration: {SSLEnabled: true}\n");
    writeFile("/data/real.cfg", "X=1\n", 0640);
    // Replacing the path by renaming a new file over it would turn the link into a plain file; the
    // edit has to reach the target and keep its mode 0640. Keys not yet present are appended at
    // the end.
    ASSERT_EQ(symlink(path("/data/real.cfg").c_str(), path(kCfg).c_str()), 0);
    EXPECT_EQ(generate(), 0);
    struct stat st;
    ASSERT_EQ(lstat(path(kCfg).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(path("/data/real.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(readFile("/data/real.cfg"), "X=1\nSSLCert=${SSLCert}\nSSLPort=${SSLPort}\n");
}

// The failures follow the order of reading: no panel, a panel that is a list and not a mapping,
// then no configuration file. The environment file must not exist after any of them.
TEST_F(GenEnv, Failures) {
    std::string err;
    EXPECT_EQ(generate(&err), 1);
    EXPECT_EQ(err, "qorusbsh-gen-env: cannot load " + path("/etc/qorusb/qorusb.yml") +
                       ": No such file or directory\n");
    writePanel("[1]\n");
    EXPECT_EQ(generate(&err), 1);
    EXPECT_EQ(err, "qorusbsh-gen-env: cannot load " + path("/etc/qorusb/qorusb.yml") + ": \n");
    writePanel("a: 1\n");
    EXPECT_EQ(generate(&err), 1);
    EXPECT_EQ(err, "qorusbsh-gen-env: cannot read " + path(kCfg) + ": No such file or directory\n");
    EXPECT_FALSE(exists(kEnv));
}

} // namespace

// The program's entry, run as a process: link names, ".sh" cuts, the hook as first argument,
// unknown hooks, usage and short argument lists, with hostile values as single arguments.
#include "hook_fixture.h"
#include "hooks.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The result is the last path component with one trailing ".sh" removed: "dir.sh/hook.sh" gives
// "hook", because the ".sh" in the directory does not count. A doubled ending is kept whole, so
// "a.sh.sh" stays as it is, and "x.shy" only resembles the ending. A path with nothing before the
// ending or after the last slash gives an empty name, not null.
TEST(HookName, FromPaths) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"/usr/bin/clientAuthorization.sh", "clientAuthorization"},
        {"onDeviceKick", "onDeviceKick"},
        {"a.sh.sh", "a.sh.sh"},
        {"dir.sh/hook.sh", "hook"},
        {"x.shy", "x.shy"},
        {"/", ""},
        {".sh", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(hookNameFromPath(c.in), c.out) << c.in;
    // A name too long is cut and not refused: 80 characters go in and the first 63 come out.
    std::string longName(80, 'a');
    EXPECT_EQ(std::string(hookNameFromPath(longName.c_str())), std::string(63, 'a'));
}

class HookEntry : public HookWorld {
  protected:
    void SetUp() override {
        HookWorld::SetUp();
        writePanel(
            "PCBConfiguration:\n- order: H\n  ports: [{devPath: 1-1, num: 1, allowedIP: "
            "[{ip: 10.0.0.7}]}]\nTessaralinkConfiguration: {WhitelistAdminIP: [{ip: 10.0.0.7}]}\n");
        shell("mkdir -p " + shellWord(path("/bin")));
        // Each link leads to the same program, so only the name it is started under differs.
        // "ClientAuthorization" and "a.sh.sh" are there to be refused as unknown.
        for (const char* name : {"clientAuthorization.sh", "clientAuthorization", "onDeviceKick.sh",
                                 "ClientAuthorization", "onDeviceIgnore", "a.sh.sh"})
            symlink(TL_HOOK_TESTROOT_PATH, path(std::string("/bin/") + name).c_str());
    }
    // Runs a command line as the daemon would, through /bin/sh -c; status and standard error.
    int command(const std::string& line, std::string* err) {
        // The line is quoted as one word, so only the inner shell parses it. The order of the
        // redirections matters: standard error is first sent to the pipe that shell() reads, and
        // only then is standard output dropped. The cd lets "./name" find the links.
        return shell("cd " + shellWord(path("/bin")) + " && TL_HOOK_ROOT=" + shellWord(root) +
                         " /bin/sh -c " + shellWord(line) + " 2>&1 >/dev/null",
                     err);
    }
};

// Nine arguments after the hook's name. The empty sixth one has to be written as '' or the shell
// would drop it and shift the rest. The device 1-1.3 hangs off the panel's port 1-1, so the event
// names port 1.
std::string authArgs(const std::string& address) {
    return " 1 2 " + shellWord("Desk $(touch ran) `id` (alice); x") + " " + address + " 5 '' " +
           shellWord("/sys/bus/usb/devices/1-1.3") + " " + shellWord("nick's") + " 9";
}

TEST_F(HookEntry, InvocationForms) {
    struct Case {
        std::string line;
        int status;
        std::string err;
    };
    // Started under its own path, the program takes the hook from its first argument; started
    // through a link, from the link's name. Argument lists that are too short end without a
    // message, with a status that depends on the hook: 0 for clientAuthorization, even with eight
    // of the nine arguments, and 1 for onServerRename.
    const std::string program = TL_HOOK_TESTROOT_PATH;
    const Case cases[] = {
        {"./clientAuthorization.sh" + authArgs("10.0.0.7"), 1, ""},
        {"./clientAuthorization" + authArgs("10.0.0.7"), 1, ""},
        {program + " clientAuthorization" + authArgs("10.0.0.7"), 1, ""},
        {program + " /any/where/clientAuthorization.sh" + authArgs("10.0.0.8"), 0, ""},
        {program + " onDeviceKick.sh 1 2 bob 10.0.0.7 alice 10.0.0.9 7 1-1 n", 1, ""},
        {"./onDeviceKick.sh 1 2 bob 10.0.0.8 alice 10.0.0.9 7 1-1 n", 0, ""},
        {"./ClientAuthorization" + authArgs("10.0.0.7"), 1,
         "qoreusb-tlhook: unknown hook 'ClientAuthorization'\n"},
        {"./a.sh.sh", 1, "qoreusb-tlhook: unknown hook 'a.sh.sh'\n"},
        {program, 1, "usage: qoreusb-tlhook <hook> [args...]\n"},
        {program + " onServerRename", 1, ""},
        {"./onDeviceIgnore anything at all", 1, ""},
        {"./clientAuthorization.sh 1 2 3", 0, ""},
        {program + " clientAuthorization 1 2 3 4 5 6 7 8", 0, ""},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(command(c.line, &err), c.status) << c.line;
        EXPECT_EQ(err, c.err) << c.line;
    }
    // The started programs inherit this process's IPC namespace, so their events can be read here.
    // The oldest message comes first and belongs to the first case.
    auto events = this->events();
    ASSERT_GE(events.size(), 6u);
    EXPECT_NE(events[0].find("\"10.0.0.7 [Desk $(touch ran) `id` (alice); x] authorize to "
                             "hub[H],port[1],alias[nick's]\""),
              std::string::npos)
        << events[0];
    // The commands ran inside /bin of the tree, so a shell that had expanded "$(touch ran)" would
    // have left the file there.
    EXPECT_NE(access(path("/bin/ran").c_str(), F_OK), 0);
}

// The kernel hands an empty argument list over as one empty name; both are the usage case.
TEST_F(HookEntry, NoArgumentsAtAllIsUsage) {
    char* none[] = {nullptr};
    EXPECT_EQ(hookMain(0, none), 1);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[1], 2);
        char* argv[] = {nullptr};
        char* envp[] = {nullptr};
        execve(TL_HOOK_PATH, argv, envp);
        // Reached only when execve fails; 99 keeps that apart from the expected status 1.
        _exit(99);
    }
    // The parent gives up its write end, or the read below would wait forever should the child
    // exit without writing.
    close(pipeFds[1]);
    char buf[256];
    ssize_t n = read(pipeFds[0], buf, sizeof buf);
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "usage: qoreusb-tlhook <hook> [args...]\n");
}

} // namespace

// clientDeauthorization with its port power cycle, onDeviceKick and onChangeNickname.
#include "hook_env.h"
#include "hook_fixture.h"
#include "queue_records.h"

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

// Stands in for the wait of the power cycle when the hook runs inside the test process.
void noSleep(unsigned) {}

// Ports 1 to 3 share dataaddr 6 on pins 0 to 2 and are all on, so their combined state is binary
// 111, or 7; port 4 sits alone on dataaddr 7. Tests search this text for port 2's "pinNum: 1,
// powerState: 1", so that spelling must stay unique.
constexpr char kBoard[] = R"(PCBConfiguration:
- order: H1
  i2cbus: 1
  i2caddress: 0x20
  ports:
  - {devPath: 1-1.1, num: 1, dataaddr: 6, pinNum: 0, powerState: 1}
  - {devPath: 1-1.2, num: 2, dataaddr: 6, pinNum: 1, powerState: 1, resetPortOnClientDisconnect: true, nickname: Old}
  - {devPath: 1-1.3, num: 3, dataaddr: 6, pinNum: 2, powerState: 1.0}
  - {devPath: 1-1.4, num: 4, dataaddr: 7, pinNum: 0, powerState: 1, resetPortOnClientDisconnect: 1}
TessaralinkConfiguration:
  WhitelistAdminIP: [{ip: 10.0.0.0/8}]
  RenameAdminIP: [{ip: 192.168.1.0/24}]
)";

class HookActions : public HookWorld {
  protected:
    // The device is the seventh of eight arguments; the result is the hook's exit status.
    int deauth(const std::string& device) {
        return run("clientDeauthorization",
                   {"1", "2", "alice", "10.0.0.7", "5", "6", device, "nick"});
    }
    // The defaults describe a rename that is allowed: the address lies in RenameAdminIP and the
    // device is port 2, which has the nickname Old.
    int rename(const std::string& newName, const std::string& address = "192.168.1.9",
               const std::string& device = "/x/1-1.2") {
        return run("onChangeNickname", {"ffff", "ffff", "Old", newName, "alice", address, device});
    }
};

TEST_F(HookActions, DisconnectPowerCyclesThePort) {
    // Must be set before the hook runs, or the test would sit through the real pause between off
    // and on.
    hookSetSleep(noSleep);
    writePanel(kBoard);
    EXPECT_EQ(deauth("/sys/1-1.2"), 0);
    auto events = this->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(
        events[0].ends_with("'10.0.0.7 disconnected from hub[H1],port[2],alias[nick] (alice)']"));
    auto commands = readQueue("/I2CQueue", 2);
    // The commands carry bus 1, address 0x20 as 32, register 6 and the new state. Port 2 is bit 1,
    // worth 2: 7 - 2 = 5 switches it off while ports 1 and 3 stay on, and 7 restores it.
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_TRUE(commands[0].ends_with(" [1, 32, 6, 5]")) << commands[0];
    EXPECT_TRUE(commands[1].ends_with(" [1, 32, 6, 7]")) << commands[1];
}

// The process of the program run over `root` that still runs `hook` (the detached power
// cycle): its pid, or 0 when there is none within 10 s.
pid_t detachedRun(const std::string& root, const std::string& hook) {
    // Entries in /proc/<pid>/environ end in a zero byte; including it keeps a root that is merely
    // a prefix of another from matching.
    const std::string marker = "TL_HOOK_ROOT=" + root + '\0';
    // 100 attempts with 100 ms between them make the 10 s.
    for (int attempt = 0; attempt < 100; attempt++) {
        DIR* proc = opendir("/proc");
        while (dirent* entry = proc ? readdir(proc) : nullptr) {
            // atoi gives 0 for names that are no numbers, which skips the other entries of /proc.
            pid_t pid = atoi(entry->d_name);
            if (pid <= 0) continue;
            // A process may end between the listing and these reads; its streams then stay empty
            // and match nothing.
            std::stringstream environment, command;
            environment << std::ifstream("/proc/" + std::to_string(pid) + "/environ").rdbuf();
            command << std::ifstream("/proc/" + std::to_string(pid) + "/cmdline").rdbuf();
            // The zero bytes on both sides demand a whole argument, so a shell that merely has the
            // hook's name within its command string is not taken for the program.
            if (environment.str().find(marker) != std::string::npos &&
                command.str().find('\0' + hook + '\0') != std::string::npos) {
                closedir(proc);
                return pid;
            }
        }
        if (proc) closedir(proc);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

// The number follows the six characters of "VmRSS:" and atol skips the blanks before it. -1 means
// that the process or the line is gone, which the caller's check for more than 0 turns into a
// failure.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return atol(line.c_str() + 6);
    return -1;
}

// The power cycle that waits on a full command queue holds its two commands, not the panel it
// was computed from: a panel whose document takes over 100 MiB.
TEST_F(HookActions, WaitingPowerCycleHoldsNoPanel) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators keep freed memory";
#endif
    std::string panel = kBoard;
    panel += "filler: [1";
    for (int i = 0; i < 1000000; i++)
        panel += ",1";
    writePanel(panel + "]\n");
    mq_attr attr{};
    attr.mq_maxmsg = 10;
    attr.mq_msgsize = QUEUE_MESSAGE_SIZE;
    // O_NONBLOCK belongs to this descriptor alone: it lets the filling loop end with an error once
    // the queue is full, while a process that opens the queue for itself can still block on it.
    mqd_t queue = mq_open("/I2CQueue", O_WRONLY | O_CREAT | O_NONBLOCK, 0644, &attr);
    ASSERT_NE(queue, mqd_t(-1));
    while (mq_send(queue, "x", 1, 0) == 0) {
    }
    mq_close(queue);
    // Run as a separate program, so that the detached process does not start out with the test's
    // own memory. The command returns although the queue is full, which shows that the disconnect
    // does not wait for the power cycle.
    EXPECT_EQ(shell("TL_HOOK_ROOT=" + shellWord(root) +
                    " " TL_HOOK_TESTROOT_PATH
                    " clientDeauthorization 1 2 alice 10.0.0.7 5 6 1-1.2 nick"),
              0);
    pid_t waiting = detachedRun(root, "clientDeauthorization");
    ASSERT_NE(waiting, 0);
    long kib = residentKiB(waiting);
    // Nothing empties the queue, so the waiting process has to be killed; its memory is read
    // before that.
    kill(waiting, SIGKILL);
    mq_unlink("/I2CQueue"); // the filler is no command for the tests that follow
    EXPECT_GT(kib, 0);
    // 32 MiB leaves room for the program itself and is still far below what the parsed panel would
    // take.
    EXPECT_LT(kib, 32 * 1024);
}

TEST_F(HookActions, DisconnectWithoutAResetOrAState) {
    struct Case {
        const char* panelEdit; // replaces "pinNum: 1, powerState: 1" of port 2
        const char* line;      // the expected log line, "" for none
        bool commands;
    };
    // The first three rows make the state of register 6 impossible to compute: a pin out of range,
    // a pin that is no number, and two ports on one bit. A port that is already off needs no
    // cycle, so the last row logs nothing.
    const Case cases[] = {
        {"pinNum: 31, powerState: 1", "3 port 2: cannot compute reset state", false},
        {"pinNum: one, powerState: 1", "3 port 2: cannot compute reset state", false},
        // Bit 0 is port 1's already.
        {"pinNum: 0, powerState: 1", "3 port 2: cannot compute reset state", false},
        {"pinNum: 1, powerState: 0", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.panelEdit);
        std::string panel = kBoard;
        // 24 is the length of the replaced text. The search finds port 2, as port 1 has pinNum 0.
        panel.replace(panel.find("pinNum: 1, powerState: 1"), 24, c.panelEdit);
        writePanel(panel);
        // The log keeps growing from row to row, so new lines are counted against this size.
        size_t before = logLines().size();
        EXPECT_EQ(deauth("1-1.2"), 0);
        EXPECT_EQ(events().size(), 1u);
        if (*c.line) {
            ASSERT_EQ(logLines().size(), before + 1);
            EXPECT_EQ(logLines().back(), c.line);
        } else {
            EXPECT_EQ(logLines().size(), before);
        }
        EXPECT_TRUE(readQueue("/I2CQueue").empty());
    }
    writePanel(kBoard);
    // A device on no port is no error, but there is nothing to report either, whereas a panel that
    // is no mapping gives status 1.
    EXPECT_EQ(deauth("9-9"), 0);
    EXPECT_TRUE(events().empty());
    writePanel("[not, a, mapping]");
    EXPECT_EQ(deauth("1-1.2"), 1);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(run("clientDeauthorization", {"1", "2", "3"}), 0);
    EXPECT_EQ(logLines().back(), "3 clientDeauthorization: 3 arguments, expected 8");
}

TEST_F(HookActions, KicksOnlyFromAdminAddresses) {
    writePanel(kBoard);
    auto kick = [&](const std::string& from, const std::string& device) {
        return run("onDeviceKick",
                   {"1", "2", "bob", from, "alice", "10.9.9.9", "7", device, "nick"});
    };
    EXPECT_EQ(kick("10.1.1.1", "1-1.2"), 1);
    EXPECT_EQ(kick("11.1.1.1", "1-1.2"), 0);
    EXPECT_EQ(kick("10.1.1.1", "5-5"), 1);
    auto events = this->events();
    ASSERT_EQ(events.size(), 3u);
    // The second element of the record varies between runs, so it is cut out of the event itself,
    // between the first ", " and the first ", '". The check then fixes 20 and the text around it.
    EXPECT_TRUE(
        events[0].ends_with("[20, " +
                            events[0].substr(events[0].find(", ") + 2,
                                             events[0].find(", '") - events[0].find(", ") - 2) +
                            ", '10.1.1.1 (bob) allow kick HUB[H1],PORT[2],ALIAS[nick] on "
                            "10.9.9.9 (alice)']"))
        << events[0];
    EXPECT_NE(events[1].find(
                  "'11.1.1.1 (bob) deny kick HUB[H1],PORT[2],ALIAS[nick] on 10.9.9.9 (alice)'"),
              std::string::npos);
    EXPECT_NE(
        events[2].find("'10.1.1.1 (bob) allow kick HUB[],PORT[],ALIAS[nick] on 10.9.9.9 (alice)'"),
        std::string::npos);
    // Without a whitelist nobody may kick.
    writePanel("PCBConfiguration: []\n");
    EXPECT_EQ(kick("10.1.1.1", "1-1.2"), 0);
}

// The panel's values before and after, by PyYAML: equal but for the one nickname.
std::string pythonCompare(const std::string& before, const std::string& after,
                          const std::string& nick) {
    // The script applies the expected change to the old panel and compares the parsed values, so
    // layout is free to differ. ports[1] is port 2, and an empty nickname means that the key is
    // removed, not stored as an empty text.
    std::string script = "import sys, yaml\n"
                         "L = lambda p: yaml.load(open(p, 'rb'), Loader=yaml.CSafeLoader)\n"
                         "a, b = L(sys.argv[1]), L(sys.argv[2])\n"
                         "port = a['PCBConfiguration'][0]['ports'][1]\n"
                         "if sys.argv[3]: port['nickname'] = sys.argv[3]\n"
                         "else: port.pop('nickname', None)\n"
                         "print(a == b, end='')\n";
    std::string out;
    shell("/usr/bin/python3 -c " + shellWord(script) + " " + shellWord(before) + " " +
              shellWord(after) + " " + shellWord(nick),
          &out);
    return out;
}

TEST_F(HookActions, RenameStoresTheNicknameInThePanel) {
    // The narrow mode has to survive the save, and the copy in /before.yml stays as the basis for
    // both comparisons.
    writeFile("/etc/qorusb/qorusb.yml", kBoard, 0600);
    writeFile("/before.yml", kBoard);
    EXPECT_EQ(rename("Desk printer \xc3\xa9"), 0);
    EXPECT_EQ(
        pythonCompare(path("/before.yml"), path("/etc/qorusb/qorusb.yml"), "Desk printer \xc3\xa9"),
        "True");
    struct stat st;
    ASSERT_EQ(stat(path("/etc/qorusb/qorusb.yml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto events = this->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find("'192.168.1.9 [alice] allow to rename device HUB[H1],PORT[2] from "
                             "\"Old\" to \"Desk printer é\"'"),
              std::string::npos)
        << events[0];
    EXPECT_EQ(rename(""), 0);
    EXPECT_EQ(pythonCompare(path("/before.yml"), path("/etc/qorusb/qorusb.yml"), ""), "True");
}

TEST_F(HookActions, RenameRefusals) {
    writePanel(kBoard);
    const std::string original = readFile("/etc/qorusb/qorusb.yml");
    EXPECT_EQ(rename("New", "10.0.0.1"), 1);
    // These bytes encode the surrogate U+D800, which UTF-8 does not permit.
    EXPECT_EQ(rename("\xed\xa0\x80"), 1);
    EXPECT_EQ(logLines().back(), "3 nickname is not valid UTF-8, not saved");
    EXPECT_EQ(
        run("onChangeNickname", {"fff", "ffff", "Old", "New", "alice", "192.168.1.9", "1-1.2"}), 1);
    EXPECT_EQ(run("onChangeNickname", {"ffff", "ffff", "Old", "New", "alice", "192.168.1.9"}), 1);
    EXPECT_EQ(logLines().back(), "3 onChangeNickname: 6 arguments, expected 7");
    EXPECT_EQ(rename("New", "192.168.1.9", "7-7"), 0); // no port: allowed, nothing stored
    // None of the calls so far may have written to the panel, including the allowed one for a
    // device on no port.
    EXPECT_EQ(readFile("/etc/qorusb/qorusb.yml"), original);
    auto events = this->events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_NE(
        events[0].find(
            "'10.0.0.1 [alice] deny to rename device HUB[H1],PORT[2] from \"Old\" to \"New\"'"),
        std::string::npos);
    // A panel the writer cannot reproduce stays byte for byte as it was.
    const std::string withSet = std::string(kBoard) + "groups: !!set {a: ~}\n";
    writePanel(withSet);
    EXPECT_EQ(rename("New"), 1);
    EXPECT_EQ(logLines().back(),
              "3 cannot save " + path("/etc/qorusb/qorusb.yml") +
                  ": qorusb.yml uses YAML that this writer does not reproduce like 4.25");
    EXPECT_EQ(readFile("/etc/qorusb/qorusb.yml"), withSet);
}

// Each rename reads the whole panel, changes one port and writes it back. Unless these steps
// exclude each other between processes, a later save would undo an earlier one.
TEST_F(HookActions, ConcurrentRenamesAreBothSaved) {
    std::string panel = kBoard;
    writePanel(panel);
    std::string command;
    for (int i = 1; i <= 4; i++) {
        command += "TL_HOOK_ROOT=" + shellWord(root) +
                   " " TL_HOOK_TESTROOT_PATH " onChangeNickname ffff ffff Old Name" +
                   std::to_string(i) + " alice 192.168.1.9 1-1." + std::to_string(i) + " & ";
    }
    command += "wait";
    // A plain wait reports 0 whatever the background commands returned, so a failed rename shows
    // up only in the names read below, as "-" or as port 2's Old.
    EXPECT_EQ(shell(command), 0);
    std::string script = "import sys, yaml\n"
                         "d = yaml.load(open(sys.argv[1], 'rb'), Loader=yaml.CSafeLoader)\n"
                         "print(','.join(p.get('nickname', '-') for p in "
                         "d['PCBConfiguration'][0]['ports']), end='')\n";
    std::string out;
    shell("/usr/bin/python3 -c " + shellWord(script) + " " +
              shellWord(path("/etc/qorusb/qorusb.yml")),
          &out);
    EXPECT_EQ(out, "Name1,Name2,Name3,Name4");
}

} // namespace

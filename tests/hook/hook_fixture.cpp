/*
 * Gives each hook test a world of its own and the means to look into it. SetUp enters a private
 * IPC namespace once per process, makes a temporary root, points the hooks' paths into it, then
 * empties the captured log and both queues; TearDown clears the hooks' settings and deletes the
 * tree. A hook started with run works in this process and logs into the shared vector, whereas
 * shell and readQueue start child processes, which inherit the namespace and so see the same
 * queues.
 */
#include "hook_fixture.h"

#include "hook_env.h"
#include "hooks.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

std::vector<std::string> captured;

void capture(int priority, const char* line) {
    captured.push_back(std::to_string(priority) + " " + line);
}

// The limit is raised after unshare because it belongs to the namespace: set earlier, it would
// change the one the process came from. Linux allows 10 messages per queue by default, too few for
// a depth of 50.
void ownIpcNamespace() {
    static std::once_flag once;
    std::call_once(once, [] {
        ASSERT_EQ(unshare(CLONE_NEWIPC), 0)
            << "the hook tests need root for their own IPC namespace";
        std::ofstream("/proc/sys/fs/mqueue/msg_max") << "64\n";
    });
}

} // namespace

// Returns -1 when the command cannot be started or is ended by a signal. The output is read to its
// end before pclose, so a command that writes a lot is neither blocked nor cut off.
int shell(const std::string& command, std::string* out) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    int status = pclose(p);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A single quote cannot stand inside single quotes, so the word is closed, an escaped quote added
// and the word opened again: nick's becomes 'nick'\''s'. Empty text becomes '' and still counts as
// an argument.
std::string shellWord(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void HookWorld::SetUp() {
    ownIpcNamespace();
    char dir[] = "/tmp/hookworldXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root = dir;
    for (const char* d : {"/etc/qorusb", "/run", "/opt/qoreusb/service", "/usr/bin"})
        ASSERT_EQ(shell("mkdir -p " + shellWord(root + d)), 0);
    // A fresh HookPaths holds the default absolute paths, and each gets the root put in front.
    HookPaths paths;
    for (std::string* p : {&paths.panel, &paths.lock, &paths.cfg, &paths.env, &paths.linksealConf,
                           &paths.linksealBinary})
        *p = root + *p;
    hookSetPaths(paths);
    captured.clear();
    hookSetLogSink(capture);
    // Reading takes messages off the queue, so nothing left by an earlier test is counted in this
    // one.
    readQueue("/eventsQueue");
    readQueue("/I2CQueue");
}

void HookWorld::TearDown() {
    hookSetLogSink(nullptr);
    hookSetClock(nullptr);
    hookSetSleep(nullptr);
    hookSetPaths(HookPaths{});
    shell("rm -rf " + shellWord(root));
}

void HookWorld::writeFile(const std::string& logical, const std::string& content, int mode) {
    std::string p = path(logical);
    shell("mkdir -p \"$(dirname " + shellWord(p) + ")\"");
    std::ofstream(p, std::ios::binary) << content;
    chmod(p.c_str(), mode);
}

std::string HookWorld::readFile(const std::string& logical) const {
    std::ifstream f(path(logical), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The argument vector starts with the hook's name and ends in null, but the count passed on leaves
// the name out. The words are all in place before pointers to them are taken, since a growing
// vector would move them.
int HookWorld::run(const std::string& hook, const std::vector<std::string>& args) {
    std::vector<std::string> words{hook};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    return hookDispatch(hook.c_str(), static_cast<int>(args.size()), argv.data());
}

std::vector<std::string> HookWorld::logLines() const {
    return captured;
}

std::vector<std::string> HookWorld::readQueue(const std::string& name, int wait) const {
    std::string out;
    std::string command =
        "/usr/bin/python3 " TL_TESTS_DIR "/hook/queue_reader.py " + shellWord(name);
    if (wait) command += " " + std::to_string(wait) + " 60";
    shell(command, &out);
    std::vector<std::string> lines;
    std::istringstream s(out);
    for (std::string line; std::getline(s, line);)
        lines.push_back(line);
    return lines;
}

#include "fake_root.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs a test program's life in a child that makes a FakeRoot and is killed before its
// destructor runs; returns the tree it left.
std::string treeOfAProgramKilledMidTest() {
    int report[2];
    if (pipe(report) != 0) return "";
    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        auto* root = new FakeRoot;
        std::string path = root->path("");
        root->writeFile("/sys/bus/usb/drivers_autoprobe", "1\n");
        // Checked here: once the child is dead, any test program's next FakeRoot (parallel
        // tests, another run beside this one) may sweep the tree before the parent looks.
        if (std::filesystem::exists(root->path("/sys/bus/usb/drivers_autoprobe"))) {
            [[maybe_unused]] ssize_t n = write(report[1], path.data(), path.size());
        }
        raise(SIGKILL);
    }
    close(report[1]);
    std::string path;
    char buffer[512];
    ssize_t n;
    while ((n = read(report[0], buffer, sizeof buffer)) > 0)
        path.append(buffer, size_t(n));
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    return path;
}

} // namespace

TEST(FakeRoot, RemovesTreesOfProgramsThatDiedAndKeepsLiveOnes) {
    std::string dead = treeOfAProgramKilledMidTest();
    ASSERT_FALSE(dead.empty()) << "the child made no tree";

    FakeRoot live;
    live.writeFile("/proc/version", "Linux\n");
    EXPECT_FALSE(std::filesystem::exists(dead)) << "the killed program's tree is gone";

    FakeRoot next;
    EXPECT_TRUE(std::filesystem::exists(live.path("/proc/version"))) << "a live tree stays";
}

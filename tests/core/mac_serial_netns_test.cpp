// readMacSerial against real kernel interfaces, in a network namespace of its own.
#include "core/host_path.h"
#include "core/process.h"
#include "core/server_serial.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <initializer_list>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char* ipPath() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (access(path, X_OK) == 0) return path;
    }
    return nullptr;
}

class MacSerialNamespace : public testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        ip = ipPath();
        ASSERT_NE(ip, nullptr) << "iproute2 is not installed";
        name = "tlmac" + std::to_string(getpid());
        ASSERT_TRUE(run({"netns", "add", name.c_str()}));
        created = true;
        sysRoot = (std::filesystem::temp_directory_path() / ("tl-netns-" + name)).string();
        std::filesystem::create_directories(sysRoot + "/sys");
    }
    void TearDown() override {
        if (created) run({"netns", "del", name.c_str()});
        if (!sysRoot.empty()) std::filesystem::remove_all(sysRoot);
    }

    bool run(std::initializer_list<const char*> args) {
        std::vector<const char*> argv{ip};
        argv.insert(argv.end(), args);
        argv.push_back(nullptr);
        int status = 0;
        return spawnAndWait(argv.data(), &status) == 0 && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }

    // Link commands inside the namespace: "ip -n <name> link ...".
    bool link(std::initializer_list<const char*> args) {
        std::vector<const char*> argv{ip, "-n", name.c_str(), "link"};
        argv.insert(argv.end(), args);
        argv.push_back(nullptr);
        int status = 0;
        return spawnAndWait(argv.data(), &status) == 0 && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }

    // sysfs lists the interfaces of the namespace of whoever mounts it, so a child joins the
    // namespace, mounts a fresh sysfs in a private mount namespace under a host root, and
    // reports what readMacSerial finds there: "+serial", or "-" for no result.
    std::string readMacInNamespace() {
        int fds[2];
        if (pipe(fds) < 0) return "pipe failed";
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            std::string report = "child setup failed";
            int netns = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            if (netns >= 0 && setns(netns, CLONE_NEWNET) == 0 && unshare(CLONE_NEWNS) == 0 &&
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                mount("sysfs", (sysRoot + "/sys").c_str(), "sysfs", 0, nullptr) == 0) {
                setHostRootForTesting(sysRoot);
                std::optional<std::string> serial = readMacSerial();
                report = serial ? "+" + *serial : "-";
            }
            ssize_t written = write(fds[1], report.data(), report.size());
            _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
        }
        close(fds[1]);
        std::string report;
        char buffer[256];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
            report.append(buffer, n);
        close(fds[0]);
        int status;
        waitpid(pid, &status, 0);
        return report;
    }

    const char* ip = nullptr;
    std::string name;
    std::string sysRoot;
    bool created = false;
};

TEST_F(MacSerialNamespace, RealInterfacesInNameOrder) {
    ASSERT_TRUE(link({"add", "docker0", "type", "bridge"}));
    ASSERT_TRUE(link({"set", "docker0", "address", "02:42:ac:11:00:01"}));
    EXPECT_EQ(readMacInNamespace(), "-") << "lo and docker0 give no serial";

    // The loopback renamed to sort first keeps its all-zero address and is passed over.
    ASSERT_TRUE(link({"set", "lo", "name", "eaa"}));
    ASSERT_TRUE(link({"add", "ethb", "type", "veth", "peer", "name", "etha"}));
    ASSERT_TRUE(link({"set", "etha", "address", "02:11:22:33:44:55"}));
    ASSERT_TRUE(link({"set", "ethb", "address", "02:66:77:88:99:aa"}));
    EXPECT_EQ(readMacInNamespace(), "+021122334455");
}

} // namespace

// A hook run's world for tests: a temporary tree holding the panel and the files the
// generator writes, captured log lines, and message queues of this process's own IPC
// namespace (so that fixed queue names never meet other runs, and the depth of 50 is allowed).
#pragma once

#include <gtest/gtest.h>
#include <string>
#include <vector>

class HookWorld : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::string path(const std::string& logical) const { return root + logical; }
    void writeFile(const std::string& logical, const std::string& content, int mode = 0644);
    std::string readFile(const std::string& logical) const;
    void writePanel(const std::string& yaml) { writeFile("/etc/qorusb/qorusb.yml", yaml); }

    // Runs a hook in this process with the arguments after its name.
    int run(const std::string& hook, const std::vector<std::string>& args);
    // Every captured log line, "<priority> <text>".
    std::vector<std::string> logLines() const;
    // The messages now on a queue, each "<hex> <Python repr>", read by the independent reader.
    std::vector<std::string> readQueue(const std::string& name, int wait = 0) const;
    std::vector<std::string> events() const { return readQueue("/eventsQueue"); }

    std::string root;
};

// Runs `command` through /bin/sh; its exit status, output into *out when given.
int shell(const std::string& command, std::string* out = nullptr);
// One word for /bin/sh, quoted as the daemon quotes placeholder values.
std::string shellWord(const std::string& text);

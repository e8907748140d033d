/*
 * Redirects the code's host paths into a temporary tree for the fixture's lifetime. The
 * constructor first sweeps leftover trees, then creates its own and registers it through
 * setHostRootForTesting; the writing methods map each logical path through path() and fill the
 * tree. The redirection is process-wide, so two fixtures alive at once would replace each other's
 * root.
 */
#include "fake_root.h"

#include "core/host_path.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Roots are named tl-root-<pid namespace>-<pid>-XXXXXX, so that a later fixture can tell the
// trees of test programs that died (a signal, an abort, a timeout's kill: no destructor ran)
// from those of programs still running, here or in another pid namespace.
std::string pidNamespace() {
    struct stat info;
    // The inode number of this entry identifies the pid namespace; if it cannot be read, "0" takes
    // its place in the name.
    if (stat("/proc/self/ns/pid", &info) != 0) return "0";
    return std::to_string(info.st_ino);
}

void removeTreesOfDeadPrograms(const fs::path& directory, const std::string& space) {
    std::string prefix = "tl-root-" + space + "-";
    std::error_code err;
    // A directory that cannot be opened gives an end iterator, so the loop is skipped.
    for (const fs::directory_entry& entry : fs::directory_iterator(directory, err)) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix)) continue;
        // atol stops at the next dash: "tl-root-77-812-Ab3dEf" with space "77" yields 812. Text
        // that is no number yields 0 and is skipped below.
        pid_t owner = static_cast<pid_t>(atol(name.c_str() + prefix.size()));
        // Signal 0 delivers nothing and just tests for the process. Only ESRCH proves it gone;
        // EPERM means it runs under another user. Zero and negative values are excluded because
        // kill would take them as process groups.
        if (owner <= 0 || kill(owner, 0) == 0 || errno != ESRCH) continue;
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
}

} // namespace

FakeRoot::FakeRoot() {
    fs::path temporary = fs::temp_directory_path();
    std::string space = pidNamespace();
    removeTreesOfDeadPrograms(temporary, space);
    std::string pattern =
        (temporary / ("tl-root-" + space + "-" + std::to_string(getpid()) + "-XXXXXX")).string();
    // mkdtemp replaces the X characters in the string's own storage, so pattern holds the final
    // name afterwards.
    if (!mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
    root = pattern;
    setHostRootForTesting(root);
}

FakeRoot::~FakeRoot() {
    setHostRootForTesting("");
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

std::string FakeRoot::path(std::string_view logicalPath) const {
    // Plain concatenation is deliberate: joining with the path operator / would discard root when
    // the right side is absolute. The logical path therefore has to start with a slash.
    return root + std::string(logicalPath);
}

void FakeRoot::writeFile(std::string_view logicalPath, std::string_view content, int mode) {
    std::string target = path(logicalPath);
    fs::create_directories(fs::path(target).parent_path());
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    file << content;
    // Closing flushes the data, so a late write error shows in the stream state checked next.
    file.close();
    ASSERT_TRUE(file) << "cannot write " << target;
    // Sets the exact mode, which creation alone would leave to the umask.
    chmod(target.c_str(), static_cast<mode_t>(mode));
}

void FakeRoot::makeDirectory(std::string_view logicalPath) {
    fs::create_directories(path(logicalPath));
}

void FakeRoot::makeSymlink(std::string_view logicalPath, std::string_view target) {
    std::string link = path(logicalPath);
    fs::create_directories(fs::path(link).parent_path());
    // The target is stored as given, not mapped into the tree. An existing entry at the link's
    // path makes this throw.
    fs::create_symlink(target, link);
}

void FakeRoot::writeScript(std::string_view logicalPath, std::string_view script) {
    writeFile(logicalPath, "#!/bin/sh\n" + std::string(script), 0755);
}

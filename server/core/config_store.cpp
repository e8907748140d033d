#include "core/config_store.h"

#include "core/host_path.h"
#include "core/locked_list.h"
#include "core/log.h"
#include "core/text.h"
#include "core/threads.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

struct Property {
    std::string key;
    std::string value;
};

// The mutex of `entries` is the store lock: it guards every entry, `path` and `dirty`.
LockedList<Property> entries;
std::string path GUARDED_BY(entries.mutex);
bool dirty GUARDED_BY(entries.mutex) = false;
// Taken before the store lock by a save, for the whole of it, and by nothing else.
Mutex saveMutex;

std::thread writerThread;
std::atomic<bool> writerStop{false};
std::atomic<int> writerPeriod{5};

// A variable whose value refers to itself would otherwise expand without end, and one that
// refers to itself twice doubles the text every round.
constexpr int maxExpansionRounds = 32;
constexpr size_t maxExpandedLength = 1 << 20;
constexpr size_t maxReferenceName = 63;

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool sameKey(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

void freeProperty(Property* property) {
    delete property;
}

// Caller holds the store lock.
Property* findLocked(std::string_view key) REQUIRES(entries.mutex) {
    for (LockedListNode<Property>* node = entries.head; node; node = node->next)
        if (sameKey(node->item->key, key)) return node->item;
    return nullptr;
}

// Caller holds the store lock.
void removeAllLocked(std::string_view key) REQUIRES(entries.mutex) {
    LockedListNode<Property>** link = &entries.head;
    while (LockedListNode<Property>* node = *link) {
        if (!sameKey(node->item->key, key)) {
            link = &node->next;
            continue;
        }
        *link = node->next;
        freeProperty(node->item);
        delete node;
    }
}

// Caller holds the store lock.
void appendLocked(Property* property) REQUIRES(entries.mutex) {
    auto* node = new LockedListNode<Property>{property, nullptr};
    LockedListNode<Property>** link = &entries.head;
    while (*link)
        link = &(*link)->next;
    *link = node;
}

void clearEntries() {
    listClear<Property>(&entries, freeProperty);
}

size_t countOccurrences(const std::string& text, const std::string& pattern) {
    size_t count = 0;
    for (size_t at = text.find(pattern); at != std::string::npos;
         at = text.find(pattern, at + pattern.size()))
        ++count;
    return count;
}

std::string expandReferences(std::string text, const char* key) {
    for (int round = 0;; ++round) {
        size_t open = text.find("${");
        if (open == std::string::npos) return text;
        size_t close = text.find('}', open + 2);
        if (close == std::string::npos) return text;
        std::string name = text.substr(open + 2, close - open - 2);
        // A name no variable can have here is left as written, like an unclosed reference.
        if (name.size() > maxReferenceName) return text;
        if (round == maxExpansionRounds) break;
        const char* found = getenv(name.c_str());
        if (!found) {
            logWarning("Did not find environment variable '%s' for property '%s'", name.c_str(),
                       key);
            found = "";
        }
        std::string reference = "${" + name + "}";
        std::string value = found;
        size_t growth = value.size() > reference.size() ? value.size() - reference.size() : 0;
        size_t count = countOccurrences(text, reference);
        if (growth && (text.size() >= maxExpandedLength ||
                       growth > (maxExpandedLength - text.size()) / count))
            break;
        text = replaceAll(text, reference, value);
    }
    logWarning("Warning, stopped expanding property '%s': references nest too deep or too long",
               key);
    return text;
}

std::optional<std::string> lookup(const char* key, const char* defaultValue) {
    MutexLock lock(entries.mutex);
    if (Property* property = findLocked(key)) return property->value;
    if (defaultValue) return std::string(defaultValue);
    return std::nullopt;
}

// Opens the file for appending, which creates it when missing; private, like a first save.
// Non-blocking: a FIFO in its place must not hold up start-up.
bool canCreate(const std::string& candidate) {
    int fd = open(candidate.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

std::string choosePath(const char* given) {
    if (given) return given;
    char exe[256];
    ssize_t n = readlink(hostPath("/proc/self/exe").c_str(), exe, sizeof exe - 1);
    if (n < 0) {
        int err = errno;
        logWarning("Warning, cannot lookup the exe path, %d (%s) (defaulting to HOME)", err,
                   errorText(err));
    } else {
        exe[n] = '\0';
        std::string candidate = "config.ini";
        if (char* slash = strrchr(exe, '/')) {
            *slash = '\0';
            candidate = std::string(exe) + '/' + "config.ini";
        }
        if (canCreate(candidate)) return candidate;
    }
    if (const char* home = getenv("HOME")) return std::string(home) + '/' + "config.ini";
    logWarning("Warning, tried finding HOME directory but that also failed, config.ini will be "
               "loaded from pwd");
    return "config.ini";
}

// The file a save writes: `target` with the links of its last component followed, so a
// linked configuration keeps its link and the file it names is replaced. A link to a missing
// file names the file to create. Returns 0 or an errno value (ELOOP past 40 links).
int followLinks(std::string& target) {
    for (int hops = 0; hops < 40; ++hops) {
        char link[4096];
        ssize_t n = readlink(target.c_str(), link, sizeof link - 1);
        if (n < 0) return errno == EINVAL || errno == ENOENT ? 0 : errno;
        link[n] = '\0';
        size_t slash = target.rfind('/');
        if (link[0] == '/' || slash == std::string::npos)
            target = link;
        else
            target = target.substr(0, slash + 1) + link;
    }
    return ELOOP;
}

// The error of a configuration path that is not a regular file (0 for one).
int notRegularError(mode_t mode) {
    if (S_ISREG(mode)) return 0;
    return S_ISDIR(mode) ? EISDIR : ENOTSUP;
}

// Only a regular file (or none) may be replaced by rename: a device node, a FIFO or a socket
// named as the configuration would become a plain file. Returns 0 or an errno value.
int checkReplaceable(const std::string& target) {
    struct stat info;
    if (lstat(target.c_str(), &info) != 0) return errno == ENOENT ? 0 : errno;
    return notRegularError(info.st_mode);
}

// Returns 0 or an errno value.
int writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        done += size_t(n);
    }
    return 0;
}

// The file's text for the entries as they stand. Caller holds the store lock.
std::string entriesTextLocked() REQUIRES(entries.mutex) {
    std::string text;
    for (LockedListNode<Property>* node = entries.head; node; node = node->next) {
        text += node->item->key;
        text += '=';
        text += node->item->value;
        text += '\n';
    }
    return text;
}

// Writes `text` to a temporary file beside the target and renames it over the target, so a
// crash or kill in the middle leaves the previous file whole. Runs without the store lock: an
// fsync can take seconds on a busy disk, and every client's hello reads the store. Returns 0 or
// the errno of the failed step.
int saveText(const std::string& configured, const std::string& text) {
    if (configured.empty()) return ENOENT;
    std::string target = configured;
    if (int err = followLinks(target)) return err;
    if (int err = checkReplaceable(target)) return err;
    std::string temporary = target + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    int err = 0;
    struct stat old;
    if (stat(target.c_str(), &old) == 0 && fchmod(fd, old.st_mode & 07777) != 0) err = errno;
    if (!err) err = writeAll(fd, text);
    if (!err && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && !err) err = errno;
    if (!err && rename(temporary.c_str(), target.c_str()) != 0) err = errno;
    if (err) {
        unlink(temporary.c_str());
        return err;
    }
    std::string directory = target.substr(0, target.rfind('/') + 1);
    int dirFd =
        open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return 0;
}

// Opens the configuration for reading when it is a regular file once links are followed:
// opening a FIFO would wait for a writer, and a device reads without end. Sets `err` (ENOENT
// for a missing file) and returns null otherwise.
FILE* openForLoading(const std::string& chosen, int& err) {
    struct stat info;
    if (stat(chosen.c_str(), &info) != 0) {
        err = errno;
        return nullptr;
    }
    if ((err = notRegularError(info.st_mode))) return nullptr;
    // Non-blocking, in case the file was swapped for a FIFO since the check.
    int fd = open(chosen.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return nullptr;
    }
    if (fstat(fd, &info) != 0 || (err = notRegularError(info.st_mode))) {
        if (!err) err = errno;
        close(fd);
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* file = fdopen(fd, "r");
    if (!file) {
        err = errno;
        close(fd);
    }
    return file;
}

// Reads every line into the store, in one pass with a tail pointer (a file of many entries
// loads in linear time) and publishes them together. Returns 0, or the errno of a read or
// allocation failure, with the store left empty.
int readEntries(FILE* file) {
    LockedListNode<Property>* head = nullptr;
    LockedListNode<Property>** tail = &head;
    char* line = nullptr;
    size_t capacity = 0;
    int err = 0;
    try {
        for (;;) {
            errno = 0;
            ssize_t length = getline(&line, &capacity, file);
            if (length < 0) {
                // getline gives -1 both at the end and when its buffer cannot grow.
                if (ferror(file) || !feof(file)) err = errno ? errno : EIO;
                break;
            }
            std::string_view text(line, size_t(length));
            size_t equals = text.find('=');
            if (equals == std::string_view::npos) continue;
            std::string_view value = text.substr(equals + 1);
            if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
            auto property = std::make_unique<Property>(
                Property{std::string(text.substr(0, equals)), std::string(value)});
            *tail = new LockedListNode<Property>{property.get(), nullptr};
            property.release();
            tail = &(*tail)->next;
        }
    } catch (const std::bad_alloc&) {
        err = ENOMEM;
    }
    free(line);
    if (err) {
        while (head) {
            LockedListNode<Property>* next = head->next;
            freeProperty(head->item);
            delete head;
            head = next;
        }
        return err;
    }
    MutexLock lock(entries.mutex);
    *tail = entries.head;
    entries.head = head;
    return 0;
}

void configWriterThread() {
    try {
        while (!writerStop) {
            for (int slept = 0; slept < writerPeriod && !writerStop; ++slept)
                std::this_thread::sleep_for(std::chrono::seconds(1));
            saveConfigurationIfDirty();
        }
    } catch (const std::exception& e) {
        logError("configWriterThread stopped: %s", e.what());
    }
}

} // namespace

int loadConfiguration(const char* given, int announce) {
    std::string chosen = choosePath(given);
    {
        MutexLock lock(entries.mutex);
        path = chosen;
        dirty = false;
    }
    clearEntries();
    int err = 0;
    FILE* file = openForLoading(chosen, err);
    if (!file) {
        if (err == ENOENT) {
            if (announce) logInfo("Creating default configuration %s", chosen.c_str());
            return 1;
        }
        logError("Error %d loading config file %s, (%s)", err, chosen.c_str(), errorText(err));
        return 0;
    }
    if (announce) logInfo("Using configuration %s", chosen.c_str());
    err = readEntries(file);
    fclose(file);
    if (err) {
        // Never a short file: the next save would drop what was not read.
        logError("Error %d loading config file %s, (%s)", err, chosen.c_str(), errorText(err));
        return 0;
    }
    return 1;
}

std::string expandPropertyText(const std::string& raw, const char* key) {
    return expandReferences(raw, key);
}

std::optional<std::string> getProperty(const char* key, const char* defaultValue) {
    std::optional<std::string> value = lookup(key, defaultValue);
    if (value) *value = expandReferences(std::move(*value), key);
    return value;
}

std::optional<std::string> getRawProperty(const char* key, const char* defaultValue) {
    return lookup(key, defaultValue);
}

bool getBoolProperty(const char* key) {
    return getBoolPropertyOr(key, "0");
}

bool getBoolPropertyOr(const char* key, const char* defaultValue) {
    std::optional<std::string> value = getProperty(key, defaultValue);
    return value && *value == "1";
}

int32_t getIntProperty(const char* key, int32_t defaultValue) {
    char text[16];
    snprintf(text, sizeof text, "%d", defaultValue);
    std::optional<std::string> value = getProperty(key, text);
    if (!value) {
        logError("Error, invalid value for property \"%s\"", key);
        return 0;
    }
    long long number = strtoll(value->c_str(), nullptr, 10);
    if (number > INT32_MAX) return INT32_MAX;
    if (number < INT32_MIN) return INT32_MIN;
    return int32_t(number);
}

bool isStorableConfigText(std::string_view text, bool isKey) {
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
    return !isKey || text.find('=') == std::string_view::npos;
}

bool isClientConfigText(std::string_view text) {
    return isStorableConfigText(text, false) && text.find("${") == std::string_view::npos;
}

bool setProperty(std::string_view key, std::string_view value) {
    if (!isStorableConfigText(key, true) || !isStorableConfigText(value, false)) return false;
    auto* property = new Property{std::string(key), std::string(value)};
    MutexLock lock(entries.mutex);
    removeAllLocked(key);
    appendLocked(property);
    dirty = true;
    return true;
}

bool setSecretProperty(std::string_view key, std::string_view value) {
    if (!setProperty(key, value)) return false;
    // Checked without the store lock: stat may block. Links are followed, as a save does; a
    // file not made yet is created private.
    std::string file = configurationPath();
    struct stat info;
    if (stat(file.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)))
        logWarning("Warning, %.*s is stored in %s, which group or others can read (mode %04o)",
                   int(key.size()), key.data(), file.c_str(), unsigned(info.st_mode & 07777));
    return true;
}

bool updateProperty(std::string_view key, bool (*edit)(std::string& value, void* user), void* user,
                    const char* valueWhenAbsent) {
    if (!isStorableConfigText(key, true)) return false;
    MutexLock lock(entries.mutex);
    // The edit starts from the value readers see, the first entry's: a later entry of the key
    // is never in effect, and editing it would drop the one that is.
    std::string value;
    if (Property* first = findLocked(key))
        value = first->value;
    else if (valueWhenAbsent)
        value = valueWhenAbsent;
    if (!edit(value, user)) return true;
    if (!isStorableConfigText(value, false)) return false;
    removeAllLocked(key);
    appendLocked(new Property{std::string(key), std::move(value)});
    dirty = true;
    return true;
}

void removeProperty(std::string_view key) {
    MutexLock lock(entries.mutex);
    removeAllLocked(key);
    dirty = true;
}

bool saveConfigurationIfDirty() {
    // Saves follow each other in the order of their snapshots; a change made meanwhile marks
    // the store dirty again for the next one.
    MutexLock saving(saveMutex);
    std::string target, text;
    {
        MutexLock lock(entries.mutex);
        if (!dirty) return true;
        target = path;
        text = entriesTextLocked();
        dirty = false;
    }
    if (int err = saveText(target, text)) {
        logError("Error %d updating %s, %s", err, target.c_str(), errorText(err));
        // A failed save stays dirty, so the next period tries again.
        MutexLock lock(entries.mutex);
        dirty = true;
        return false;
    }
    return true;
}

void startConfigWriter() {
    if (writerThread.joinable()) return;
    writerStop = false;
    startNamedThread(&writerThread, "configWriterThread", configWriterThread);
}

void stopConfigWriter() {
    writerStop = true;
    if (writerThread.joinable()) writerThread.join();
}

void finalSaveAndFreeConfiguration() {
    saveConfigurationIfDirty();
    clearEntries();
    MutexLock lock(entries.mutex);
    dirty = false;
}

std::string configurationPath() {
    MutexLock lock(entries.mutex);
    return path;
}

void setConfigWriterPeriodForTesting(int seconds) {
    writerPeriod = seconds;
}

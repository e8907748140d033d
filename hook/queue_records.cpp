/*
 * Builds pickled lists in a TextBuffer and sends them to POSIX message queues. Events and
 * port-power commands share the list opening and integer encoding, but are delivered differently.
 * postEvent opens its queue non-blocking and drops the event with a log line if it cannot be sent,
 * while postI2cCommand waits for room and reports failure to its caller. An event's text is cut so
 * that the whole record fits in one queue message.
 */
#include "queue_records.h"

#include "hook_env.h"
#include "utf8_lower.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <syslog.h>

namespace {

constexpr char kEventsQueue[] = "/eventsQueue";
constexpr char kI2cQueue[] = "/I2CQueue";
// Both builders start with these bytes and then append the items; each must add its own closing
// bytes, or the pickle is incomplete.
const unsigned char kListHead[] = {0x5D, 0x71, 0x01, 0x28};

void putLe32(TextBuffer* out, uint32_t v) {
    unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    textBufferAppend(out, b, 4);
}

bool isAscii(const char* text, size_t length) {
    for (size_t i = 0; i < length; i++)
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    return true;
}

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string validUtf8(const char* text, size_t length) {
    std::string out;
    for (size_t i = 0; i < length;) {
        uint32_t cp;
        size_t n = utf8DecodeOne(reinterpret_cast<const unsigned char*>(text) + i, length - i, &cp);
        bool surrogate = n == 3 && cp >= 0xD800 && cp <= 0xDFFF;
        if (n == 0 || surrogate) {
            out += "\xEF\xBF\xBD";
            // A surrogate is skipped as a whole and gives one replacement, while an undecodable
            // byte is skipped singly. The text can grow, since one bad byte becomes three.
            i += n ? n : 1;
        } else {
            out.append(text + i, n);
            i += n;
        }
    }
    return out;
}

} // namespace

// Chooses the shortest of three forms, low byte first: 300 becomes 4D 2C 01. Negative values and
// those above 65535 take four bytes, so -1 is 4A FF FF FF FF. Callers must stay within signed 32
// bits, because only the low 32 are written.
void pickleInt(TextBuffer* out, int64_t value) {
    if (value >= 0 && value <= 255) {
        unsigned char b[2] = {0x4B, static_cast<unsigned char>(value)};
        textBufferAppend(out, b, 2);
    } else if (value >= 256 && value <= 65535) {
        unsigned char b[3] = {0x4D, static_cast<unsigned char>(value),
                              static_cast<unsigned char>(value >> 8)};
        textBufferAppend(out, b, 3);
    } else {
        textBufferAppend(out, "\x4A", 1);
        putLe32(out, static_cast<uint32_t>(static_cast<uint64_t>(value)));
    }
}

// Expects an empty buffer, since the room for text is worked out from out->length.
bool buildQueueEvent(TextBuffer* out, int level, double time, const char* text, size_t length,
                     size_t* kept) {
    textBufferAppend(out, kListHead, sizeof kListHead);
    pickleInt(out, level);
    uint64_t bits;
    memcpy(&bits, &time, sizeof bits);
    unsigned char t[9] = {0x47};
    for (int i = 0; i < 8; i++)
        t[1 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    textBufferAppend(out, t, sizeof t);

    const bool ascii = isAscii(text, length);
    std::string unicode = ascii ? std::string() : validUtf8(text, length);
    // text now points into unicode, which therefore has to live until the final append.
    if (!ascii) text = unicode.data(), length = unicode.size();
    // 1015 is the 1024-byte message less 5 bytes for the longest text header and 4 for the tail.
    // With level 30 the buffer holds 4 + 2 + 9 = 15 bytes here, leaving room for 1000.
    const size_t room = 1015 - out->length;
    size_t keep = length;
    if (keep > room) {
        keep = room;
        // Steps back while the first dropped byte is a continuation byte, so no character is
        // split. If a two-byte character sits at 999 and 1000, a cut at 1000 moves to 999.
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
            keep--;
    }
    *kept = keep;
    // The short form has a one-byte length, so it holds at most 255 bytes; longer ASCII and all
    // other text use a four-byte length.
    if (ascii && keep < 256) {
        unsigned char b[2] = {0x55, static_cast<unsigned char>(keep)};
        textBufferAppend(out, b, 2);
    } else {
        textBufferAppend(out, ascii ? "\x54" : "\x58", 1);
        putLe32(out, static_cast<uint32_t>(keep));
    }
    textBufferAppend(out, text, keep);
    const unsigned char tail[] = {0x71, 0x02, 0x65, 0x2E};
    textBufferAppend(out, tail, sizeof tail);
    return keep < length;
}

void buildI2cCommand(TextBuffer* out, int64_t bus, int64_t address, int64_t reg, int64_t value) {
    textBufferAppend(out, kListHead, sizeof kListHead);
    pickleInt(out, bus);
    pickleInt(out, address);
    pickleInt(out, reg);
    pickleInt(out, value);
    textBufferAppend(out, "\x65\x2E", 2);
}

mqd_t queueOpen(const char* name, long depth, int extraFlags) {
    // These attributes matter only when the call creates the queue; an existing queue keeps its
    // own depth and message size.
    mq_attr attr{};
    attr.mq_maxmsg = depth;
    attr.mq_msgsize = QUEUE_MESSAGE_SIZE;
    return mq_open(name, O_WRONLY | O_CREAT | extraFlags, 0644, &attr);
}

void postEvent(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = nullptr;
    int n = vasprintf(&text, format, args);
    va_end(args);
    if (n < 0) return;
    double now = hookNow();
    TextBuffer record;
    size_t kept = 0;
    if (buildQueueEvent(&record, level, now, text, static_cast<size_t>(n), &kept))
        hookLog(LOG_WARNING, "event text truncated to %zu bytes", kept);
    // With O_NONBLOCK a full queue makes mq_send fail at once instead of holding up the hook.
    mqd_t q = queueOpen(kEventsQueue, 50, O_NONBLOCK);
    if (q == static_cast<mqd_t>(-1)) {
        hookLog(LOG_ERR, "mq_open %s: %s; event lost: %s", kEventsQueue, strerror(errno), text);
    } else {
        if (mq_send(q, record.data, record.length, 0) != 0)
            hookLog(LOG_ERR, "mq_send %s: %s; event lost: %s", kEventsQueue, strerror(errno), text);
        mq_close(q);
    }
    textBufferFree(&record);
    free(text);
}

int postI2cCommand(int64_t bus, int64_t address, int64_t reg, int64_t value) {
    TextBuffer record;
    buildI2cCommand(&record, bus, address, reg, value);
    mqd_t q = queueOpen(kI2cQueue, 10, 0);
    if (q == static_cast<mqd_t>(-1)) {
        hookLog(LOG_ERR, "mq_open %s: %s", kI2cQueue, strerror(errno));
        textBufferFree(&record);
        return -1;
    }
    int rc = 0;
    while (mq_send(q, record.data, record.length, 0) != 0) {
        // A signal can interrupt the wait for room before anything is sent, so the same record is
        // tried again.
        if (errno == EINTR) continue;
        hookLog(LOG_ERR, "mq_send %s: %s", kI2cQueue, strerror(errno));
        rc = -1;
        break;
    }
    mq_close(q);
    textBufferFree(&record);
    return rc;
}

// The records the hooks post to the panel's message queues, pickled (protocol 1) lists:
// events [level, time, text] on "/eventsQueue" and port-power commands
// [bus, address, register, value] on "/I2CQueue".
#pragma once

#include "text_buffer.h"

#include <cstddef>
#include <cstdint>
#include <mqueue.h>

constexpr int EVENT_LEVEL_INFO = 20;
constexpr int EVENT_LEVEL_WARNING = 30;
constexpr size_t QUEUE_MESSAGE_SIZE = 1024;

void pickleInt(TextBuffer* out, int64_t value);

// One event record; true when the text was cut (before a UTF-8 lead byte, `kept` bytes kept). ASCII
// texts are written as byte strings ('U'/'T'); others as UTF-8 unicode ('X', bad sequences replaced
// by U+FFFD) so that a Python 3 reader decodes them.
bool buildQueueEvent(TextBuffer* out, int level, double time, const char* text, size_t length,
                     size_t* kept);
void buildI2cCommand(TextBuffer* out, int64_t bus, int64_t address, int64_t reg, int64_t value);

// Opens a queue for writing, creating it (mode 0644, 1024-byte messages) when missing.
mqd_t queueOpen(const char* name, long depth, int extraFlags);

// Formats and posts one event without blocking; a lost event is logged, never reported.
void postEvent(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Posts one command, blocking while the queue is full. 0, or -1 after a log line.
int postI2cCommand(int64_t bus, int64_t address, int64_t reg, int64_t value);

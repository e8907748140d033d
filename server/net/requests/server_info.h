// What the server tells clients about itself: its display name, serial and relay identity,
// shared by the hello reply and MSG_SERVER_INFO.
#pragma once

#include <cstdint>

// ServerName (default: the platform's hub name) with $HOSTNAME$, or else $SERIAL$, replaced,
// cut to 127 characters, into a NUL-padded 128-byte field.
void serverNameText(char (&name)[128]);

// True when Skylatch is exactly "1".
bool skylatchEnabled();

// The relay id (16 bytes) and pin (4 bytes) decoded from SkylatchId and SkylatchPin; an unset
// or undecodable text leaves its field zero.
void relayIdentity(uint8_t* relayId, uint8_t* pin);

// A new MSG_SERVER_INFO notice (192 payload bytes) for the caller to hand on.
uint8_t* makeServerInfoNotice();

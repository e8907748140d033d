// A one-line rendering of a loaded value, shared by the table tests and the comparison with
// the independent Python reading (tests/hook/yaml_oracle.py renders its values the same way).
#pragma once

#include "yaml/ydoc.h"

#include <string>

// ~ null, b:1 bool, i:<decimal> int, f:<IEEE bits in hex> or f:nan float, s:<hex bytes> str,
// d:<text> date, t:<text>@<seconds>.<micro><Z|N> datetime, [a,b] sequence, {k:v,...} mapping,
// ^ a collection that contains itself.
std::string ydocCanon(const YNode* node);

// Loads `text`; returns "ERR <message>" or "OK <canon>".
std::string loadCanon(const std::string& text);

// Loads `text` and writes it again: the written text, "LOAD <message>" when it does not load,
// or "ERR <message>" when the writer refuses it.
std::string loadAndSave(const std::string& text);

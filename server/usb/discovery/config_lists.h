// Configuration values that hold lists ("a,b,,c").
#pragma once

#include <string>
#include <vector>

// The pieces of `value` between separators; empty pieces are skipped.
std::vector<std::string> splitList(const std::string& value, char separator);

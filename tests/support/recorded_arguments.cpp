/*
 * Splits a recording at its NUL bytes and checks the leading count against what follows, so a
 * truncated recording is not mistaken for a short argument list.
 */
#include "recorded_arguments.h"

#include <fstream>
#include <sstream>

std::vector<std::string> recordedArguments(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    std::vector<std::string> fields;
    std::string field;
    while (std::getline(content, field, '\0'))
        fields.push_back(field);
    // A recording of "2", "a", "b" has three fields, and 3 - 1 matches the "2".
    if (fields.empty() || std::to_string(fields.size() - 1) != fields[0]) return {"<unreadable>"};
    fields.erase(fields.begin());
    return fields;
}

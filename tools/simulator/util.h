// Small helpers shared by the simulator's parts. Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dirsmith::simulator {

std::string base64Encode(std::string_view data);
// Returns false on malformed input.
bool base64Decode(std::string_view text, std::string& out);
std::vector<std::string> split(const std::string& text, char sep);
bool isDnsSubdomain(const std::string& name);
bool isDnsLabel(const std::string& name);
// Writes a file atomically (temporary file + rename) with the given mode.
void writeFileAtomic(const std::string& path, const std::string& content, unsigned mode = 0600);
std::string readFile(const std::string& path);

}  // namespace dirsmith::simulator

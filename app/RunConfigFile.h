// The run configuration file: reading keeps every value the file does not
// name; writing replaces the file atomically (temporary file, then rename),
// so a crash while saving never leaves a broken file.
#pragma once

#include <string>
#include <string_view>

#include "app/RunConfig.h"

// Applies the children of <config> found in the document to *config; false
// (config unchanged) when the text is not XML or has no <config> root.
[[nodiscard]] bool ParseRunConfig(std::string_view bytes, RunConfig* config);
// The file's text: XML declaration, "\n", then <config> with its five
// children in order.
std::string SerializeRunConfig(const RunConfig& config);
// The path is absolute; its folder is opened by the rules of UserFolder
// (platform/base/UserFolder.h) and the file is opened, renamed and removed
// relative to it, never through a link.
// Writes the file next to its final place and renames it over the old one.
[[nodiscard]] bool WriteFileAtomically(const std::string& path, const std::string& bytes);
// Reads a whole file of at most maxBytes; false when it cannot be read or is
// larger.
[[nodiscard]] bool ReadSmallFile(const std::string& path, size_t maxBytes, std::string* bytes);

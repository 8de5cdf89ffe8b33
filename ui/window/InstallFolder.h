// The install folder the user typed, checked before anything is created:
// an absolute path, resolved lexically ("." and ".." parts, repeated "/"),
// no control characters, at most kMaxPathBytes bytes with components of at
// most kMaxNameBytes, below a top-level folder that exists (the counterpart
// of a drive that is present). Anything else is refused, so creating the
// folder never makes folders the user did not name.
#pragma once
#include <string>

inline constexpr size_t kMaxPathBytes = 4095;
inline constexpr size_t kMaxNameBytes = 255;

enum class FolderCheck { kEmpty, kAccepted, kInvalid };

// `text` is taken as it is (trim it first). On kAccepted `normalised` is the
// resolved path without a trailing "/".
FolderCheck NormaliseInstallFolder(const std::string& text, std::string* normalised);

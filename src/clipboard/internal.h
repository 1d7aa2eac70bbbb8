// Helpers the clipboard package's own files share with its tests. Not part
// of the package's interface (monitor.h, clipboard.h).
#pragma once

#include "base/hash.h"

namespace darv::clipboard {

// The content hash of a captured item, under the names the monitor uses for
// an image's bytes and for a text's bytes as read (no trimming or
// normalising).
inline constexpr auto& hashBytes = base::Md5Hex;
inline constexpr auto& hashStr = base::Md5Hex;

}  // namespace darv::clipboard

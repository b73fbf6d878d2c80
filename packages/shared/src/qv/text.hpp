// Text made from bytes the program does not control (logs, child output, peers' replies): lossy
// UTF-8 decoding, validity, cutting by Unicode scalar values, and the tail of a file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv::text {

// Replaces each maximal invalid UTF-8 subpart with U+FFFD, as the standard decoders do.
std::string lossyUtf8(std::string_view bytes);

bool isValidUtf8(std::string_view bytes);

// The first `limit` Unicode scalar values of valid UTF-8 text (all of it when shorter).
std::string firstScalars(std::string_view utf8, std::size_t limit);

// The last `bytes` bytes of the file (fewer when it is shorter), decoded lossily; "" when the
// file cannot be read.
std::string fileTail(const std::filesystem::path& file, std::size_t bytes);

}  // namespace qv::text

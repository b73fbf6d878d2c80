#include "qv/text.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace qv::text {

namespace {

// The length of the valid sequence at `i`, or of the maximal invalid subpart there (as a
// negative number).
long sequenceAt(std::string_view bytes, std::size_t i) {
  const auto continues = [](unsigned char lead, std::size_t k, unsigned char b) {
    if (k > 1) return b >= 0x80 && b <= 0xbf;
    const unsigned char low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
    return b >= low && b <= high;
  };
  const auto lead = static_cast<unsigned char>(bytes[i]);
  const std::size_t length = lead < 0x80                    ? 1
                             : lead >= 0xc2 && lead <= 0xdf ? 2
                             : lead >= 0xe0 && lead <= 0xef ? 3
                             : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                            : 0;
  std::size_t k = 1;
  while (k < length && i + k < bytes.size() && continues(lead, k, static_cast<unsigned char>(bytes[i + k])))
    ++k;
  return length != 0 && k == length ? static_cast<long>(k) : -static_cast<long>(k);
}

}  // namespace

std::string lossyUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const long n = sequenceAt(bytes, i);
    if (n > 0)
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
    else
      out += "\xEF\xBF\xBD";
    i += static_cast<std::size_t>(n > 0 ? n : -n);
  }
  return out;
}

bool isValidUtf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const long n = sequenceAt(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string firstScalars(std::string_view utf8, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < utf8.size() && count < limit; ++count) {
    ++at;
    while (at < utf8.size() && (static_cast<unsigned char>(utf8[at]) & 0xc0) == 0x80) ++at;
  }
  return std::string(utf8.substr(0, at));
}

std::string fileTail(const std::filesystem::path& file, std::size_t bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "";
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return "";
  in.seekg(std::max<std::streamoff>(0, size - static_cast<std::streamoff>(bytes)));
  std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return lossyUtf8(tail);
}

}  // namespace qv::text

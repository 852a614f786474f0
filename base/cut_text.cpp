#include "base/cut_text.h"

#include "base/format.h"

namespace ds {

size_t cutPoint(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text.size();
  size_t cut = maxBytes;
  // Step back over continuation bytes (10xxxxxx) to the start of the sequence that would be split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

std::string cutServerText(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  return format("%s... [cut, %d bytes in all]", text.substr(0, cutPoint(text, maxBytes)),
                text.size());
}

}  // namespace ds

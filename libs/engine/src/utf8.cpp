/*
 * Checks and repairs UTF-8 byte strings against the strict encoding rules. `sequence` measures one
 * encoded character at a position and, when it is invalid, says how many bytes to skip.
 * `is_valid_utf8` walks the input with it and stops at the first invalid sequence. `decode_lossy`
 * walks the same way, copying valid sequences and putting one U+FFFD replacement character in
 * place of each maximal invalid prefix.
 */
#include "velmora/engine/utf8.h"

#include <cstddef>

namespace velmora::engine {

namespace {

// Length of the valid sequence starting at i, or 0 with *bad set to the
// length of the maximal invalid prefix (at least 1).
std::size_t sequence(std::string_view s, std::size_t i, std::size_t* bad) {
  // Casting to unsigned char keeps bytes 0x80 and above from comparing as negative values.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  // The limits for the first continuation byte start at the general 0x80..0xBF range; some lead
  // bytes then narrow them.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // E0 needs at least A0 to reject overlong three-byte forms, and ED stops at 9F to reject
    // UTF-16 surrogates.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    // F0 needs at least 90 to reject overlong four-byte forms, and F4 stops at 8F to stay at or
    // below U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    // A failure at offset k means the lead byte plus k-1 good continuations were seen, so k bytes
    // are skipped. For example, a trailing E2 82 gives bad=2 and one replacement, while E0 80
    // fails at k=1 and yields two.
    if (i + k >= s.size() || byte(i + k) < min || byte(i + k) > max) {
      *bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  // The empty input is valid.
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    const std::size_t n = sequence(bytes, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    const std::size_t n = sequence(bytes, i, &bad);
    if (n == 0) {
      // These three bytes are the UTF-8 encoding of U+FFFD.
      out += "\xEF\xBF\xBD";
      // `bad` is at least 1, so the loop always advances.
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace velmora::engine

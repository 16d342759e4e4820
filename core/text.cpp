/*
 * Quote, TrimSpace and ToLower walk UTF-8 text one code point at a time through decodeRune.
 * decodeRune reports a bad byte as kInvalid with length 1, so each caller steps past exactly one
 * bad byte and handles it its own way: Quote escapes it, TrimSpace treats it as not a space,
 * ToLower copies it unchanged. Hex4 and ElapsedMs are plain formatting and timing helpers.
 */
#include "core/text.h"

#include <cstdint>
#include <cstdio>

namespace velmora::core {
namespace {

// Above U+10FFFF, so no successfully decoded code point can ever equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one UTF-8 sequence at text[i]; sets len to the bytes used. Overlong forms,
// surrogates and values past U+10FFFF are invalid (len 1).
char32_t decodeRune(std::string_view text, size_t i, size_t& len) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  size_t need = 0;
  char32_t rune = 0;
  char32_t least = 0;
  // The lead byte fixes the length and the smallest value that length may encode. Example: C0 80
  // decodes to 0, below least 0x80, so it is rejected as overlong.
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, rune = b0 & 0x1F, least = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, rune = b0 & 0x0F, least = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, rune = b0 & 0x07, least = 0x10000;
  } else {
    // A stray continuation byte (10xxxxxx) or a lead of F8 and above starts no valid sequence.
    return kInvalid;
  }
  // The sequence needs bytes i+1..i+need, so i+need must be a valid index; a sequence cut off by
  // the end of the text is invalid.
  if (i + need >= text.size()) return kInvalid;
  for (size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return kInvalid;
    rune = (rune << 6) | (b & 0x3F);
  }
  // On rejection len stays 1, so a caller re-reads the following continuation bytes as invalid
  // bytes of their own.
  if (rune < least || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return kInvalid;
  len = need + 1;
  return rune;
}

// Code points that print nothing visible or move the cursor; quoted texts show them escaped.
bool invisible(char32_t r) {
  return (r >= 0x80 && r <= 0xA0) || r == 0xAD || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x2064) || r == 0x3000 ||
         r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB);
}

bool unicodeSpace(char32_t r) {
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
         r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

bool asciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void appendHex(std::string& out, const char* prefix, uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += prefix;
  // Fixed width, most significant digit first: 2 digits use shifts 4 and 0, and 8 digits use 28
  // down to 0.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

void appendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  // DEL and the remaining C0 controls without a short escape become two-digit hex, e.g. 0x1B gives
  // \x1b.
  if (c < 0x20 || c == 0x7F) {
    appendHex(out, "\\x", c, 2);
  } else {
    out += static_cast<char>(c);
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    const char32_t rune = decodeRune(text, i, len);
    // Only the single bad byte is escaped; decoding resumes at the next byte.
    if (rune == kInvalid) {
      appendHex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
    } else if (rune < 0x80) {
      appendEscapedAscii(out, static_cast<unsigned char>(rune));
    } else if (invisible(rune)) {
      if (rune > 0xFFFF) {
        appendHex(out, "\\U", rune, 8);
      } else {
        appendHex(out, "\\u", rune, 4);
      }
    } else {
      // Visible non-ASCII code points are copied as their original bytes, len of them.
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    size_t len = 1;
    const char32_t rune = decodeRune(text, 0, len);
    // An invalid byte decodes to kInvalid, which is neither ASCII nor a Unicode space, so trimming
    // stops at it.
    const bool space = rune < 0x80 ? asciiSpace(static_cast<unsigned char>(rune)) : unicodeSpace(rune);
    if (!space) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    // Step back to the start of the last code point (at most four bytes).
    size_t start = text.size() - 1;
    // Stepping back over at most three continuation bytes reaches the lead byte of a four-byte
    // sequence. Example: for "a" followed by C2 A0, start goes from 2 to 1.
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    size_t len = 1;
    const char32_t rune = decodeRune(text, start, len);
    // If the back-step did not land on a sequence that ends exactly at the text's end, the tail is
    // malformed and is kept as it is.
    const bool whole = start + len == text.size();
    bool space = false;
    if (whole) space = rune < 0x80 ? asciiSpace(static_cast<unsigned char>(rune)) : unicodeSpace(rune);
    if (!space) break;
    text.remove_suffix(len);
  }
  return text;
}

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t rune = decodeRune(text, i, len);
    // Only code points below U+0800 are changed; all those cases fit two UTF-8 bytes, so the
    // rebuilt text keeps the byte count of what it replaces.
    if (rune == kInvalid || rune >= 0x800) {
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    if (rune >= 'A' && rune <= 'Z') {
      rune += 0x20;
    } else if (rune >= 0x410 && rune <= 0x42F) {  // А..Я
      rune += 0x20;
    } else if (rune >= 0x400 && rune <= 0x40F) {  // Ѐ..Џ
      // Ѐ..Џ lower-case 0x50 higher, to ѐ..џ, not 0x20 like А..Я.
      rune += 0x50;
    }
    if (rune < 0x80) {
      out += static_cast<char>(rune);
    } else {
      // rune is below 0x800 here, so the two-byte form 110xxxxx 10xxxxxx holds it whole.
      out += static_cast<char>(0xC0 | (rune >> 6));
      out += static_cast<char>(0x80 | (rune & 0x3F));
    }
    i += len;
  }
  return out;
}

std::string Hex4(unsigned value) {
  char buf[16];
  // %04X pads to four digits but never cuts: 0x1A2B3 gives five.
  std::snprintf(buf, sizeof buf, "%04X", value);
  return buf;
}

int64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
  // duration_cast drops the partial millisecond, so 1.9 ms counts as 1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace velmora::core

// UTF-8 helpers shared by several subsystems.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talven {

// Strict UTF-8 to UTF-16; invalid input logs an ERROR line and yields an empty string.
std::u16string Utf8ToWide(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string WideToUtf8(std::u16string_view text);
// UTF-8 to the locale's character set for terminal output; the input itself when the locale is
// UTF-8 or plain ASCII, or when conversion fails.
std::string Utf8ToAnsi(const std::string& text);

// Length of the well-formed UTF-8 sequence at `pos` (no overlongs, surrogates or code points
// past U+10FFFF); 0 when it is ill-formed, with `bad_length` set to its maximal subpart (at least
// one byte), the unit that one U+FFFD replaces.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t pos, std::size_t* bad_length);
bool IsValidUtf8(std::string_view text);
// The text with every ill-formed sequence replaced by U+FFFD; well-formed text is returned as it
// is.
std::string ToValidUtf8(std::string_view text);

// Number of characters, stepping by the length each lead byte announces (4 for a stray
// continuation byte).
std::size_t Utf8CharCount(std::string_view text);
// Bytes that `count` characters occupy from byte position `start`, stepping as above; may run
// past the end of a text that ends inside a sequence.
std::size_t Utf8ByteSpan(std::string_view text, std::size_t start, std::size_t count);

}  // namespace talven

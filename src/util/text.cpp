/*
 * Converts text between UTF-8 and UTF-16, and validates, repairs and measures UTF-8. Utf8ToWide
 * decodes strictly and gives up at the first bad sequence, while Utf8SequenceAt splits text into
 * good sequences and bad runs, which IsValidUtf8 rejects and ToValidUtf8 replaces. The two
 * measuring functions at the end validate nothing and step by the lead byte alone. No function
 * here keeps state between calls.
 */
#include "util/text.h"

#include "util/logger.h"

#include <optional>

namespace talven {
namespace {

// Looks at the lead byte only, so the result is a step width and no proof that the sequence is
// well-formed. Bytes 0x80 to 0xBF and 0xF8 upwards fall through to 4.
std::size_t SequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    return 4;
}

// Decodes one code point at `pos`, advancing it; nullopt on any malformed sequence.
std::optional<char32_t> DecodeUtf8(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    std::size_t length;
    char32_t cp;
    char32_t min;
    if (lead < 0x80) {
        ++pos;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    // Must come before the loop, which reads up to length - 1 bytes past the lead without checking
    // bounds again.
    if (text.size() - pos < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (byte(pos + i) & 0x3F);
    }
    // The bit pattern alone lets overlongs through: C0 80 decodes to 0, below the two-byte minimum
    // of 0x80, and is refused here.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    // The position moves only on success; on nullopt it still points at the bad lead byte.
    pos += length;
    return cp;
}

// Expects a code point up to U+10FFFF and does not check it. U+20AC takes the three-byte branch
// and becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::u16string Utf8ToWide(std::string_view text) {
    std::u16string wide;
    // Enough for any input, since each UTF-16 unit comes from at least one byte.
    wide.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::optional<char32_t> cp = DecodeUtf8(text, pos);
        if (!cp) {
            Log(LogLevel::ERROR, "[utils] Failed to convert UTF-8 to UTF-16: ", "bad conversion");
            // Drops what was already converted, so a caller never gets a prefix. Empty input gives
            // the same result, without the log line.
            return {};
        }
        if (*cp < 0x10000) {
            wide.push_back(static_cast<char16_t>(*cp));
        } else {
            // Splits the 20 bits above 0x10000 into two halves: U+1F600 leaves 0xF600, giving the
            // pair D83D DE00.
            const char32_t v = *cp - 0x10000;
            wide.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            wide.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        }
    }
    return wide;
}

std::string WideToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Reverses the split above: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
            // extra increment then skips the low surrogate just used.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

std::size_t Utf8SequenceAt(std::string_view text, std::size_t pos, std::size_t* bad_length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return 1;
    // Allowed range of the second byte, which rules out overlongs, surrogates and > U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0, C1, F5 and above, and stray continuation bytes match no branch; length stays 0 and the
    // byte is reported as bad by itself.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    }
    // Counts the lead byte plus the continuation bytes accepted so far. For E2 82 41 it stops at
    // 2, so the bad run is E2 82 and the 41 is read afresh as a letter.
    std::size_t good = 1;
    if (length > 0) {
        while (good < length && pos + good < text.size()) {
            const unsigned char b = byte(pos + good);
            const bool ok = good == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
            if (!ok) break;
            ++good;
        }
        if (good == length) return length;
    }
    if (bad_length) *bad_length = good;
    return 0;
}

bool IsValidUtf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t length = Utf8SequenceAt(text, pos, nullptr);
        if (length == 0) return false;
        pos += length;
    }
    return true;
}

std::string ToValidUtf8(std::string_view text) {
    if (IsValidUtf8(text)) return std::string(text);
    std::string out;
    // Only a starting size: a single bad byte grows to the three bytes of U+FFFD.
    out.reserve(text.size() + 16);
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t bad = 0;
        const std::size_t length = Utf8SequenceAt(text, pos, &bad);
        if (length > 0) {
            out.append(text.substr(pos, length));
            pos += length;
        } else {
            out.append("\xEF\xBF\xBD");
            // The bad run is at least one byte long, which keeps this loop moving.
            pos += bad;
        }
    }
    return out;
}

std::size_t Utf8CharCount(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) {
        pos += SequenceLength(static_cast<unsigned char>(text[pos]));
    }
    return count;
}

// Returns 0 when start is at or past the end. For the bytes 61 C3 A9, two characters from 0 span 1
// + 2 = 3 bytes.
std::size_t Utf8ByteSpan(std::string_view text, std::size_t start, std::size_t count) {
    std::size_t pos = start;
    for (std::size_t steps = 0; pos < text.size() && steps < count; ++steps) {
        pos += SequenceLength(static_cast<unsigned char>(text[pos]));
    }
    return pos - start;
}

}  // namespace talven

// Utf8ToAnsi on POSIX systems: the locale's character set through iconv.
#include "util/text.h"

#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace talven {
namespace {

std::size_t SequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    return 4;
}

}  // namespace

std::string Utf8ToAnsi(const std::string& text) {
    if (text.empty()) return text;
    const char* codeset = nl_langinfo(CODESET);
    if (!codeset || std::strcmp(codeset, "UTF-8") == 0 ||
        std::strcmp(codeset, "ANSI_X3.4-1968") == 0) {
        // A library sees the "C" locale unless its host chose one; terminals here speak UTF-8.
        return text;
    }
    const std::string target = std::string(codeset) + "//TRANSLIT";
    iconv_t cd = iconv_open(target.c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return text;
    std::string out(text.size() * 4 + 16, '\0');
    char* in_ptr = const_cast<char*>(text.data());
    std::size_t in_left = text.size();
    char* out_ptr = out.data();
    std::size_t out_left = out.size();
    while (in_left > 0) {
        if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) != static_cast<std::size_t>(-1)) {
            continue;
        }
        if (errno != EILSEQ || out_left == 0) break;
        // Unrepresentable character: write the default character and skip it.
        *out_ptr++ = '?';
        --out_left;
        const std::size_t skip =
            std::min(SequenceLength(static_cast<unsigned char>(*in_ptr)), in_left);
        in_ptr += skip;
        in_left -= skip;
    }
    iconv_close(cd);
    if (in_left > 0) return text;
    out.resize(out.size() - out_left);
    return out;
}

}  // namespace talven

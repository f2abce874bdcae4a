#pragma once

/// One code point as UTF-8 bytes, surrogates included as the three bytes of their code unit.
/// The app and the compiled hook helper both write the text of a permission request's hash
/// with it, so that a lone surrogate hashes alike on both sides (as Python's "surrogatepass").
namespace Utf8Writer {

template <typename Bytes> void append(Bytes& out, char32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

}  // namespace Utf8Writer

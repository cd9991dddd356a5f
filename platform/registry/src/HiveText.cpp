/*
 * Converts between the registry's key tree and its .reg text. For reading, ParseHiveText brings
 * the input to UTF-8, joins continued lines and feeds them one at a time to Parser, which expects
 * the header first, then key sections, each followed by its values. For writing, FormatHiveText
 * walks the tree depth first and picks for each value a readable form if its bytes fit one
 * exactly, and hex otherwise. Names and strings are UTF-16 in the tree and UTF-8 in the text, so
 * both directions pass through the converters at the top.
 */
#include "HiveText.h"

#include <cstdio>
#include <optional>
#include <stdexcept>

namespace sim {
namespace {

// ---- UTF-8 and UTF-16 ------------------------------------------------------

void AppendUtf8(std::string& out, char32_t c) {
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

// `text` is plain text (IsPlainText), so every surrogate is paired.
std::string ToUtf8(std::u16string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // A pair carries 20 bits above 0x10000: D83D DE00 gives (0x3D << 10) + 0x200 + 0x10000,
        // which is 0x1F600. The extra ++i consumes the low half.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size())
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        AppendUtf8(out, c);
    }
    return out;
}

// Strict decoder: a stray continuation byte, a truncated sequence, an overlong form, an encoded
// surrogate or a value above 0x10FFFF makes the whole text fail, with no replacement characters.
std::optional<std::u16string> FromUtf8(std::string_view text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = uint8_t(text[i]);
        // The number of continuation bytes the lead byte announces, or -1 for a byte that cannot
        // start a character.
        const int extra = lead < 0x80    ? 0
                          : lead >= 0xF8 ? -1
                          : lead >= 0xF0 ? 3
                          : lead >= 0xE0 ? 2
                          : lead >= 0xC0 ? 1
                                         : -1;
        if (extra < 0 || text.size() - i <= std::size_t(extra))
            return std::nullopt;
        // The mask keeps the payload bits of the lead: 0x1F, 0x0F or 0x07 for one, two or three
        // further bytes. E2 82 AC starts with 2, then becomes 0x82 and finally 0x20AC.
        char32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            const auto next = uint8_t(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            c = (c << 6) | (next & 0x3F);
        }
        // The smallest value that needs each length. C0 80 decodes to 0, below 0x80, and is
        // refused, so each character has one accepted spelling.
        static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        if (c < kSmallest[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return std::nullopt;
        if (c >= 0x10000) {
            out += char16_t(0xD800 + ((c - 0x10000) >> 10));
            out += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += char16_t(c);
        }
        i += extra + 1;
    }
    return out;
}

// Takes the bytes after the byte order mark. An odd length cannot be UTF-16 and is refused.
std::optional<std::string> Utf16LeFileToUtf8(std::string_view bytes) {
    if (bytes.size() % 2 != 0)
        return std::nullopt;
    std::u16string text;
    for (std::size_t i = 0; i < bytes.size(); i += 2)
        text += char16_t(uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8);
    // Line breaks are the only control characters a hive text holds.
    std::string out;
    std::size_t start = 0;
    // Runs one step past the end so that the last piece is checked and copied too. Tabs split the
    // text just like CR and LF and are copied through. Checking each piece before ToUtf8 meets
    // that function's need for paired surrogates.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != u'\r' && text[i] != u'\n' && text[i] != u'\t')
            continue;
        const std::u16string_view piece(text.data() + start, i - start);
        if (!IsPlainText(piece))
            return std::nullopt;
        out += ToUtf8(piece);
        if (i < text.size())
            out += char(text[i]);
        start = i + 1;
    }
    return out;
}

// ---- Values as text -------------------------------------------------------

std::u16string StringOf(const std::vector<uint8_t>& data) {
    std::u16string s;
    // A last odd byte is dropped, so callers that must keep every byte check for an even size
    // first.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2)
        s += char16_t(data[i] | data[i + 1] << 8);
    return s;
}

// A REG_SZ shows as a quoted string when its bytes are exactly one plain
// text with its terminating null; anything else keeps its bytes as hex(1).
bool ShowsAsString(const RegistryValue& v) {
    // The size check also guarantees at least one character, which s.back() below needs.
    if (v.type != reg::Sz || v.data.size() < 2 || v.data.size() % 2 != 0)
        return false;
    const std::u16string s = StringOf(v.data);
    return s.back() == 0 && IsPlainText(std::u16string_view(s).substr(0, s.size() - 1));
}

std::string Quoted(std::u16string_view text) {
    std::string out = "\"";
    // Escaping byte by byte works on UTF-8, as the bytes of a multi-byte character are all 0x80 or
    // above and cannot equal a quote or backslash.
    for (char c : ToUtf8(text)) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + '"';
}

constexpr std::size_t kLineWidth = 80;

void AppendValue(std::string& out, const RegistryHive::NamedValue& nv) {
    std::string line = nv.name.empty() ? "@=" : Quoted(nv.name) + "=";
    const RegistryValue& v = nv.value;
    // Both prefixes fit: "dword:" with eight digits and "hex(ffffffff):" take 14 characters and
    // the null.
    char buffer[16];
    if (ShowsAsString(v)) {
        const std::u16string s = StringOf(v.data);
        out += line + Quoted(std::u16string_view(s).substr(0, s.size() - 1)) + "\n";
        return;
    }
    // A Dword of another length falls through to hex(4):, which keeps its exact bytes.
    if (v.type == reg::Dword && v.data.size() == 4) {
        // Little-endian: 78 56 34 12 is written as dword:12345678. The top byte is cast before its
        // shift, since a set high bit would not fit in an int.
        const uint32_t d = v.data[0] | v.data[1] << 8 | v.data[2] << 16 | uint32_t(v.data[3]) << 24;
        std::snprintf(buffer, sizeof buffer, "dword:%08x", d);
        out += line + buffer + "\n";
        return;
    }
    if (v.type == reg::Binary) {
        line += "hex:";
    } else {
        std::snprintf(buffer, sizeof buffer, "hex(%x):", v.type);
        line += buffer;
    }
    for (std::size_t i = 0; i < v.data.size(); ++i) {
        std::snprintf(buffer, sizeof buffer, i + 1 < v.data.size() ? "%02x," : "%02x", v.data[i]);
        // Long data continue on indented lines, each break after a comma.
        if (i > 0 && line.size() + 3 > kLineWidth - 2) {
            out += line + "\\\n";
            line = "  ";
        }
        line += buffer;
    }
    out += line + "\n";
}

void AppendKey(std::string& out, const RegistryHive::Key& key, const std::string& path) {
    // Returning here leaves out the whole subtree, which loses no persistent key because none may
    // exist under a volatile one.
    if (key.isVolatile)
        return;
    // The section is written even for a key without values, so empty keys survive a reload. Its
    // values must come before any subkey's section, because a value belongs to the latest section.
    out += "\n[" + path + "]\n";
    for (const RegistryHive::NamedValue& nv : key.values)
        AppendValue(out, nv);
    for (const RegistryHive::Key& sub : key.subKeys)
        AppendKey(out, sub, path + "\\" + ToUtf8(sub.name));
}

// ---- Parsing ----------------------------------------------------------------

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    // Stripping '\r' at the end lets files with CRLF line ends parse like those with plain LF.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Up to `maxDigits` hex digits, all of `s`.
std::optional<uint32_t> ParseHexNumber(std::string_view s, std::size_t maxDigits) {
    // Callers pass at most 8 digits, which is what 32 bits hold, so the shift below loses nothing.
    if (s.empty() || s.size() > maxDigits)
        return std::nullopt;
    uint32_t n = 0;
    for (char c : s) {
        const int d = HexDigit(c);
        if (d < 0)
            return std::nullopt;
        n = n << 4 | uint32_t(d);
    }
    return n;
}

// Holds references to the source name and the root, which must outlive it. Any fault throws
// through Fail, and keys and values added before that stay in the tree.
class Parser {
public:
    Parser(const std::string& source, RegistryHive::Key& root) : source_(source), root_(root) {}

    void Line(std::size_t number, std::string_view line) {
        line_ = number;
        // Blank lines and comments are skipped before the header check, so they may precede the
        // header.
        if (line.empty() || line.front() == ';')
            return;
        if (!headerSeen_) {
            if (line != kHiveHeader)
                Fail("not a registry hive: the first line must be \"" + std::string(kHiveHeader) +
                     "\"");
            headerSeen_ = true;
            return;
        }
        if (line.front() == '[')
            Section(line);
        else
            Value(line);
    }

    void End() {
        if (!headerSeen_)
            Fail("not a registry hive: the file is empty");
    }

private:
    [[noreturn]] void Fail(const std::string& fault) const {
        throw std::runtime_error(source_ + ":" + std::to_string(line_) + ": " + fault);
    }

    std::u16string Text(std::string_view utf8) const {
        std::optional<std::u16string> text = FromUtf8(utf8);
        if (!text)
            Fail("text that is not valid UTF-8");
        return *text;
    }

    void Section(std::string_view line) {
        // A lone "[" fails here too, so the length computed below cannot wrap.
        if (line.back() != ']')
            Fail("a key section must end with ']'");
        std::string_view path = line.substr(1, line.size() - 2);
        if (!path.empty() && path.front() == '-')
            Fail("a hive file holds keys, not deletions ([-...])");
        const std::u16string wide = Text(path);
        RegistryHive::Key* key = &root_;
        for (std::u16string_view part : SplitPath(wide)) {
            if (!IsValidKeyName(part))
                Fail("invalid key name in [" + std::string(path) + "]");
            // A key that is already there is reused, so a repeated section adds to it, and missing
            // parents are created on the way as persistent keys.
            RegistryHive::Key* sub = FindSubKey(*key, part);
            key = sub ? sub : &AddSubKey(*key, part, false);
        }
        // Set once the whole path exists. Values add no keys, so the pointer is used only until
        // the next section replaces it.
        current_ = key;
    }

    // A quoted string at the start of `s` with \\ and \" escapes; `s` moves past it.
    std::u16string Quoted(std::string_view& s) const {
        std::string out;
        // Starts after the opening quote. For "a\"b"=1 the result is a"b and `s` is left at =1.
        // Bytes are collected first and decoded as a whole, so a multi-byte character is never
        // cut.
        for (std::size_t i = 1; i < s.size(); ++i) {
            if (s[i] == '"') {
                s.remove_prefix(i + 1);
                return Text(out);
            }
            if (s[i] == '\\') {
                if (++i == s.size() || (s[i] != '\\' && s[i] != '"'))
                    Fail("unknown escape in a quoted string (only \\\\ and \\\" are)");
            }
            out += s[i];
        }
        Fail("unterminated quoted string");
    }

    std::vector<uint8_t> HexBytes(std::string_view s) const {
        std::vector<uint8_t> bytes;
        // No data at all is a valid empty value, as AppendValue writes it.
        if (Trim(s).empty())
            return bytes;
        for (;;) {
            const std::size_t comma = s.find(',');
            // An empty item is refused, so "01,,02" and a trailing comma both fail, while a single
            // digit such as "1" is read as 0x01.
            const std::optional<uint32_t> byte = ParseHexNumber(Trim(s.substr(0, comma)), 2);
            if (!byte)
                Fail("hex data must be bytes of two hex digits separated by commas");
            bytes.push_back(uint8_t(*byte));
            if (comma == std::string_view::npos)
                return bytes;
            s.remove_prefix(comma + 1);
        }
    }

    void Value(std::string_view s) {
        if (!current_)
            Fail("a value before the first [key] section");
        std::u16string name;
        // Line passes no empty line on, so front() is valid. For '@' the name stays empty, which
        // means the key's default value.
        if (s.front() == '@') {
            s.remove_prefix(1);
        } else if (s.front() == '"') {
            name = Quoted(s);
            if (!IsValidValueName(name))
                Fail("invalid value name");
        } else {
            Fail("expected a [key] section, a \"name\"= or @= value, or a ; comment");
        }
        s = Trim(s);
        if (s.empty() || s.front() != '=')
            Fail("expected '=' after the value name");
        s = Trim(s.substr(1));
        RegistryValue value;
        if (!s.empty() && s.front() == '"') {
            const std::u16string text = Quoted(s);
            // Quoted has moved `s` past the closing quote, so anything but blanks left here is an
            // error.
            if (!Trim(s).empty())
                Fail("text after the closing quote");
            value.type = reg::Sz;
            // Adds the terminating null that the quoted form leaves out: "A" is stored as 41 00 00
            // 00, the bytes ShowsAsString accepts when writing.
            for (char16_t c : text + u'\0') {
                value.data.push_back(uint8_t(c));
                value.data.push_back(uint8_t(c >> 8));
            }
        } else if (s.starts_with("dword:")) {
            const std::optional<uint32_t> d = ParseHexNumber(s.substr(6), 8);
            if (!d)
                Fail("dword: needs one to eight hex digits");
            value.type = reg::Dword;
            value.data = {uint8_t(*d), uint8_t(*d >> 8), uint8_t(*d >> 16), uint8_t(*d >> 24)};
        } else if (s.starts_with("hex:")) {
            value.type = reg::Binary;
            value.data = HexBytes(s.substr(4));
        } else if (s.starts_with("hex(")) {
            // In "hex(7):" the bracket closes at index 5, so one digit is read from index 4. The
            // type may be any 32-bit number, and the data length is not checked against it.
            const std::size_t close = s.find("):");
            const std::optional<uint32_t> type = close == std::string_view::npos
                                                     ? std::nullopt
                                                     : ParseHexNumber(s.substr(4, close - 4), 8);
            if (!type)
                Fail("hex(<type>): needs the type as hex digits");
            value.type = *type;
            value.data = HexBytes(s.substr(close + 2));
        } else if (s == "-") {
            Fail("a hive file holds values, not deletions (=-)");
        } else {
            Fail("unknown value data: expected \"text\", dword:, hex: or hex(<type>):");
        }
        PutValue(*current_, name, std::move(value));
    }

    const std::string& source_;
    RegistryHive::Key& root_;
    RegistryHive::Key* current_ = nullptr;
    std::size_t line_ = 0;
    bool headerSeen_ = false;
};

} // namespace

void ParseHiveText(std::string_view text, const std::string& source, RegistryHive::Key& root) {
    // Owns the converted text that `text` then points into, so it has to live until parsing ends.
    std::optional<std::string> converted;
    if (text.starts_with("\xFF\xFE")) {
        converted = Utf16LeFileToUtf8(text.substr(2));
        if (!converted)
            throw std::runtime_error(source + ": UTF-16 text that is not well formed");
        text = *converted;
    } else if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    Parser parser(source, root);
    std::size_t number = 0;
    std::string logical; // a line with its continuations
    std::size_t first = 0;
    while (!text.empty() || !logical.empty()) {
        const std::size_t end = text.find('\n');
        // Trimming also removes the indentation of continuation lines, so "hex:01,\" followed by "
        // 02" joins to "hex:01,02".
        std::string_view line = Trim(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        // A fault in a joined line is reported at the number where that line began.
        if (logical.empty())
            first = number;
        // Sections and comments never continue, so a comment ending in a backslash does not
        // swallow the next line. On the last line of the text the backslash stays in what the
        // parser gets.
        const bool continues = !line.empty() && line.back() == '\\' && line.front() != '[' &&
                               line.front() != ';' && !text.empty();
        logical += continues ? line.substr(0, line.size() - 1) : line;
        if (continues)
            continue;
        parser.Line(first, logical);
        logical.clear();
    }
    parser.End();
}

std::string FormatHiveText(const RegistryHive::Key& root) {
    std::string out(kHiveHeader);
    out += "\n";
    // The root has no section of its own; each path starts at one of its subkeys.
    for (const RegistryHive::Key& key : root.subKeys)
        AppendKey(out, key, ToUtf8(key.name));
    return out;
}

} // namespace sim

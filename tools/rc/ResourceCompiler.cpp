// The resource compiler: reads a preprocessed resource script (icons, bitmaps, a string table
// and menus) and writes the C++ source that links the resources into the program and registers
// them with the machine at start-up.
//
//   vda_rc <script.i> <image folder> <output.cpp> <symbol prefix>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Token {
    enum Kind { Number, Word, Text, Punct, End } kind;
    std::string text;
    long value = 0;
    int line = 0;
};

class Lexer {
public:
    explicit Lexer(std::string source) : source_(std::move(source)) {}

    Token Next() {
        SkipSpace();
        Token t{Token::End, "", 0, line_};
        if (pos_ >= source_.size())
            return t;
        char c = source_[pos_];
        if (c == '"') {
            t.kind = Token::Text;
            ++pos_;
            while (pos_ < source_.size()) {
                char d = source_[pos_++];
                if (d == '"') {
                    if (pos_ < source_.size() && source_[pos_] == '"') { // "" is a quote
                        t.text += '"';
                        ++pos_;
                        continue;
                    }
                    return t;
                }
                if (d == '\n')
                    throw Error("unterminated string");
                t.text += d;
            }
            throw Error("unterminated string");
        }
        if (std::isdigit(static_cast<unsigned char>(c))) {
            t.kind = Token::Number;
            std::size_t used = 0;
            t.value = std::stol(source_.substr(pos_), &used, 0);
            t.text = source_.substr(pos_, used);
            pos_ += used;
            return t;
        }
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            t.kind = Token::Word;
            while (
                pos_ < source_.size() &&
                (std::isalnum(static_cast<unsigned char>(source_[pos_])) || source_[pos_] == '_'))
                t.text += source_[pos_++];
            return t;
        }
        t.kind = Token::Punct;
        t.text = std::string(1, c);
        ++pos_;
        return t;
    }

    std::runtime_error Error(const std::string& what) const {
        return std::runtime_error("line " + std::to_string(line_) + ": " + what);
    }

private:
    void SkipSpace() {
        while (pos_ < source_.size()) {
            char c = source_[pos_];
            if (c == '\n') {
                ++line_;
                ++pos_;
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                ++pos_;
            } else if (c == '#') { // line markers of the preprocessor
                while (pos_ < source_.size() && source_[pos_] != '\n')
                    ++pos_;
            } else {
                return;
            }
        }
    }
    std::string source_;
    std::size_t pos_ = 0;
    int line_ = 1;
};

struct Menu {
    std::string text;
    long id = 0;
    std::vector<Menu> items;
};

struct Script {
    std::vector<std::pair<long, std::string>> icons, bitmaps, strings;
    std::vector<std::pair<long, std::vector<Menu>>> menus;
};

class Parser {
public:
    explicit Parser(std::string source) : lexer_(std::move(source)) { Advance(); }

    Script Parse() {
        Script script;
        while (token_.kind != Token::End) {
            if (IsWord("STRINGTABLE")) {
                Advance();
                Expect("BEGIN");
                while (!IsWord("END")) {
                    long id = Number();
                    script.strings.emplace_back(id, Text());
                }
                Advance();
                continue;
            }
            long id = Number();
            if (IsWord("ICON") || IsWord("BITMAP")) {
                bool icon = IsWord("ICON");
                Advance();
                (icon ? script.icons : script.bitmaps).emplace_back(id, Text());
            } else if (IsWord("MENU")) {
                Advance();
                script.menus.emplace_back(id, MenuBody());
            } else {
                throw lexer_.Error("unknown resource type '" + token_.text + "'");
            }
        }
        return script;
    }

private:
    std::vector<Menu> MenuBody() {
        std::vector<Menu> items;
        Expect("BEGIN");
        while (!IsWord("END")) {
            Menu item;
            if (IsWord("POPUP")) {
                Advance();
                item.text = Text();
                item.items = MenuBody();
            } else {
                Expect("MENUITEM");
                if (IsWord("SEPARATOR")) {
                    Advance();
                } else {
                    item.text = Text();
                    Punct(",");
                    item.id = Number();
                }
            }
            items.push_back(std::move(item));
        }
        Advance();
        return items;
    }

    void Advance() { token_ = lexer_.Next(); }
    bool IsWord(const char* word) const {
        return token_.kind == Token::Word && token_.text == word;
    }
    void Expect(const char* word) {
        if (!IsWord(word))
            throw lexer_.Error(std::string("expected ") + word + ", found '" + token_.text + "'");
        Advance();
    }
    void Punct(const char* p) {
        if (token_.kind != Token::Punct || token_.text != p)
            throw lexer_.Error(std::string("expected '") + p + "'");
        Advance();
    }
    long Number() {
        if (token_.kind != Token::Number)
            throw lexer_.Error("expected a resource id, found '" + token_.text + "'");
        long v = token_.value;
        Advance();
        return v;
    }
    std::string Text() {
        if (token_.kind != Token::Text)
            throw lexer_.Error("expected a quoted text, found '" + token_.text + "'");
        std::string s = token_.text;
        Advance();
        return s;
    }

    Lexer lexer_;
    Token token_;
};

std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

void WriteMenu(std::ostream& out, const std::vector<Menu>& items) {
    out << "{";
    for (const Menu& m : items) {
        out << "{" << Quote(m.text) << ", " << m.id << ", ";
        WriteMenu(out, m.items);
        out << "}, ";
    }
    out << "}";
}

void WriteSource(std::ostream& out, const Script& script, const std::string& images,
                 const std::string& prefix) {
    out << "// Generated by the resource compiler; do not edit.\n";
    out << "#include <sim/Resources.h>\n\n";
    auto symbol = [&](const char* kind, long id) {
        return prefix + "_" + kind + std::to_string(id);
    };
    auto embed = [&](const char* kind, long id, const std::string& file) {
        if ((images + file).find_first_of("\"\\\n") != std::string::npos)
            throw std::runtime_error("unusable image path " + file);
        std::string name = symbol(kind, id);
        out << "asm(\".section .rodata\\n.balign 16\\n.global " << name << "\\n.hidden " << name
            << "\\n"
            << name << ":\\n.incbin \\\"" << images << "/" << file << "\\\"\\n.global " << name
            << "_end\\n.hidden " << name << "_end\\n"
            << name << "_end:\\n.previous\");\n";
        out << "extern \"C\" const unsigned char " << name << "[], " << name << "_end[];\n";
    };
    for (auto& [id, file] : script.icons)
        embed("icon", id, file);
    for (auto& [id, file] : script.bitmaps)
        embed("bitmap", id, file);
    out << "\nnamespace {\nstruct Register {\n    Register() {\n";
    for (auto& [id, file] : script.icons)
        out << "        sim::ui::AddIconResource(" << id << ", {" << symbol("icon", id) << ", "
            << symbol("icon", id) << "_end});\n";
    for (auto& [id, file] : script.bitmaps)
        out << "        sim::ui::AddBitmapResource(" << id << ", {" << symbol("bitmap", id) << ", "
            << symbol("bitmap", id) << "_end});\n";
    for (auto& [id, text] : script.strings)
        out << "        sim::ui::AddStringResource(" << id << ", " << Quote(text) << ");\n";
    for (auto& [id, items] : script.menus) {
        out << "        sim::ui::AddMenuResource(" << id << ", ";
        WriteMenu(out, items);
        out << ");\n";
    }
    out << "    }\n} registered;\n} // namespace\n";
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: vda_rc <script.i> <image folder> <output.cpp> <symbol prefix>\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "vda_rc: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    try {
        Script script = Parser(text.str()).Parse();
        std::ostringstream source;
        WriteSource(source, script, argv[2], argv[4]);
        std::string temporary = std::string(argv[3]) + ".part";
        {
            std::ofstream out(temporary);
            out << source.str();
            if (!out)
                throw std::runtime_error(std::string("cannot write ") + argv[3]);
        }
        if (std::rename(temporary.c_str(), argv[3]) != 0)
            throw std::runtime_error(std::string("cannot write ") + argv[3]);
    } catch (const std::exception& e) {
        std::cerr << argv[1] << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}

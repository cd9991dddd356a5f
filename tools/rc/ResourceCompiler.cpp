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

struct Control {
    std::string text, className;
    long id = 0, style = 0, x = 0, y = 0, width = 0, height = 0;
};

struct Dialog {
    long style = 0, x = 0, y = 0, width = 0, height = 0;
    std::string caption;
    std::vector<Control> controls;
};

struct Script {
    std::vector<std::pair<long, std::string>> icons, bitmaps, strings;
    std::vector<std::pair<long, std::vector<Menu>>> menus;
    std::vector<std::pair<long, Dialog>> dialogs;
};

// The style names a script may use, with the window manager's values.
long StyleValue(const std::string& name) {
    static const std::pair<const char*, long> styles[] = {
        {"WS_POPUP", 0x80000000L},   {"WS_CHILD", 0x40000000L},
        {"WS_VISIBLE", 0x10000000L}, {"WS_DISABLED", 0x08000000L},
        {"WS_CAPTION", 0x00C00000L}, {"WS_SYSMENU", 0x00080000L},
        {"WS_TABSTOP", 0x00010000L}, {"BS_PUSHBUTTON", 0x0L},
        {"BS_DEFPUSHBUTTON", 0x1L},  {"BS_OWNERDRAW", 0xBL},
        {"SS_LEFT", 0x0L},           {"SS_CENTER", 0x1L},
        {"SS_ICON", 0x3L},           {"SS_NOTIFY", 0x100L},
    };
    for (auto& [known, value] : styles)
        if (name == known)
            return value;
    return -1;
}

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
            } else if (IsWord("DIALOGEX")) {
                Advance();
                script.dialogs.emplace_back(id, DialogBody());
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

    // x, y, width, height
    void Rectangle(long* x, long* y, long* width, long* height) {
        *x = Number();
        Punct(",");
        *y = Number();
        Punct(",");
        *width = Number();
        Punct(",");
        *height = Number();
    }

    long Style() {
        long style = 0;
        for (;;) {
            if (token_.kind != Token::Word)
                throw lexer_.Error("expected a style name, found '" + token_.text + "'");
            long value = StyleValue(token_.text);
            if (value < 0)
                throw lexer_.Error("unknown style " + token_.text);
            style |= value;
            Advance();
            if (token_.kind != Token::Punct || token_.text != "|")
                return style;
            Advance();
        }
    }

    Dialog DialogBody() {
        Dialog dialog;
        Rectangle(&dialog.x, &dialog.y, &dialog.width, &dialog.height);
        for (;;) {
            if (IsWord("STYLE")) {
                Advance();
                dialog.style = Style();
            } else if (IsWord("CAPTION")) {
                Advance();
                dialog.caption = Text();
            } else {
                break;
            }
        }
        Expect("BEGIN");
        while (!IsWord("END")) {
            Expect("CONTROL");
            Control control;
            // A number names a resource (an icon static's icon) the way "#128" does.
            control.text = token_.kind == Token::Number ? "#" + std::to_string(Number()) : Text();
            Punct(",");
            control.id = Number();
            Punct(",");
            control.className = Text();
            Punct(",");
            if (token_.kind == Token::Word) {
                control.style = Style();
                Punct(",");
            }
            Rectangle(&control.x, &control.y, &control.width, &control.height);
            dialog.controls.push_back(control);
        }
        Advance();
        return dialog;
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
    for (auto& [id, dialog] : script.dialogs) {
        out << "        {\n            sim::ui::DialogTemplate dialog;\n";
        out << "            dialog.style = " << dialog.style << "u;\n";
        out << "            dialog.caption = " << Quote(dialog.caption) << ";\n";
        out << "            dialog.rect = {" << dialog.x << ", " << dialog.y << ", "
            << dialog.x + dialog.width << ", " << dialog.y + dialog.height << "};\n";
        for (const Control& c : dialog.controls)
            out << "            dialog.controls.push_back({" << Quote(c.className) << ", "
                << Quote(c.text) << ", " << c.id << ", " << c.style << "u, {" << c.x << ", " << c.y
                << ", " << c.x + c.width << ", " << c.y + c.height << "}});\n";
        out << "            sim::ui::AddDialogResource(" << id
            << ", std::move(dialog));\n        }\n";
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

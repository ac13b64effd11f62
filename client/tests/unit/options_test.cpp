#include <gtest/gtest.h>

#include "options.hpp"

namespace {

using Kind = OptionOutcome::Kind;
using Words = std::vector<std::string>;

struct ParserCase {
    const char* label;
    Words arguments;
    Kind kind;
    Words positional;
    std::string errorLine;
};

const ParserCase parserCases[] = {
    {"nothing", {}, Kind::positional, {}, ""},
    {"one path", {"a.cpp"}, Kind::positional, {"a.cpp"}, ""},
    {"two paths", {"a.cpp", "b.cpp"}, Kind::positional, {"a.cpp", "b.cpp"}, ""},
    {"option after a path is positional", {"a.cpp", "-x"}, Kind::positional, {"a.cpp", "-x"}, ""},
    {"double dash is dropped", {"--"}, Kind::positional, {}, ""},
    {"double dash protects what follows", {"--", "-x"}, Kind::positional, {"-x"}, ""},
    {"only the first double dash is dropped", {"--", "--"}, Kind::positional, {"--"}, ""},
    {"lone dash is a path", {"-"}, Kind::positional, {"-"}, ""},
    {"empty argument is a path", {""}, Kind::positional, {""}, ""},
    {"empty argument stops parsing", {"", "-x"}, Kind::positional, {"", "-x"}, ""},
    {"short help", {"-h"}, Kind::help, {}, ""},
    {"long help", {"-help"}, Kind::help, {}, ""},
    {"double-dash help", {"--help"}, Kind::help, {}, ""},
    {"double-dash h", {"--h"}, Kind::help, {}, ""},
    {"help with a value", {"-help=x"}, Kind::help, {}, ""},
    {"h with an empty value", {"-h="}, Kind::help, {}, ""},
    {"help before a path", {"-h", "a.cpp"}, Kind::help, {}, ""},
    {"capital H is not help", {"-H"}, Kind::undefined, {}, "flag provided but not defined: -H\n"},
    {"HELP is not help", {"--HELP"}, Kind::undefined, {}, "flag provided but not defined: -HELP\n"},
    {"undefined before a path", {"-x", "a.cpp"}, Kind::undefined, {}, "flag provided but not defined: -x\n"},
    {"undefined with two dashes", {"--x"}, Kind::undefined, {}, "flag provided but not defined: -x\n"},
    {"value cut at the first equals", {"-x=1=2"}, Kind::undefined, {}, "flag provided but not defined: -x\n"},
    {"name with a dash inside", {"-a-b"}, Kind::undefined, {}, "flag provided but not defined: -a-b\n"},
    {"Polish name", {"-żółw"}, Kind::undefined, {}, "flag provided but not defined: -żółw\n"},
    {"three dashes", {"---x"}, Kind::badSyntax, {}, "bad flag syntax: ---x\n"},
    {"dash equals", {"-=x"}, Kind::badSyntax, {}, "bad flag syntax: -=x\n"},
    {"double dash equals", {"--=x"}, Kind::badSyntax, {}, "bad flag syntax: --=x\n"},
    {"three dashes alone", {"---"}, Kind::badSyntax, {}, "bad flag syntax: ---\n"},
    {"first bad option decides", {"---x", "-h"}, Kind::badSyntax, {}, "bad flag syntax: ---x\n"},
};

TEST(ParseOptions, Table) {
    for (const ParserCase& c : parserCases) {
        const OptionOutcome outcome = parseOptions(c.arguments);
        EXPECT_EQ(outcome.kind, c.kind) << c.label;
        EXPECT_EQ(outcome.positional, c.positional) << c.label;
        EXPECT_EQ(outcome.errorLine, c.errorLine) << c.label;
    }
}

TEST(ParseOptions, UsageNamesTheProgramByteForByte) {
    // The name is outside input: it must come out as given, never read as a format, quoted, cut at a
    // blank or re-encoded.
    const std::string names[] = {"./zorvik-submit", "C:\\Program Files\\z.exe", "zgłoś%s%n{}.exe",
                                 std::string("a\0b", 3), ""};
    for (const std::string& name : names) {
        const std::string text = usageText(name);
        ASSERT_TRUE(text.starts_with("Usage of ") && text.ends_with(":\n")) << name;
        EXPECT_EQ(text.substr(9, text.size() - 11), name);
    }
}

struct SplitCase {
    const char* commandLine;
    Words words;
};

const SplitCase splitCases[] = {
    {"", {}},
    {"   \t ", {}},
    {"prog", {"prog"}},
    {"prog a.cpp", {"prog", "a.cpp"}},
    {"  prog\t a.cpp  ", {"prog", "a.cpp"}},
    {R"(prog "C:\Moje pliki\zadanie 1.cpp")", {"prog", R"(C:\Moje pliki\zadanie 1.cpp)"}},
    {R"(prog C:\dir\)", {"prog", R"(C:\dir\)"}},
    {R"(prog "C:\dir\\")", {"prog", R"(C:\dir\)"}},
    {R"(prog a\\\"b)", {"prog", R"(a\"b)"}},
    {R"(prog a\\\\"b c")", {"prog", R"(a\\b c)"}},
    {R"(prog a\"b)", {"prog", R"(a"b)"}},
    {R"(prog a\\b)", {"prog", R"(a\\b)"}},
    {R"(prog "")", {"prog", ""}},
    {R"(prog "" "")", {"prog", "", ""}},
    {R"(prog a"b c"d)", {"prog", "ab cd"}},
    {R"(prog "a""b")", {"prog", R"(a"b)"}},
    {R"(prog "a""b c")", {"prog", R"(a"b)", "c"}},
    {R"(prog """")", {"prog", R"(")"}},
    {R"(prog "unterminated part)", {"prog", "unterminated part"}},
    {"prog \"zadanie żółw.cpp\"", {"prog", "zadanie żółw.cpp"}},
    {"\"C:\\Program Files\\zorvik-submit.exe\" \"D:\\a b.cpp\"",
     {"C:\\Program Files\\zorvik-submit.exe", "D:\\a b.cpp"}},
};

TEST(SplitCommandLine, Table) {
    for (const SplitCase& c : splitCases) {
        EXPECT_EQ(splitCommandLine(c.commandLine), c.words) << c.commandLine;
    }
}

}  // namespace

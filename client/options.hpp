#pragma once

#include <string>
#include <string_view>
#include <vector>

// What the single-dash option parser made of the arguments. The program defines no options, so any
// option at all ends the run: a help request with status 0, anything else with status 2.
struct OptionOutcome {
    enum class Kind { positional, help, undefined, badSyntax };
    Kind kind = Kind::positional;
    std::vector<std::string> positional;  // for Kind::positional
    std::string errorLine;                // the line written before the usage text, LF included
};

// `arguments` are the words after the program's name.
OptionOutcome parseOptions(const std::vector<std::string>& arguments);

// "Usage of <name>:" and a line break; no options follow, as none are defined.
std::string usageText(std::string_view programName);

// Splits a Windows command line into words: blanks and tabs separate words outside double quotes,
// backslashes count only before a quote, and "" inside a quoted part is a literal quote that ends it.
std::vector<std::string> splitCommandLine(std::string_view commandLine);

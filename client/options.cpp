/*
 * Interprets the command line in two independent steps: splitCommandLine cuts a raw line into
 * words, and parseOptions sorts the words after the program's name into files, a help request or
 * an error. Neither does any output; the outcome carries the text to print.
 */
#include "options.hpp"

OptionOutcome parseOptions(const std::vector<std::string>& arguments) {
    using Kind = OptionOutcome::Kind;
    // The first argument settles the outcome, since each path through the body returns.
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        const std::string& argument = *it;
        // An empty argument and a lone "-" count as positional.
        if (argument.size() < 2 || argument[0] != '-') {
            return {Kind::positional, {it, arguments.end()}, {}};
        }
        std::size_t dashes = 1;
        if (argument[1] == '-') {
            dashes = 2;
            if (argument.size() == 2) {
                // "--" itself is dropped and what follows is positional, even words that start
                // with a dash.
                return {Kind::positional, {it + 1, arguments.end()}, {}};
            }
        }
        std::string_view name = std::string_view(argument).substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return {Kind::badSyntax, {}, "bad flag syntax: " + argument + "\n"};
        }
        // A value after "=" is ignored, so "--help=1" is still a help request.
        name = name.substr(0, name.find('='));
        if (name == "h" || name == "help") {
            return {Kind::help, {}, {}};
        }
        // No option is defined, so every other name is unknown, whatever its case.
        return {Kind::undefined, {}, "flag provided but not defined: -" + std::string(name) + "\n"};
    }
    return {Kind::positional, {}, {}};
}

std::string usageText(std::string_view programName) {
    return "Usage of " + std::string(programName) + ":\n";
}

std::vector<std::string> splitCommandLine(std::string_view commandLine) {
    std::vector<std::string> words;
    std::size_t i = 0;
    const std::size_t end = commandLine.size();
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (i < end) {
        if (isBlank(commandLine[i])) {
            ++i;
            continue;
        }
        std::string word;
        bool quoted = false;
        std::size_t backslashes = 0;
        for (; i < end; ++i) {
            const char c = commandLine[i];
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            if (c == '"') {
                // Before a quote, two backslashes make one and an odd one makes the quote literal:
                // three and a quote give \".
                word.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    word += '"';
                } else {
                    // "a""b c" gives a"b and c, because the doubled quote also closes the quoted
                    // part.
                    if (quoted && i + 1 < end && commandLine[i + 1] == '"') {
                        word += '"';
                        ++i;
                    }
                    quoted = !quoted;
                }
                backslashes = 0;
                continue;
            }
            if (isBlank(c) && !quoted) {
                break;
            }
            word.append(backslashes, '\\');
            backslashes = 0;
            word += c;
        }
        // Backslashes at the end of a word precede no quote, so they are kept as they are.
        word.append(backslashes, '\\');
        words.push_back(std::move(word));
    }
    return words;
}

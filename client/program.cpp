/*
 * Runs the program from the date check to the closing prompt. A clock past the stage's end first
 * needs a yes from the user; then the options are parsed, and a single positional argument goes to
 * handleFile. Help and option errors return before the closing prompt.
 */
#include "program.hpp"

#include "clock.hpp"
#include "console/console.hpp"
#include "console/prompt.hpp"
#include "options.hpp"
#include "submission/handle_file.hpp"

namespace {

constexpr std::string_view contestQuestion =
    "Ta aplikacja służy do wysyłania rozwiązań na etap szkolny 34. Zorvik. Czy to poprawny konkurs? [t/N] > ";
constexpr std::string_view noFileMessage = "Nie podano żadnego pliku\n";
constexpr std::string_view manyFilesMessage = "Podano więcej niż jeden plik\n";
constexpr std::string_view closingPrompt = "Aby zakończyć pracę programu naciśnij enter";

// Only an unusual launcher hands over a command line without even the program's name.
constexpr std::string_view fallbackProgramName = "zorvik-submit";

}  // namespace

bool isWithinStage(std::int64_t unixSeconds) {
    // The second stageEnd itself still counts as within the stage.
    return unixSeconds <= stageEnd;
}

bool checkDate() {
    return isWithinStage(currentUnixSeconds());
}

int runProgram(const std::vector<std::string>& words) {
    // The question is asked only when the date check fails; a no ends the run with status 0 before
    // the arguments are examined.
    if (!checkDate() && !askQuestion(contestQuestion)) {
        return 0;
    }

    const std::string programName = words.empty() ? std::string(fallbackProgramName) : words.front();
    // An empty list has no first word to skip, so begin() + 1 must not be formed for it.
    const std::vector<std::string> arguments =
        words.empty() ? std::vector<std::string>{} : std::vector<std::string>(words.begin() + 1, words.end());

    const OptionOutcome options = parseOptions(arguments);
    if (options.kind != OptionOutcome::Kind::positional) {
        if (!options.errorLine.empty()) {
            writeError(options.errorLine);
        }
        writeError(usageText(programName));
        return options.kind == OptionOutcome::Kind::help ? 0 : 2;
    }

    if (options.positional.empty()) {
        writeOutput(noFileMessage);
    } else if (options.positional.size() == 1) {
        handleFile(options.positional.front());
    } else {
        writeOutput(manyFilesMessage);
    }

    // The answer is ignored; the call just waits for input or its end.
    askQuestion(closingPrompt);
    return 0;
}

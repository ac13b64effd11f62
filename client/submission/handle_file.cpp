/*
 * Takes one file from its path to an optional upload: the size is queried first, then the content
 * is hashed chunk by chunk, the checksum is printed, and the user is asked before it is sent. A
 * step that fails prints its message and ends the handling of the file there.
 */
#include "submission/handle_file.hpp"

#include "console/console.hpp"
#include "console/prompt.hpp"
#include "submission/digest.hpp"
#include "submission/file.hpp"
#include "submission/send.hpp"
#include "submission/size_check.hpp"

namespace {

constexpr std::string_view sendQuestion = "Czy wysłać przez Internet? [t/N] > ";

}  // namespace

void handleFile(const std::string& fn) {
    writeOutput(fn + ": ");

    const FileSize statFi = queryFileSize(fn);
    if (statFi.failure) {
        writeOutput("Błąd odczytu rozmiaru pliku: " + statFi.failure->description + "\n");
        return;
    }
    const std::int64_t sizeFi = statFi.bytes;
    // A file of exactly maxFileSize bytes still passes.
    if (sizeFi > maxFileSize) {
        writeOutput(tooLargeMessage(sizeFi));
        return;
    }

    // The file may have grown since its size was checked, so it is digested as it streams in
    // rather than held whole.
    Sha256 digest;
    if (const auto failure =
            readFileChunks(fn, [&](std::span<const unsigned char> chunk) { digest.update(chunk); })) {
        writeOutput("Błąd odczytu pliku: " + failure->description + "\n");
        return;
    }
    const std::optional<std::string> checksum = digest.hexDigest();
    if (!checksum) {
        writeOutput("Błąd odczytu pliku: sha256 " + fn + ": the digest library failed\n");
        return;
    }
    writeOutput(*checksum + "\n");

    if (askQuestion(sendQuestion)) {
        sendChecksumOverInternet(*checksum);
    }
}

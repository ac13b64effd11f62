#include "submission/size_check.hpp"

#include <array>
#include <charconv>

std::string formatTwoDecimals(double value) {
    // std::to_chars rounds exactly on every platform, which some C runtimes' printf does not.
    std::array<char, 400> text{};
    const auto result =
        std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, 2);
    return {text.data(), result.ptr};
}

std::string tooLargeMessage(std::int64_t sizeFi) {
    const double percentage = static_cast<double>(sizeFi) / static_cast<double>(maxFileSize) * 100.0;
    return "Przekroczono dozwolony rozmiar pliku: " + std::to_string(sizeFi) + "/" +
           std::to_string(maxFileSize) + " bajtów (" + formatTwoDecimals(percentage) + "%)\n";
}

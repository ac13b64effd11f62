// Every sentence the service says to a contestant, in one place: the contestant's program shows a
// reply's text as it is, and nginx's site repeats some of them for what it answers itself, so a test
// compares the site's copies with these, line by line.
#pragma once

#include <string_view>

namespace zorvik::replies {

// clang-format off
inline constexpr std::string_view textType = "text/plain; charset=utf-8";
inline constexpr std::string_view badHttp = "nieprawidłowe żądanie HTTP";
inline constexpr std::string_view notFound = "nie ma takiej strony; zgłoszenia przyjmuje tylko POST /";
inline constexpr std::string_view notAllowed = "niedozwolona metoda; zgłoszenia przyjmuje tylko POST /";
inline constexpr std::string_view tooBig = "zgłoszenie jest za duże (najwyżej 1 KiB)";
inline constexpr std::string_view badType = "nieobsługiwany typ treści; oczekiwano application/json";
inline constexpr std::string_view badBody = "nieprawidłowe zgłoszenie; oczekiwano {\"sha256\":\"<64 cyfry szesnastkowe>\"}";
inline constexpr std::string_view tooMany = "zbyt wiele zgłoszeń z tego adresu; spróbuj ponownie za chwilę";
inline constexpr std::string_view notStored = "nie udało się zapisać zgłoszenia; spróbuj ponownie za chwilę";
inline constexpr std::string_view outcomeUnknown = "nie wiadomo, czy zgłoszenie zapisano; wyślij je ponownie za chwilę";
// Followed by the stage end, e.g. "2026-11-20 23:59:59 UTC".
inline constexpr std::string_view closed = "przyjmowanie zgłoszeń zakończyło się ";
// A 200's lines: the first 8 digits of the digest and "… (nr <receipt>)"; on the next line the
// arrival to the microsecond; with a public record, the signed receipt and the record's address.
inline constexpr std::string_view accepted = "przyjęto skrót ";
inline constexpr std::string_view arrivedAt = "czas przyjęcia: ";
inline constexpr std::string_view receiptAt = "pokwitowanie: ";
inline constexpr std::string_view recordAt = "rejestr: ";
// clang-format on

}  // namespace zorvik::replies

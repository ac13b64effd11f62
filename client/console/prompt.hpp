#pragma once

#include <string_view>

// Size of the reader made for each question, and so the most one fetch takes from standard input.
inline constexpr std::size_t answerBufferSize = 4096;

// True when `answer` (the first character the user typed) means yes.
bool isYes(char32_t answer);

// Writes `question`, reads the first character of the answer and returns true for yes. The end of
// input and a failed read count as no. Whatever the fetch held beyond that character is dropped.
bool askQuestion(std::string_view question);

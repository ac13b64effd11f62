#pragma once

#include <cstdint>
#include <string>
#include <vector>

// 21.11.2026 00:00:00 UTC: the end of the school stage this build is for.
inline constexpr std::int64_t stageEnd = 1795219200;

// True while `unixSeconds` (whole seconds since 1970-01-01 UTC) lies within the stage.
bool isWithinStage(std::int64_t unixSeconds);

// True while the system clock lies within the stage.
bool checkDate();

// The whole run. `words` is the command line split into words, the program's name first.
// Returns the process's exit status.
int runProgram(const std::vector<std::string>& words);

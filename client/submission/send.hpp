#pragma once

#include <string>

// Posts {"sha256":"<checksum>"} to the contest's service and prints its reply or the failure.
// True when the final reply has status 200.
bool sendChecksumOverInternet(const std::string& checksum);

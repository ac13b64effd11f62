#pragma once

#include <string>

// Checks, digests and reports the solution file at `fn` on one line that starts with the path, then
// offers to send the digest. Every outcome is printed; nothing is returned.
void handleFile(const std::string& fn);

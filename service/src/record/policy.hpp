// The witnesses a log pushes its checkpoints to, read from a C2SP tlog-policy file (`witness`,
// `group` and `quorum` lines), and whether a set of cosignatures meets its quorum. Apart from files
// and sockets, so every rule can be tried on made-up text; `log` lines are the witness's business
// (add_checkpoint.hpp) and are passed over here.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "record/note.hpp"

namespace zorvik::record {

struct PolicyWitness {
    std::string name;  // the policy's own name for it, as groups name it
    Verifier key;      // its cosignature key (type 0x04)
    std::string url;   // the prefix that `add-checkpoint` is appended to, ending in '/'
};

struct PolicyGroup {
    std::size_t needed = 0;            // how many of `members` must cosign
    std::vector<std::string> members;  // witnesses' or earlier groups' names
};

struct WitnessPolicy {
    std::vector<PolicyWitness> witnesses;
    std::map<std::string, PolicyGroup, std::less<>> groups;
    std::string quorum;  // a witness's or group's name; "none" or empty: no cosignature is needed
};

// Nothing when a line is malformed, a key is not a cosignature key, a witness has no https or http
// address (the log must reach it), a name is used twice or a group names what is not defined before
// it, or the quorum names nothing; `failure` then says which line and why.
std::optional<WitnessPolicy> parseWitnessPolicy(std::string_view text, std::string& failure);

// Whether cosignatures by the witnesses named in `cosigned` (policy names) meet the quorum.
bool quorumMet(const WitnessPolicy& policy, const std::set<std::string>& cosigned);

}  // namespace zorvik::record

/*
 * Reads a witness policy line by line and decides whether a set of cosigners satisfies it. Each
 * name must be defined before it is used, which the parser enforces and the recursive count
 * depends on to end. The first bad line stops the parsing, and its number and reason go to the
 * caller. A policy built by other means must keep the same order of definition.
 */
#include "record/policy.hpp"

#include <charconv>

namespace zorvik::record {
namespace {

// The words are views into the line and live only as long as its text. The last word has no blank
// after it, so min() turns npos into the line's length.
std::vector<std::string_view> wordsOf(std::string_view line) {
    std::vector<std::string_view> words;
    for (;;) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) return words;
        line.remove_prefix(start);
        const std::size_t end = std::min(line.find_first_of(" \t"), line.size());
        words.push_back(line.substr(0, end));
        line.remove_prefix(end);
    }
}

bool isAddress(std::string_view url) {
    if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
    for (char c : url)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
    return url.find("://") + 3 < url.size();
}

// Groups name only what is defined above them, so this recursion always ends.
bool met(const WitnessPolicy& policy, std::string_view name, const std::set<std::string>& cosigned) {
    auto group = policy.groups.find(name);
    if (group == policy.groups.end()) return cosigned.contains(std::string(name));
    std::size_t count = 0;
    for (const std::string& member : group->second.members)
        if (met(policy, member, cosigned)) ++count;
    return count >= group->second.needed;
}

}  // namespace

std::optional<WitnessPolicy> parseWitnessPolicy(std::string_view text, std::string& failure) {
    WitnessPolicy policy;
    // Witnesses and groups share these names, since a group or quorum line does not say which kind
    // it means.
    std::set<std::string, std::less<>> names;
    bool quorumSeen = false;
    int number = 0;
    auto fail = [&](const std::string& why) {
        failure = "line " + std::to_string(number) + ": " + why;
        return std::nullopt;
    };
    while (!text.empty()) {
        // Blank lines and comments are counted too, so the number in a failure is the one an
        // editor shows.
        ++number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::vector<std::string_view> words = wordsOf(line);
        // '#' opens a comment only as the first thing on a line; after a witness's address it
        // would be a fifth word and the line would be refused.
        if (words.empty() || words[0].starts_with('#') || words[0] == "log") continue;
        if (words[0] == "witness") {
            if (words.size() != 4) return fail("expected `witness <name> <vkey> <url>`");
            if (names.contains(words[1])) return fail("the name " + std::string(words[1]) + " is used twice");
            std::optional<Verifier> key = parseVerifier(words[2]);
            if (!key || key->type != KeyType::cosignature)
                return fail("not a witness's cosignature key (type 0x04)");
            if (!isAddress(words[3]))
                return fail("not an https:// or http:// address: " + std::string(words[3]));
            std::string url(words[3]);
            if (!url.ends_with('/')) url += '/';
            names.emplace(words[1]);
            policy.witnesses.push_back({.name = std::string(words[1]), .key = *key, .url = std::move(url)});
        } else if (words[0] == "group") {
            if (words.size() < 4) return fail("expected `group <name> <k|all|any> <name>...`");
            // "none" in a quorum line means that no cosignature is needed, so a group may not take
            // it.
            if (names.contains(words[1]) || words[1] == "none")
                return fail("the name " + std::string(words[1]) + " is used twice");
            PolicyGroup group;
            for (std::size_t i = 3; i < words.size(); ++i) {
                if (!names.contains(words[i])) return fail(std::string(words[i]) + " is not defined above");
                group.members.emplace_back(words[i]);
            }
            if (words[2] == "all") {
                group.needed = group.members.size();
            } else if (words[2] == "any") {
                group.needed = 1;
            } else {
                auto [at, error] =
                    std::from_chars(words[2].data(), words[2].data() + words[2].size(), group.needed);
                // The whole word must be a number: "2of3" stops at the 'o' and is refused. Zero is
                // refused as well, since such a group would be met by nobody.
                if (error != std::errc() || at != words[2].data() + words[2].size() || group.needed < 1 ||
                    group.needed > group.members.size())
                    return fail("the threshold must be all, any or 1 to the number of members");
            }
            // Added only after the members were looked up, so a group cannot name itself.
            names.emplace(words[1]);
            policy.groups.emplace(std::string(words[1]), std::move(group));
        } else if (words[0] == "quorum") {
            if (words.size() != 2) return fail("expected `quorum <name>`");
            if (quorumSeen) return fail("a second quorum");
            if (words[1] != "none" && !names.contains(words[1]))
                return fail(std::string(words[1]) + " is not defined above");
            // Remembered apart from the name, so that a second quorum line is an error rather than
            // a silent replacement. Without any such line the quorum stays empty, which quorumMet
            // takes as "none".
            quorumSeen = true;
            policy.quorum = std::string(words[1]);
        } else {
            // Refused rather than skipped: a misspelt quorum line would otherwise leave the policy
            // asking for no cosignature.
            return fail("unknown line `" + std::string(words[0]) + "`");
        }
    }
    return policy;
}

// The quorum may name a single witness as well as a group; met() handles both.
bool quorumMet(const WitnessPolicy& policy, const std::set<std::string>& cosigned) {
    if (policy.quorum.empty() || policy.quorum == "none") return true;
    return met(policy, policy.quorum, cosigned);
}

}  // namespace zorvik::record

// zorvik-service: takes the contestants' digests (serve) and shows the organisers what arrived
// (verify, export, report).
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "config.hpp"
#include "http/server.hpp"
#include "log.hpp"
#include "record/commands.hpp"
#include "record/policy.hpp"
#include "record/publisher.hpp"
#include "record/receipt.hpp"
#include "record/recorder.hpp"
#include "record/witness_server.hpp"
#include "report/report.hpp"
#include "store/store.hpp"
#include "text.hpp"

namespace {

// Turns the command line into settings and one command, runs it, and makes its outcome the exit
// status. main splits the arguments three ways: settings of the service, options kept in `own` for
// the record and witness commands, and plain arguments. Settings are complete before a command
// starts: the config file is applied first, then the typed options. Record and witness commands
// then go through recordCommand, which checks their options and catches their errors itself;
// verify, export and report share one store opened read-only. Export and report write to standard
// output and their errors to standard error, so the output can be redirected.
constexpr const char* usage =
    "usage: zorvik-service serve  [--config FILE] [options]\n"
    "       zorvik-service check  [--config FILE] [options]   (whether serve may start: exit 0, else 1)\n"
    "       zorvik-service verify [--config FILE] [options] SOLUTION...\n"
    "       zorvik-service export [--config FILE] [options] > submissions.csv\n"
    "       zorvik-service report [--config FILE] [options] > report.html\n"
    "       zorvik-service record-key NAME --record-key FILE [--record-dir DIR]\n"
    "       zorvik-service record rebuild [--config FILE] [options]\n"
    "       zorvik-service record collect --record-dir DIR WITNESS_DIR|URL...\n"
    "       zorvik-service record verify DIR|URL [--log-key KEY] [--witness-key KEY]... [OLD_CHECKPOINT...]\n"
    "              [--receipt TOKEN|REPLY]... [--receipts FILE]...\n"
    "       zorvik-service witness-key NAME --witness-key FILE\n"
    "       zorvik-service witness --witness-key FILE --state FILE --log-key KEY [--out DIR] DIR|URL\n"
    "       zorvik-service witness serve --witness-key FILE --state-dir DIR\n"
    "                      [--log-policy FILE] [--log-key KEY]... [--listen HOST:PORT]\n"
    "         (C2SP tlog-witness: POST /add-checkpoint; the logs from a tlog-policy file's `log` lines\n"
    "          and each --log-key; listens on 127.0.0.1:8090 unless told, behind nginx for TLS)\n"
    "options (each also a `key = value` line of the config file, e.g. stage_end = ...):\n"
    "  --listen HOST:PORT | [IPv6]:PORT | unix:PATH   (default 127.0.0.1:8080)\n"
    "  --database FILE.sqlite3 | postgresql://...     (password: PGPASSWORD or --password-file)\n"
    "  --password-file FILE\n"
    "  --stage-end 2026-11-20T23:59:59Z   --grace SECONDS\n"
    "  --rate PER_SECOND --burst COUNT     (per client address; rate 0 turns the limit off)\n"
    "  --trusted-proxy ADDRESS[,ADDRESS...] (whose X-Real-IP is believed; the Unix socket is trusted as "
    "such,\n"
    "                                       loopback is not)\n"
    "  --socket-group GROUP                 (may reach the Unix socket, made 0660: nginx's)\n"
    "  --threads COUNT   --max-batch COUNT\n"
    "  --record-dir DIR  --record-key FILE   (the public record and the key that signs it; no record when "
    "unset)\n"
    "  --record-url URL                     (where contestants find it, named in each receipt)\n"
    "  --record-witnesses KEY[,KEY...]      (the witnesses' verifier keys, published with the record)\n"
    "  --record-policy FILE                 (C2SP tlog-policy: the witnesses each checkpoint is pushed to)\n";

// Options of the record's readers and witnesses, which are not settings of the service.
constexpr std::string_view commandOptions[] = {"log-key",   "witness-key", "state",   "out",
                                               "state-dir", "log-policy",  "receipt", "receipts"};

// Hashes the file in pieces, so its size does not matter to memory. Throws on every failure;
// verify catches that per file. The text returned is what verify hands to store.find, so it must
// keep the form in which digests are recorded.
std::string fileDigest(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path);
    // Owned from the start, so each throw below still frees the context.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
    std::vector<char> buffer(1 << 16);
    // The last piece is usually short: read() then sets eof and fail, but gcount() still tells how
    // much came, so the piece is hashed before the loop tests the stream again. A file of 150000
    // bytes goes in as 65536, 65536 and 18928. An empty file, or the extra read after an exact
    // multiple of 65536, gives a count of 0 and adds nothing.
    while (file) {
        file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (file.gcount() > 0 &&
            EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(file.gcount())) != 1)
            throw std::runtime_error("SHA-256 failed");
    }
    // The loop ends on a read error as well as at the end of the file; only bad() tells them
    // apart. Without this check the digest of a half-read file would be reported as the file's
    // own.
    if (file.bad()) throw std::runtime_error("cannot read " + path);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) throw std::runtime_error("SHA-256 failed");
    // SHA-256 fills 32 bytes of the larger buffer; `size` keeps the rest out of the text.
    return common::hexEncode(std::span<const unsigned char>(digest, size));
}

// Prints what arrived for each file; 0 when all were found, 1 when one was not, 2 on errors.
int verify(zorvik::Store& store, const std::vector<std::string>& files) {
    int status = 0;
    for (const std::string& path : files) {
        std::string digest;
        try {
            digest = fileDigest(path);
        } catch (const std::exception& error) {
            std::cerr << "zorvik-service: " << error.what() << "\n";
            // An unreadable file does not stop the others, and its 2 outlasts later results: files
            // that are missing from the store, unreadable, and missing again take the status
            // through 1, 2 and 2. A StoreError from find is not caught here; it ends the whole run
            // in main.
            status = 2;
            continue;
        }
        std::vector<zorvik::Record> records = store.find(digest);
        // Sorted here, so nothing depends on the order in which the store returns records. Both
        // the first arrival and the order of the addresses below rest on this.
        std::sort(records.begin(), records.end(), zorvik::arrivedBefore);
        std::cout << path << ": " << digest << "\n";
        if (records.empty()) {
            std::cout << "  nie zgłoszono\n";
            if (status == 0) status = 1;
            continue;
        }
        // The set only tells whether an address was seen; the string keeps them in order of first
        // arrival. Arrivals from B, A, B are shown as "B, A".
        std::set<std::string> seen;
        std::string addresses;
        for (const zorvik::Record& record : records)
            if (seen.insert(record.address).second)
                addresses += (addresses.empty() ? "" : ", ") + record.address;
        // There is a first element because an empty result has already moved on to the next file.
        const zorvik::Record& first = records.front();  // the first arrival, not the lowest receipt
        std::cout << "  zgłoszeń: " << records.size() << "; pierwsze " << zorvik::formatUtc(first.receivedUs)
                  << " (nr " << first.receipt << ")\n"
                  << "  adresy: " << addresses << "\n";
    }
    return status;
}

// Writes each record as the store hands it over, without collecting them first. The column order
// of the header and of the rows has to be changed together.
void exportCsv(zorvik::Store& store) {
    std::cout << "receipt,received_utc,sha256,address\n";
    // Digests are hex and addresses are IP addresses or "unix": nothing here needs quoting.
    store.each([](const zorvik::Record& record) {
        std::cout << record.receipt << ',' << zorvik::formatUtc(record.receivedUs) << ',' << record.digest
                  << ',' << record.address << '\n';
    });
    std::cout.flush();
}

// Reads an option that may be given at most once. Absent and given with an empty value both come
// back as an empty string, so callers cannot tell them apart. front() is valid because main
// creates an entry only by pushing a value into it. Options that may repeat, such as the log keys
// of `witness serve`, are read from `own` directly.
std::string only(const std::map<std::string, std::vector<std::string>, std::less<>>& own,
                 std::string_view key) {
    auto at = own.find(key);
    if (at == own.end()) return {};
    if (at->second.size() > 1) throw zorvik::ConfigError("--" + std::string(key) + " given twice");
    return at->second.front();
}

// Makes the signed record anew from the store, which is opened read-only and so stays as it is.
// The directory is checked and the key loaded before the store is opened. Failures leave as
// exceptions, which recordCommand turns into exit status 2.
int rebuildRecord(const zorvik::Settings& settings) {
    if (settings.recordDir.empty()) throw zorvik::ConfigError("record rebuild needs --record-dir");
    zorvik::record::Signer signer =
        zorvik::record::loadSigner(settings.recordKey, zorvik::record::KeyType::note);
    std::unique_ptr<zorvik::Store> store = zorvik::openStore(settings, zorvik::Access::ReadOnly);
    const std::int64_t size = zorvik::record::rebuild(*store, settings, signer);
    std::cout << settings.recordDir << ": " << size << " entries, checkpoint signed\n";
    return 0;
}

// The record's commands; every option they do not take is refused rather than ignored.
int recordCommand(const std::string& command, const zorvik::Settings& settings,
                  const std::map<std::string, std::vector<std::string>, std::less<>>& own,
                  const std::vector<std::string>& args) {
    using namespace zorvik::record;
    try {
        // Looks only at `own`. Settings of the service, such as --record-dir, went through
        // applySetting in main and are not checked here. An empty list refuses every key in `own`.
        auto allow = [&](std::initializer_list<std::string_view> keys) {
            for (const auto& [key, values] : own)
                if (std::find(keys.begin(), keys.end(), key) == keys.end())
                    throw zorvik::ConfigError(command + " takes no --" + key);
        };
        if (command == "record-key" || command == "witness-key") {
            // The list type is spelled out in both arms because a bare braced list cannot be an
            // operand of `?:`.
            allow(command == "record-key" ? std::initializer_list<std::string_view>{}
                                          : std::initializer_list<std::string_view>{"witness-key"});
            if (args.size() != 1) throw zorvik::ConfigError(command + " needs one NAME");
            const bool log = command == "record-key";
            // The two commands differ in the kind of key and in where its path comes from:
            // --record-key is a setting of the service, --witness-key an option held in `own`.
            // Only the log's key is given the record directory.
            return makeKey(args[0], log ? KeyType::note : KeyType::cosignature,
                           log ? settings.recordKey : only(own, "witness-key"), log ? settings.recordDir : "",
                           std::cout, std::cerr);
        }
        // Has to come before the plain witness command, which would take the word "serve" for the
        // place of the record.
        if (command == "witness" && !args.empty() && args[0] == "serve") {
            allow({"witness-key", "state-dir", "log-policy", "log-key", "listen"});
            // The word "serve" is itself the one argument counted here.
            if (args.size() != 1)
                throw zorvik::ConfigError("witness serve takes no arguments but its options");
            WitnessServeOptions serve{.witnessKey = only(own, "witness-key"),
                                      .stateDir = only(own, "state-dir"),
                                      .logPolicy = only(own, "log-policy"),
                                      .logKeys = {}};
            // Assigned only when given, so that otherwise the default in WitnessServeOptions
            // stands.
            if (std::string listen = only(own, "listen"); !listen.empty()) serve.listen = listen;
            if (auto keys = own.find("log-key"); keys != own.end()) serve.logKeys = keys->second;
            return serveWitness(serve, std::cerr);
        }
        if (command == "witness") {
            // --listen is not in this list: main puts it in `own` for every witness command, so
            // here it is refused.
            allow({"witness-key", "state", "log-key", "out"});
            if (args.size() != 1) throw zorvik::ConfigError("witness needs the record: DIR or URL");
            return witness({.where = args[0],
                            .witnessKey = only(own, "witness-key"),
                            .state = only(own, "state"),
                            .logKey = only(own, "log-key"),
                            .out = only(own, "out")},
                           std::cout, std::cerr);
        }
        // Only `record` gets this far, as the other commands have returned above. A subcommand
        // with the wrong number of arguments matches none of these conditions and ends at the
        // throw below: `record rebuild x` does, and so does `record collect` without a witness.
        if (!args.empty() && args[0] == "rebuild" && args.size() == 1) {
            allow({});
            return rebuildRecord(settings);
        }
        if (!args.empty() && args[0] == "collect" && args.size() >= 2) {
            allow({});
            if (settings.recordDir.empty()) throw zorvik::ConfigError("record collect needs --record-dir");
            // Skips the word "collect"; the rest are the witnesses.
            return collectCosignatures(settings.recordDir, {args.begin() + 1, args.end()}, std::cout,
                                       std::cerr);
        }
        if (!args.empty() && args[0] == "verify" && args.size() >= 2) {
            allow({"log-key", "witness-key", "receipt", "receipts"});
            auto witnesses = own.find("witness-key");
            std::vector<std::string> receipts;
            // Receipts typed on the command line come first, then the tokens found in each
            // --receipts file, all checked in one list.
            if (auto given = own.find("receipt"); given != own.end()) receipts = given->second;
            if (auto files = own.find("receipts"); files != own.end())
                for (const std::string& path : files->second) {
                    std::optional<std::string> text = zorvik::readWhole(path);
                    // One unreadable file ends the command with status 2, rather than letting it
                    // verify fewer receipts than were asked for.
                    if (!text) throw zorvik::ConfigError("cannot read " + path);
                    for (std::string& token : receiptTokensIn(*text)) receipts.push_back(std::move(token));
                }
            // After the word "verify" comes the record, then any old checkpoints: `record verify
            // DIR a b` gives where = DIR and oldCheckpoints = {a, b}.
            return verifyRecord(
                {.where = args[1],
                 .logKey = only(own, "log-key"),
                 .witnessKeys = witnesses == own.end() ? std::vector<std::string>{} : witnesses->second,
                 .oldCheckpoints = {args.begin() + 2, args.end()},
                 .receipts = std::move(receipts)},
                std::cout, std::cerr);
        }
        throw zorvik::ConfigError(
            "record takes rebuild, collect WITNESS..., or verify DIR|URL [OLD_CHECKPOINT...]");
    } catch (const std::exception& error) {  // a setting, a key or a store that cannot be used
        // main calls recordCommand outside its own try blocks, so an exception not turned into a
        // status here would end the process without one.
        std::cerr << "zorvik-service: " << error.what() << "\n";
        return 2;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        (args.empty() ? std::cerr : std::cout) << usage;
        return args.empty() ? 2 : 0;
    }
    std::string command = args[0];
    if (command != "serve" && command != "check" && command != "verify" && command != "export" &&
        command != "report" && command != "record-key" && command != "record" && command != "witness-key" &&
        command != "witness") {
        std::cerr << "zorvik-service: unknown command '" << command << "'\n" << usage;
        return 2;
    }
    zorvik::Settings settings;
    // Held back in the order typed until the config file has been applied, as --config may stand
    // after them.
    std::vector<std::pair<std::string, std::string>> options;
    std::map<std::string, std::vector<std::string>, std::less<>> own;  // commandOptions given
    // For the record and witness commands these are the plain arguments, with a subcommand such as
    // "verify" as the first.
    std::vector<std::string> files;
    std::string config;
    try {
        for (std::size_t i = 1; i < args.size(); ++i) {
            const std::string& arg = args[i];
            // Seen anywhere among the options, before a file is read or a setting applied, unless
            // the option before it has taken it as its value.
            if (arg == "--help") {
                std::cout << usage;
                return 0;
            }
            if (!arg.starts_with("--")) {
                files.push_back(arg);
                continue;
            }
            std::string key = arg.substr(2), value;
            if (std::size_t equals = key.find('='); equals != std::string::npos) {
                value = key.substr(equals + 1);
                key.resize(equals);
            } else if (i + 1 < args.size()) {
                // Takes the next argument whatever it looks like, even one that begins with "--",
                // and moves `i` past it.
                value = args[++i];
            } else {
                throw zorvik::ConfigError(arg + " needs a value");
            }
            // A repeated --config replaces the one before. A name that is neither this nor a
            // command option is not judged here but left to applySetting.
            if (key == "config") config = value;
            // The witness's server listens where it is told, apart from the service's own default.
            else if (std::find(std::begin(commandOptions), std::end(commandOptions), key) !=
                         std::end(commandOptions) ||
                     (command == "witness" && key == "listen"))
                own[key].push_back(value);
            else
                options.emplace_back(key, value);
        }
        // The file first, so that what is typed on the command line wins.
        if (!config.empty()) zorvik::applyConfigFile(settings, config);
        for (const auto& [key, value] : options) zorvik::applySetting(settings, key, value);
        // The policy is the record's to read, so the settings only fetch its text; a fault in it is
        // a fault of the settings all the same, refused before any command runs.
        if (!settings.recordPolicyText.empty()) {
            std::string failure;
            // Only whether the text parses matters here; the policy it yields is dropped and
            // `failure` supplies the message.
            if (!zorvik::record::parseWitnessPolicy(settings.recordPolicyText, failure))
                throw zorvik::ConfigError("record_policy: " + settings.recordPolicy + ": " + failure);
        }
    } catch (const zorvik::ConfigError& error) {
        std::cerr << "zorvik-service: " << error.what() << "\n";
        // For check, the unit's ExecCondition: 255 fails the unit, where 1 to 254 would skip it, and a
        // mistyped configuration must show as a failure, not as a service waiting to be configured.
        return command == "check" ? 255 : 2;
    }
    // Comes after the settings are complete, since these commands use them too, and before the
    // check for stray arguments, since they take plain arguments of their own.
    if (command == "record-key" || command == "record" || command == "witness-key" || command == "witness")
        return recordCommand(command, settings, own, files);
    if (command != "verify" && !files.empty()) {
        std::cerr << "zorvik-service: unexpected argument '" << files.front() << "'\n";
        return 2;
    }
    if (command == "verify" && files.empty()) {
        std::cerr << "zorvik-service: verify needs the solution files\n";
        return 2;
    }
    if (command == "check") {
        // For the unit's ExecCondition: 0 when the service may start, 1 (it is skipped, not failed)
        // with what is missing.
        if (std::optional<std::string> missing = zorvik::notReady(settings)) {
            std::cout << "zorvik-service is not configured yet: " << *missing << "\n";
            return 1;
        }
        std::cout << "zorvik-service is configured\n";
        return 0;
    }
    if (command == "serve") {
        if (std::optional<std::string> missing = zorvik::notReady(settings)) {
            zorvik::logLine({{"event", "not_configured"}, {"message", std::string_view(*missing)}});
            // logLine only queues the line for the log's own thread, which the end of the process
            // would cut off; the flush waits until the line is out.
            zorvik::flushLog();
            return 2;
        }
        int status = zorvik::serve(settings);
        zorvik::flushLog();
        return status;
    }
    try {
        // Reading only: a mistyped path or database must be an error, not an empty store created here.
        std::unique_ptr<zorvik::Store> store = zorvik::openStore(settings, zorvik::Access::ReadOnly);
        // A StoreError on the way, from opening the store or from reading it, gives 2, the same
        // status verify uses for a file it cannot read.
        if (command == "verify") return verify(*store, files);
        if (command == "report") {
            zorvik::writeReport(*store, settings, std::cout);
            // A full disk would otherwise leave a cut page behind a successful exit.
            if (std::cout) return 0;
            std::cerr << "zorvik-service: cannot write the report\n";
            return 2;
        }
        // Only export is left: the other commands have returned by now.
        exportCsv(*store);
        return 0;
    } catch (const zorvik::StoreError& error) {
        std::cerr << "zorvik-service: " << error.what() << "\n";
        return 2;
    }
}

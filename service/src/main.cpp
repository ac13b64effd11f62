// zorvik-service: takes the contestants' digests (serve) and shows the organisers what arrived
// (verify, export, report).
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "config.hpp"
#include "http/server.hpp"
#include "log.hpp"
#include "report/report.hpp"
#include "store/store.hpp"
#include "text.hpp"

namespace {

constexpr const char* usage =
    "usage: zorvik-service serve  [--config FILE] [options]\n"
    "       zorvik-service verify [--config FILE] [options] SOLUTION...\n"
    "       zorvik-service export [--config FILE] [options] > submissions.csv\n"
    "       zorvik-service report [--config FILE] [options] > report.html\n"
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
    "  --threads COUNT   --max-batch COUNT\n";

std::string fileDigest(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
    std::vector<char> buffer(1 << 16);
    while (file) {
        file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (file.gcount() > 0 &&
            EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(file.gcount())) != 1)
            throw std::runtime_error("SHA-256 failed");
    }
    if (file.bad()) throw std::runtime_error("cannot read " + path);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) throw std::runtime_error("SHA-256 failed");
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
            status = 2;
            continue;
        }
        std::vector<zorvik::Record> records = store.find(digest);
        std::sort(records.begin(), records.end(), zorvik::arrivedBefore);
        std::cout << path << ": " << digest << "\n";
        if (records.empty()) {
            std::cout << "  nie zgłoszono\n";
            if (status == 0) status = 1;
            continue;
        }
        std::set<std::string> seen;
        std::string addresses;
        for (const zorvik::Record& record : records)
            if (seen.insert(record.address).second)
                addresses += (addresses.empty() ? "" : ", ") + record.address;
        const zorvik::Record& first = records.front();  // the first arrival, not the lowest receipt
        std::cout << "  zgłoszeń: " << records.size() << "; pierwsze " << zorvik::formatUtc(first.receivedUs)
                  << " (nr " << first.receipt << ")\n"
                  << "  adresy: " << addresses << "\n";
    }
    return status;
}

void exportCsv(zorvik::Store& store) {
    std::cout << "receipt,received_utc,sha256,address\n";
    // Digests are hex and addresses are IP addresses or "unix": nothing here needs quoting.
    store.each([](const zorvik::Record& record) {
        std::cout << record.receipt << ',' << zorvik::formatUtc(record.receivedUs) << ',' << record.digest
                  << ',' << record.address << '\n';
    });
    std::cout.flush();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        (args.empty() ? std::cerr : std::cout) << usage;
        return args.empty() ? 2 : 0;
    }
    std::string command = args[0];
    if (command != "serve" && command != "verify" && command != "export" && command != "report") {
        std::cerr << "zorvik-service: unknown command '" << command << "'\n" << usage;
        return 2;
    }
    zorvik::Settings settings;
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> files;
    std::string config;
    try {
        for (std::size_t i = 1; i < args.size(); ++i) {
            const std::string& arg = args[i];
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
                value = args[++i];
            } else {
                throw zorvik::ConfigError(arg + " needs a value");
            }
            if (key == "config")
                config = value;
            else
                options.emplace_back(key, value);
        }
        // The file first, so that what is typed on the command line wins.
        if (!config.empty()) zorvik::applyConfigFile(settings, config);
        for (const auto& [key, value] : options) zorvik::applySetting(settings, key, value);
    } catch (const zorvik::ConfigError& error) {
        std::cerr << "zorvik-service: " << error.what() << "\n";
        return 2;
    }
    if (command != "verify" && !files.empty()) {
        std::cerr << "zorvik-service: unexpected argument '" << files.front() << "'\n";
        return 2;
    }
    if (command == "verify" && files.empty()) {
        std::cerr << "zorvik-service: verify needs the solution files\n";
        return 2;
    }
    if (command == "serve") {
        int status = zorvik::serve(settings);
        zorvik::flushLog();
        return status;
    }
    try {
        // Reading only: a mistyped path or database must be an error, not an empty store created here.
        std::unique_ptr<zorvik::Store> store = zorvik::openStore(settings, zorvik::Access::ReadOnly);
        if (command == "verify") return verify(*store, files);
        if (command == "report") {
            zorvik::writeReport(*store, settings, std::cout);
            // A full disk would otherwise leave a cut page behind a successful exit.
            if (std::cout) return 0;
            std::cerr << "zorvik-service: cannot write the report\n";
            return 2;
        }
        exportCsv(*store);
        return 0;
    } catch (const zorvik::StoreError& error) {
        std::cerr << "zorvik-service: " << error.what() << "\n";
        return 2;
    }
}

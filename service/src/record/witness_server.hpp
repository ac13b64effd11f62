// `zorvik-service witness serve`: the witness as an HTTP server of C2SP tlog-witness's
// `POST /add-checkpoint`, for logs that push their checkpoints to it. It listens on a local address
// and is reached through nginx, which terminates TLS and maps the witness's public prefix onto it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace zorvik::record {

struct WitnessServeOptions {
    std::string listen = "127.0.0.1:8090";  // host:port or [IPv6]:port; port 0: any free one
    std::string witnessKey;                 // the witness's signing key's file
    std::string stateDir;                   // the last checkpoint cosigned for each log, and evidence
    std::string logPolicy;                  // a C2SP tlog-policy file naming the logs; may be empty
    std::vector<std::string> logKeys;       // more logs' verifier keys
};

// Until SIGTERM or SIGINT: 0 then; 2 when it cannot start (a key, a state folder, an address).
int serveWitness(const WitnessServeOptions& options, std::ostream& err);

}  // namespace zorvik::record

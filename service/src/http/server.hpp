// `zorvik-service serve`: HTTP/1.1 behind a TLS-terminating proxy, until SIGTERM or SIGINT.
#pragma once

#include "config.hpp"

namespace zorvik {

int serve(const Settings& settings);

}  // namespace zorvik

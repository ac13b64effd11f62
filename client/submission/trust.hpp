#pragma once

struct ssl_ctx_st;

// Makes `context` verify the service's certificate chain and host name against the system's
// trusted roots. Returns false when that cannot be arranged; the connection is then refused.
bool trustSystemRoots(ssl_ctx_st* context);

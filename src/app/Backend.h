#pragma once

namespace quorvalen
{

constexpr const char* backendVersion = "1.10.0";

/** The backend process body: start-up, the message loop until SIGINT or
    SIGTERM, shut-down. Returns 0, 1 (listen failure) or 2 (bad port). */
int runBackend (int argc, char** argv);

} // namespace quorvalen

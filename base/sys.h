// Small facts about the process and its surroundings: environment variables, the host name,
// random UUIDs and bytes, and whole-file reads. Thread-safe.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace ds {

// The variable's value; empty when unset.
std::string getEnv(const char* name);
Result<std::string> hostName();
// Fills `out` with `n` bytes that cannot be guessed (the system's cryptographic source), for
// identifiers and seeds that outsiders must not predict.
void unguessableBytes(void* out, size_t n);
// A random (version 4) UUID in its 36-character lower-case form.
std::string newUuid();
Result<std::string> readFile(const std::string& path);
// Removes white space from both ends.
std::string trimSpace(std::string s);
// The processor architecture this program was built for, under the name Kubernetes uses for it
// ("amd64", "arm64", "arm", "386", "ppc64le", "s390x", "riscv64"); "unknown" for any other. The
// user agent and the log file header show it.
const char* platformArchitecture();

}  // namespace ds

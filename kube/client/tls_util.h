// Small OpenSSL checks shared by the configuration loader and the API client: whether PEM text
// holds certificates, and whether a certificate and a private key belong together. The errors
// never quote the PEM text (a key is a secret). Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ds::kube {

// The number of certificates in `pem`; an error when there is none or the text is malformed.
Result<int> countPemCertificates(std::string_view pem);

// Checks that `certPem` holds a certificate and `keyPem` the private key that matches it.
Error checkKeyPair(std::string_view certPem, std::string_view keyPem);

// Decodes standard base64 (white space ignored, padding optional).
Result<std::string> decodeBase64(std::string_view in);

// Largest configuration file read (kubeconfig, token, certificate, key, in-cluster files). Real
// ones are a few KiB; a kubeconfig with many clusters stays well under a MiB.
inline constexpr size_t kMaxConfigFileBytes = 4u << 20;

// Reads a whole regular file of at most kMaxConfigFileBytes; a folder, a FIFO, a device, a larger
// or an unreadable file is an error naming the path. Never blocks on a FIFO.
Result<std::string> readRegularFile(const std::string& path);

}  // namespace ds::kube

// Small OpenSSL checks shared by the configuration loader and the API client: whether PEM text
// holds certificates, and whether a certificate and a private key belong together. The errors
// never quote the PEM text (a key is a secret). Thread-safe.
#pragma once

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

// Reads a whole regular file; a folder or an unreadable file is an error naming the path.
Result<std::string> readRegularFile(const std::string& path);

}  // namespace ds::kube

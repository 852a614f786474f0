/*
 * Parses PEM certificates and keys with OpenSSL, decodes base64 and reads configuration files
 * under a size bound. PEM text is wrapped in memory BIOs that do not copy it, so the caller's view
 * must stay valid until the function returns. OpenSSL reports through a per-thread error queue,
 * which the PEM functions empty after parsing, lest a later call on the same thread take old
 * entries for its own.
 */
#include "kube/client/tls_util.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/format.h"

namespace ds::kube {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

BioPtr memBio(std::string_view s) {
  return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

}  // namespace

Result<int> countPemCertificates(std::string_view pem) {
  BioPtr bio = memBio(pem);
  if (!bio) return newError("out of memory");
  int n = 0;
  for (;;) {
    // Each call reads on from where the last one stopped, so a bundle of three certificates takes
    // three successful passes and a fourth that fails.
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    ++n;
  }
  // The failed read left its reason in the queue, so it must be looked at before the queue is
  // cleared.
  unsigned long e = ERR_peek_last_error();
  // Running out of PEM blocks is the normal end; anything else is malformed input.
  bool clean = e == 0 || (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE);
  ERR_clear_error();
  // Tested before `clean`: a lone broken certificate is also reported as none found, and the
  // malformed error means that at least one good certificate came first.
  if (n == 0) return newError("no certificate found in PEM data");
  if (!clean) return newError("malformed certificate in PEM data");
  return n;
}

// Only the first certificate in `certPem` is read and compared, so in a chain the client's own
// certificate must come first.
Error checkKeyPair(std::string_view certPem, std::string_view keyPem) {
  BioPtr cb = memBio(certPem);
  X509Ptr cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!cert) return newError("client certificate: no certificate found in PEM data");
  BioPtr kb = memBio(keyPem);
  PkeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!key) return newError("client key: no private key found in PEM data");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return newError("client certificate and key do not match");
  }
  return {};
}

Result<std::string> decodeBase64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() * 3 / 4);
  // Holds the bits not yet written out in its low end. For "TWFu", T (19) gives 6 bits and W (22)
  // makes 12: the upper 8 are 77, 'M', and 4 bits wait for the next character.
  uint32_t acc = 0;
  int bits = 0;
  bool padding = false;
  for (char c : in) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    int v = value(c);
    // Once a '=' was seen, only further '=' and white space may follow.
    if (v < 0 || padding) return newError("illegal base64 data");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // A lone trailing sextet cannot encode a byte.
  if (bits >= 6) return newError("illegal base64 data");
  return out;
}

Result<std::string> readRegularFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. The type is then
  // checked on what was opened, so a path swapped meanwhile cannot slip past.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errorf("open %s: %s", path, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return errorf("read %s: %s", path, std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // Opening a folder read-only succeeds, so it is turned away here with the system's own text
    // for it.
    if (S_ISDIR(st.st_mode)) return errorf("read %s: %s", path, std::strerror(EISDIR));
    return errorf("read %s: not a regular file (a FIFO, socket or device cannot be read as "
                  "configuration)",
                  path);
  }
  // Refuses a large file before reading any of it; the loop below checks again.
  if (st.st_size > static_cast<off_t>(kMaxConfigFileBytes)) {
    ::close(fd);
    return errorf("read %s: file is larger than the bound of %d MiB on configuration files", path,
                  kMaxConfigFileBytes >> 20);
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing is lost by repeating it.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return errorf("read %s: %s", path, std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The file may grow while it is read.
    if (out.size() > kMaxConfigFileBytes) {
      ::close(fd);
      return errorf("read %s: file is larger than the bound of %d MiB on configuration files",
                    path, kMaxConfigFileBytes >> 20);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace ds::kube

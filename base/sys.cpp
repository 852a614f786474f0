/*
 * Wraps operating system and OpenSSL calls in plain strings and Results. Failures of the host name
 * and file calls come back as errors carrying the system's text, whereas an unset variable simply
 * reads as empty. newUuid builds on unguessableBytes.
 */
#include "base/sys.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "base/format.h"

namespace ds {

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

Result<std::string> hostName() {
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0) return errorf("%s", std::strerror(errno));
  // A name that was cut to fit may arrive without a terminator, so one is forced.
  buf[sizeof buf - 1] = 0;
  return std::string(buf);
}

void unguessableBytes(void* out, size_t n) {
  auto* b = static_cast<unsigned char*>(out);
  // If OpenSSL reports failure, every byte is filled from its own std::random_device draw.
  if (RAND_bytes(b, static_cast<int>(n)) != 1) {
    std::random_device rd;
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(rd());
  }
}

std::string newUuid() {
  unsigned char b[16];
  unguessableBytes(b, sizeof b);
  // Sets the version digit to 4 and, in byte 8, the top two bits to 10, so that digit is 8, 9, a
  // or b.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0xF]);
  }
  return out;
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errorf("open %s: %s", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return errorf("read %s: %s", path, std::strerror(errno));
  return ss.str();
}

std::string trimSpace(std::string s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  // Blank or empty input must leave here, since substr throws when its start is npos.
  if (b == std::string::npos) return std::string();
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

const char* platformArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "386";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // The byte-order test keeps big-endian PowerPC from getting this name.
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

}  // namespace ds

/*
 * Turns the directory settings of a storage class into checked values, then into volume
 * annotations and a shell command. dirAttributesOf hands each parameter it finds to a parser and
 * stops at the first error, so the later steps work on numbers instead of the class's text.
 * recordDirAttributes and makeDirCommand both take the resulting DirAttributes and branch on
 * fromClass, so a volume's annotations and its directory agree when both get the same value.
 */
#include "dirsmith/dir_attributes.h"

#include "base/format.h"
#include "dirsmith/provisioner.h"

namespace ds::dirsmith {
namespace {

constexpr uint32_t kSetuidBit = 04000;

// True for empty text too, so both parsers test for that first. A sign, a space, a NUL or a byte
// of a multi-byte character falls outside the range and fails.
bool allDigits(std::string_view text, char highest) {
  for (char c : text) {
    if (c < '0' || c > highest) return false;
  }
  return true;
}

}  // namespace

Result<uint32_t> parseDirMode(std::string_view text) {
  if (text.empty()) return newError("is empty");
  if (!allDigits(text, '9')) return newError("is not an octal number");
  // The second pass, up to '7', tells a stray 8 or 9 from other characters: "0888" passes the
  // first and stops here.
  if (!allDigits(text, '7')) return newError("holds a digit that is not octal (8 or 9)");
  if (text.size() < 3) return newError("has fewer than 3 digits");
  if (text.size() > 4) return newError("has more than 4 digits");
  uint32_t mode = 0;
  // "750" runs 7, 61, 488, which is 0750; four digits give at most 07777.
  for (char c : text) mode = mode * 8 + static_cast<uint32_t>(c - '0');
  if (mode & kSetuidBit) return newError("sets the setuid bit (4000), which is refused");
  return mode;
}

Result<uint32_t> parseDirId(std::string_view text) {
  if (text.empty()) return newError("is empty");
  if (!allDigits(text, '9')) {
    if (text.find(':') != std::string_view::npos) {
      return newError("is not a decimal number (the group goes in dirGid)");
    }
    return newError("is not a decimal number");
  }
  // A lone "0" is root's id and stays valid.
  if (text.size() > 1 && text.front() == '0') return newError("has a leading zero");
  // At most ten digits are read, so the sum cannot overflow 64 bits.
  if (text.size() > 10) return newError(format("is out of range (0 to %d)", kMaxDirId));
  uint64_t id = 0;
  for (char c : text) id = id * 10 + static_cast<uint64_t>(c - '0');
  // Compared while still 64 bits wide: "4294967296" cut to 32 bits first would become 0, root's
  // id.
  if (id > kMaxDirId) return newError(format("is out of range (0 to %d)", kMaxDirId));
  return static_cast<uint32_t>(id);
}

Result<DirAttributes> dirAttributesOf(const kube::StorageClass* storageClass) {
  DirAttributes attrs;
  if (!storageClass) return attrs;
  const kube::StringMap& parameters = storageClass->parameters;
  auto invalid = [](std::string_view name, std::string_view value, const Error& reason) {
    return newError(format("storage class parameter %s %q %s", name, value, reason.message()));
  };
  // A parameter that is present but empty is parsed and refused; only an absent one keeps the
  // default.
  if (auto text = parameters.get(kDirModeParameter)) {
    Result<uint32_t> mode = parseDirMode(*text);
    if (!mode.ok()) return invalid(kDirModeParameter, *text, mode.error());
    attrs.mode = *mode;
    attrs.fromClass = true;
  }
  if (auto text = parameters.get(kDirUidParameter)) {
    Result<uint32_t> uid = parseDirId(*text);
    if (!uid.ok()) return invalid(kDirUidParameter, *text, uid.error());
    attrs.uid = *uid;
    attrs.fromClass = true;
  }
  if (auto text = parameters.get(kDirGidParameter)) {
    Result<uint32_t> gid = parseDirId(*text);
    if (!gid.ok()) return invalid(kDirGidParameter, *text, gid.error());
    attrs.gid = *gid;
    attrs.fromClass = true;
  }
  return attrs;
}

std::string dirModeText(uint32_t mode) {
  std::string text(4, '0');
  for (int i = 3; i >= 0; --i) {
    // Takes the lowest three bits each round, so 0750 is filled from the right: 0, 5, 7, 0.
    text[static_cast<size_t>(i)] = static_cast<char>('0' + (mode & 07));
    mode >>= 3;
  }
  return text;
}

void recordDirAttributes(const DirAttributes& attrs, kube::StringMap& annotations) {
  if (!attrs.fromClass) return;
  annotations.emplace(kDirModeAnnotation, dirModeText(attrs.mode));
  // Tests whether an id was given, not its value, so uid 0 is recorded.
  if (attrs.uid) annotations.emplace(kDirUidAnnotation, std::to_string(*attrs.uid));
  if (attrs.gid) annotations.emplace(kDirGidAnnotation, std::to_string(*attrs.gid));
}

std::vector<std::string> makeDirCommand(const std::string& path, const DirAttributes& attrs) {
  // The path is quoted for the shell: a base directory with spaces or shell characters stays one
  // argument and runs nothing. Mode and ids are digits only.
  const std::string quoted = shellQuote(path);
  if (!attrs.fromClass) return {"sh", "-c", format("mkdir -m 0777 -p %s", quoted)};
  const std::string mode = dirModeText(attrs.mode);
  std::string script = format("mkdir -m %s -p %s", mode, quoted);
  if (attrs.uid || attrs.gid) {
    // Gives "999", "999:999" or, with only a group, ":2000".
    std::string owner = attrs.uid ? std::to_string(*attrs.uid) : std::string();
    if (attrs.gid) owner += ":" + std::to_string(*attrs.gid);
    script += format(" && chown %s %s", owner, quoted);
  }
  // Five digits: GNU chmod keeps a directory's setgid bit (inherited from a setgid parent, say)
  // unless the mode has a leading zero beyond the four; BusyBox reads both forms alike.
  script += format(" && chmod 0%s %s", mode, quoted);
  return {"sh", "-c", std::move(script)};
}

}  // namespace ds::dirsmith

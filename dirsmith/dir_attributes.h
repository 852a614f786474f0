// The mode and owner a StorageClass asks for its backing directories, through the parameters
// "dirMode", "dirUid" and "dirGid", and the helper command that makes a directory with them.
//
// Without any of the three a directory is made as it always was: "mkdir -m 0777 -p", owned by
// whoever the helper pod runs as (root). With any of them the mode is the class's (0777 when only
// an owner is given), the owner and group are changed when asked, on that one directory only, and
// the volume records what was made in annotations, so that what an operator reads on the volume
// stays true when the class is later replaced by one with other values.
//
// The rules, checked before any helper pod runs:
// - dirMode: 3 or 4 octal digits, read as chmod reads them ("750" is 0750). Permission bits,
//   setgid (2000) and sticky (1000) may be set; setuid (4000) means nothing on a directory under
//   Linux and is refused rather than silently dropped. Nothing else: no sign, no spaces, no
//   symbolic modes.
// - dirUid, dirGid: decimal numbers from 0 to 2147483647 (the ids a pod's runAsUser and
//   runAsGroup may take), without sign, spaces or leading zeros, so that the text recorded is the
//   id itself. Names are refused: the node's user database is not the pod's.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kube/objects/objects.h"

namespace ds::dirsmith {

inline constexpr std::string_view kDirModeParameter = "dirMode";
inline constexpr std::string_view kDirUidParameter = "dirUid";
inline constexpr std::string_view kDirGidParameter = "dirGid";
// Annotations on a volume of a class with any of the three parameters: the mode as four octal
// digits, and the owner and group ids when the class set them.
inline constexpr std::string_view kDirModeAnnotation = "dirsmith.io/dir-mode";
inline constexpr std::string_view kDirUidAnnotation = "dirsmith.io/dir-uid";
inline constexpr std::string_view kDirGidAnnotation = "dirsmith.io/dir-gid";

// The mode of a directory made without the parameters.
inline constexpr uint32_t kDefaultDirMode = 0777;
// The largest owner or group id a class may name.
inline constexpr uint32_t kMaxDirId = 2147483647;

struct DirAttributes {
  bool fromClass = false;  // the class gave at least one of the parameters
  uint32_t mode = kDefaultDirMode;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
};

// The mode that `text` names, or an error whose text is the reason ("is empty", "sets the setuid
// bit (4000)", ...), to follow the parameter's name and value.
Result<uint32_t> parseDirMode(std::string_view text);
// The owner or group id that `text` names, or an error with the reason, as parseDirMode.
Result<uint32_t> parseDirId(std::string_view text);

// The attributes of the class's directories; a class without the parameters (or no class) gives
// the defaults with `fromClass` false. An invalid parameter is an error that names it, its value
// and the reason: `storage class parameter dirUid "-1" is not a decimal number`. The parameters
// are checked in the order dirMode, dirUid, dirGid; the first invalid one is reported.
Result<DirAttributes> dirAttributesOf(const kube::StorageClass* storageClass);

// `mode` as four octal digits, "0750".
std::string dirModeText(uint32_t mode);

// Writes the annotations of a class's attributes into `annotations`; none for the defaults.
void recordDirAttributes(const DirAttributes& attrs, kube::StringMap& annotations);

// The helper command that makes the directory `path` with `attrs`: sh -c with
// "mkdir -m 0777 -p <path>" for the defaults, else "mkdir -m <mode> -p <path>", then
// "chown <uid>[:<gid>] <path>" (":<gid>" alone when only the group is asked) when an owner or
// group is asked, then "chmod 0<mode> <path>" (five digits), joined with "&&" so that the first
// failure fails the pod. The path is quoted for the shell. The closing chmod makes the mode exact
// whatever mkdir did with an existing directory (mkdir -p leaves it as it is), with setgid and
// sticky bits or with a setgid bit inherited from the parent, and whatever chown cleared (it may
// clear setgid).
std::vector<std::string> makeDirCommand(const std::string& path, const DirAttributes& attrs);

}  // namespace ds::dirsmith

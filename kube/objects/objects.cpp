/*
 * Shared pieces behind the typed Kubernetes objects: cache keys, JSON entry points, log texts and
 * RFC 3339 times. The fromJson functions turn their JSON tree back into text and hand it to the
 * text decoder, so both routes accept and reject the same input. The formatValue overloads append
 * to the caller's string, choosing the layout from the verb's plus and sharp flags. formatTime and
 * parseTime are inverses only for whole seconds, because formatting drops any fraction and writes
 * UTC.
 */
#include "kube/objects/objects.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "kube/objects/objects_fields.h"


namespace ds::kube {

namespace {

// The version part of an apiVersion ("v1" of "storage.k8s.io/v1"), used as the package name in
// "%#v" texts.
std::string_view versionOf(std::string_view apiVersion) {
  // Searching from the end makes a group prefix drop out, while an apiVersion without a slash,
  // such as "v1", is returned whole. The result views the argument's characters.
  auto slash = apiVersion.rfind('/');
  return slash == std::string_view::npos ? apiVersion : apiVersion.substr(slash + 1);
}

// Days since 1970-01-01, negative before it: 1970-01-02 gives 1. The date must already be known to
// exist, which parseTime checks before calling.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days(year(static_cast<int>(y)) / month(m) / day(d)).time_since_epoch().count();
}

// Decodes `j` as an object of kind T through the text decoder, so that there is one decoder.
template <class T>
Result<std::shared_ptr<T>> decodeJson(const Json& j) {
  // The replace handler substitutes invalid UTF-8 in strings; the default handler would throw from
  // dump().
  std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto o = fields::decodeText(T().kind(), text);
  if (!o.ok()) return o.error();
  // The downcast is unchecked, and rests on the decoder having built the object from the kind that
  // T itself reports.
  return std::static_pointer_cast<T>(std::move(*o));
}

}  // namespace

// ---- Object ------------------------------------------------------------------------------------

std::string objectKey(const Object& o) {
  const std::string_view ns = o.metadata.namespace_, name = o.metadata.name;
  if (ns.empty()) return std::string(name);
  std::string key;
  key.reserve(ns.size() + 1 + name.size());
  key += ns;
  key += '/';
  key += name;
  return key;
}

#define DS_FROM_JSON(T)                                                        \
  Result<std::shared_ptr<T>> T::fromJson(const Json& j, std::string /*raw*/) { \
    return decodeJson<T>(j);                                                   \
  }
DS_FROM_JSON(PersistentVolumeClaim)
DS_FROM_JSON(PersistentVolume)
DS_FROM_JSON(StorageClass)
DS_FROM_JSON(Node)
DS_FROM_JSON(Endpoints)
DS_FROM_JSON(Pod)
DS_FROM_JSON(Event)
#undef DS_FROM_JSON

// ---- Formatting --------------------------------------------------------------------------------

// Objects print by identity only (name, namespace, UID, resourceVersion): never their contents,
// which may be large and are not ours to spill into logs.
void formatValue(std::string& out, const Object& o, FormatVerb verb) {
  const ObjectMeta& m = o.metadata;
  // The plain form is kind and key, such as "Pod default/web".
  if (!verb.plus && !verb.sharp) {
    out += o.kind();
    out += ' ';
    out += objectKey(o);
    return;
  }
  struct Field {
    const char* name;
    std::string_view value;
  };
  const Field fields[] = {{"Name", m.name},
                          {"Namespace", m.namespace_},
                          {"UID", m.uid},
                          {"ResourceVersion", m.resourceVersion}};
  out += '&';
  if (verb.sharp) {
    out += versionOf(o.apiVersion());
    out += '.';
    out += o.kind();
  }
  out += '{';
  bool first = true;
  for (const Field& f : fields) {
    // Empty fields are left out, but Name is printed even when empty, so the braces always hold
    // something. With only a name and UID, "%+v" gives "&{Name:web UID:u1}".
    if (f.value.empty() && std::string_view(f.name) != "Name") continue;
    if (!first) out += verb.sharp ? ", " : " ";
    first = false;
    out += f.name;
    out += ':';
    if (verb.sharp) {
      appendQuoted(out, f.value);
    } else {
      out += f.value;
    }
  }
  out += '}';
}

// Unlike an object's text, a reference prints its empty fields too, so in the plain form, which
// has no labels, each value keeps its position.
void formatValue(std::string& out, const ObjectReference& r, FormatVerb verb) {
  struct Field {
    const char* name;
    std::string_view value;
  };
  const Field fields[] = {{"Kind", r.kind},
                          {"Namespace", r.namespace_},
                          {"Name", r.name},
                          {"UID", r.uid},
                          {"APIVersion", r.apiVersion},
                          {"ResourceVersion", r.resourceVersion},
                          {"FieldPath", r.fieldPath}};
  if (verb.sharp) out += "v1.ObjectReference";
  out += '{';
  for (size_t i = 0; i < std::size(fields); ++i) {
    if (i > 0) out += verb.sharp ? ", " : " ";
    if (verb.plus || verb.sharp) {
      out += fields[i].name;
      out += ':';
    }
    if (verb.sharp) {
      appendQuoted(out, fields[i].value);
    } else {
      out += fields[i].value;
    }
  }
  out += '}';
}

// ---- Times -------------------------------------------------------------------------------------

std::string formatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds towards the past, where a plain cast would round towards zero. Half a second
  // before the epoch thus becomes 23:59:59 on 1969-12-31, and the time of day is never negative.
  const auto secs = floor<seconds>(t);
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day ymd{days};
  const hh_mm_ss hms{secs - days};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

Result<std::chrono::system_clock::time_point> parseTime(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&](const char* why) { return errorf("parsing time %q: %s", s, why); };
  size_t pos = 0;
  auto digits = [&](size_t n, int64_t& out) {
    // On failure neither `pos` nor `out` is changed, so the caller must not read `out` then.
    if (pos + n > s.size()) return false;
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    pos += n;
    return true;
  };
  // Consumes one character if it is among `chars`, otherwise leaves `pos` alone, so it serves for
  // optional parts as well as required ones.
  auto expect = [&](std::string_view chars) {
    if (pos < s.size() && chars.find(s[pos]) != std::string_view::npos) {
      ++pos;
      return true;
    }
    return false;
  };
  int64_t y, mo, d, h, mi, sec;
  if (!(digits(4, y) && expect("-") && digits(2, mo) && expect("-") && digits(2, d) &&
        expect("Tt") && digits(2, h) && expect(":") && digits(2, mi) && expect(":") &&
        digits(2, sec))) {
    return bad("not in RFC 3339 form");
  }
  nanoseconds frac{0};
  if (expect(".")) {
    const size_t start = pos;
    int64_t ns = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but ignored, which truncates to nanoseconds and keeps
      // `ns` from overflowing.
      if (pos - start < 9) ns = ns * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return bad("missing fraction digits");
    // Scales short fractions up to nanoseconds: ".25" reads as 25 and, after seven more steps,
    // becomes 250000000.
    for (size_t n = pos - start; n < 9; ++n) ns *= 10;
    frac = nanoseconds(ns);
  }
  int64_t offsetSeconds = 0;
  if (!expect("Zz")) {
    if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return bad("missing zone");
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int64_t oh, om;
    if (!(digits(2, oh) && expect(":") && digits(2, om)) || oh > 23 || om > 59) {
      return bad("bad zone offset");
    }
    offsetSeconds = sign * (oh * 3600 + om * 60);
  }
  if (pos != s.size()) return bad("extra text");
  const year_month_day ymd{year(static_cast<int>(y)), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  // ok() also rejects days the month lacks, such as 30 February. A seconds value of 60 is refused,
  // so leap seconds do not parse.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad("field out of range");
  // The offset is subtracted because local time runs ahead of UTC by it: 1970-01-02T00:00:00+01:00
  // gives 86400 - 3600 = 82800.
  const int64_t total =
      daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
      mi * 60 + sec - offsetSeconds;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(total) + frac));
}

}  // namespace ds::kube

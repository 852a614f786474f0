/*
 * Checks how a RestConfig is built from a kubeconfig file, from a service-account folder, or by
 * buildConfig, which chooses between the two. The fixture gives a test its own temporary folder,
 * helpers write real files into it, and the loaders are judged by the fields, error texts and log
 * lines they produce. Many cases sit in tables whose loops rewrite the same file name, so a case
 * sees just its own content. The last test goes end to end: kubectl writes the file, buildConfig
 * reads it, and a client uses the result against a TLS server.
 */
#include "kube/client/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "base/sys.h"
#include "kube/client/http_client.h"
#include "kube/objects/objects.h"
#include "kube/objects/resource.h"
#include "testing/log_settings.h"
#include "testing/test_api_server.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace ds::kube {
namespace {

namespace fs = std::filesystem;

// Padded base64 for the "-data" fields of a kubeconfig. Three input bytes become four characters;
// one or two bytes left over are padded with "=". "KEY" gives "S0VZ", and "CERT" gives "Q0VS" from
// the loop and "VA==" from the last byte.
std::string base64(std::string_view s) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < s.size(); i += 3) {
    // The casts to uint8_t matter: where char is signed, a byte of 0x80 or more would be
    // sign-extended and overwrite the bits of its neighbours.
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(tbl[(v >> k) & 63]);
  }
  // One byte left: its 8 bits fill one character and part of a second. For the "T" (0x54) of
  // "CERT" these are "V" and "A", then two pads.
  if (i + 1 == s.size()) {
    uint32_t v = uint8_t(s[i]) << 16;
    out += {tbl[(v >> 18) & 63], tbl[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == s.size()) {
    // Two bytes left: 16 bits need three characters, the last one with two zero bits at its end,
    // and one pad.
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
    out += {tbl[(v >> 18) & 63], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], '='};
  }
  return out;
}

// Owns one temporary folder for each test. Kubeconfigs, tokens and certificates are written below
// it, so expected paths can be spelled as dir_ plus a relative name.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/kube-config-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Creates missing parent folders, replaces a file that exists, and returns the full path, so a
  // call can stand directly as the argument of a loader.
  std::string write(const std::string& name, const std::string& content) {
    fs::path p = fs::path(dir_) / name;
    fs::create_directories(p.parent_path());
    // The stream is a temporary: it is flushed and closed at the end of this statement, before a
    // loader opens the path.
    std::ofstream(p) << content;
    return p.string();
  }

  // A service-account folder with the given files (absent when nullptr).
  InClusterSource source(const char* host, const char* port, const char* token, const char* ca) {
    InClusterSource s;
    s.serviceHost = host;
    s.servicePort = port;
    // The slash at the end is needed, as the tests append "token" directly to this value.
    s.serviceAccountDir = dir_ + "/sa/";
    fs::create_directories(s.serviceAccountDir);
    // A null argument writes nothing, but it also removes nothing: a file left by an earlier call
    // in the same test stays. Tests that need it gone delete the "sa" folder first.
    if (token) write("sa/token", token);
    if (ca) write("sa/ca.crt", ca);
    return s;
  }

  std::string dir_;
};

// One kubeconfig around the given cluster and user fields.
std::string kubeconfig(const std::string& cluster, const std::string& user) {
  return format(R"(apiVersion: v1
kind: Config
clusters:
- name: other
  cluster:
    server: https://other.example:6443
- name: c1
  cluster:
%s
users:
- name: u1
  user:
%s
contexts:
- name: ctx
  context:
    cluster: c1
    user: u1
    namespace: team-a
current-context: ctx
)",
                cluster, user);
}

// Loads one kubeconfig for each way of giving a server, a CA and credentials, and compares the
// fields one by one so that a failure names the field.
TEST_F(ConfigTest, KubeconfigFieldsAndRelativePaths) {
  const std::string ca = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string cluster;
    std::string user;
    RestConfig want;
  };
  std::vector<Case> cases = {
      {"token and relative CA file",
       "    server: https://10.1.2.3:6443/\n    certificate-authority: certs/ca.crt",
       "    token: abc",
       {.host = "https://10.1.2.3:6443", .caFile = dir_ + "/certs/ca.crt", .bearerToken = "abc"}},
      {"embedded data, TLS server name",
       "    server: https://api.example:443\n    certificate-authority-data: " + base64(ca) +
           "\n    tls-server-name: kubernetes.default.svc",
       "    client-certificate-data: " + base64("CERT") + "\n    client-key-data: " +
           base64("KEY"),
       {.host = "https://api.example:443",
        .caData = ca,
        .tlsServerName = "kubernetes.default.svc",
        .certData = "CERT",
        .keyData = "KEY"}},
      {"client certificate files, absolute and relative",
       "    server: api.example:6443\n    insecure-skip-tls-verify: true",
       "    client-certificate: /etc/pki/c.crt\n    client-key: ../keys/c.key",
       {.host = "https://api.example:6443",
        .insecure = true,
        .certFile = "/etc/pki/c.crt",
        .keyFile = fs::path(dir_).parent_path().string() + "/keys/c.key"}},
      {"token file read at load", "    server: https://[fd00::1]:6443\n    proxy-url: http://proxy:3128",
       "    tokenFile: tok\n    username: admin\n    password: hunter2",
       {.host = "https://[fd00::1]:6443",
        .proxyUrl = "http://proxy:3128",
        .bearerToken = "file-token\n",
        .bearerTokenFile = dir_ + "/tok",
        .username = "admin",
        .password = "hunter2"}},
  };
  // Has to exist before the loop, since loading reads the tokenFile. The newline at its end is
  // kept in bearerToken, and the path is kept beside it in bearerTokenFile.
  write("tok", "file-token\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = loadKubeconfig(write("kubeconfig", kubeconfig(c.cluster, c.user)));
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->host, c.want.host);
    EXPECT_EQ(cfg->caData, c.want.caData);
    EXPECT_EQ(cfg->caFile, c.want.caFile);
    EXPECT_EQ(cfg->insecure, c.want.insecure);
    EXPECT_EQ(cfg->tlsServerName, c.want.tlsServerName);
    EXPECT_EQ(cfg->proxyUrl, c.want.proxyUrl);
    EXPECT_EQ(cfg->certData, c.want.certData);
    EXPECT_EQ(cfg->certFile, c.want.certFile);
    EXPECT_EQ(cfg->keyData, c.want.keyData);
    EXPECT_EQ(cfg->keyFile, c.want.keyFile);
    EXPECT_EQ(cfg->bearerToken, c.want.bearerToken);
    EXPECT_EQ(cfg->bearerTokenFile, c.want.bearerTokenFile);
    EXPECT_EQ(cfg->username, c.want.username);
    EXPECT_EQ(cfg->password, c.want.password);
  }
}

// Each case must be refused at load with a text that tells the user what to change: an unsupported
// kind of credential, a reference to an entry that is not there, a bad value, or bad YAML.
TEST_F(ConfigTest, KubeconfigErrors) {
  struct Case {
    const char* name;
    std::string content;
    std::string wantError;  // substring
  };
  const std::string server = "    server: https://h:1";
  // In the CR and NUL cases the doubled backslash leaves the escape to the YAML parser, which
  // turns it into the byte 0xd or 0x0. A line feed is refused only inside a token: "ab\ncd\n"
  // fails, while the "file-token\n" of the test above loads. The split-token file is written while
  // this table is built, so it is there when the loop runs.
  std::vector<Case> cases = {
      {"exec plugin", kubeconfig(server, "    exec:\n      command: aws\n      apiVersion: x"),
       "exec credential plugins are not supported"},
      {"auth provider", kubeconfig(server, "    auth-provider:\n      name: gcp"),
       "auth providers are not supported"},
      {"missing context", "current-context: nope\ncontexts: []\n",
       "context \"nope\" was not found"},
      {"missing cluster",
       "current-context: c\ncontexts:\n- name: c\n  context:\n    cluster: gone\n",
       "cluster \"gone\" was not found"},
      {"missing user", "current-context: c\ncontexts:\n- name: c\n  context:\n    user: gone\n",
       "user \"gone\" was not found"},
      {"bad base64", kubeconfig(server + "\n    certificate-authority-data: '@@@'", "    token: t"),
       "certificate-authority-data: illegal base64 data"},
      {"missing token file", kubeconfig(server, "    tokenFile: nope"), "/nope: No such file"},
      {"bad scheme", kubeconfig("    server: ftp://h", "    token: t"), "only http and https"},
      {"bad boolean", kubeconfig(server + "\n    insecure-skip-tls-verify: maybe", "    token: t"),
       "yaml:"},
      {"not yaml", "clusters: [unclosed", "yaml:"},
      {"token with a CR", kubeconfig(server, "    token: \"ab\\rcd\""),
       "invalid configuration: user \"u1\": its token holds a control character (byte 0xd)"},
      {"token with a NUL", kubeconfig(server, "    token: \"abcd\\0\""),
       "invalid configuration: user \"u1\": its token holds a control character (byte 0x0)"},
      {"token file with a LF inside",
       kubeconfig(server, "    tokenFile: " + write("split-token", "ab\ncd\n")),
       "invalid configuration: user \"u1\": the token in its tokenFile " + dir_ +
           "/split-token holds a control character (byte 0xa)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = loadKubeconfig(write("kubeconfig", c.content));
    ASSERT_FALSE(cfg.ok());
    EXPECT_NE(cfg.error().message().find(c.wantError), std::string::npos)
        << cfg.error().message();
  }
}

TEST_F(ConfigTest, SecretsStayOutOfErrors) {
  // A user entry of the wrong shape must not echo its token in the YAML error.
  auto cfg = loadKubeconfig(write("kubeconfig", kubeconfig("    server: https://h:1",
                                                           "    token: [s3cr3t-token]")));
  ASSERT_FALSE(cfg.ok());
  // Searches for the first part of the token only, so an error that quotes a shortened value fails
  // as well.
  EXPECT_EQ(cfg.error().message().find("s3cr3t"), std::string::npos) << cfg.error().message();
}

TEST_F(ConfigTest, ConfigurationFilesHaveASizeBoundAndMustBeRegular) {
  // One byte over the bound, as a kubeconfig and as a token file; a device.
  const std::string big = write("big", std::string((4u << 20) + 1, '#'));
  EXPECT_NE(loadKubeconfig(big).error().message().find("larger than the bound of 4 MiB"),
            std::string::npos);
  auto cfg = loadKubeconfig(write("kubeconfig", kubeconfig("    server: https://h:1",
                                                           "    tokenFile: " + big)));
  ASSERT_FALSE(cfg.ok());
  EXPECT_NE(cfg.error().message().find("larger than the bound of 4 MiB"), std::string::npos);
  // The bound is inclusive: exactly 4 MiB still loads, here as an empty configuration.
  EXPECT_TRUE(loadKubeconfig(write("fits", std::string(4u << 20, '#'))).ok());
  // Reading this device yields no bytes, which would pass for an empty and therefore valid
  // kubeconfig if the file type were not checked.
  EXPECT_NE(loadKubeconfig("/dev/null").error().message().find("not a regular file"),
            std::string::npos);
  // A password in a server address of the wrong scheme stays out of the error.
  cfg = loadKubeconfig(write("kubeconfig", kubeconfig("    server: ftp://admin:hunter2@h",
                                                      "    token: t")));
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message().find("hunter2"), std::string::npos) << cfg.error().message();
}

// Small or moderate files can make a YAML parser recurse deeply or build a huge tree. Each case
// goes past one bound of the loader, and the error text shows which bound stopped it.
TEST_F(ConfigTest, KubeconfigShapesThatCostMoreThanTheirSizeAreRefused) {
  // Each level refers four times to the one before. l0 holds 4 leaves, l1 holds 16, and l10 stands
  // for 4^11 = 4,194,304, all from eleven short lines, so only a bound on the expanded size
  // catches it.
  std::string aliases = "l0: &l0 [x, x, x, x]\n";
  for (int k = 1; k <= 10; ++k) {
    aliases += format("l%d: &l%d [*l%d, *l%d, *l%d, *l%d]\n", k, k, k - 1, k - 1, k - 1, k - 1);
  }
  // A million entries at a single level of nesting: neither the depth bound nor the bracket bound
  // applies, only the count of structural characters.
  std::string wide = "a: [";
  for (int k = 0; k < 1'000'000; ++k) wide += "x,";
  wide += "x]\n";
  struct Case {
    const char* name;
    std::string content;
    std::string wantError;
  } cases[] = {
      {"nested flow sequences", "a: " + std::string(2'000'000, '[') + std::string(2'000'000, ']'),
       "yaml: more than 1000 \"[\" and \"{\" (line 1)"},
      {"nested flow mappings", "a: " + std::string(1'001, '{'), "yaml: more than 1000"},
      {"compact block sequences",
       [] {
         // Each "- " on the same line opens another sequence two columns further in. This nests a
         // million levels without a single bracket, so the column bound has to stop it.
         std::string s;
         for (int k = 0; k < 1'000'000; ++k) s += "- ";
         return s + "x\n";
       }(),
       "yaml: line 1 is indented or nested deeper than 256 columns"},
      {"deep indentation", "a:\n" + std::string(300, ' ') + "b: c\n",
       "yaml: line 2 is indented or nested deeper than 256 columns"},
      {"wide flow sequence", wide, "yaml: more than 50000 lines and structural characters"},
      {"aliases that multiply", aliases, "yaml: aliases expand the document past 50000 nodes"},
      {"server given twice",
       kubeconfig("    server: https://good:1\n    server: https://evil:1", "    token: t"),
       "yaml: line 10: mapping key \"server\" is given twice"},
      {"context given twice",
       kubeconfig("    server: https://h:1", "    token: t") + "current-context: other\n",
       "mapping key \"current-context\" is given twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = loadKubeconfig(write("kubeconfig", c.content));
    ASSERT_FALSE(cfg.ok());
    EXPECT_THAT(cfg.error().message(), ::testing::HasSubstr(c.wantError));
  }
  // Within the bounds: the usual shapes, anchors and flow lists load as before.
  auto cfg = loadKubeconfig(
      write("kubeconfig", kubeconfig("    server: &s https://h:1\n    extensions: [{name: a}, [b]]",
                                     "    token: t\n    username: *s")));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  // The alias stands for the server's value, which shows that aliases are resolved and not merely
  // tolerated.
  EXPECT_EQ(cfg->username, "https://h:1");
}

// An empty file, a file without the key and an empty key all load without error and with an empty
// host. buildConfig depends on this to fall back to the in-cluster configuration.
TEST_F(ConfigTest, KubeconfigWithoutCurrentContextIsEmpty) {
  for (const char* content : {"", "apiVersion: v1\nkind: Config\n", "current-context: \"\"\n"}) {
    auto cfg = loadKubeconfig(write("kubeconfig", content));
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->host, "");
  }
}

TEST_F(ConfigTest, InClusterServerAddressAndToken) {
  struct Case {
    const char* host;
    const char* port;
    const char* want;
  };
  for (const Case& c : {Case{"10.96.0.1", "443", "https://10.96.0.1:443"},
                        Case{"fd00:10:96::1", "6443", "https://[fd00:10:96::1]:6443"},
                        Case{"kubernetes.default.svc", "443", "https://kubernetes.default.svc:443"}}) {
    auto src = source(c.host, c.port, "tok-en\n", nullptr);
    // No CA file is written here, so loading logs an error, which InClusterCaFallback checks. The
    // capture has to be in place before the call.
    ds::testing::LogCapture capture;
    auto cfg = inClusterConfig(src);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->host, c.want);
    EXPECT_EQ(cfg->bearerToken, "tok-en\n");  // read whole
    EXPECT_EQ(cfg->bearerTokenFile, src.serviceAccountDir + "token");
  }
}

// An unusable CA file does not fail the load: the configuration comes back with empty caData and
// exactly one error is logged. A good file is kept as PEM text in caData and logs nothing.
TEST_F(ConfigTest, InClusterCaFallback) {
  auto pki = testing::TestPki::generate();
  struct Case {
    const char* name;
    const char* ca;  // nullptr: no file
    bool loaded;
    std::string wantLog;
  };
  const std::string caPath = dir_ + "/sa/ca.crt";
  for (const Case& c : {Case{"good", pki.ca.certPem.c_str(), true, ""},
                        Case{"missing", nullptr, false,
                             "Expected to load root CA config from " + caPath +
                                 ", but got err: open " + caPath + ": No such file or directory"},
                        Case{"garbage", "not a certificate", false,
                             "Expected to load root CA config from " + caPath +
                                 ", but got err: no certificate found in PEM data"}}) {
    SCOPED_TRACE(c.name);
    // source() does not delete files, so without this the "missing" case would find the
    // certificate written by the "good" case.
    fs::remove_all(dir_ + "/sa");
    auto src = source("10.0.0.1", "443", "t", c.ca);
    ds::testing::LogCapture capture;
    auto cfg = inClusterConfig(src);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->caData.empty(), !c.loaded);
    if (c.loaded) {
      EXPECT_EQ(cfg->caData, pki.ca.certPem);
      EXPECT_TRUE(capture.lines().empty());
    } else {
      // Fatal on purpose, as the next lines index the first entry.
      ASSERT_EQ(capture.lines().size(), 1u);
      EXPECT_EQ(capture.lines()[0].severity, log::Severity::kError);
      EXPECT_EQ(capture.lines()[0].message, c.wantLog);
    }
  }
}

// Unlike a bad CA, a missing address or an unusable token makes the load fail.
TEST_F(ConfigTest, InClusterFailures) {
  const std::string want =
      "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
      "KUBERNETES_SERVICE_PORT must be defined";
  // One empty variable is enough to fail, and the message is the same whichever of the two it is.
  for (auto [h, p] : {std::pair{"", "443"}, std::pair{"10.0.0.1", ""}, std::pair{"", ""}}) {
    auto failed = inClusterConfig(source(h, p, "t", nullptr));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), want);
  }
  // Only a starting value for the variable; it is replaced before the first check.
  Result<RestConfig> cfg = newError("not run");
  auto nulToken = source("10.0.0.1", "443", nullptr, nullptr);
  // Written directly because source() takes a C string, which would end at the NUL. The explicit
  // length of 7 is needed for the same reason: three letters, the NUL, two letters and the
  // newline.
  write("sa/token", std::string("tok\0en\n", 7));
  cfg = inClusterConfig(nulToken);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "the service-account token in " + nulToken.serviceAccountDir +
                                       "token holds a control character (byte 0x0)");
  // Removes the token with the NUL, so that the next load fails on the missing file.
  fs::remove_all(dir_ + "/sa");
  auto noToken = source("10.0.0.1", "443", nullptr, nullptr);
  cfg = inClusterConfig(noToken);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(),
            "open " + noToken.serviceAccountDir + "token: No such file or directory");
  // Host and port are set, so it is the missing token file alone that makes the answer false.
  EXPECT_FALSE(inClusterPossible(noToken));
  fs::create_directories(noToken.serviceAccountDir + "token");  // a folder is not a token file
  EXPECT_FALSE(inClusterPossible(noToken));
}

// Walks through buildConfig's order of preference: a path that is given must load, a file that
// configures something wins, and only an empty or default-only file gives way to the in-cluster
// source.
TEST_F(ConfigTest, BuildConfig) {
  const std::string missing = dir_ + "/missing";
  // The in-cluster source would work here, yet a missing file is still an error and not a reason
  // to fall back.
  auto cfg = buildConfig(missing, source("10.0.0.1", "443", "t", nullptr));
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "error loading config file \"" + missing + "\": open " +
                                       missing + ": No such file or directory");

  // A kubeconfig with a server wins over an available in-cluster configuration.
  const std::string file = write("kc", kubeconfig("    server: https://h:1", "    token: t"));
  cfg = buildConfig(file, source("10.0.0.1", "443", "t", nullptr));
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->host, "https://h:1");

  // An empty kubeconfig falls back to in-cluster when that is possible.
  const std::string empty = write("empty", "");
  {
    // The message is logged at verbosity 4, so the level is raised first. The block ends the guard
    // and the capture before the next cases run.
    ds::testing::VerbosityGuard v(4);
    ds::testing::LogCapture capture;
    cfg = buildConfig(empty, source("10.0.0.1", "443", "t", nullptr));
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->host, "https://10.0.0.1:443");
    EXPECT_TRUE(capture.containsVerbose(4, "Using in-cluster configuration"));
  }
  // With no host and port the fallback is not possible either. The error then speaks of the whole
  // configuration and not of the in-cluster variables.
  cfg = buildConfig(empty, source("", "", "t", nullptr));
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "invalid configuration: no configuration has been provided");

  // Every failure to load the file names it, also a value of the wrong YAML type and a context
  // that is not there.
  for (const char* content : {"current-context: [a]\n", "clusters: [unclosed",
                              "current-context: nope\ncontexts: []\n"}) {
    SCOPED_TRACE(content);
    const std::string bad = write("bad", content);
    cfg = buildConfig(bad, source("10.0.0.1", "443", "t", nullptr));
    ASSERT_FALSE(cfg.ok());
    // rfind with position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(cfg.error().message().rfind("error loading config file \"" + bad + "\": ", 0), 0u)
        << cfg.error().message();
  }

  // A file that only repeats the built-in default configures nothing: in-cluster wins when
  // possible; otherwise the default is used as it is. Anything more than the default is kept.
  const std::string defaults = write(
      "defaults",
      "current-context: c\ncontexts:\n- name: c\n  context:\n    cluster: k\nclusters:\n"
      "- name: k\n  cluster:\n    server: http://localhost:8080\n");
  cfg = buildConfig(defaults, source("10.0.0.1", "443", "t", nullptr));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->host, "https://10.0.0.1:443");
  cfg = buildConfig(defaults, source("", "", "t", nullptr));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  // Compares the whole struct, so any field beyond the built-in default would fail.
  EXPECT_EQ(*cfg, builtInDefaultConfig());
  const std::string defaultServerWithToken =
      write("token", kubeconfig("    server: http://localhost:8080", "    token: t"));
  // The server equals the default, but the token is more than the default holds, so the file wins
  // although in-cluster would be possible.
  cfg = buildConfig(defaultServerWithToken, source("10.0.0.1", "443", "t", nullptr));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->host, "http://localhost:8080");
  EXPECT_EQ(cfg->bearerToken, "t");

  // No kubeconfig at all: in-cluster, with its own error.
  cfg = buildConfig("", source("", "", "t", nullptr));
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(),
            "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
            "KUBERNETES_SERVICE_PORT must be defined");
}

TEST(UserAgentTest, NamesVersionAndPlatform) {
  // The expected text uses the same version macro and architecture function, so a new version or
  // another machine does not break the test.
  EXPECT_EQ(defaultUserAgent(),
            format("dirsmith/%s (linux/%s)", DIRSMITH_VERSION, platformArchitecture()));
}

// kubectl writes the kubeconfig; our loader reads it and our client uses it against a TLS server
// that checks the token or the client certificate.
class KubectlConfigTest : public ConfigTest {};

// Returns the status from std::system, where 0 means success; a command that is not installed
// gives a non-zero status. The text goes to the shell unquoted, so paths in it must not contain
// spaces.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

TEST_F(KubectlConfigTest, KubeconfigWrittenByKubectlWorks) {
  if (run("kubectl version --client") != 0) GTEST_SKIP() << "kubectl not installed";
  auto pki = testing::TestPki::generate();
  testing::TestApiServer server(pki);
  // Accepts either credential, since both contexts ask for the same node. A request that carries
  // neither gets 401, so a credential lost between kubectl's file and the client fails the test.
  server.http().Get("/api/v1/nodes/n1", [](const httplib::Request& req, httplib::Response& res) {
    bool ok = req.get_header_value("Authorization") == "Bearer kubectl-token" ||
              testing::TestApiServer::clientCommonName(req) == "test-admin";
    if (!ok) {
      res.status = 401;
      res.set_content(R"({"kind":"Status","code":401,"reason":"Unauthorized"})", "application/json");
      return;
    }
    res.set_content(R"({"kind":"Node","apiVersion":"v1","metadata":{"name":"n1"}})",
                    "application/json");
  });
  ASSERT_TRUE(server.start());

  write("pki/ca.crt", pki.ca.certPem);
  write("pki/client.crt", pki.client.certPem);
  write("pki/client.key", pki.client.keyPem);
  const std::string kc = dir_ + "/kubeconfig";
  const std::string k = "kubectl config --kubeconfig=" + kc + " ";
  // The CA is given relative to the kubeconfig's folder, as a hand-edited file would have it.
  ASSERT_EQ(run(k + "set-cluster test --server=" + server.url()), 0);
  ASSERT_EQ(run(k + "set clusters.test.certificate-authority pki/ca.crt"), 0);
  ASSERT_EQ(run(k + "set-credentials by-token --token=kubectl-token"), 0);
  // With embed-certs kubectl copies the certificate and key into the kubeconfig as base64, so this
  // user goes through the "-data" fields, while the CA goes through a relative path.
  ASSERT_EQ(run(k + "set-credentials by-cert --client-certificate=" + dir_ +
                "/pki/client.crt --client-key=" + dir_ + "/pki/client.key --embed-certs=true"),
            0);
  ASSERT_EQ(run(k + "set-context token-ctx --cluster=test --user=by-token"), 0);
  ASSERT_EQ(run(k + "set-context cert-ctx --cluster=test --user=by-cert"), 0);

  // Declared outside the loop so that it outlives the clients created with it.
  ds::testing::FakeClock clock;
  for (const char* ctx : {"token-ctx", "cert-ctx"}) {
    SCOPED_TRACE(ctx);
    ASSERT_EQ(run(k + "use-context " + ctx), 0);
    // The kubeconfig names a server, so the default in-cluster source plays no part.
    auto cfg = buildConfig(kc, InClusterSource{});
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->caFile, dir_ + "/pki/ca.crt");
    auto client = newApiClient(*cfg, clock);
    ASSERT_TRUE(client.ok()) << client.error().message();
    // Nodes do not belong to a namespace, hence the empty one.
    auto node = (*client)->get(Context::background(), kNodes, "", "n1");
    ASSERT_TRUE(node.ok()) << node.error().message();
    EXPECT_EQ((*node)->metadata.name, "n1");
  }
}

}  // namespace
}  // namespace ds::kube

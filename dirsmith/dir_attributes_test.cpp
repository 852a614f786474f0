// The class parameters dirMode, dirUid and dirGid: their rules, the attributes a class gives, the
// helper command, and what that command makes on disk when BusyBox runs it.
#include "dirsmith/dir_attributes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "testing/run_program.h"

namespace ds::dirsmith {
namespace {

using ::testing::ElementsAre;

// One row for either parser. The text is a std::string rather than a C string so that a row can
// hold a NUL byte in the middle.
struct ParseCase {
  std::string text;
  uint32_t value;       // when `problem` is empty
  std::string problem;  // "" : accepted
};

// Takes the parser as a function pointer so that both tables share one check. The ASSERT lines
// return from this helper alone, so the caller's loop goes on to the next row after a failure. The
// message is compared whole, which pins the exact words an operator reads.
void expectParses(Result<uint32_t> (*parse)(std::string_view), const ParseCase& c) {
  Result<uint32_t> got = parse(c.text);
  if (c.problem.empty()) {
    ASSERT_TRUE(got.ok()) << '"' << c.text << "\": " << got.error().message();
    EXPECT_EQ(*got, c.value) << '"' << c.text << '"';
  } else {
    ASSERT_FALSE(got.ok()) << '"' << c.text << "\" gave " << *got;
    EXPECT_EQ(got.error().message(), c.problem) << '"' << c.text << '"';
  }
}

// The rows also fix the order of the checks. "0x1ff" and "0o777" have five characters but are
// reported as not octal, since the characters are checked before the length. "77" and "07777" hold
// good digits and so reach the two length errors, one on each side of the accepted 3 or 4.
TEST(DirModeTest, ParsesThreeOrFourOctalDigitsWithoutSetuid) {
  const std::string notOctal = "is not an octal number";
  const ParseCase cases[] = {
      {"0777", 0777, ""},
      {"777", 0777, ""},  // as chmod reads it
      {"0750", 0750, ""},
      {"750", 0750, ""},
      {"0700", 0700, ""},
      {"0000", 0, ""},
      {"2770", 02770, ""},
      {"1777", 01777, ""},
      {"3770", 03770, ""},
      {"", 0, "is empty"},
      {"0888", 0, "holds a digit that is not octal (8 or 9)"},
      {"779", 0, "holds a digit that is not octal (8 or 9)"},
      {"4777", 0, "sets the setuid bit (4000), which is refused"},
      {"6770", 0, "sets the setuid bit (4000), which is refused"},
      {"7777", 0, "sets the setuid bit (4000), which is refused"},
      {"77", 0, "has fewer than 3 digits"},
      {"7", 0, "has fewer than 3 digits"},
      {"07777", 0, "has more than 4 digits"},
      {"00777", 0, "has more than 4 digits"},
      {"-777", 0, notOctal},
      {"+777", 0, notOctal},
      {" 777", 0, notOctal},
      {"777 ", 0, notOctal},
      {"0o777", 0, notOctal},
      {"0x1ff", 0, notOctal},
      {"u+rwx", 0, notOctal},
      {"a=rwx", 0, notOctal},
      {std::string("07") + '\0' + "7", 0, notOctal},
  };
  for (const auto& c : cases) expectParses(parseDirMode, c);
}

// The limit is tested from both sides: 2147483647 passes and 2147483648 does not. The 23-digit row
// is turned away by its length, before any sum is made, while the ten-digit rows are summed and
// then compared. "00" fails where "0" passes, because a leading zero counts only when more digits
// follow.
TEST(DirIdTest, ParsesDecimalIdsUpToTheLargestPodId) {
  const std::string notDecimal = "is not a decimal number";
  const std::string range = "is out of range (0 to 2147483647)";
  const ParseCase cases[] = {
      {"0", 0, ""},
      {"999", 999, ""},
      {"1000", 1000, ""},
      {"2147483647", 2147483647u, ""},
      {"", 0, "is empty"},
      {"-1", 0, notDecimal},
      {"abc", 0, notDecimal},
      {"root", 0, notDecimal},
      {"+5", 0, notDecimal},
      {" 5", 0, notDecimal},
      {"5 ", 0, notDecimal},
      {"1e3", 0, notDecimal},
      {"0x10", 0, notDecimal},
      {"\xd9\xa1", 0, notDecimal},  // ARABIC-INDIC DIGIT ONE
      {"1000:1000", 0, "is not a decimal number (the group goes in dirGid)"},
      {":1000", 0, "is not a decimal number (the group goes in dirGid)"},
      {"007", 0, "has a leading zero"},
      {"00", 0, "has a leading zero"},
      {"2147483648", 0, range},
      {"4294967295", 0, range},  // (uid_t)-1: "leave unchanged" to chown(2)
      {"4294967296", 0, range},
      {"99999999999999999999999", 0, range},
  };
  for (const auto& c : cases) expectParses(parseDirId, c);
}

// Small values show the padding: 07 has one octal digit and still gives "0007". 02750 and 01777
// show that the setgid and sticky bits land in the first digit.
TEST(DirModeTest, TextIsFourOctalDigits) {
  EXPECT_EQ(dirModeText(0777), "0777");
  EXPECT_EQ(dirModeText(0), "0000");
  EXPECT_EQ(dirModeText(07), "0007");
  EXPECT_EQ(dirModeText(02750), "2750");
  EXPECT_EQ(dirModeText(01777), "1777");
}

// Builds a class with just a name and the given parameters. The map hands them over sorted by
// name, whatever order a row lists them in.
kube::StorageClass classWith(const std::map<std::string, std::string>& parameters) {
  kube::StorageClass sc;
  sc.metadata.name = "db";
  for (const auto& [k, v] : parameters) sc.parameters.emplace(k, v);
  return sc;
}

// Each row goes from class parameters to attributes and on to annotations, so the two steps are
// checked together. The "dirmode" row shows that names are matched with their case: the misspelt
// key is ignored like "pvDir" and the defaults stay.
TEST(DirAttributesTest, FromTheClassParameters) {
  struct Case {
    std::string label;
    std::map<std::string, std::string> parameters;
    std::string error;  // "" : valid
    // Compared only when `error` is empty; rows that expect an error leave this and the
    // annotations at their defaults.
    DirAttributes want;
    std::map<std::string, std::string> annotations;
  } cases[] = {
      {"none", {}, "", {false, 0777, {}, {}}, {}},
      {"other parameters only",
       {{"pvDir", "/mnt/fast"}, {"dirmode", "0700"}},
       "",
       {false, 0777, {}, {}},
       {}},
      {"mode", {{"dirMode", "0750"}}, "", {true, 0750, {}, {}}, {{"dirsmith.io/dir-mode", "0750"}}},
      {"mode without a leading zero",
       {{"dirMode", "770"}},
       "",
       {true, 0770, {}, {}},
       {{"dirsmith.io/dir-mode", "0770"}}},
      {"owner only keeps 0777",
       {{"dirUid", "999"}},
       "",
       {true, 0777, 999u, {}},
       {{"dirsmith.io/dir-mode", "0777"}, {"dirsmith.io/dir-uid", "999"}}},
      {"group only",
       {{"dirGid", "2000"}, {"dirMode", "2770"}},
       "",
       {true, 02770, {}, 2000u},
       {{"dirsmith.io/dir-mode", "2770"}, {"dirsmith.io/dir-gid", "2000"}}},
      {"all three",
       {{"dirMode", "0750"}, {"dirUid", "1000"}, {"dirGid", "2000"}},
       "",
       {true, 0750, 1000u, 2000u},
       {{"dirsmith.io/dir-mode", "0750"},
        {"dirsmith.io/dir-uid", "1000"},
        {"dirsmith.io/dir-gid", "2000"}}},
      {"root may be named",
       {{"dirUid", "0"}, {"dirGid", "0"}},
       "",
       {true, 0777, 0u, 0u},
       {{"dirsmith.io/dir-mode", "0777"},
        {"dirsmith.io/dir-uid", "0"},
        {"dirsmith.io/dir-gid", "0"}}},
      {"bad mode",
       {{"dirMode", "0888"}, {"dirUid", "1000"}},
       "storage class parameter dirMode \"0888\" holds a digit that is not octal (8 or 9)",
       {},
       {}},
      {"bad uid after a good mode",
       {{"dirMode", "0750"}, {"dirUid", "1000:1000"}},
       "storage class parameter dirUid \"1000:1000\" is not a decimal number (the group goes in "
       "dirGid)",
       {},
       {}},
      {"bad gid",
       {{"dirUid", "1000"}, {"dirGid", "-1"}},
       "storage class parameter dirGid \"-1\" is not a decimal number",
       {},
       {}},
      {"empty gid", {{"dirGid", ""}}, "storage class parameter dirGid \"\" is empty", {}, {}},
      {"the mode is reported first",
       {{"dirMode", "4777"}, {"dirUid", "abc"}},
       "storage class parameter dirMode \"4777\" sets the setuid bit (4000), which is refused",
       {},
       {}},
      {"quoted value",
       {{"dirUid", "1\"; rm -rf /"}},
       "storage class parameter dirUid \"1\\\"; rm -rf /\" is not a decimal number",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const kube::StorageClass sc = classWith(c.parameters);
    Result<DirAttributes> got = dirAttributesOf(&sc);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    // Unlike in expectParses, a failed ASSERT here leaves the whole test, so the rows after it do
    // not run.
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->fromClass, c.want.fromClass);
    EXPECT_EQ(got->mode, c.want.mode);
    EXPECT_EQ(got->uid, c.want.uid);
    EXPECT_EQ(got->gid, c.want.gid);
    kube::StringMap annotations;
    // An annotation that is there beforehand must survive, which shows that recording adds to the
    // map instead of replacing its content. The expected map gets the same entry below.
    annotations.emplace("dirsmithIdentity", "node-a");
    recordDirAttributes(*got, annotations);
    std::map<std::string, std::string> want = c.annotations;
    want.emplace("dirsmithIdentity", "node-a");
    std::map<std::string, std::string> have;
    // Copied into a std::map so that the comparison does not depend on the order in which
    // StringMap yields its entries.
    for (const auto& [k, v] : annotations) have.emplace(std::string(k), std::string(v));
    EXPECT_EQ(have, want);
  }
  // No class at all takes the same path as a class without the parameters: a valid result with the
  // defaults, not an error.
  Result<DirAttributes> none = dirAttributesOf(nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->fromClass);
  EXPECT_EQ(none->mode, 0777u);
}

// Compares the script text exactly, so a change in step order, quoting or the five-digit chmod
// shows up even where the test with real tools is skipped. The defaults row has neither chown nor
// chmod.
TEST(MakeDirCommandTest, MkdirThenChownThenChmodOnTheQuotedPath) {
  const std::string path = "/var/lib/dirsmith/team-a-data-pvc-1";
  struct Case {
    std::string label;
    DirAttributes attrs;
    std::string script;
  } cases[] = {
      {"defaults", {}, "mkdir -m 0777 -p '" + path + "'"},
      {"mode",
       {true, 0750, {}, {}},
       "mkdir -m 0750 -p '" + path + "' && chmod 00750 '" + path + "'"},
      {"owner 0777",
       {true, 0777, 999u, {}},
       "mkdir -m 0777 -p '" + path + "' && chown 999 '" + path + "' && chmod 00777 '" + path + "'"},
      {"group",
       {true, 02770, {}, 2000u},
       "mkdir -m 2770 -p '" + path + "' && chown :2000 '" + path + "' && chmod 02770 '" + path +
           "'"},
      {"owner and group",
       {true, 0700, 999u, 999u},
       "mkdir -m 0700 -p '" + path + "' && chown 999:999 '" + path + "' && chmod 00700 '" + path +
           "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_THAT(makeDirCommand(path, c.attrs), ElementsAre("sh", "-c", c.script));
  }
  // A single quote cannot stand inside a single-quoted shell word, so each one becomes '\'' :
  // close the word, add an escaped quote, open it again. The path occurs three times in the script
  // and must be quoted each time.
  EXPECT_THAT(makeDirCommand("/mnt/it's here/x", {true, 0750, 1u, {}}),
              ElementsAre("sh", "-c",
                          "mkdir -m 0750 -p '/mnt/it'\\''s here/x' && chown 1 '/mnt/it'\\''s "
                          "here/x' && chmod 00750 '/mnt/it'\\''s here/x'"));
}

// The commands run through real shells and tools, BusyBox's (the helper image's) and the GNU ones
// of other images, under a umask that would take bits away, on a path that needs quoting, in a
// setgid base whose bit new directories inherit, and where an earlier attempt left the directory.
TEST(MakeDirCommandTest, RealToolsMakeExactlyTheModeAndOwnerAsked) {
  const std::string busybox = "/bin/busybox";
  // Both conditions are checked before anything is created, so a skipped run leaves no files
  // behind.
  if (::access(busybox.c_str(), X_OK) != 0) GTEST_SKIP() << "skipped: no " << busybox;
  if (::geteuid() != 0) GTEST_SKIP() << "skipped: changing a directory's owner needs root";
  namespace fs = std::filesystem;
  // The process id keeps runs at the same time apart; the removal below clears what an earlier
  // process with the same id may have left.
  const fs::path top =
      fs::path(::testing::TempDir()) / ("dir-attributes-" + std::to_string(::getpid()));
  fs::remove_all(top);
  // BusyBox's shell runs its own applets only when PATH leads to them.
  const fs::path applets = top / "busybox-bin";
  fs::create_directories(applets);
  // BusyBox picks the applet by the name it is called under, so one link per tool is enough, all
  // pointing to the same binary.
  for (const char* tool : {"mkdir", "chown", "chmod"}) fs::create_symlink(busybox, applets / tool);
  struct Toolbox {
    std::string shell;
    std::vector<std::string> env;
  } toolboxes[] = {
      {busybox, {"PATH=" + applets.string()}},
      {"/bin/sh", {"PATH=/usr/bin:/bin"}},
  };
  // The last three fields are what the directory must have after the command has run; the two
  // flags describe what it finds beforehand.
  struct Case {
    std::string label;
    DirAttributes attrs;
    bool setgidBase;
    bool leftBehind;  // an earlier attempt made the directory with mode 2705
    mode_t mode;
    uid_t uid;
    gid_t gid;
  } cases[] = {
      {"defaults", {}, false, false, 0777, 0, 0},
      {"mode", {true, 0750, {}, {}}, false, false, 0750, 0, 0},
      {"owner and group", {true, 0750, 1000u, 2000u}, false, false, 0750, 1000, 2000},
      {"owner", {true, 0700, 999u, {}}, false, false, 0700, 999, 0},
      {"group with setgid", {true, 02770, {}, 2000u}, false, false, 02770, 0, 2000},
      {"sticky", {true, 01777, {}, {}}, false, false, 01777, 0, 0},
      {"in a setgid base", {true, 0750, 1000u, 2000u}, true, false, 0750, 1000, 2000},
      {"left behind: mode", {true, 0700, {}, {}}, false, true, 0700, 0, 0},
      {"left behind: owner", {true, 0750, 999u, 999u}, false, true, 0750, 999, 999},
  };
  // Child processes inherit the umask. Under 077 a directory made without an explicit mode would
  // come out as 0700, so the 0777, 0750 and 01777 rows pass only if the command sets the mode
  // itself.
  const mode_t oldUmask = ::umask(077);
  int n = 0;
  for (const auto& box : toolboxes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(box.shell + ": " + c.label);
      // The counter runs on across both toolboxes, so the second shell never meets a directory the
      // first one made. The space and the apostrophe in the name put the quoting to the test.
      const fs::path base = top / ("it's base " + std::to_string(n++));
      fs::create_directories(base);
      // Set explicitly because the umask has just made the base 0700; chmod is not subject to it.
      ASSERT_EQ(::chmod(base.c_str(), c.setgidBase ? 02755 : 0755), 0);
      const fs::path dir = base / "team-a-data-pvc-1";
      if (c.leftBehind) {
        fs::create_directory(dir);
        // 02705 differs from both expected modes in each direction that matters: the setgid bit
        // and the access for others must go, and the 0750 row must also gain group access.
        ASSERT_EQ(::chmod(dir.c_str(), 02705), 0);
      }
      const std::vector<std::string> command = makeDirCommand(dir.string(), c.attrs);
      // The leading "sh" of the command is dropped because the shell under test takes its place,
      // leaving "-c" and the script.
      std::vector<std::string> args = {command[1], command[2]};
      // The plain busybox binary needs the applet's name as its first argument, giving busybox sh
      // -c with the script.
      if (box.shell == busybox) args.insert(args.begin(), "sh");
      testing::ProgramRun run = testing::runProgram(box.shell, args, box.env);
      EXPECT_EQ(run.exitStatus, 0) << command[2] << ": " << run.stderrText;
      struct stat st {};
      // lstat does not follow links, so a symbolic link in place of the directory would fail the
      // S_ISDIR check.
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      // The mask drops the file type and keeps setuid, setgid and sticky beside the permissions.
      // In the setgid base the expected 0750 therefore proves that the inherited bit is gone, not
      // just that the lower nine bits match.
      EXPECT_EQ(st.st_mode & 07777, c.mode) << "got " << std::oct << (st.st_mode & 07777);
      EXPECT_EQ(st.st_uid, c.uid);
      EXPECT_EQ(st.st_gid, c.gid);
      // The base itself keeps its owner.
      ASSERT_EQ(::lstat(base.c_str(), &st), 0);
      // The script names only the new directory, so a row that changes the owner to 1000 must
      // leave its parent with root.
      EXPECT_EQ(st.st_uid, 0u);
    }
  }
  ::umask(oldUmask);
  fs::remove_all(top);
}

}  // namespace
}  // namespace ds::dirsmith

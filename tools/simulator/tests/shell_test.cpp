// The kubelet's command interpreter: shell word splitting and the mkdir/rm runtime, against a
// real temporary node root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tools/simulator/shell.h"

namespace dirsmith::simulator {
namespace {

namespace fs = std::filesystem;

// A row of a parser's table: the script, whether the parser takes it, and what it yields then.
template <typename Yield>
struct ParseCase {
  std::string script;
  bool ok;
  // Compared only when `ok` is true, so rows the parser must reject leave it as `{}`.
  Yield yields;
};

// Runs `parse` over every row; `yielded` is the member of its result that holds what it yields.
template <typename Yield, typename Parsed>
void expectParses(Parsed (*parse)(const std::string&), Yield Parsed::*yielded,
                  const std::vector<ParseCase<Yield>>& cases) {
  // EXPECT rather than ASSERT lets the remaining rows run after one fails; the script in the
  // message tells which row it was.
  for (const auto& c : cases) {
    Parsed parsed = parse(c.script);
    EXPECT_EQ(parsed.ok, c.ok) << c.script << ": " << parsed.error;
    if (c.ok) {
      EXPECT_EQ(parsed.*yielded, c.yields) << c.script;
    }
  }
}

// The scripts carry C++ escaping on top of shell quoting: `"/a\\nb"` reaches the parser as a
// backslash followed by n, and inside double quotes both characters stay. A pair of empty quotes
// still yields a word, an empty one. Position matters too: `a=b` is a plain argument after the
// command but `X=1` before it is refused, and a newline may end the script but not separate two
// commands.
TEST(ParseShellScript, SplitsWordsWithPosixQuoting) {
  const std::vector<ParseCase<std::vector<std::string>>> cases = {
      {"mkdir -m 0777 -p /var/lib/x", true, {"mkdir", "-m", "0777", "-p", "/var/lib/x"}},
      {"  mkdir\t-p   /a  ", true, {"mkdir", "-p", "/a"}},
      {"mkdir -p '/a b/$HOME;*'", true, {"mkdir", "-p", "/a b/$HOME;*"}},
      {"mkdir -p \"/a b\"", true, {"mkdir", "-p", "/a b"}},
      {"mkdir -p \"/a\\\"b\\\\c\"", true, {"mkdir", "-p", "/a\"b\\c"}},
      {"mkdir -p \"/a\\nb\"", true, {"mkdir", "-p", "/a\\nb"}},
      {"mkdir -p /a\\ b", true, {"mkdir", "-p", "/a b"}},
      {"mkdir -p ''", true, {"mkdir", "-p", ""}},
      {"mkdir -p /a'b'\"c\"", true, {"mkdir", "-p", "/abc"}},
      {"rm -rf /a\n", true, {"rm", "-rf", "/a"}},
      {"mkdir -p a=b", true, {"mkdir", "-p", "a=b"}},
      {"", true, {}},
      // Anything the shell would expand or interpret.
      {"mkdir -p $HOME", false, {}},
      {"mkdir -p ${X}", false, {}},
      {"mkdir -p \"$HOME\"", false, {}},
      {"mkdir -p `id`", false, {}},
      {"mkdir -p \"`id`\"", false, {}},
      {"mkdir -p /a/*", false, {}},
      {"mkdir -p /a/?", false, {}},
      {"mkdir -p /a/[b]", false, {}},
      {"mkdir -p /a; rm -rf /", false, {}},
      {"mkdir -p /a && rm -rf /", false, {}},
      {"mkdir -p /a | cat", false, {}},
      {"mkdir -p /a > /b", false, {}},
      {"mkdir -p /a < /b", false, {}},
      {"mkdir -p /a &", false, {}},
      {"(mkdir -p /a)", false, {}},
      {"{ mkdir -p /a; }", false, {}},
      {"mkdir -p ~/a", false, {}},
      {"mkdir -p /a # comment", false, {}},
      {"mkdir -p /a\nrm -rf /b", false, {}},
      {"X=1 mkdir -p /a", false, {}},
      {"! mkdir -p /a", false, {}},
      {"mkdir -p 'unterminated", false, {}},
      {"mkdir -p \"unterminated", false, {}},
      {"mkdir -p /a\\", false, {}},
  };
  // The yield type is deduced from both the member pointer and the table, so the table's element
  // type must match the type of the member exactly.
  expectParses(&parseShellScript, &ShellWords::words, cases);
}

// An `&&` separates commands only when unquoted and unescaped: `"&&"` and `\&\&` both come out as
// the ordinary word `&&`. An empty script is an empty list, yet an empty command on either side of
// `&&` is an error, and one unacceptable command rejects the whole list.
TEST(ParseShellList, SplitsCommandsAtAndAndOnly) {
  const std::vector<ParseCase<std::vector<std::vector<std::string>>>> cases = {
      {"mkdir -p /a && chown 1 /a", true, {{"mkdir", "-p", "/a"}, {"chown", "1", "/a"}}},
      {"mkdir -p /a&&chmod 0700 /a&&rm /b",
       true,
       {{"mkdir", "-p", "/a"}, {"chmod", "0700", "/a"}, {"rm", "/b"}}},
      {"mkdir -p '/a && b' \"&&\" \\&\\&", true, {{"mkdir", "-p", "/a && b", "&&", "&&"}}},
      {"mkdir -p /a", true, {{"mkdir", "-p", "/a"}}},
      {"", true, {}},
      {"&& mkdir -p /a", false, {}},
      {"mkdir -p /a &&", false, {}},
      {"mkdir -p /a &&  \n", false, {}},
      {"mkdir -p /a && && rm /b", false, {}},
      {"mkdir -p /a &&& rm /b", false, {}},
      {"mkdir -p /a & rm /b", false, {}},
      {"mkdir -p /a || rm /b", false, {}},
      {"mkdir -p /a && rm /b; rm /c", false, {}},
      {"mkdir -p /a && X=1 rm /b", false, {}},
      {"mkdir -p /a && rm $HOME", false, {}},
  };
  expectParses(&parseShellList, &ShellList::commands, cases);
}

// A command the runtime refuses or fails, and how.
struct FailCase {
  std::vector<std::string> argv;
  KubeletFailureKind kind;
};

// Gives each test a private tree with two siblings: `root`, which plays the node's filesystem, and
// `outside`, which no command may touch. Tests plant symlinks from the mounted folder to `outside`
// and then check that nothing there changed.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run in parallel processes out of each other's
    // folders.
    base_ = fs::path(::testing::TempDir()) / ("shell-test-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a run that died before TearDown may have left under the same name, since stale
    // files would upset the checks for absence.
    fs::remove_all(base_);
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
    // The temporary stream is destroyed at the end of the statement, so the file is written and
    // closed before a command runs.
    std::ofstream(outside_ / "victim") << "keep";
    std::string dir;
    // Creates the folder below the root and returns its path without the leading slash. That form
    // matters for `root_ / dir` below: joining an absolute path with `/` would discard `root_` and
    // point at the real node folder.
    ASSERT_TRUE(prepareHostPath(root_, "/var/lib/dirsmith", true, dir).ok);
    ASSERT_EQ(dir, "var/lib/dirsmith");
    mounts_ = {{"/var/lib/dirsmith", dir, false}};
    host_ = root_ / dir;
  }
  // Symlinks are removed as links, not followed, so the order in which `root` and `outside`
  // disappear does not matter.
  void TearDown() override { fs::remove_all(base_); }

  CommandResult run(std::vector<std::string> argv) { return runContainerCommand(argv, root_, mounts_); }
  // Runs each command; every one fails, non-zero, with its case's kind.
  void expectAllFail(const std::vector<FailCase>& cases) {
    for (const auto& c : cases) {
      CommandResult r = run(c.argv);
      std::string cmd;
      // An empty argv leaves this text empty, so a failure message without a command refers to the
      // `{}` row.
      for (const auto& a : c.argv) cmd += a + " ";
      EXPECT_FALSE(r.ok) << cmd;
      // Compared as text so that a mismatch prints the names of the kinds.
      EXPECT_EQ(toString(r.kind), toString(c.kind)) << cmd << ": " << r.message;
      EXPECT_NE(r.exitCode, 0) << cmd;
    }
  }
  // Uses lstat so that a symlink reports on itself instead of its target. The mask drops the file
  // type but keeps setuid, setgid and sticky, which lets 02750 be compared in full.
  static mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  // `host_` is the mounted folder as the test process sees it; commands name the same folder by
  // its container path, `/var/lib/dirsmith`.
  fs::path base_, root_, outside_, host_;
  std::vector<Mount> mounts_;
};

TEST_F(RuntimeTest, MkdirAppliesTheModeExactlyWhateverTheUmask) {
  // A umask of 077 would cut a requested 0777 down to 0700, so the check below fails if the mode
  // is merely passed to mkdir. The umask belongs to the whole process, so it is restored before
  // the first ASSERT, which could return early.
  mode_t old = ::umask(077);
  CommandResult r = run({"sh", "-c", "mkdir -m 0777 -p /var/lib/dirsmith/ns-data-pvc-1"});
  ::umask(old);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(modeOf(host_ / "ns-data-pvc-1"), 0777u);

  ASSERT_TRUE(run({"mkdir", "-p", "-m", "2750", "/var/lib/dirsmith/a/b/c"}).ok);
  // The mode given with -m goes to the last folder alone, and 2750 is read as octal without a
  // leading zero.
  EXPECT_EQ(modeOf(host_ / "a/b/c"), 02750u);
  EXPECT_EQ(modeOf(host_ / "a"), 0755u);  // intermediate folders get the usual mode
  // An existing folder keeps its mode, as with BusyBox mkdir -p.
  ASSERT_TRUE(run({"mkdir", "-pm0700", "/var/lib/dirsmith/a/b/c"}).ok);
  EXPECT_EQ(modeOf(host_ / "a/b/c"), 02750u);
}

TEST_F(RuntimeTest, RmRemovesTreesAndLinksButNeverFollowsThem) {
  ASSERT_TRUE(run({"sh", "-c", "mkdir -p '/var/lib/dirsmith/d/e f'"}).ok);
  std::ofstream(host_ / "d" / "file") << "x";
  // The link sits inside the tree being deleted and leads to a folder with a file in it, so a
  // recursive delete that followed links would take `victim` with it.
  fs::create_symlink(outside_, host_ / "d" / "link");
  CommandResult r = run({"rm", "-rf", "/var/lib/dirsmith/d"});
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_FALSE(fs::exists(host_ / "d"));
  EXPECT_TRUE(fs::exists(outside_ / "victim"));
  // With -f a missing target counts as success; the same command without it must fail.
  EXPECT_TRUE(run({"rm", "-rf", "/var/lib/dirsmith/missing"}).ok);
  EXPECT_FALSE(run({"rm", "-r", "/var/lib/dirsmith/missing"}).ok);
}

TEST_F(RuntimeTest, ChownAndChmodSetExactlyWhatTheyAreGiven) {
  if (::geteuid() != 0) GTEST_SKIP() << "skipped: changing an owner to another user needs root";
  struct stat st {};
  // The helper command of a class with dirMode 0750, dirUid 1000 and dirGid 2000.
  const std::string dir = "'/var/lib/dirsmith/team-a-data-pvc-1'";
  // The three commands run as one list on the same quoted path. The extra leading zero in 00750
  // does not change the value: it is still octal 0750.
  CommandResult r = run({"sh", "-c",
                         "mkdir -m 0750 -p " + dir + " && chown 1000:2000 " + dir +
                             " && chmod 00750 " + dir});
  ASSERT_TRUE(r.ok) << r.message;
  ASSERT_EQ(::lstat((host_ / "team-a-data-pvc-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 2000u);

  // The rows build on each other, so their order matters: each expects the state left by all rows
  // before it. From 0750 and 1000:2000, `999` changes the owner alone (999:2000), `:3000` the
  // group alone (999:3000), and `0:0` both. The later chmod rows keep 0:0, and 700 after 01777
  // also clears the sticky bit.
  struct Case {
    std::vector<std::string> argv;
    mode_t mode;
    uid_t uid;
    gid_t gid;
  } cases[] = {
      {{"chown", "999", "/var/lib/dirsmith/team-a-data-pvc-1"}, 0750, 999, 2000},
      {{"chown", ":3000", "/var/lib/dirsmith/team-a-data-pvc-1"}, 0750, 999, 3000},
      {{"chown", "--", "0:0", "/var/lib/dirsmith/./team-a-data-pvc-1/"}, 0750, 0, 0},
      {{"chmod", "2770", "/var/lib/dirsmith/team-a-data-pvc-1"}, 02770, 0, 0},
      {{"chmod", "01777", "/var/lib/dirsmith/sub/../team-a-data-pvc-1"}, 01777, 0, 0},
      {{"chmod", "700", "/var/lib/dirsmith/team-a-data-pvc-1"}, 0700, 0, 0},
  };
  for (const auto& c : cases) {
    // One row reaches its target through `sub/..`, so `sub` has to be a real folder; the call does
    // nothing once it exists.
    fs::create_directories(host_ / "sub");
    r = run(c.argv);
    ASSERT_TRUE(r.ok) << c.argv[0] << " " << c.argv[1] << ": " << r.message;
    ASSERT_EQ(::lstat((host_ / "team-a-data-pvc-1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.argv[1];
    EXPECT_EQ(st.st_uid, c.uid) << c.argv[1];
    EXPECT_EQ(st.st_gid, c.gid) << c.argv[1];
  }

  // A failing command ends the list: what follows it does not run.
  r = run({"sh", "-c",
           "mkdir -p /var/lib/dirsmith/a && chown 1000 /var/lib/dirsmith/missing && "
           "mkdir -p /var/lib/dirsmith/b"});
  // There is no rollback: folder `a`, made before the failing chown, stays, while `b` is never
  // made.
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.exitCode, 1);
  // The message names the path as the command gave it, not the folder under the temporary root.
  EXPECT_NE(r.message.find("chown: /var/lib/dirsmith/missing: No such file or directory"),
            std::string::npos)
      << r.message;
  EXPECT_TRUE(fs::is_directory(host_ / "a"));
  EXPECT_FALSE(fs::exists(host_ / "b"));
}

TEST_F(RuntimeTest, RefusesCommandsThatEscapeOrAreUnknown) {
  fs::create_symlink(outside_, host_ / "link");
  fs::create_directories(host_ / "sub");
  using K = KubeletFailureKind;
  // The kind tells which stage stopped the command: kRefused for a script the parser rejects,
  // kUnknownCommand for a program or form of sh that is not supported, kPathEscape for a path
  // outside the mounts or through a link, and kCommandFailed for bad arguments or a failed
  // operation. `/var/lib/dirsmith/../dirsmith2` resolves to `/var/lib/dirsmith2`, which begins
  // with the mount's text, so a bare prefix comparison would accept it. Removing `sub/..` is a
  // failure, not an escape, because it still names the mount itself.
  const std::vector<FailCase> cases = {
      {{"sh", "-c", "mkdir -p /var/lib/dirsmith/../../../etc/x"}, K::kPathEscape},
      {{"sh", "-c", "mkdir -p /var/lib/dirsmith/sub/../../x"}, K::kPathEscape},
      {{"sh", "-c", "mkdir -p /etc/x"}, K::kPathEscape},
      {{"sh", "-c", "mkdir -p /var/lib/other"}, K::kPathEscape},
      {{"sh", "-c", "mkdir -p var/lib/dirsmith/x"}, K::kPathEscape},
      {{"sh", "-c", "mkdir -p /var/lib/dirsmith/link/x"}, K::kPathEscape},
      {{"rm", "-rf", "/var/lib/dirsmith/link/victim"}, K::kPathEscape},
      {{"rm", "-rf", "/var/lib/dirsmith/../dirsmith2"}, K::kPathEscape},
      {{"rm", "-rf", "/"}, K::kPathEscape},
      {{"sh", "-c", "rm -rf /var/lib/dirsmith/*"}, K::kRefused},
      {{"sh", "-c", "mkdir -p /var/lib/dirsmith/$(id)"}, K::kRefused},
      {{"sh", "-c", "mkdir -p /var/lib/dirsmith/x; rm -rf /"}, K::kRefused},
      {{"sh", "-c", "cat /etc/passwd"}, K::kUnknownCommand},
      {{"sh", "-c", "sh -c 'mkdir /x'"}, K::kUnknownCommand},
      {{"sh", "/script.sh"}, K::kUnknownCommand},
      {{"bash", "-c", "mkdir -p /var/lib/dirsmith/x"}, K::kUnknownCommand},
      {{}, K::kUnknownCommand},
      {{"mkdir", "-m", "u+rwx", "-p", "/var/lib/dirsmith/x"}, K::kCommandFailed},
      {{"mkdir", "/var/lib/dirsmith/no/parent"}, K::kCommandFailed},
      {{"rm", "-rf", "/var/lib/dirsmith/sub/.."}, K::kCommandFailed},
      {{"rm", "-rf", "/var/lib/dirsmith"}, K::kCommandFailed},  // the busy mount point
  };
  expectAllFail(cases);
  EXPECT_TRUE(fs::exists(outside_ / "victim"));
  // `/var/lib/dirsmith/../../../etc/x` would land here if it were resolved against the node root
  // without regard to the mounts.
  EXPECT_FALSE(fs::exists(root_ / "etc"));
  EXPECT_FALSE(fs::exists(root_ / "var/lib/other"));
  EXPECT_FALSE(fs::exists(base_ / "x"));
  // Here is where `mkdir -p` on `link/x` would have created its folder had it followed the link.
  EXPECT_FALSE(fs::exists(outside_ / "x"));
}

TEST_F(RuntimeTest, ChownAndChmodStayInsideTheMounts) {
  // One link leads to a folder and one to a file, so the cases cover a link in the middle of a
  // path as well as one at its end.
  fs::create_symlink(outside_, host_ / "link");
  fs::create_symlink(outside_ / "victim", host_ / "victim-link");
  fs::create_directories(host_ / "sub");
  // chown and chmod alter only metadata, which a check for existence would miss, so mode and owner
  // are recorded first and compared after the commands.
  struct stat before {}, outsideBefore {};
  ASSERT_EQ(::lstat((outside_ / "victim").c_str(), &before), 0);
  ASSERT_EQ(::lstat(outside_.c_str(), &outsideBefore), 0);
  const mode_t subBefore = modeOf(host_ / "sub");
  using K = KubeletFailureKind;
  // 4294967295 is 2^32-1, the value chown(2) takes as "leave unchanged"; passed through, it would
  // report success and do nothing. Mode 10000 in octal is one past 07777, the largest allowed. A
  // link as the last component is an escape here, since following it would change the target.
  const std::vector<FailCase> cases = {
      {{"chown", "1000", "/var/lib/dirsmith/link"}, K::kPathEscape},
      {{"chown", "1000", "/var/lib/dirsmith/victim-link"}, K::kPathEscape},
      {{"chmod", "0777", "/var/lib/dirsmith/link/victim"}, K::kPathEscape},
      {{"chmod", "0777", "/var/lib/dirsmith/victim-link"}, K::kPathEscape},
      {{"chown", "1000", "/var/lib/dirsmith/../../../outside/victim"}, K::kPathEscape},
      {{"chmod", "0777", "/var/lib/dirsmith/sub/../.."}, K::kPathEscape},
      {{"chown", "1000", "/etc/passwd"}, K::kPathEscape},
      {{"chmod", "0777", "var/lib/dirsmith/sub"}, K::kPathEscape},
      {{"sh", "-c", "chmod 0777 /var/lib/dirsmith/sub && chown 1 $HOME"}, K::kRefused},
      {{"chown", "root", "/var/lib/dirsmith/sub"}, K::kCommandFailed},
      {{"chown", "-1", "/var/lib/dirsmith/sub"}, K::kCommandFailed},
      {{"chown", "4294967295", "/var/lib/dirsmith/sub"}, K::kCommandFailed},
      {{"chown", ":", "/var/lib/dirsmith/sub"}, K::kCommandFailed},
      {{"chown", "-R", "1000", "/var/lib/dirsmith/sub"}, K::kCommandFailed},
      {{"chown", "1000"}, K::kCommandFailed},
      {{"chmod", "u+rwx", "/var/lib/dirsmith/sub"}, K::kCommandFailed},
      {{"chmod", "10000", "/var/lib/dirsmith/sub"}, K::kCommandFailed},
      {{"chmod", "0777", "/var/lib/dirsmith/missing"}, K::kCommandFailed},
  };
  expectAllFail(cases);
  struct stat after {};
  ASSERT_EQ(::lstat((outside_ / "victim").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  ASSERT_EQ(::lstat(outside_.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, outsideBefore.st_mode);
  EXPECT_EQ(after.st_uid, outsideBefore.st_uid);
  // The chmod at the head of the refused list is valid by itself. It must not run because the
  // `$HOME` in the second command rejects the script as a whole, unlike a command that fails while
  // a list is running.
  EXPECT_EQ(modeOf(host_ / "sub"), subBefore) << "a refused list changes nothing";
}

TEST(PrepareHostPath, RejectsEscapesAndSymlinks) {
  fs::path base = fs::path(::testing::TempDir()) / ("hostpath-test-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "root" / "var");
  fs::create_directories(base / "elsewhere");
  // Makes `var/lib` a link that leaves the root, so `/var/lib/dirsmith` looks harmless as text and
  // is an escape only on disk.
  fs::create_symlink(base / "elsewhere", base / "root" / "var" / "lib");
  std::string dir;
  EXPECT_EQ(prepareHostPath(base / "root", "/var/../../x", true, dir).kind, KubeletFailureKind::kPathEscape);
  EXPECT_EQ(prepareHostPath(base / "root", "/var/lib/dirsmith", true, dir).kind, KubeletFailureKind::kPathEscape);
  EXPECT_FALSE(prepareHostPath(base / "root", "relative", true, dir).ok);
  // With `false` a missing folder is an error; with `true`, as in the next check, it is created.
  EXPECT_FALSE(prepareHostPath(base / "root", "/var/missing", false, dir).ok);
  EXPECT_TRUE(prepareHostPath(base / "root", "/var/./new", true, dir).ok);
  // The result is relative to the root and normalized: `/var/./new` becomes `var/new`.
  EXPECT_EQ(dir, "var/new");
  // The refusal has to come before anything is created through the link.
  EXPECT_TRUE(fs::is_empty(base / "elsewhere"));
  fs::remove_all(base);
}

}  // namespace
}  // namespace dirsmith::simulator

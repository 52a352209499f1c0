/*
 * Tests the file checks: CheckRegularFile sorts a path into a FileState with a reason text,
 * RunChecksWithin runs a list of checks under one time bound, CheckRegularFilesWithin and
 * CheckRegularFileWithin apply both to paths, and ListFolderWithin lists one folder under a bound.
 * Every case runs against real entries made in the fixture's temporary folder, so each test starts
 * from an empty folder of its own. DisplayFileName is checked on byte strings alone, without the
 * file system.
 */
#include "platform/FileCheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <algorithm>
#include <memory>
#include <mutex>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

using namespace cuewell::platform;

namespace {

class FileChecks : public ::testing::Test {
 protected:
  testsupport::TempDir m_dir;
};

// Every kind of path a stored cart can turn into. None of them may block:
// a pipe without a writer would hold a blocking open for ever.
TEST_F(FileChecks, OnlyRegularFilesPassAndNothingBlocks) {
  const std::string file = m_dir.File("cart.wav");
  testsupport::WriteFile(file, "RIFF");
  const std::string pipe = m_dir.File("pipe.wav");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // A name of 5000 characters is longer than any file system allows, so the lookup fails with a
  // "too long" error, which counts as Unreadable, not as Missing.
  const std::string longName = m_dir.File(std::string(5000, 'x') + ".wav");
  struct Case {
    std::string path;
    FileState state;
    const char* reason;
  };
  // Missing and Unreadable carry the system's error text as their reason, NotRegular names the
  // kind of entry found, and a regular file has an empty reason.
  const Case cases[] = {
      {file, FileState::Regular, ""},
      {m_dir.File("gone.wav"), FileState::Missing, "No such file or directory"},
      {m_dir.File("gone/deeper.wav"), FileState::Missing, "No such file or directory"},
      {file + "/inside.wav", FileState::Missing, "Not a directory"},
      {"", FileState::Missing, "No such file or directory"},
      {m_dir.Path().string(), FileState::NotRegular, "it is a folder, not a file"},
      {pipe, FileState::NotRegular, "it is a named pipe, not a file"},
      {"/dev/null", FileState::NotRegular, "it is a device, not a file"},
      {longName, FileState::Unreadable, "File name too long"},
  };
  for (const Case& c : cases) {
    // Cut to 80 characters so the 5000-character name does not flood the failure output.
    SCOPED_TRACE(c.path.substr(0, 80));
    const FileCheck check = CheckRegularFile(c.path);
    EXPECT_EQ(check.State, c.state);
    EXPECT_EQ(check.Reason(), c.reason);
    EXPECT_EQ(check.Ok(), c.state == FileState::Regular);
  }
}

TEST_F(FileChecks, AFileTheUserMayNotReadIsUnreadable) {
  const std::string file = m_dir.File("locked.wav");
  testsupport::WriteFile(file, "RIFF");
  // Mode 0 takes away the read permission; the folder itself stays reachable, so only the file's
  // own mode can refuse.
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  ::chmod(m_dir.Path().c_str(), 0755);
  // Run in an unprivileged child, because a privileged user would read the file whatever its mode.
  const int state = testsupport::InChild(
      [&] {
        const FileCheck check = CheckRegularFile(file);
        // The child can hand back only one int, so the state is packed as tens and a reason match
        // as the units digit: the expected value is the state times ten plus one.
        return static_cast<int>(check.State) * 10 + (check.Reason() == "Permission denied" ? 1 : 0);
      },
      {.unprivileged = true});
  EXPECT_EQ(state, static_cast<int>(FileState::Unreadable) * 10 + 1);
}

// A share that never answers: the wait ends, the answer is "no answer", and
// the checks that did answer keep their results, in order.
TEST_F(FileChecks, ABoundedWaitGivesUpOnACheckThatHangs) {
  // The hanging check outlives this test's frame: what it waits on is shared.
  struct Latch {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
  };
  // Shared and captured by value, so the latch outlives the test's frame while the abandoned check
  // still waits on it.
  auto latch = std::make_shared<Latch>();
  std::vector<std::function<FileCheck()>> checks;
  checks.emplace_back([] { return FileCheck{FileState::Regular}; });
  checks.emplace_back([latch] {
    std::unique_lock<std::mutex> lock(latch->mutex);
    latch->released.wait(lock, [&] { return latch->release; });
    return FileCheck{FileState::Regular};
  });
  checks.emplace_back([] { return FileCheck{FileState::Missing, 2}; });
  // With a 50 ms bound, the two checks that return at once keep their places and the hanging one
  // in the middle becomes NoAnswer.
  const std::vector<FileCheck> results = RunChecksWithin(std::move(checks), 50);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].State, FileState::Regular);
  EXPECT_EQ(results[1].State, FileState::NoAnswer);
  EXPECT_EQ(results[1].Reason(), "the file system gave no answer within 50 ms");
  EXPECT_EQ(results[2].State, FileState::Missing);
  {
    std::lock_guard<std::mutex> lock(latch->mutex);
    latch->release = true;
  }
  latch->released.notify_all();
}

TEST_F(FileChecks, ManyPathsAreCheckedWithinOneWait) {
  const std::string file = m_dir.File("a.wav");
  testsupport::WriteFile(file, "RIFF");
  const std::string pipe = m_dir.File("p.wav");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // The pipe comes first to show that it neither blocks nor delays the other checks, and that the
  // results keep the order of the paths.
  const std::vector<FileCheck> results = CheckRegularFilesWithin({pipe, file, m_dir.File("b.wav")}, 10000);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].State, FileState::NotRegular);
  EXPECT_EQ(results[1].State, FileState::Regular);
  EXPECT_EQ(results[2].State, FileState::Missing);
  EXPECT_TRUE(CheckRegularFileWithin(file, 10000).Ok());
}

}  // namespace

namespace {

TEST_F(FileChecks, AFolderListsItsFoldersAndFilesWhateverTheirNames) {
  const std::string latin1 = "caf\xE9.wav";  // written by an older system
  for (const std::string& name : {std::string("a.wav"), latin1, std::string(".hidden.wav")})
    testsupport::WriteFile(m_dir.File(name), "RIFF");
  ASSERT_EQ(::mkdir(m_dir.File("sub").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(m_dir.File("pipe.wav").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("a.wav", m_dir.File("link.wav").c_str()), 0);
  // The hidden file and the pipe are left out of the result, and a link to a file counts as a
  // file; the Latin-1 name comes back as its raw bytes.
  FolderListing listing = ListFolderWithin(m_dir.Path().string(), 10000);
  ASSERT_TRUE(listing.Check.Ok()) << listing.Check.Reason();
  // Sorted, since the order in which the folder yields its entries is not fixed.
  std::sort(listing.Entries.begin(), listing.Entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.Name < b.Name; });
  std::vector<std::pair<std::string, bool>> got;
  for (const FolderEntry& e : listing.Entries) got.emplace_back(e.Name, e.IsFolder);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"a.wav", false}, {latin1, false}, {"link.wav", false}, {"sub", true}}));
  const FolderListing missing = ListFolderWithin(m_dir.File("gone"), 10000);
  EXPECT_EQ(missing.Check.State, FileState::Missing);
  EXPECT_TRUE(missing.Entries.empty());
}

// Valid UTF-8 is kept as it is; any byte that is not part of a valid sequence is read as one
// Latin-1 character and written as UTF-8.
TEST(DisplayFileNames, Utf8StaysAndOtherBytesReadAsLatin1) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain.wav", "plain.wav"},
      {"caf\xC3\xA9.wav", "caf\xC3\xA9.wav"},              // UTF-8 already
      {"caf\xE9.wav", "caf\xC3\xA9.wav"},                  // Latin-1 e acute
      {"\xC4pfel \xFC\xDF.mp3", "\xC3\x84pfel \xC3\xBC\xC3\x9F.mp3"},
      {"\xC3", "\xC3\x83"},                                // a sequence cut short
      {"\xE0\x80\xAF", "\xC3\xA0\xC2\x80\xC2\xAF"},        // overlong form
      {"\xF0\x9F\x8E\xB5.wav", "\xF0\x9F\x8E\xB5.wav"},    // four bytes
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(DisplayFileName(raw), shown);
}

}  // namespace

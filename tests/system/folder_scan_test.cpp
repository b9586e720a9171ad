/*
 * Compares folder scans with a second reading of the same folder: the find functions in one test,
 * a scan with other settings in another, and stat for the folder's own numbers. Scan opens a
 * folder, calls Next until it returns something other than 0, and hands back a map by name along
 * with that last code. Code 18 means the entries ran out, so expecting it also shows that no
 * failure cut the scan short. Each test fills a temporary folder of its own.
 */
#include "system/folder_scan.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "support/temp_dir.h"
#include "system/file_api.h"

namespace vantorell {
namespace {

namespace fs = std::filesystem;

// When Open fails, the map stays empty and `code` holds the reason. A name reported twice takes
// one place in the map, so the size checks notice it.
std::map<std::string, TFolderEntry> Scan(const std::string& folder, int32_t& code,
                                         bool dot_status = true) {
  std::map<std::string, TFolderEntry> entries;
  TFolderScan scan;
  scan.DotEntryStatus = dot_status;
  code = scan.Open(folder);
  if (code != 0) return entries;
  TFolderEntry e;
  while ((code = scan.Next(e)) == 0) entries[e.Name] = e;
  return entries;
}

TEST(FolderScanTest, EntriesReadAsTheFindFunctionsGiveThem) {
  test::TempDir dir;
  dir.Write("file.txt", "0123456789");
  dir.Write(".hidden", "");
  dir.Write("..dd", "");
  dir.Write("ro", "r");
  chmod((dir / "ro").c_str(), 0444);
  fs::create_directory(dir / "sub");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir / "sock";
  // sun_path is a fixed array, and the copy below takes the closing zero too, so the path must be
  // strictly shorter than the array.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_symlink("file.txt", dir / "link_file");
  fs::create_symlink("sub", dir / "link_dir");
  fs::create_symlink("nowhere", dir / "dangling");

  int32_t code = -1;
  const auto entries = Scan(dir.path(), code);
  // Closing a bound socket leaves its file in the folder, so the find functions below still meet
  // it.
  close(sock);
  EXPECT_EQ(code, 18);
  // Four plain files, "sub", the fifo, the socket and three links make 10, and the two dot entries
  // make 12.
  EXPECT_EQ(entries.size(), 12u);  // "." and ".." included
  TSearchRecW rec;
  int32_t r = FindFirstW(U(dir.path() + "/*"), 0x5FF, rec);
  int found = 0;
  for (; r == 0; r = FindNextW(rec)) {
    const std::string name = Utf8Encode(rec.Name);
    SCOPED_TRACE(name);
    ASSERT_EQ(entries.count(name), 1u);
    const TFolderEntry& e = entries.at(name);
    EXPECT_EQ(e.Attr, rec.Attr);
    ++found;
    // ".." is the shared temporary folder, which tests running beside this one change
    // between the two reads (its size and times).
    if (name == "..") continue;
    EXPECT_EQ(e.Size, rec.Size);
    EXPECT_EQ(e.LastWriteTime, FileTimeToInt64(rec.FindData.ftLastWriteTime));
    EXPECT_EQ(e.CreationTime, FileTimeToInt64(rec.FindData.ftCreationTime));
    // Following a link reads it, which may move its access time.
    if ((e.Attr & faSymLink) == 0) {
      EXPECT_EQ(e.LastAccessTime, FileTimeToInt64(rec.FindData.ftLastAccessTime));
    }
  }
  FindCloseW(rec);
  // The loop only shows that what the find functions give is in the map. The equal counts show
  // that the scan has nothing beyond it.
  EXPECT_EQ(found, 12);
  // A folder and a link to it lead to the same folder.
  EXPECT_EQ(entries.at("sub").FolderInode, entries.at("link_dir").FolderInode);
  // Rules out that the two inodes above are equal merely because both are 0, the value for entries
  // that lead to no folder.
  EXPECT_NE(entries.at("sub").FolderInode, 0u);
  EXPECT_EQ(entries.at("file.txt").FolderInode, 0u);
}

TEST(FolderScanTest, NamesThatAreNotUtf8ComeThroughAsTheyAre) {
  test::TempDir dir;
  // The bytes FF and FE occur in no valid UTF-8, so a decode and encode on the way would change
  // the name and the lookup below would miss it.
  const std::string name = "bad\xff\xfe name\x01";
  dir.Write(name + "/inside", "x");
  int32_t code = -1;
  const auto entries = Scan(dir.path(), code);
  ASSERT_EQ(entries.count(name), 1u);
  EXPECT_EQ(entries.at(name).Attr & faDirectory, faDirectory);
  const auto inner = Scan(dir / name, code);
  EXPECT_EQ(inner.count("inside"), 1u);
  EXPECT_EQ(inner.at("inside").Size, 1);
}

TEST(FolderScanTest, LargeFoldersWholeAndDotEntriesWithoutStatusWhenAskedTo) {
  // Far more entries than one read of the entry buffer holds.
  test::TempDir dir;
  for (int i = 0; i < 3000; ++i) {
    dir.Write("entry-with-a-longer-name-" + std::to_string(i), i % 7 == 0 ? "x" : "");
  }
  int32_t code = -1;
  const auto with = Scan(dir.path(), code);
  EXPECT_EQ(code, 18);
  const auto without = Scan(dir.path(), code, false);
  EXPECT_EQ(code, 18);
  ASSERT_EQ(with.size(), 3002u);
  ASSERT_EQ(without.size(), 3002u);
  for (const auto& [name, e] : with) {
    SCOPED_TRACE(name);
    ASSERT_EQ(without.count(name), 1u);
    const TFolderEntry& w = without.at(name);
    if (name == "." || name == "..") {
      EXPECT_NE(e.LastWriteTime, 0);
      EXPECT_EQ(w.Attr, static_cast<uint32_t>(faDirectory));
      // Without a status of their own the dot entries are known only to be folders: size -1 and
      // time 0 stand for "not read".
      EXPECT_EQ(w.Size, -1);
      EXPECT_EQ(w.LastWriteTime, 0);
    } else {
      EXPECT_EQ(w.Attr, e.Attr);
      EXPECT_EQ(w.Size, e.Size);
      EXPECT_EQ(w.LastWriteTime, e.LastWriteTime);
    }
  }
  EXPECT_EQ(with.at("entry-with-a-longer-name-7").Size, 1);
}

TEST(FolderScanTest, FailuresAreWindowsCodes) {
  test::TempDir dir;
  dir.Write("file", "");
  TFolderScan scan;
  EXPECT_EQ(scan.Open(dir / "missing"), 2);
  // 267 is the Windows code for a name that is not a folder, told apart from 2, not found.
  EXPECT_EQ(scan.Open(dir / "file"), 267);
  TFolderEntry e;
  EXPECT_EQ(scan.Next(e), 18);  // nothing open
  // The same object opens again after two failed attempts.
  ASSERT_EQ(scan.Open(dir.path()), 0);
  struct stat st {};
  stat(dir.path().c_str(), &st);
  EXPECT_EQ(scan.Device(), static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(scan.Inode(), static_cast<uint64_t>(st.st_ino));
}

}  // namespace
}  // namespace vantorell

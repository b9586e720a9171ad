/*
 * Checks the text rules for tidying local paths and URLs, and the creation of nested folders on
 * disk. The text tests run tables of input and expected output through the functions, while the
 * folder test works in a temporary directory and reads the reason for some failures from
 * GetLastError.
 */
#include "system/path_cleanup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "foundation/last_error.h"
#include "support/temp_dir.h"
#include "system/file_api.h"

namespace vantorell {
namespace {

struct PathCase {
  const char* in;
  const char* want;
};

// The slashes after a scheme survive while later runs shrink to one. Dot segments are resolved as
// well: /a//b/../c becomes /a/b/../c and then /a/c.
TEST(PathCleanup, RemoveDoubleSeparators) {
  const PathCase cases[] = {
      {"/a//b", "/a/b"},
      {"/a///b//", "/a/b/"},
      {"ftp://h//x", "ftp://h/x"},
      {"ftp://host//a///b", "ftp://host/a/b"},
      {"FTP://host//a", "FTP://host/a"},
      {"https://h//p", "https://h/p"},
      {"s3://bucket//k", "s3://bucket/k"},
      // Inside the credentials block doubled slashes stay; after it they go.
      {"ftp://us//er{.:CRED:.}host//x", "ftp://us//er{.:CRED:.}host/x"},
      {"/a//b/../c", "/a/c"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RemoveDoubleSeparators(U(c.in)), U(c.want)) << c.in;
    EXPECT_EQ(RemoveDoubleSeparatorsA(c.in), std::string(c.want)) << c.in;
  }
}

TEST(PathCleanup, CollapseDotSegments) {
  const PathCase cases[] = {
      {"/data/a/b/../c", "/data/a/c"},
      {"/data/a/..", "/data"},
      {"/a/b/.", "/a/b"},
      {"/a/./b", "/a/./b"},      // only a final "/." goes
      {"/a/b/..c", "/a/b/..c"},  // ".." only as a whole segment
      {"/a/..b/c", "/a/..b/c"},
      {"b/../c", "c"},  // relative stays relative
      {"a/b/../../c", "c"},
      {"b/..", ""},
      {"/a/..", "/"},  // absolute keeps its root
      {"/a/../../b", "../b"},
      {"/../x", "../x"},
      {"../..", "../.."},
      {".../../x", ".../../x"},
      {"ftp://host/..", "ftp://host/.."},
      {"ftp://host/a/../b", "ftp://host/b"},
      {"ftp://host/a/..", "ftp://host"},
      {"/x/y/z/../../w", "/x/w"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(CollapseDotSegments(U(c.in)), U(c.want)) << c.in;
  // The byte form keeps a leading "/..".
  EXPECT_EQ(CollapseDotSegmentsA("/a/../../b"), "/../b");
  EXPECT_EQ(CollapseDotSegmentsA("b/../c"), "c");
  EXPECT_EQ(CollapseDotSegments(u"\\a\\b\\..\\c", u'\\', false), u"\\a\\c");
}

// A URL without a path gives "/", and a port goes with the host. For gdocs the text right after
// the scheme already belongs to the path, so "My Drive" is kept.
TEST(PathCleanup, UrlPathPart) {
  const PathCase cases[] = {
      {"ftp://user{.:CRED:.}host/dir/f", "/dir/f"},
      {"GDOCS://My Drive/x", "/My Drive/x"},
      {"gdocs:///x", "/x"},
      {"ftp://host", "/"},
      {"sftp://h:22/a/b", "/a/b"},
      {"/local/path", "/local/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlPathPart(U(c.in)), U(c.want)) << c.in;
}

TEST(PathCleanup, MakeSurePathExists) {
  test::TempDir dir;
  const UnicodeString base = U(dir.path());
  EXPECT_TRUE(MakeSurePathExists(base + u"/a/b/c/"));
  EXPECT_TRUE(DirectoryExistsW(base + u"/a/b/c"));
  EXPECT_TRUE(MakeSurePathExists(base + u"/a/b/c"));  // exists already
  EXPECT_TRUE(MakeSurePathExists(u""));

  // A URL is refused with an error code of its own instead of becoming a local folder called
  // "ftp:".
  EXPECT_FALSE(MakeSurePathExists(u"ftp://h/x"));
  EXPECT_EQ(GetLastError(), ERROR_BAD_NET_NAME);

  // A file in the way is not a folder.
  dir.Write("file", "x");
  EXPECT_FALSE(MakeSurePathExists(base + u"/file"));
  EXPECT_FALSE(MakeSurePathExists(base + u"/file/sub"));

  // Root passes over permission bits, so the refusal can only be seen as another user. Mode 0500
  // allows entering the folder but not adding to it, and 0700 afterwards lets its contents be
  // deleted again.
  if (geteuid() != 0) {
    chmod(dir.path().c_str(), 0500);
    EXPECT_FALSE(MakeSurePathExists(base + u"/new/deeper"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    chmod(dir.path().c_str(), 0700);
  }
}

}  // namespace
}  // namespace vantorell

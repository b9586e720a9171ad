// Extraction of packages as the package folders receive them, made by the
// real tools (Info-ZIP zip, 7-Zip, bsdtar, Python's zipfile): stored and
// deflated, Zip64, traditional and WinZip AES encryption, split sets, a
// self-extractor stub in front, a truncated upload, unsupported methods;
// times, modes and overwrite modes; the item search and the processing
// loop's events.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "support/temp_dir.h"
#include "zip/archiver.h"
#include "zip_tools.h"

namespace vantorell {
namespace {

using test::ExtractRun;
using test::Q;
using test::Shell;
namespace fs = std::filesystem;

// Only the files of a tree (the folders an archive lists are optional).
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& [name, content] : test::Tree(dir)) {
    // Tree marks a folder by a final slash in its key, and back() needs that key to be non-empty.
    // Dropping folders here lets an archive that lists them compare equal to one that doesn't.
    if (name.back() != '/') out[name] = content;
  }
  return out;
}

// Repeatable filler that deflate can hardly shrink: a linear congruential generator whose unsigned
// arithmetic wraps at 32 bits. The same length and seed give the same bytes, so a test can compute
// the expected content again instead of keeping it.
std::string Noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after a short cycle, so the byte is taken from bits
    // 23 to 30. With seed 7 the first state is 3429651764; shifted right by 23 that is 408, and
    // the cast keeps 0x98.
    c = static_cast<char>(seed >> 23);
  }
  return s;
}

// Each test gets its own object and so its own temporary folder, source files and inputs_. A
// typical test writes files below src, has Make or Python pack them, and extracts the archive into
// a folder named by Out. The paths in inputs_ are relative to src_, because Make changes into that
// folder first.
class ExtractTest : public ::testing::Test {
 protected:
  // src_ is just a path at this point; the folder appears with the first file written below
  // "src/". Make therefore needs Sources() or a Write of that kind before it, or its cd fails.
  void SetUp() override {
    test::InitializeZipTestModules();
    src_ = tmp_ / "src";
  }
  // The common source files (1.6 MB), written only for the tests that
  // archive them; their contents are made once for all tests.
  const std::string& Sources() {
    // A static, so the text is built once per process although the files are written anew for each
    // test that needs them.
    static const std::string big = [] {
      std::string text;
      // The product is taken before the remainder and peaks at 119999 * 7919 = 950272081, which
      // still fits a 32-bit int. The lines run to at most 11 bytes, which makes about 1.3 MB in
      // all.
      for (int i = 0; i < 120000; ++i) text += "line " + std::to_string(i * 7919 % 99991) + "\n";
      return text;  // well over one 1 MiB chunk
    }();
    // TruncatedUploadsGiveWhatIsWhole computes Noise(300000, 7) again to check the extracted file,
    // so the length and seed must change in both places.
    static const std::string noise = Noise(300000, 7);
    if (!sources_written_) {
      tmp_.Write("src/readme.txt", "plain ASCII\n");
      tmp_.Write("src/empty.dat", "");
      tmp_.Write("src/sub/deep/noise.bin", noise);
      tmp_.Write("src/sub/big.txt", big);
      // The name has a two-byte and a three-byte UTF-8 character and also a space; inputs_ must
      // spell the same name with the space escaped for the shell.
      tmp_.Write("src/\xC3\xBCmlaut \xE2\x82\xAC.txt", "UTF-8 name\n");
      sources_written_ = true;
    }
    return src_;
  }
  // The archive path is put right behind the command and the inputs follow it, so a command must
  // end where its tool expects the archive name; that is why the bsdtar commands end in -cf. A
  // failing tool is recorded as a test failure, but the path is returned all the same.
  std::string Make(const std::string& name, const std::string& command) {
    const std::string zip = tmp_ / name;
    // inputs_ goes in unquoted on purpose: the shell has to split it into several arguments.
    const auto r = Shell("cd " + Q(src_) + " && " + command + " " + Q(zip) + " " + inputs_);
    EXPECT_EQ(r.code, 0) << command << ": " << r.output;
    return zip;
  }
  // Runs the script with the temporary folder as its current directory, so scripts name their
  // archives without a path and reach the sources as src/... The script file is overwritten by the
  // next call, which is fine because each call waits for its script to end.
  std::string Python(const std::string& script, const std::string& args = "") {
    const std::string file = tmp_.Write("make.py", script);
    const auto r = Shell("cd " + Q(tmp_.path()) + " && python3 " + Q(file) + " " + args);
    EXPECT_EQ(r.code, 0) << r.output;
    return r.output;
  }
  // Builds the path only. The folder doesn't exist until an extraction or a Write creates it.
  std::string Out(const std::string& name) { return tmp_ / ("out_" + name); }

  test::TempDir tmp_;
  std::string src_;
  bool sources_written_ = false;
  // The backslash is for the shell: without it the last name would arrive as two arguments.
  std::string inputs_ = "readme.txt empty.dat sub \xC3\xBCmlaut\\ \xE2\x82\xAC.txt";
};

// The same five files are packed in different ways, and each result is compared as one map from
// name to content. A missing, extra, renamed or altered file therefore fails the comparison.
TEST_F(ExtractTest, PackagesOfEveryToolExtractWhole) {
  const auto expected = Files(Sources());
  // Guards the comparisons below, which would prove nothing if the expected map were empty or
  // incomplete.
  ASSERT_EQ(expected.size(), 5u);
  struct Maker {
    const char* name;
    std::string zip;
  };
  // The entry at index 0 is used again below as the body of the self-extractor, so it has to stay
  // a plain, complete archive.
  std::vector<Maker> makers = {
      {"infozip", Make("infozip.zip", "zip -q -r -X")},
      {"stored", Make("stored.zip", "zip -q -r -X -0")},
      {"zip64", Make("zip64.zip", "zip -q -r -X -fz")},
      {"7zip", Make("7zip.zip", "7zz a -tzip -bd -bso0")},
      {"bsdtar", Make("bsdtar.zip", "bsdtar --format zip -cf")},
  };
  Python(R"(
import os, zipfile
with zipfile.ZipFile('python.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    for root, dirs, files in os.walk('src'):
        for f in sorted(files):
            path = os.path.join(root, f)
            with open(path, 'rb') as src, z.open(os.path.relpath(path, 'src'), 'w', force_zip64=True) as out:
                out.write(src.read())
)");
  makers.push_back({"python", tmp_ / "python.zip"});
  // A self-extractor stub in front, offsets not adjusted.
  test::WriteBytes(tmp_ / "sfx.zip", Noise(5000, 3) + test::ReadFile(makers[0].zip));
  makers.push_back({"sfx", tmp_ / "sfx.zip"});
  // A streamed archive (data descriptors).
  ASSERT_EQ(
      Shell("cd " + Q(src_) + " && zip -q -r - " + inputs_ + " | cat > " + Q(tmp_ / "streamed.zip"))
          .code,
      0);
  // zip can't seek back in a pipe to fill in an item's sizes and CRC-32, so they follow the item's
  // data instead of standing in its local header.
  makers.push_back({"streamed", tmp_ / "streamed.zip"});
  for (const Maker& m : makers) {
    SCOPED_TRACE(m.name);
    const ExtractRun run = test::Extract(m.zip, Out(m.name));
    // error is about the archive as a whole, while failures lists single items; a good run has
    // neither.
    EXPECT_EQ(run.error, "");
    // The message is evaluated only when the check fails, so indexing the first failure never
    // touches an empty list.
    EXPECT_TRUE(run.failures.empty()) << run.failures[0].name << ": " << run.failures[0].message;
    EXPECT_EQ(run.failed, 0);
    // Comparing with == inside EXPECT_TRUE keeps a mismatch from printing both maps with their 1.6
    // MB of content.
    EXPECT_TRUE(Files(Out(m.name)) == expected);
  }
  // Python forced Zip64 blocks into every entry.
  EXPECT_NE(Shell("zipdetails " + Q(tmp_ / "python.zip")).output.find("ZIP64"), std::string::npos);
}

// Three kinds of encryption go through the same attempts: the right password, none, a wrong one
// with a handler that skips, a handler that knows the answer, and a handler that changes nothing.
// Each attempt extracts into a folder of its own, so files from an earlier one can't hide a
// failure.
TEST_F(ExtractTest, EncryptedPackagesNeedTheirPassword) {
  Sources();
  // Leaves exactly three files in the archives: readme.txt, sub/big.txt and sub/deep/noise.bin.
  // The counts of 3 below rest on this list.
  inputs_ = "readme.txt sub";
  const std::string classic = Make("classic.zip", "zip -q -r -X -P 'pa ss'");
  const std::string ae2 = Make("ae2.zip", "7zz a -tzip -bd -bso0 -mem=AES256 -p'pa ss'");
  const std::string ae1 = Make(
      "ae1.zip", "bsdtar --format zip --options zip:encryption=aes256 --passphrase 'pa ss' -cf");
  // The two AES forms differ in their integrity check: AE-1 keeps the item's CRC-32, AE-2 sets it
  // to zero and relies on the authentication code alone. The tools choose the form themselves, so
  // these lines make sure that both are really covered.
  ASSERT_NE(Shell("zipdetails " + Q(ae1)).output.find("AE-1"), std::string::npos);
  ASSERT_NE(Shell("zipdetails " + Q(ae2)).output.find("AE-2"), std::string::npos);
  const auto expected = Files(src_ + "/sub");
  // Returns the setup callback for Extract. It captures the pointer and not the text, so pw must
  // outlive the callback; the string literals passed here do.
  auto with_password = [](const char* pw) {
    return [pw](TZipArchiver& z) { z.SetPassword(TPasswordString::FromString(pw)); };
  };
  for (const auto& [name, zip] :
       {std::pair{"classic", classic}, std::pair{"ae2", ae2}, std::pair{"ae1", ae1}}) {
    SCOPED_TRACE(name);
    const std::string out = Out(name);
    ExtractRun run = test::Extract(zip, out, with_password("pa ss"));
    EXPECT_TRUE(run.failures.empty() && run.error.empty()) << run.error;
    EXPECT_EQ(test::ReadFile(out + "/readme.txt"), "plain ASCII\n");
    EXPECT_TRUE(Files(out + "/sub") == expected);

    // Without a password and without a handler: error 67 for every file.
    const std::string none = out + "_none";
    run = test::Extract(zip, none);
    EXPECT_EQ(run.failed, 3);
    EXPECT_TRUE(run.HasCode(67));
    EXPECT_TRUE(Files(none).empty());

    // A wrong password: the handler is asked; it skips the files.
    const std::string skipped = out + "_skipped";
    int asked = 0;
    run = test::Extract(zip, skipped, [&](TZipArchiver& z) {
      z.SetPassword(TPasswordString::FromString("wrong"));
      // The handler takes the password by reference and may change it; here it leaves it alone and
      // sets skip, which ends the matter for that file without counting it as failed.
      z.OnPassword = [&](TZFBaseArchiver*, const UnicodeString&, TPasswordString&, bool& skip) {
        ++asked;
        skip = true;
      };
    });
    // (A wrong traditional password passes the one check byte once in 256
    // times; the data then fails its check instead.)
    EXPECT_EQ(asked + run.failed, 3);
    // With the one-byte check all three files would have to pass by chance for asked to stay 0,
    // about once in 16.7 million runs.
    EXPECT_GE(asked, 1);
    // This also covers a file that passed the check byte and failed later: what was already
    // written of it must be gone.
    EXPECT_TRUE(Files(skipped).empty());

    // The handler's answer is tried: the right one extracts.
    const std::string answered = out + "_answered";
    run = test::Extract(zip, answered, [](TZipArchiver& z) {
      z.OnPassword = [](TZFBaseArchiver*, const UnicodeString&, TPasswordString& pw, bool&) {
        // No password was set before, so the files open solely through this assignment to the
        // reference.
        pw = TPasswordString::FromString("pa ss");
      };
    });
    EXPECT_TRUE(run.failures.empty());
    EXPECT_TRUE(Files(answered + "/sub") == expected);

    // A handler answering the refused password again does not loop.
    run = test::Extract(zip, out + "_same", [](TZipArchiver& z) {
      z.SetPassword(TPasswordString::FromString("wrong"));
      // The empty body leaves the refused password and the skip flag as they came in. An engine
      // that kept asking would hang the test here; instead all three files have to be counted as
      // failed.
      z.OnPassword = [](TZFBaseArchiver*, const UnicodeString&, TPasswordString&, bool&) {};
    });
    EXPECT_EQ(run.failed, 3);
  }
  // AES items open with the default password when none is set.
  const ExtractRun run = test::Extract(ae2, Out("default"), [](TZipArchiver& z) {
    z.SetDefaultPassword(TPasswordString::FromString("pa ss"));
  });
  EXPECT_TRUE(run.failures.empty());
  EXPECT_TRUE(Files(Out("default") + "/sub") == expected);
}

TEST_F(ExtractTest, SplitSetsAreReadAcrossTheirParts) {
  Sources();
  // Noise keeps its size when deflated, so the two noise files alone, 550000 bytes, fill more than
  // eight parts of 64 KiB. That guarantees the five numbered parts checked below and items that
  // run across part borders.
  tmp_.Write("src/more.bin", Noise(250000, 11));
  inputs_ += " more.bin";
  const std::string zip = Make("set.zip", "zip -q -r -X -s 64k");
  for (const char* part : {"set.z01", "set.z02", "set.z03", "set.z04", "set.z05"}) {
    ASSERT_TRUE(test::FileExists(tmp_ / part)) << part;
  }
  std::vector<UnicodeString> read;
  ExtractRun run = test::Extract(zip, Out("set"), [&](TZipArchiver& z) {
    z.OnFileExtracted = [&](TZFBaseArchiver* s, const UnicodeString&, const RawByteString&) {
      // Each extracted file replaces the list, so read ends up as the archiver reported it after
      // the last one.
      read = s->ReadVolumeFileNames();
    };
  });
  EXPECT_EQ(run.error, "");
  EXPECT_TRUE(run.failures.empty());
  // Compared with the folder as it is now, because more.bin was added after Sources() wrote the
  // common files.
  EXPECT_TRUE(Files(Out("set")) == Files(src_));
  // The parts as they are named on the disk (Info-ZIP writes lower case).
  ASSERT_GE(read.size(), 5u);
  EXPECT_NE(std::find(read.begin(), read.end(), Utf8Decode(tmp_ / "set.z01")), read.end());
  EXPECT_EQ(std::find(read.begin(), read.end(), Utf8Decode(tmp_ / "set.Z01")), read.end());

  // A missing part fails the items in it with 45 and nothing waits for it;
  // so does a handler that answers with no name.
  fs::rename(tmp_ / "set.z02", tmp_ / "away.z02");
  run = test::Extract(zip, Out("missing"));
  EXPECT_GT(run.failed, 0);
  EXPECT_TRUE(run.HasCode(45)) << (run.failures.empty() ? run.error : run.failures[0].message);
  // The part is back before the loop, so the 45 expected there can come only from the handler's
  // answer and not from a missing file.
  fs::rename(tmp_ / "away.z02", tmp_ / "set.z02");
  for (const char16_t* answer : {u"", u"/no/such/part.z02"}) {
    run = test::Extract(zip, Out("unanswered"), [&](TZipArchiver& z) {
      z.OnRequestMiddleVolume = [&](TZFBaseArchiver*, int32_t, UnicodeString& name, bool&) {
        // An empty name and a path that doesn't exist must end the same way, with code 45 for the
        // items concerned.
        name = answer;
      };
    });
    EXPECT_TRUE(run.HasCode(45));
  }
}

// The cut removes the central directory, so the items have to be found through their local
// headers. In the plain archive those headers give the sizes; in the streamed one the sizes stand
// behind the data, so the end of an item has to be found differently.
TEST_F(ExtractTest, TruncatedUploadsGiveWhatIsWhole) {
  Sources();
  // The files are named one by one so that big.txt comes last. The cut must hit the third item and
  // leave the first two whole.
  inputs_ = "readme.txt sub/deep/noise.bin sub/big.txt";  // in this order
  for (const char* how : {"plain", "streamed"}) {
    SCOPED_TRACE(how);
    const std::string zip = tmp_ / (std::string(how) + ".zip");
    ASSERT_EQ(
        Shell("cd " + Q(src_) +
              (std::string(how) == "plain" ? " && zip -q -X " + Q(zip) + " " + inputs_
                                           : " && zip -q - " + inputs_ + " | cat > " + Q(zip)))
            .code,
        0);
    std::string bytes = test::ReadFile(zip);
    // Cut inside the last file's data (big.txt).
    const size_t last = test::FindSignature(bytes, 0x04034B50, 2);
    ASSERT_NE(last, std::string::npos);
    // A local header takes 30 bytes plus the name and the extra field, so most of the 5000 bytes
    // are deflated data and the item breaks off in the middle of it.
    bytes.resize(last + 5000);
    const std::string cut = tmp_ / (std::string(how) + "_cut.zip");
    test::WriteBytes(cut, bytes);
    const ExtractRun run = test::Extract(cut, Out(how));
    // Losing the directory must not fail the archive as a whole; just the one cut item is counted.
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.failed, 1);
    const auto files = Files(Out(how));
    EXPECT_EQ(files.count("readme.txt"), 1u);
    EXPECT_EQ(files.at("sub/deep/noise.bin"), Noise(300000, 7));
    // The cut file is not there at all, nor any temporary file.
    EXPECT_EQ(files.size(), 2u);
  }
}

// Each archive holds one item packed with a method the engine doesn't decode. The item must fail
// with its code and leave no file, while the run itself goes on to its end.
TEST_F(ExtractTest, UnsupportedMethodsFailTheirItems) {
  std::string text;
  // Repetitive text shrinks well, so a tool has no reason to store it and leave the requested
  // method unused.
  for (int i = 0; i < 3000; ++i) text += "compressible line " + std::to_string(i) + "\n";
  tmp_.Write("src/t.txt", text);
  inputs_ = "t.txt";
  const std::string d64 = Make("d64.zip", "7zz a -tzip -bd -bso0 -mm=Deflate64");
  ExtractRun run = test::Extract(d64, Out("d64"));
  // An assert and not an expectation, because the next lines index the first failure.
  ASSERT_EQ(run.failures.size(), 1u);
  // Deflate64 has a code of its own, 55, and is named in the message; bzip2 and LZMA below share
  // code 8.
  EXPECT_EQ(run.failures[0].code, 55);
  EXPECT_NE(run.failures[0].message.find("Deflate64"), std::string::npos);
  Python(R"(
import zipfile
for name, method in (('bzip2.zip', zipfile.ZIP_BZIP2), ('lzma.zip', zipfile.ZIP_LZMA)):
    with zipfile.ZipFile(name, 'w', method) as z:
        z.write('src/t.txt', 't.txt')
)");
  for (const char* name : {"bzip2", "lzma"}) {
    run = test::Extract(tmp_ / (std::string(name) + ".zip"), Out(name));
    ASSERT_EQ(run.failures.size(), 1u) << name;
    EXPECT_EQ(run.failures[0].code, 8);
    EXPECT_TRUE(Files(Out(name)).empty());
  }
}

// An archive of folders alone makes the folders and counts each of them.
TEST_F(ExtractTest, FolderOnlyArchivesMakeFolders) {
  Python(R"(
import zipfile
with zipfile.ZipFile('folders.zip', 'w') as z:
    for name in ('a/', 'a/b/', 'c/'):
        z.writestr(zipfile.ZipInfo(name), b'')
)");
  const ExtractRun run = test::Extract(tmp_ / "folders.zip", Out("folders"));
  EXPECT_EQ(run.error, "");
  EXPECT_TRUE(run.failures.empty());
  EXPECT_EQ(run.processed, 3);
  EXPECT_TRUE(Files(Out("folders")).empty());
  for (const char* folder : {"a/b", "c"}) {
    // Files() drops folders, so they are looked up on the disk. Finding a/b proves a as well.
    EXPECT_TRUE(fs::is_directory(Out("folders") + "/" + folder)) << folder;
  }
}

TEST_F(ExtractTest, TimesAndModesAreApplied) {
  // The helper add puts a Unix mode into the upper 16 bits of external_attr and the DOS attributes
  // into the lower ones; without a mode the upper half stays zero. All entries share one DOS time,
  // so a different time on the disk must come from a comment. The comment of blank.txt ends in a
  // space, which is enough to make it no time stamp.
  Python(R"(
import zipfile
z = zipfile.ZipFile('attrs.zip', 'w', zipfile.ZIP_DEFLATED)
def add(name, data, date=(2019, 5, 6, 7, 8, 10), mode=None, dos=0, comment=b''):
    i = zipfile.ZipInfo(name, date)
    i.compress_type = zipfile.ZIP_DEFLATED
    i.external_attr = ((mode << 16) if mode is not None else 0) | dos
    i.comment = comment
    z.writestr(i, data)
add('dos.txt', b'dos time')
add('comment.txt', b'commented', comment=b'Modified: 2021-03-04 05:06:07 UTC')
add('blank.txt', b'not quite', comment=b'Modified: 2021-03-04 05:06:07 UTC ')
add('tool', b'#!/bin/sh', mode=0o100755)
add('setuid', b'x', mode=0o104755)
add('private', b'x', mode=0o100600)
add('readonly.txt', b'x', dos=0x01)
z.close()
)");
  const std::string out = Out("attrs");
  ExtractRun run = test::Extract(tmp_ / "attrs.zip", out);
  ASSERT_TRUE(run.failures.empty() && run.error.empty()) << run.error;
  auto status = [&](const std::string& name) {
    // Zeroed first, so that a failed lstat leaves zeros to compare and not stray memory.
    struct stat st {};
    EXPECT_EQ(::lstat((out + "/" + name).c_str(), &st), 0) << name;
    return st;
  };
  // DOS times are UTC to the engine; a comment time stamp wins.
  EXPECT_EQ(status("dos.txt").st_mtime, 1557126490);      // 2019-05-06 07:08:10
  // The odd second shows where the time came from: DOS times count in steps of two seconds and
  // could not hold 05:06:07.
  EXPECT_EQ(status("comment.txt").st_mtime, 1614834367);  // 2021-03-04 05:06:07
  EXPECT_EQ(status("blank.txt").st_mtime, 1557126490);
  EXPECT_EQ(status("tool").st_mode & 07777, 0755u);
  // The recorded mode is 04755; the set-user-ID bit is dropped and the permission bits stay.
  EXPECT_EQ(status("setuid").st_mode & 07777, 0755u) << "no set-id bit from an archive";
  EXPECT_EQ(status("private").st_mode & 07777, 0600u);
  // This entry has the DOS read-only bit and no Unix mode, so it loses its write permissions. The
  // entry below has neither and gets 0644.
  EXPECT_EQ(status("readonly.txt").st_mode & 07777, 0444u);
  EXPECT_EQ(status("dos.txt").st_mode & 07777, 0644u);
  // Extracts into a second folder with attributes switched off: the same item that became 0755
  // above must now be 0644.
  run = test::Extract(tmp_ / "attrs.zip", out + "_plain",
                      [](TZipArchiver& z) { z.Options.SetAttributes = false; });
  EXPECT_EQ(::access((out + "_plain/tool").c_str(), F_OK), 0);
  struct stat st {};
  ::stat((out + "_plain/tool").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The comment time stamp form.
  int64_t ft = 0;
  EXPECT_TRUE(ParseModifiedComment("Modified: 2021-03-04 05:06:07 UTC", ft));
  // The result is in 100-nanosecond ticks since 1601. The seconds since 1970 are multiplied by
  // 10000000, and the ticks between 1601 and 1970 are added, which gives 132593079670000000.
  EXPECT_EQ(ft, 1614834367LL * 10000000 + 116444736000000000LL);
  // Each string breaks one rule of the form: a day its month doesn't have, a trailing space, hour
  // 25, slashes for hyphens, a letter in place of a digit, and no text at all.
  for (const char* bad : {"Modified: 2021-02-30 05:06:07 UTC", "Modified: 2021-03-04 05:06:07 UTC ",
                          "Modified: 2021-03-04 25:06:07 UTC", "Modified: 2021/03/04 05:06:07 UTC",
                          "Modified: 2021-03-04 05:06:0x UTC", ""}) {
    EXPECT_FALSE(ParseModifiedComment(bad, ft)) << bad;
  }
}

// First a table of modes against a file already on the disk, then the prompt with its three
// outcomes, then a folder standing where the file should go. All use the same archive with the
// single item f.txt.
TEST_F(ExtractTest, OverwriteModesDecideAboutExistingFiles) {
  Python(R"(
import zipfile
z = zipfile.ZipFile('one.zip', 'w')
z.writestr(zipfile.ZipInfo('f.txt', (2020, 1, 1, 12, 0, 0)), b'from the archive')
z.close()
)");
  const int64_t item_time = 1577880000;  // 2020-01-01 12:00:00 UTC
  struct Case {
    const char* what;
    TZFOverwriteMode mode;
    // The modification time given to the file on the disk. "If newer" replaces when the item is
    // newer than the file: a file at item_time - 100 is replaced, while one at item_time or later
    // stays. "If older" is the reverse, and equal times mean a skip in both modes.
    int64_t file_time;
    bool read_only;
    bool replace_read_only;
    bool replaced;
    // Counts only the skips decided by comparing times. The cases "never", "read-only kept" and
    // the unanswered prompt also leave the file alone but expect 0 here.
    int skipped_for_time;
  } cases[] = {
      {"always", omAlways, item_time + 100, false, true, true, 0},
      {"never", omNever, item_time - 100, false, true, false, 0},
      {"if newer, older file", omIfNewer, item_time - 100, false, true, true, 0},
      {"if newer, same time", omIfNewer, item_time, false, true, false, 1},
      {"if newer, newer file", omIfNewer, item_time + 100, false, true, false, 1},
      {"if older, newer file", omIfOlder, item_time + 100, false, true, true, 0},
      {"if older, same time", omIfOlder, item_time, false, true, false, 1},
      {"read-only kept", omAlways, item_time, true, false, false, 0},
      {"read-only replaced", omAlways, item_time, true, true, true, 0},
      {"prompt without handler", omPrompt, item_time, false, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = Out(c.what);
    // The path must match what Out(c.what) gives, so that the file lies exactly where the item
    // will be extracted.
    const std::string file = tmp_.Write("out_" + std::string(c.what) + "/f.txt", "on disk");
    // Access and modification time are both set, with zero nanoseconds, so the "same time" cases
    // are truly equal. This has to follow the write, which would set the time to now.
    const struct timespec times[2] = {{c.file_time, 0}, {c.file_time, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    // Made read-only last, after the content has been written.
    if (c.read_only) ::chmod(file.c_str(), 0444);
    // Starts at -1, a value no case expects, so a run that never reports its end fails the check
    // below.
    int32_t skipped = -1;
    const ExtractRun run = test::Extract(tmp_ / "one.zip", out, [&](TZipArchiver& z) {
      z.Options.OverwriteMode = c.mode;
      z.Options.ReplaceReadOnly = c.replace_read_only;
      z.OnOverallProgress = [&](TZFBaseArchiver* s, double, TZFProcessOperation,
                                TZFProgressPhase phase, bool&) {
        if (phase == ppEnd) skipped = s->TimeSkippedCount;
      };
    });
    // Leaving a file alone is a decision and not a failure, even for a prompt that has no handler
    // to ask.
    EXPECT_TRUE(run.failures.empty());
    EXPECT_EQ(test::ReadFile(file), c.replaced ? "from the archive" : "on disk");
    EXPECT_EQ(skipped, c.skipped_for_time);
  }
  // A prompt that confirms, and one that names another target inside.
  const std::string out = Out("prompt");
  tmp_.Write("out_prompt/f.txt", "on disk");
  test::Extract(tmp_ / "one.zip", out, [&](TZipArchiver& z) {
    z.Options.OverwriteMode = omPrompt;
    z.OnConfirmOverwrite = [&](TZFBaseArchiver*, const UnicodeString& source, UnicodeString& dest,
                               bool& confirm) {
      EXPECT_EQ(source, u"f.txt");
      // dest is passed by reference, and changing it redirects the item. The folder "renamed"
      // doesn't exist yet and has to be created, while the f.txt already there must keep its
      // content.
      dest = Utf8Decode(out + "/renamed/g.txt");
      confirm = true;
    };
  });
  EXPECT_EQ(test::ReadFile(out + "/f.txt"), "on disk");
  EXPECT_EQ(test::ReadFile(out + "/renamed/g.txt"), "from the archive");
  // A prompt answer that leads out is refused.
  const ExtractRun run = test::Extract(tmp_ / "one.zip", out, [&](TZipArchiver& z) {
    z.Options.OverwriteMode = omPrompt;
    z.OnConfirmOverwrite = [&](TZFBaseArchiver*, const UnicodeString&, UnicodeString& dest,
                               bool& confirm) {
      // out lies directly in the temporary folder, so this path resolves to escaped.txt beside it,
      // which is the place checked below.
      dest = Utf8Decode(out + "/../escaped.txt");
      confirm = true;
    };
  });
  EXPECT_TRUE(run.HasCode(19));
  EXPECT_FALSE(test::FileExists(tmp_ / "escaped.txt"));
  // A folder in the way is never replaced, in any mode.
  for (const TZFOverwriteMode mode : {omAlways, omIfOlder}) {
    const std::string folder = Out("folder" + std::to_string(mode));
    // Writing a file below f.txt makes f.txt itself a folder that is not empty.
    tmp_.Write("out_folder" + std::to_string(mode) + "/f.txt/inside.txt", "kept");
    const ExtractRun blocked = test::Extract(
        tmp_ / "one.zip", folder, [&](TZipArchiver& z) { z.Options.OverwriteMode = mode; });
    EXPECT_TRUE(blocked.HasCode(19)) << mode;
    EXPECT_EQ(test::ReadFile(folder + "/f.txt/inside.txt"), "kept");
    // Only inside.txt may be left; a temporary file from the blocked attempt would be counted too.
    EXPECT_EQ(Files(folder).size(), 1u);
  }
}

TEST_F(ExtractTest, TheItemSearchFindsByMaskAndAttributes) {
  // Each file's content is its own name, which makes the sizes predictable. The entries are
  // written in this order, and the searches below expect it back.
  Python(R"(
import zipfile
z = zipfile.ZipFile('names.zip', 'w')
for name in ('README', 'notes.', 'notes.txt', 'sub/', 'sub/a.txt', 'sub/deeper/b.TXT', 'c.dat'):
    z.writestr(name, b'' if name.endswith('/') else name.encode())
z.close()
)");
  TZipArchiver zip;
  zip.FileName = Utf8Decode(tmp_ / "names.zip");
  zip.OpenArchive();
  // Runs one whole search and joins the full names, each followed by a space, so one string checks
  // both the matches and their order. The recurse setting stays on the archiver until the next
  // call changes it.
  auto names = [&](const char16_t* mask, bool recurse = true) {
    zip.Options.Recurse = recurse;
    std::string out;
    TZFArchiveItem item;
    for (bool more = zip.FindFirst(mask, item); more; more = zip.FindNext(item)) {
      out += Utf8Encode(item.StoredPath + item.FileName) + " ";
    }
    return out;
  };
  EXPECT_EQ(names(u"*"), "README notes. notes.txt sub/ sub/a.txt sub/deeper/b.TXT c.dat ");
  // "*.*" matches names without a dot too, such as README and sub/.
  EXPECT_EQ(names(u"*.*"), names(u"*"));
  // "*." matches just the names that have no extension, and "notes." counts as one of them.
  EXPECT_EQ(names(u"*."), "README notes. sub/ ");
  // Letter case is ignored, which is why b.TXT is found.
  EXPECT_EQ(names(u"*.txt"), "notes.txt sub/a.txt sub/deeper/b.TXT ");
  EXPECT_EQ(names(u"*.txt", false), "notes.txt ");
  // A path in the mask picks the folder to search; without recursion sub/deeper stays out.
  EXPECT_EQ(names(u"sub/*.txt", false), "sub/a.txt ");
  EXPECT_EQ(names(u"c.dat", false), "c.dat ");
  EXPECT_EQ(names(u"C.DAT", false), "c.dat ");
  // A name's final "." is not compared.
  EXPECT_EQ(names(u"?otes.*"), "notes.txt ");
  TZFArchiveItem item;
  ASSERT_TRUE(zip.FindFirst(u"*", item, kDefaultSearchAttr, u"*.txt"));
  EXPECT_EQ(item.FileName, u"README");
  ASSERT_TRUE(zip.FindFirst(u"notes.txt", item));
  EXPECT_FALSE(item.Handle.HasWildcards);
  // The length of the text "notes.txt", which is the content of that entry.
  EXPECT_EQ(item.UncompressedSize, 9);
  ASSERT_TRUE(zip.FindFirst(u"n?tes.txt", item));
  EXPECT_TRUE(item.Handle.HasWildcards);
  // Folder items pass only when the search attributes allow folders.
  EXPECT_TRUE(TZFBaseArchiver::AttributesMatch(0x10, kDefaultSearchAttr));
  EXPECT_FALSE(TZFBaseArchiver::AttributesMatch(0x10, 0x20));
  // The first argument is the item's attributes, the second what the search allows. An item with
  // bit 0x02 is refused by a search that lacks it, while the next line shows that 0x01 and 0x20
  // pass even a search value of 0.
  EXPECT_FALSE(TZFBaseArchiver::AttributesMatch(0x02, 0x21));
  EXPECT_TRUE(TZFBaseArchiver::AttributesMatch(0x21, 0x00));
  zip.CloseArchive();
}

// One archive goes through the loop several times: refused calls, extraction steered by events,
// testing, deleting and updating. The order matters, since the delete and the update change
// loop.zip for the steps after them.
TEST_F(ExtractTest, TheProcessingLoopReportsAndCancels) {
  Sources();
  Python(R"(
import zipfile
with zipfile.ZipFile('loop.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    for name in ('readme.txt', 'sub/', 'sub/big.txt', 'sub/deep/noise.bin'):
        z.writestr(name, b'' if name.endswith('/') else open('src/' + name, 'rb').read())
)");
  const std::string zip = tmp_ / "loop.zip";
  // Closed archive and open update.
  {
    TZipArchiver z;
    try {
      z.ExtractFiles();
      // Reached only if nothing was thrown, so a call that wrongly succeeds is reported.
      ADD_FAILURE();
    } catch (const EZFException& e) {
      EXPECT_EQ(e.ErrorCode, 13);
    }
    z.FileName = Utf8Decode(zip);
    z.OpenArchive();
    z.BeginUpdate();
    try {
      z.ExtractFiles();
      ADD_FAILURE();
    } catch (const EZFException& e) {
      EXPECT_EQ(e.ErrorCode, 26);
    }
    // The update is dropped and not finished, because the steps below expect loop.zip with its
    // four items.
    z.CancelUpdate();
    z.CloseArchive();
  }
  // Not confirmed, not extracted by the filter, cancelled at the start of
  // the third item.
  std::vector<std::string> extracted;
  int started = 0;
  const ExtractRun run = test::Extract(zip, Out("loop"), [&](TZipArchiver& z) {
    z.OnConfirmProcessFile = [](TZFBaseArchiver*, const UnicodeString& name, TZFProcessOperation op,
                                bool& confirm) {
      EXPECT_EQ(op, poExtract);
      confirm = name != u"readme.txt";
    };
    z.OnExtractFile = [](TZFBaseArchiver*, UnicodeString& name, uint32_t&, const RawByteString&) {
      return name != u"sub/big.txt";
    };
    // The && counts start events only, and cancel turns true at the third. readme.txt was refused
    // before it started, so the starts are sub/ (1), sub/big.txt (2) and sub/deep/noise.bin (3),
    // where the loop stops.
    z.OnFileProgress = [&](TZFBaseArchiver*, const UnicodeString&, double, TZFProcessOperation,
                           TZFProgressPhase phase,
                           bool& cancel) { cancel = phase == ppStart && ++started == 3; };
    z.OnFileExtracted = [&](TZFBaseArchiver*, const UnicodeString& name, const RawByteString&) {
      extracted.push_back(Utf8Encode(name));
    };
  });
  EXPECT_TRUE(run.failures.empty());
  EXPECT_EQ(run.processed, 2);  // the folder "sub/" and the filtered file
  // The folder was processed and yet isn't listed, so this event is not raised for folders. An
  // uncancelled noise.bin would show up here.
  EXPECT_TRUE(extracted.empty());
  EXPECT_TRUE(Files(Out("loop")).empty());

  // Testing and deleting through the same loop.
  TZipArchiver z;
  z.FileName = Utf8Decode(zip);
  z.OpenArchive();
  z.SelectAllItems();
  z.ProcessSelectedItems(poTest, -1);
  EXPECT_EQ(z.FailedFileCount, 0);
  // The folder item counts as processed too, so the number equals all the items in the directory.
  EXPECT_EQ(z.ProcessedFileNo, z.DirManager()->Items.Count());
  z.BeginUpdate();
  z.SelectItems(u"*.bin", kDefaultSearchAttr, u"");
  z.ProcessSelectedItems(poDelete, -1);
  z.EndUpdate();
  z.CloseArchive();
  const auto listed = test::PyList(zip);
  // Of four items just the .bin one may go. A selection left over from SelectAllItems above would
  // have deleted the rest as well.
  EXPECT_EQ(listed.size(), 3u);
  for (const auto& e : listed) EXPECT_EQ(e.name.find("noise"), std::string::npos);
  EXPECT_EQ(test::PyTest(zip), "");
  // Items refreshed from the files of the same name in BaseDir.
  tmp_.Write("fresh/readme.txt", "refreshed text\n");
  {
    TZipArchiver u;
    u.FileName = Utf8Decode(zip);
    // Of the selected items BaseDir has a file for readme.txt alone; the others have nothing there
    // to be refreshed from.
    u.BaseDir = Utf8Decode(tmp_ / "fresh");
    u.OpenArchive();
    u.BeginUpdate();
    u.SelectAllItems();
    u.ProcessSelectedItems(poUpdate, -1);
    u.EndUpdate();
    u.CloseArchive();
  }
  EXPECT_EQ(Shell("unzip -p " + Q(zip) + " readme.txt").output, "refreshed text\n");
  EXPECT_EQ(test::PyTest(zip), "");
  // An empty archive extracts nothing.
  test::WriteBytes(tmp_ / "empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  const ExtractRun empty = test::Extract(tmp_ / "empty.zip", Out("empty"));
  EXPECT_EQ(empty.error, "");
  EXPECT_EQ(empty.processed, 0);
}

}  // namespace
}  // namespace vantorell

// Sudden death: the service program (its request-test build, whose fixed
// waits are shorter) is killed with SIGKILL at random moments while it
// saves its settings, copies a large file by a general request and writes
// checksum result files. After every kill the files under their final names
// are whole (the old or the new version, never a part), and the next start
// runs normally and finishes the work, with no clean-up by hand.
//
// VANTORELL_CRASH_KILLS sets the kills per scenario (default 20; 4 in the
// sanitizer builds, whose program starts slowly); VANTORELL_CRASH_SEED
// repeats a round. tests/crash/run runs a long round by hand.
#ifdef VANTORELL_REQUEST_PROGRAM

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <pugixml.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/program_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace vantorell {
namespace {

using test::FileExists;
using test::NowMs;
using test::ReadFile;
using test::TempDir;
namespace fs = std::filesystem;

int Kills() {
  if (const char* text = std::getenv("VANTORELL_CRASH_KILLS")) return std::max(1, std::atoi(text));
#ifdef VANTORELL_SANITIZED
  return 4;
#else
  return 20;
#endif
}

uint32_t Seed() {
  if (const char* text = std::getenv("VANTORELL_CRASH_SEED")) {
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
  }
  return std::random_device{}();
}

// Polls often: a kill is to land at a random moment of the work.
template <typename Predicate>
bool WaitUntil(Predicate done, int timeout_ms = 60000) {
  return test::WaitUntil(done, timeout_ms, std::chrono::microseconds(500));
}

// Path exists and was written at or after Since: a temporary file that a
// killed run left behind does not count as the next run's.
bool WrittenSince(const std::string& path, fs::file_time_type since) {
  std::error_code ec;
  const fs::file_time_type t = fs::last_write_time(path, ec);
  return !ec && t >= since;
}

// Writes a file as a client does: whole under another name, then renamed.
void PutFile(const std::string& path, const std::string& content) {
  const std::string temp = path + ".writing";
  {
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    ASSERT_NE(f, nullptr) << temp;
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    ASSERT_EQ(std::fclose(f), 0);
  }
  fs::rename(temp, path);
}

std::string SettingsXml(const std::string& values) {
  return "<?xml version=\"1.0\" encoding=\"ISO8859-1\"?>\n<XMLReg><Key "
         "Name=\"HKEY_LOCAL_MACHINE\"><Key Name=\"Software\"><Key Name=\"Vantorell\">" +
         values + "<Value Name=\"RemoteServiceFlag\" Type=\"2\">65536</Value>" +
         "</Key></Key></Key></XMLReg>\n";
}

// One round of kills: a home with its settings, a temporary folder and a
// request folder the settings watch.
class CrashTest : public testing::Test {
 protected:
  void SetUp() override {
    seed_ = Seed();
    rng_.seed(seed_);
    fs::create_directories(dir_ / "temp");
    fs::create_directories(dir_ / "requests");
    fs::create_directories(dir_ / "home/.Vantorell");
  }

  std::string SettingsFile() const { return dir_ / "home/.Vantorell/VantorellRemoteService.xml"; }
  std::string InFolder(const std::string& name) const { return dir_ / ("requests/" + name); }
  void WatchRequestFolder() {
    PutFile(SettingsFile(), SettingsXml("<Value Name=\"WatchFoldersForChecksumming\" Type=\"2\">" +
                                        (dir_ / "requests") + "\n</Value>"));
  }

  std::unique_ptr<test::ProgramProcess> Start() {
    return std::make_unique<test::ProgramProcess>(
        VANTORELL_REQUEST_PROGRAM, std::vector<std::string>{}, dir_ / "home", dir_ / "temp");
  }
  // Waits until the program runs (its web server and main loop are up): the
  // start after a kill needs no clean-up by hand.
  void ExpectRuns(test::ProgramProcess& program) {
    EXPECT_NE(program.WaitUntilRunning(60000), 0) << "seed " << seed_ << "\n" << program.Output();
  }
  void Kill(test::ProgramProcess& program) {
    program.Signal(SIGKILL);
    EXPECT_NE(program.Wait(60000), -1);
  }
  // "q" on the console: the program ends normally.
  void Stop(test::ProgramProcess& program) {
    ASSERT_TRUE(program.Type("q\n"));
    EXPECT_EQ(program.Wait(60000), 0) << program.Output();
  }
  // Waits (polling often: the console output lags) until Started holds,
  // then a random time below Max_ms.
  template <typename Predicate>
  void WaitThenPause(test::ProgramProcess& program, Predicate started, int max_ms) {
    EXPECT_TRUE(WaitUntil(started, 60000)) << "seed " << seed_ << "\n" << program.Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(RandomBelow(max_ms)));
  }
  int RandomBelow(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  // Drops a request as a client does (under "$$$" first) unless it waits.
  void DropRequest(const std::string& name, const std::string& text) {
    if (FileExists(InFolder(name))) return;
    PutFile(InFolder("$$$" + name), text);
    fs::rename(InFolder("$$$" + name), InFolder(name));
  }

  TempDir dir_;
  uint32_t seed_ = 0;
  std::mt19937 rng_;
};

// ---- Settings saves ----

// The form values of save number I; every field tells I.
std::string SettingsForm(int i) {
  return "watchfolders=" + test::UrlEncode("/k/" + std::to_string(i)) +
         "&watchchecksumfolders=&maxlistingthreads=" + std::to_string(1 + i % 10) +
         "&maxchecksummingthreads=" + std::to_string(1 + i % 8) +
         "&DeleteListingFilesOlderThanMinutes=" + std::to_string(1000 + i);
}

// The save number the settings file holds; -1 when it cannot be parsed or
// its fields belong to different saves.
int SavedIndex(const std::string& file, std::string& why) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_file(file.c_str());
  if (!parsed) {
    why = std::string("does not parse: ") + parsed.description();
    return -1;
  }
  std::map<std::string, std::string> values;
  for (pugi::xpath_node v : doc.select_nodes("//Key[@Name='Vantorell']/Value")) {
    values[v.node().attribute("Name").value()] = v.node().text().get();
  }
  const std::string folder = values["WatchFoldersForZIPPackages"];
  if (folder.rfind("/k/", 0) != 0) {
    why = "holds no saved folder: " + folder;
    return -1;
  }
  const int i = std::atoi(folder.c_str() + 3);
  if (values["DeleteListingFilesOlderThanMinutes"] != std::to_string(1000 + i) ||
      values["RemSrvScanningThreads"] != std::to_string(1 + i % 10) ||
      values["MaxParallelMD5s"] != std::to_string(1 + i % 8)) {
    why = "mixes two saves";
    return -1;
  }
  return i;
}

TEST_F(CrashTest, SettingsSavesSurviveKills) {
  PutFile(SettingsFile(),
          SettingsXml("<Value Name=\"WatchFoldersForZIPPackages\" Type=\"2\">/k/0\n</Value>"
                      "<Value Name=\"DeleteListingFilesOlderThanMinutes\" Type=\"1\">1000</Value>"
                      "<Value Name=\"RemSrvScanningThreads\" Type=\"1\">1</Value>"
                      "<Value Name=\"MaxParallelMD5s\" Type=\"1\">1</Value>"));
  int next = 1;  // the number of the next save
  int confirmed = 0;
  int newest_kept = 0;  // kills after which the file held the last save sent
  const int kills = Kills();
  for (int k = 0; k < kills && !HasFailure(); ++k) {
    auto program = Start();
    const int port = program->WaitUntilRunning(60000);
    ASSERT_NE(port, 0) << "seed " << seed_ << "\n" << program->Output();
    std::atomic<int> sent{next - 1};
    std::atomic<int> saved{confirmed};
    std::atomic<bool> stop{false};
    std::thread client([&] {
      for (int i = next; !stop.load(); ++i) {
        sent.store(i);
        const test::HttpReply reply = test::HttpPostForm(port, "/submit.php", SettingsForm(i));
        if (reply.status == 0) break;
        if (reply.body.find("Configuration Saved") != std::string::npos) saved.store(i);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + RandomBelow(250)));
    Kill(*program);
    stop.store(true);
    client.join();
    std::string why;
    const int held = SavedIndex(SettingsFile(), why);
    ASSERT_GE(held, 0) << "kill " << k << ", seed " << seed_ << ": the settings file " << why;
    // A save the page confirmed is on the disk; nothing newer than was sent.
    EXPECT_GE(held, saved.load()) << "seed " << seed_;
    EXPECT_LE(held, sent.load()) << "seed " << seed_;
    if (held == sent.load()) ++newest_kept;
    confirmed = held;
    next = sent.load() + 1;
  }
  // The next start reads the last save and saves normally.
  auto program = Start();
  const int port = program->WaitUntilRunning(60000);
  ASSERT_NE(port, 0) << program->Output();
  EXPECT_NE(
      test::HttpPostForm(port, "/submit.php", SettingsForm(next)).body.find("Configuration Saved"),
      std::string::npos);
  Stop(*program);
  std::string why;
  EXPECT_EQ(SavedIndex(SettingsFile(), why), next) << why;
  std::printf("settings: %d kills among %d saves, %d of them with the last save sent whole\n",
              kills, next, newest_kept);
}

// ---- A large copy by a general request ----

TEST_F(CrashTest, LargeCopySurvivesKills) {
  WatchRequestFolder();
  // 48 MiB that differ everywhere, and an old target.
  std::string source(48 << 20, '\0');
  std::mt19937_64 fill(seed_);
  for (size_t i = 0; i + 8 <= source.size(); i += 8) {
    const uint64_t v = fill();
    std::memcpy(&source[i], &v, 8);
  }
  const std::string old_target = "the old copy, whole";
  PutFile(InFolder("big.bin"), source);
  PutFile(InFolder("copy.bin"), old_target);
  const std::string request = "Vantorell.generalrequest$$copy";
  const std::string text = "FROM:big.bin\nCOPY:copy.bin\n";
  const std::string temp = InFolder(".copy.bin.tmp");  // the copy before it is whole
  fs::file_time_type started;
  // The copy has begun: its temporary file was seen, or (on a busy machine
  // the whole copy can fall between two looks) the request is answered
  // already, so that the kill comes after a whole copy.
  auto copying = [&] { return WrittenSince(temp, started) || !FileExists(InFolder(request)); };

  // How long a copy takes here: the kills fall within that time.
  int64_t copy_ms = 0;
  {
    DropRequest(request, text);
    started = fs::file_time_type::clock::now();
    auto program = Start();
    ExpectRuns(*program);
    ASSERT_TRUE(WaitUntil(copying)) << program->Output();
    const int64_t start = NowMs();
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(fs::symlink_status(temp)); }))
        << program->Output();
    copy_ms = NowMs() - start;
    ASSERT_TRUE(WaitUntil([&] { return !FileExists(InFolder(request)); })) << program->Output();
    Stop(*program);
    ASSERT_TRUE(ReadFile(InFolder("copy.bin")) == source);
    PutFile(InFolder("copy.bin"), old_target);
  }

  const int kills = Kills();
  int whole_copies = 0;
  // The kills spread over the copy: the time after its start within which
  // they fall shrinks after a kill that came too late and grows otherwise.
  int window = static_cast<int>(copy_ms) + 2;
  for (int k = 0; k < kills && !HasFailure(); ++k) {
    DropRequest(request, text);
    started = fs::file_time_type::clock::now();
    auto program = Start();
    WaitThenPause(*program, copying, window);
    Kill(*program);
    const std::string target = ReadFile(InFolder("copy.bin"));
    ASSERT_TRUE(target == old_target || target == source)
        << "kill " << k << ", seed " << seed_ << ": the target holds " << target.size()
        << " bytes of neither version";
    if (target == source) {
      // Made old again, so that the next kill can tell a part from the whole.
      ++whole_copies;
      PutFile(InFolder("copy.bin"), old_target);
      window = std::max(2, window * 3 / 4);
    } else {
      window = window * 9 / 8 + 1;
    }
  }
  // The next start finishes the request; a temporary file left by a kill is
  // never taken for the copy, and none is left at the end.
  DropRequest(request, text);
  auto program = Start();
  ExpectRuns(*program);
  EXPECT_TRUE(WaitUntil([&] { return !FileExists(InFolder(request)); })) << program->Output();
  Stop(*program);
  EXPECT_TRUE(ReadFile(InFolder("copy.bin")) == source);
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
  std::printf("copy of %lld ms: %d kills, %d of them after a whole copy\n",
              static_cast<long long>(copy_ms), kills, whole_copies);
}

// ---- Checksum result files ----

TEST_F(CrashTest, ChecksumResultsSurviveKills) {
  WatchRequestFolder();
  std::mt19937 fill(seed_);
  std::string lines;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "data" + std::to_string(i) + ".bin";
    std::string content(static_cast<size_t>(fill() % (2 << 20)), '\0');
    for (char& c : content) c = static_cast<char>(fill());
    PutFile(InFolder(name), content);
    names.push_back(name);
    lines += name + "\n";
  }
  const std::string request = "Vantorell.checksumrequest$$sums";
  auto results = [&] {
    std::map<std::string, std::string> found;
    for (const std::string& name : names) {
      if (FileExists(InFolder(name + ".VantorellMD5"))) {
        found[name] = ReadFile(InFolder(name + ".VantorellMD5"));
      }
    }
    return found;
  };
  auto remove_results = [&] {
    for (const std::string& name : names) fs::remove(InFolder(name + ".VantorellMD5"));
  };

  // Results of the first line are being made.
  fs::file_time_type started;
  auto answering = [&] {
    return WrittenSince(InFolder("." + names[0] + ".VantorellMD5.tmp"), started) ||
           WrittenSince(InFolder(names[0] + ".VantorellMD5"), started);
  };

  // The reference: one run to the end, and how long it takes.
  std::map<std::string, std::string> reference;
  int64_t answer_ms = 0;
  {
    DropRequest(request, lines);
    started = fs::file_time_type::clock::now();
    auto program = Start();
    ExpectRuns(*program);
    ASSERT_TRUE(WaitUntil(answering)) << program->Output();
    const int64_t start = NowMs();
    ASSERT_TRUE(WaitUntil([&] { return !FileExists(InFolder(request)); })) << program->Output();
    answer_ms = NowMs() - start;
    Stop(*program);
    reference = results();
    ASSERT_EQ(reference.size(), names.size());
    remove_results();
  }

  const int kills = Kills();
  size_t partial = 0;
  for (int k = 0; k < kills && !HasFailure(); ++k) {
    DropRequest(request, lines);
    started = fs::file_time_type::clock::now();
    auto program = Start();
    WaitThenPause(*program, answering, static_cast<int>(answer_ms * 3 / 2 + 1));
    Kill(*program);
    const auto found = results();
    for (const auto& [name, digests] : found) {
      ASSERT_EQ(digests, reference[name])
          << "kill " << k << ", seed " << seed_ << ": the result of " << name << " is not whole";
    }
    if (found.size() < names.size()) ++partial;
    // The request goes only after every result is whole (and flushed).
    if (!FileExists(InFolder(request))) {
      ASSERT_EQ(found.size(), names.size())
          << "kill " << k << ", seed " << seed_ << ": the request went before its results";
      remove_results();
    }
  }
  // The next start answers every line whole.
  DropRequest(request, lines);
  auto program = Start();
  ExpectRuns(*program);
  EXPECT_TRUE(WaitUntil([&] { return !FileExists(InFolder(request)); })) << program->Output();
  Stop(*program);
  EXPECT_EQ(results(), reference);
  std::printf("checksums of %lld ms: %d kills, %zu of them with some results still missing\n",
              static_cast<long long>(answer_ms), kills, partial);
}

}  // namespace
}  // namespace vantorell

#endif  // VANTORELL_REQUEST_PROGRAM

// The real program against clients that mean harm, on the network and on the
// machine, and its stop from every state it can be in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/program_process.h"
#include "support/temp_dir.h"

namespace vantorell {
namespace {

using test::TempDir;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How long a stop may take in these tests: the service stops within a
// second; the rest is room for a loaded machine and the sanitizer builds.
constexpr int kStopBoundMs = 5000;

std::string SettingsFile(const std::string& values) {
  return "<?xml version=\"1.0\" encoding=\"ISO8859-1\"?>\n<XMLReg><Key "
         "Name=\"HKEY_LOCAL_MACHINE\"><Key Name=\"Software\"><Key Name=\"Vantorell\">" +
         values + "</Key></Key></Key></XMLReg>\n";
}

// A poll interval of Seconds (the high 16 bits of the flag).
std::string PollSecondsValue(int seconds) {
  return "<Value Name=\"RemoteServiceFlag\" Type=\"2\">" + std::to_string(seconds * 65536) +
         "</Value>";
}

// The service program with a home and a temporary folder of its own below
// Dir, started with the settings Values.
class Service : public test::ProgramProcess {
 public:
  Service(const TempDir& dir, const std::string& values)
      : ProgramProcess(VANTORELL_SERVICE_PROGRAM, {}, Prepared(dir, values), dir / "temp"),
        temp_(dir / "temp") {}

  const std::string& Temp() const { return temp_; }
  // SIGTERM; the milliseconds until the program ended (-1: not within the
  // bound), with its exit code in Code.
  int64_t StopBySignal(int& code) {
    const int64_t start = NowMs();
    Signal(SIGTERM);
    code = Wait(kStopBoundMs);
    return code < 0 ? -1 : NowMs() - start;
  }

 private:
  static std::string Prepared(const TempDir& dir, const std::string& values) {
    mkdir((dir / "temp").c_str(), 0700);
    dir.Write("home/.Vantorell/VantorellRemoteService.xml", SettingsFile(values));
    return dir / "home";
  }

  std::string temp_;
};

TEST(HostileClientsTest, AStopNeverWaitsOutThePollInterval) {
  TempDir dir;
  Service service(dir, PollSecondsValue(30));
  ASSERT_GT(service.WaitUntilRunning(15000), 0) << service.Output();
  // The action thread is in its first 30-second wait.
  ASSERT_TRUE(service.WaitForOutput(" Running\n", 15000)) << service.Output();
  int code = -1;
  const int64_t took = service.StopBySignal(code);
  RecordProperty("stop_ms", static_cast<int>(took));
  EXPECT_GE(took, 0) << service.Output();
  EXPECT_EQ(code, 0) << service.Output();
  EXPECT_NE(service.Output().find("Remote Service v11.14.0 STOPPED."), std::string::npos);
}

}  // namespace
}  // namespace vantorell

// The service program for the end-to-end tests of the request handling: the
// program itself, with every fixed wait of the request handling (the action
// thread's start delay, the poll interval, the retries) twenty times
// shorter, so that a test sees many poll cycles and whole retry rounds in
// seconds, and listings that split after as few as 10 entries (100,000 in
// the program), so that a small tree gives several parts. The age rules (one
// hour, one minute) are file times that the tests set.
#include <chrono>
#include <thread>

#include "service/application.h"
#include "service/listing_request.h"
#include "service/request_support.h"

namespace {

void ShortSleep(int64_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds / 20));
}

}  // namespace

int main(int argc, char** argv) {
  vantorell::RequestTiming.Sleep = &ShortSleep;
  vantorell::MinimumSplitAfter = 10;
  return vantorell::RunVantorellRemoteService(argc, argv);
}

/*
 * Swaps the global Application pointer on construction and restores it on destruction, so nested
 * instances must end in reverse order.
 */
#include "support/test_application.h"

namespace vantorell::test {

CountingApplication::CountingApplication() : previous_(Application.exchange(this)) {}

CountingApplication::~CountingApplication() { Application.store(previous_); }

void CountingApplication::ProcessMessages() {
  TRkCustomApplication::ProcessMessages();
  passes_.fetch_add(1);
  if (AfterPass != nullptr) AfterPass();
}

}  // namespace vantorell::test

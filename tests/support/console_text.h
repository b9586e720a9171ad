#pragma once
// Console output with its time stamps made comparable: every line that
// starts with a time "dd:dd:dd " gets "hh:nn:ss " there instead.
#include <string>

namespace vantorell::test {

std::string MaskTimes(const std::string& text);

}  // namespace vantorell::test

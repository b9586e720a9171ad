#pragma once
// Helpers for a program's console output: its time stamps made comparable,
// and how often a text appears in it.
#include <cstddef>
#include <string>

namespace vantorell::test {

// Every line that starts with a time "dd:dd:dd " gets "hh:nn:ss " there
// instead.
std::string MaskTimes(const std::string& text);
// How often Part appears in Text (overlapping appearances count each).
size_t Occurrences(const std::string& text, const std::string& part);

}  // namespace vantorell::test

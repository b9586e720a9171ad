#pragma once
// The text of a settings file for the program under test: its values below
// the product's key, in the layout the program reads and writes.
#include <cstdint>
#include <string>

namespace vantorell::test {

// A settings file holding Values (<Value> elements, see below).
inline std::string SettingsFileText(const std::string& values) {
  return "<?xml version=\"1.0\" encoding=\"ISO8859-1\"?>\n<XMLReg><Key "
         "Name=\"HKEY_LOCAL_MACHINE\"><Key Name=\"Software\"><Key Name=\"Vantorell\">" +
         values + "</Key></Key></Key></XMLReg>\n";
}

// One value: a text (type 2) or a number (type 1). Text goes in as it is:
// the caller escapes what XML needs escaped.
inline std::string TextSetting(const std::string& name, const std::string& text) {
  return "<Value Name=\"" + name + "\" Type=\"2\">" + text + "</Value>";
}
inline std::string NumberSetting(const std::string& name, int64_t value) {
  return "<Value Name=\"" + name + "\" Type=\"1\">" + std::to_string(value) + "</Value>";
}

}  // namespace vantorell::test

#pragma once
// The entries of a ZIP archive as Python's zipfile reads them (in archive
// order), after zipfile's own check of every entry. Throws
// std::runtime_error when Python cannot read the archive.
#include <string>
#include <utility>
#include <vector>

namespace vantorell::test {

std::vector<std::pair<std::string, std::string>> ZipEntries(const std::string& zip);

}  // namespace vantorell::test

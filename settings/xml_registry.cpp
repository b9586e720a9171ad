#include "settings/xml_registry.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "foundation/console.h"
#include "foundation/critical_section.h"
#include "foundation/descriptor_io.h"
#include "foundation/exceptions.h"
#include "foundation/final_file.h"
#include "settings/stored_passwords.h"
#include "system/file_api.h"

namespace vantorell {

namespace {

// Some value of the document holds a password in its stored form.
bool HoldsStoredPassword(const pugi::xml_document& document) {
  std::vector<pugi::xml_node> pending{document.document_element()};
  while (!pending.empty()) {
    const pugi::xml_node n = pending.back();
    pending.pop_back();
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      if (std::strcmp(c.name(), "Value") == 0 && IsEncryptedPassword(c.child_value())) return true;
      pending.push_back(c);
    }
  }
  return false;
}

// Says once per settings file that its mode was narrowed.
void TellNarrowedMode(const RawByteString& file_name) {
  static std::mutex told_lock;
  static std::set<RawByteString> told;
  {
    TRkLockGuard guard(told_lock);
    if (!told.insert(file_name).second) return;
  }
  WriteConsoleLine("The settings file " + file_name +
                   " holds stored passwords: it is saved with mode 0600 (readable by its owner "
                   "only) in place of the mode it had");
}

constexpr const char* kEmptyTemplate =
    "<?xml version=\"1.0\" encoding=\"ISO8859-1\"?>\n<XMLReg>\n</XMLReg>\n";

// Whitespace-only text is kept when it is an element's only child (a string
// value of blanks), and line ends and attribute whitespace stay as stored so
// that values round-trip byte for byte.
constexpr unsigned kParseOptions = (pugi::parse_default | pugi::parse_ws_pcdata_single) &
                                   ~pugi::parse_eol & ~pugi::parse_wconv_attribute;

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool IsTextNode(pugi::xml_node n) {
  return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
}

// The encoding that the XML declaration names, upper-cased without "-"/"_";
// empty when there is none.
RawByteString DeclaredEncoding(const RawByteString& content) {
  if (content.compare(0, 5, "<?xml") != 0) return "";
  const size_t end = content.find("?>");
  if (end == RawByteString::npos) return "";
  const RawByteString decl = content.substr(0, end);
  size_t p = decl.find("encoding");
  if (p == RawByteString::npos) return "";
  p = decl.find_first_of("\"'", p);
  if (p == RawByteString::npos) return "";
  const size_t q = decl.find(decl[p], p + 1);
  if (q == RawByteString::npos) return "";
  RawByteString name;
  for (size_t i = p + 1; i < q; ++i) {
    if (decl[i] != '-' && decl[i] != '_') name += AsciiUpper(decl[i]);
  }
  return name;
}

RawByteString ErrnoText(int err) { return std::strerror(err); }

class StringWriter : public pugi::xml_writer {
 public:
  void write(const void* data, size_t size) override {
    out.append(static_cast<const char*>(data), size);
  }
  RawByteString out;
};

// Settings files nest a few keys deep; a hand-made document nested deeper
// than this is refused as unreadable (saving one indents every line by its
// depth, which grows with the square of the depth).
constexpr int kMaxDocumentDepth = 64;

// The depth of the deepest element below Node (iterative: a document may be
// nested as deep as it likes).
int DocumentDepth(pugi::xml_node node, int limit) {
  int depth = 0;
  int deepest = 0;
  pugi::xml_node n = node.first_child();
  if (!n) return 0;
  depth = 1;
  while (n && depth > 0) {
    deepest = std::max(deepest, depth);
    if (deepest > limit) return deepest;
    if (n.first_child()) {
      n = n.first_child();
      ++depth;
      continue;
    }
    while (n && !n.next_sibling() && depth > 0) {
      n = n.parent();
      --depth;
    }
    if (depth > 0 && n) n = n.next_sibling();
  }
  return deepest;
}

}  // namespace

bool SameNameAsciiCI(const char* a, const RawByteString& b) {
  const size_t n = std::strlen(a);
  if (n != b.size()) return false;
  for (size_t i = 0; i < n; ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

TXmlRegistry::TXmlRegistry(const RawByteString& file_name) : file_name_(file_name) {
  if (!file_name_.empty()) {
    Load();
  } else {
    CreateEmptyDoc();
    ResetState();
  }
}

TXmlRegistry::~TXmlRegistry() = default;

void TXmlRegistry::SetFileName(const RawByteString& file_name) {
  if (file_name == file_name_) return;
  file_name_ = file_name;
  Flush();
}

RawByteString TXmlRegistry::NormalizeKey(const RawByteString& key) {
  RawByteString s = key;
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  if (!s.empty()) {
    if (s.back() != '/') s += '/';
    if (s.front() != '/') s.insert(s.begin(), '/');
  }
  return s;
}

void TXmlRegistry::SetRootKey(const RawByteString& name) {
  RawByteString s = NormalizeKey(name);
  if (s.size() > 1 && s.front() == '/') s.erase(0, 1);
  root_key_ = s;
  current_element_ = pugi::xml_node();
  current_key_.clear();
}

pugi::xml_node TXmlRegistry::FindSubKey(pugi::xml_node parent, const RawByteString& name) const {
  for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element && std::strcmp(n.name(), "Key") == 0 &&
        SameNameAsciiCI(n.attribute("Name").value(), name)) {
      return n;
    }
  }
  return pugi::xml_node();
}

pugi::xml_node TXmlRegistry::CreateSubKey(pugi::xml_node parent, const RawByteString& name) {
  pugi::xml_node n = parent.append_child("Key");
  if (!n) return n;
  n.append_attribute("Name").set_value(name.c_str());
  dirty_ = true;
  return n;
}

pugi::xml_node TXmlRegistry::FindKey(const RawByteString& path, bool allow_create,
                                     RawByteString* key_text) {
  if (path.empty()) return pugi::xml_node();
  RawByteString rest = NormalizeKey(path);
  if (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  pugi::xml_node node;
  RawByteString text;
  if (current_element_) {
    node = current_element_;
    text = current_key_;
  } else {
    node = document_.document_element();
    rest = root_key_ + rest;
  }
  if (!node) return pugi::xml_node();
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t slash = rest.find('/', pos);
    if (slash == RawByteString::npos) slash = rest.size();
    const RawByteString component = rest.substr(pos, slash - pos);
    pos = slash + 1;
    pugi::xml_node next = FindSubKey(node, component);
    if (!next && allow_create) next = CreateSubKey(node, component);
    if (!next) return pugi::xml_node();
    node = next;
    text += component + "/";
  }
  if (key_text) *key_text = text;
  return node;
}

bool TXmlRegistry::SetKey(const RawByteString& path, bool allow_create) {
  RawByteString text;
  pugi::xml_node node = FindKey(path, allow_create, &text);
  if (node) {
    current_element_ = node;
    current_key_ = text;
  }
  MaybeFlush();
  return static_cast<bool>(node);
}

bool TXmlRegistry::KeyExists(const RawByteString& path) {
  return static_cast<bool>(FindKey(path, false, nullptr));
}

bool TXmlRegistry::CreateKey(const RawByteString& path) {
  const bool ok = static_cast<bool>(FindKey(path, true, nullptr));
  MaybeFlush();
  return ok;
}

bool TXmlRegistry::DeleteKey(const RawByteString& path) {
  pugi::xml_node node = FindKey(path, false, nullptr);
  if (!node || node == document_.document_element()) return false;
  // Deleting the open key (or a key above it) leaves no key open.
  for (pugi::xml_node n = current_element_; n; n = n.parent()) {
    if (n == node) {
      current_element_ = pugi::xml_node();
      current_key_.clear();
      break;
    }
  }
  node.parent().remove_child(node);
  dirty_ = true;
  MaybeFlush();
  return true;
}

pugi::xml_node TXmlRegistry::FindValueKey(const RawByteString& name) const {
  if (!current_element_) return pugi::xml_node();
  for (pugi::xml_node n = current_element_.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element && std::strcmp(n.name(), "Value") == 0 &&
        SameNameAsciiCI(n.attribute("Name").value(), name)) {
      return n;
    }
  }
  return pugi::xml_node();
}

pugi::xml_node TXmlRegistry::CreateValueKey(const RawByteString& name) {
  if (!current_element_) return pugi::xml_node();
  pugi::xml_node n = current_element_.append_child("Value");
  if (!n) return n;
  n.append_attribute("Name").set_value(name.c_str());
  n.append_child(pugi::node_pcdata);
  dirty_ = true;
  return n;
}

bool TXmlRegistry::ValueExists(const RawByteString& name) {
  return static_cast<bool>(FindValueKey(name));
}

namespace {

int TypeOf(pugi::xml_node value) {
  const char* t = value.attribute("Type").value();
  const bool negative = *t == '-';
  if (negative) ++t;
  if (*t == '\0') return 0;
  int v = 0;
  for (const char* p = t; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    if (v < 100000) v = v * 10 + (*p - '0');
  }
  return negative ? -v : v;
}

// The data of a value of a known type.
RawByteString DecodeData(int type, const char* text) {
  switch (type) {
    case kXmlRegDWord: {
      const uint32_t v = TXmlRegistry::DWordFromText(text);
      RawByteString out(4, '\0');
      for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
      return out;
    }
    case kXmlRegString:
      return text;
    case kXmlRegBinary: {
      RawByteString out;
      TXmlRegistry::HexToBuf(text, out);
      return out;
    }
    default:
      return "";
  }
}

}  // namespace

uint32_t TXmlRegistry::DWordFromText(const char* text) {
  const char* p = text;
  bool negative = false;
  if (*p == '-' || *p == '+') {
    negative = *p == '-';
    ++p;
  }
  if (*p == '\0') return 0;
  // Accumulate the magnitude as unsigned; the range check keeps the signed
  // 64-bit limits (9223372036854775807, and one more for a negative number).
  uint64_t v = 0;
  const uint64_t limit = negative ? (uint64_t{1} << 63) : ((uint64_t{1} << 63) - 1);
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    const uint64_t d = static_cast<uint64_t>(*p - '0');
    if (v > (limit - d) / 10) return 0;
    v = v * 10 + d;
  }
  if (negative) v = ~v + 1;
  return static_cast<uint32_t>(v & 0xFFFFFFFFu);
}

RawByteString TXmlRegistry::BufToHex(const void* buffer, int size) {
  static const char kDigits[] = "0123456789ABCDEF";
  const auto* b = static_cast<const unsigned char*>(buffer);
  RawByteString out;
  out.reserve(size > 0 ? static_cast<size_t>(size) * 2 : 0);
  for (int i = 0; i < size; ++i) {
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 15];
  }
  return out;
}

int TXmlRegistry::HexToBuf(const RawByteString& text, RawByteString& bytes) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  bytes.assign(text.size() / 2, '\0');
  int bad = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      ++bad;
      continue;
    }
    bytes[i] = static_cast<char>(hi * 16 + lo);
  }
  return bad;
}

bool TXmlRegistry::GetValueInfo(const RawByteString& name, int& type, int& size) {
  type = 0;
  size = 0;
  pugi::xml_node value = FindValueKey(name);
  if (!value || !IsTextNode(value.first_child())) return false;
  const int t = TypeOf(value);
  if (t < 0 || t > 3) return true;
  type = t;
  switch (t) {
    case kXmlRegDWord:
      size = 4;
      break;
    case kXmlRegString:
      size = static_cast<int>(std::strlen(value.first_child().value()));
      break;
    case kXmlRegBinary:
      size = static_cast<int>(std::strlen(value.first_child().value()) / 2);
      break;
    default:
      size = 0;
  }
  return true;
}

bool TXmlRegistry::GetValueBytes(const RawByteString& name, int& type, RawByteString& data) {
  pugi::xml_node value = FindValueKey(name);
  if (!value || !IsTextNode(value.first_child())) return false;
  const int t = TypeOf(value);
  if (t < 0 || t > 3) return false;
  type = t;
  data = DecodeData(t, value.first_child().value());
  return true;
}

bool TXmlRegistry::GetValueData(const RawByteString& name, int& type, void* buffer, int& size) {
  RawByteString data;
  if (!GetValueBytes(name, type, data)) return false;
  const size_t room = size > 0 ? static_cast<size_t>(size) : 0;
  if (buffer && room > 0) std::memcpy(buffer, data.data(), std::min(room, data.size()));
  size = static_cast<int>(data.size());
  return true;
}

bool TXmlRegistry::SetValueData(const RawByteString& name, int type, const void* buffer, int size) {
  pugi::xml_node value = FindValueKey(name);
  if (!value) value = CreateValueKey(name);
  if (!value) return false;
  pugi::xml_attribute type_attr = value.attribute("Type");
  if (!type_attr) type_attr = value.append_attribute("Type");
  type_attr.set_value(type);
  pugi::xml_node text = value.first_child();
  if (!IsTextNode(text) || text.next_sibling()) {
    // A value element left empty (by hand, or saved with empty data), or
    // holding anything besides one text, takes the new data as its only
    // child: otherwise it could never be saved again, or its old rest
    // (text beyond a comment) would join the new data when read back.
    while (value.first_child()) value.remove_child(value.first_child());
    text = value.append_child(pugi::node_pcdata);
    if (!text) return false;
  }
  const auto* bytes = static_cast<const char*>(buffer);
  const size_t n = (bytes && size > 0) ? static_cast<size_t>(size) : 0;
  RawByteString encoded;
  switch (type) {
    case kXmlRegDWord: {
      uint32_t v = 0;
      for (size_t i = 0; i < 4 && i < n; ++i) {
        v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
      }
      encoded = std::to_string(v);
      break;
    }
    case kXmlRegString:
      encoded.assign(bytes ? bytes : "", n);
      break;
    case kXmlRegBinary:
      encoded = BufToHex(bytes, static_cast<int>(n));
      break;
    default:
      break;
  }
  text.set_value(encoded.c_str());
  dirty_ = true;
  MaybeFlush();
  return true;
}

bool TXmlRegistry::DeleteValue(const RawByteString& name) {
  pugi::xml_node value = FindValueKey(name);
  if (!value) return false;
  // Every element of the name goes: a later one that reading passed over
  // (a duplicate in a file edited by hand) must not come back in its place.
  for (; value; value = FindValueKey(name)) current_element_.remove_child(value);
  dirty_ = true;
  MaybeFlush();
  return true;
}

bool TXmlRegistry::RenameValue(const RawByteString& old_name, const RawByteString& new_name) {
  pugi::xml_node value = FindValueKey(old_name);
  if (!value) return false;
  value.attribute("Name").set_value(new_name.c_str());
  dirty_ = true;
  MaybeFlush();
  return true;
}

int TXmlRegistry::GetValueSize(const RawByteString& name) {
  int type = 0, size = 0;
  if (!ValueExists(name)) return -1;
  GetValueInfo(name, type, size);
  return size;
}

int TXmlRegistry::GetValueType(const RawByteString& name) {
  int type = 0, size = 0;
  GetValueInfo(name, type, size);
  return type;
}

std::vector<RawByteString> TXmlRegistry::GetSubKeyNames() const {
  std::vector<RawByteString> names;
  pugi::xml_node parent = current_element_;
  for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element && std::strcmp(n.name(), "Key") == 0) {
      names.emplace_back(n.attribute("Name").value());
    }
  }
  return names;
}

std::vector<RawByteString> TXmlRegistry::GetValueNames() const {
  std::vector<RawByteString> names;
  for (pugi::xml_node n = current_element_.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element && std::strcmp(n.name(), "Value") == 0) {
      names.emplace_back(n.attribute("Name").value());
    }
  }
  return names;
}

int TXmlRegistry::GetMaxValueDataSize() {
  int longest = 0;
  for (const RawByteString& name : GetValueNames()) {
    int type = 0, size = 0;
    if (GetValueInfo(name, type, size) && size > longest) longest = size;
  }
  return longest;
}

void TXmlRegistry::MaybeFlush() {
  if (AutoFlush) Flush();
}

void TXmlRegistry::Flush() {
  if (!dirty_) return;
  // The declaration always states what is written: UTF-8.
  while (document_.first_child().type() == pugi::node_declaration) {
    document_.remove_child(document_.first_child());
  }
  pugi::xml_node decl = document_.prepend_child(pugi::node_declaration);
  decl.append_attribute("version").set_value("1.0");
  decl.append_attribute("encoding").set_value("utf-8");
  StringWriter writer;
  document_.save(writer, "  ", pugi::format_default, pugi::encoding_utf8);

  // A final file: written whole under a temporary name beside it, flushed
  // and renamed over the settings file, which a link there is too (a save
  // never writes through a link, nor in place). Where no temporary file can
  // be made (a folder that may not be written), nothing is saved and the
  // error says why.
  TFinalFile file(file_name_, 0600);
  file.KeepExistingMode();
  if ((file.FinalMode() & 077) != 0 && HoldsStoredPassword(document_)) {
    // Stored passwords are only obscured: a file that holds them is read by
    // its owner alone, whatever mode it had.
    file.SetFinalMode(file.FinalMode() & 0700);
    TellNarrowedMode(file_name_);
  }
  file.Write(writer.out);
  if (const BeforeRenameFunc before_rename = BeforeRenameHook.load()) {
    const size_t slash = file_name_.rfind('/');
    before_rename(
        (slash == RawByteString::npos ? RawByteString() : file_name_.substr(0, slash + 1)) +
        file.TempName());
  }
  file.Commit();
  dirty_ = false;
}

void TXmlRegistry::ResetState() {
  SetRootKey("HKEY_CURRENT_USER");
  dirty_ = false;
}

void TXmlRegistry::CreateEmptyDoc() {
  document_.reset();
  document_.load_string(kEmptyTemplate, kParseOptions);
}

void TXmlRegistry::LoadFromBuffer(const RawByteString& content) {
  document_.reset();
  const RawByteString declared = DeclaredEncoding(content);
  const pugi::xml_encoding encoding = (declared == "ISO88591" || declared == "LATIN1")
                                          ? pugi::encoding_latin1
                                          : pugi::encoding_auto;
  const pugi::xml_parse_result result =
      document_.load_buffer(content.data(), content.size(), kParseOptions, encoding);
  if (!result || !document_.document_element()) {
    throw EReadError(result ? "no document element" : result.description());
  }
  if (DocumentDepth(document_, kMaxDocumentDepth) > kMaxDocumentDepth) {
    throw EReadError("nested deeper than " + std::to_string(kMaxDocumentDepth) + " levels");
  }
}

void TXmlRegistry::Load() {
  struct stat st {};
  if (!PathStatus(file_name_, st)) {
    CreateEmptyDoc();
    ResetState();
    return;
  }
  // Non-blocking, so that a named pipe under the name is not waited on;
  // only a regular file is a settings file.
  // Read-only: a settings file the service may read but not write (a
  // read-only file system) is still read.
  const int fd = OpenPath(file_name_, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    throw EFOpenError("Cannot open file \"" + file_name_ + "\". " + ErrnoText(err));
  }
  struct stat opened {};
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    throw EFOpenError("Cannot open file \"" + file_name_ + "\". It is not a regular file.");
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  RawByteString content;
  const bool read_ok = ReadWholeDescriptor(fd, content);
  ::close(fd);
  try {
    if (!read_ok) throw EReadError("read error");
    LoadFromBuffer(content);
  } catch (const EReadError& e) {
    const RawByteString bak = file_name_ + ".bak";
    // Renamed over an older ".bak" in one step; said to be kept only when it
    // was (a link is kept as the link it is).
    if (RenamePath(file_name_, bak)) {
      WriteConsoleLine("Settings file " + file_name_ + " could not be read (" + e.Message() +
                       "); it was kept as " + bak + " and the settings start from the defaults.");
    } else {
      const int err = errno;
      WriteConsoleLine("Settings file " + file_name_ + " could not be read (" + e.Message() +
                       ") and could not be kept as " + bak + " (" + ErrnoText(err) +
                       "); the settings start from the defaults.");
    }
    CreateEmptyDoc();
  }
  ResetState();
}

}  // namespace vantorell

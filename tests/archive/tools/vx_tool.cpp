// A command-line door to the Vx writers and readers for the independent
// format model (vx_model_test.py):
//   vx_tool pack ARCHIVE LEVEL PASSWORD NAME=FILE...   multi-file writer
//   vx_tool unpack ARCHIVE PASSWORD FOLDER             every entry, verified,
//                                                      written as FOLDER/<n>;
//                                                      prints "<n> <name>
//                                                      <size> <extra>" lines
//   vx_tool spack OUT LEVEL PASSWORD NAME FILE [META]  single stream
//   vx_tool sunpack IN PASSWORD OUT [METAOUT]          single stream
//   vx_tool delete ARCHIVE INDEX                       entry INDEX (from 0)
//   vx_tool add ARCHIVE LEVEL PASSWORD NAME FILE       FILE appended as NAME
// The changes are made in place; an operation that raises ends the tool
// with exit code 1 and its message.
// An empty PASSWORD ("-") means none; with one, the data is encrypted.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "archive/lzma_compressor.h"
#include "archive/multi_vx.h"
#include "archive/vx_archive.h"
#include "archive/vx_reader.h"
#include "archive/vx_writer.h"
#include "foundation/checksum32.h"
#include "foundation/foundation.h"
#include "foundation/utf8_file_stream.h"
#include "service/program_hooks.h"
#include "system/system_module.h"
#include "zip/protection.h"

using namespace vantorell;

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void Spit(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::unique_ptr<TMemoryStream> Mem(const std::string& s) {
  auto m = std::make_unique<TMemoryStream>();
  m->Write(s.data(), static_cast<int64_t>(s.size()));
  m->SetPosition(0);
  return m;
}

std::string ReadAll(TStream& s) {
  std::string out;
  std::vector<char> buf(1 << 20);
  for (int64_t n; (n = s.Read(buf.data(), 1 << 20)) > 0;) out.append(buf.data(), n);
  return out;
}

TVxOptions Options(int32_t level, const std::string& password) {
  TVxOptions o;
  DefaultVxOptions(o);
  o.CompressionLevel = level;
  if (password != "-") {
    o.Password = TPasswordString::FromString(password);
    o.Encryption = 1;
  }
  return o;
}

TPasswordString Password(const std::string& p) {
  return p == "-" ? TPasswordString() : TPasswordString::FromString(p);
}

int Run(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "pack" && argc >= 5) {
    TMultiVxStream m(Options(std::stoi(argv[3]), argv[4]));
    for (int i = 5; i < argc; ++i) {
      const std::string arg = argv[i];
      const size_t eq = arg.find('=');
      const std::string name = arg.substr(0, eq), file = arg.substr(eq + 1);
      m.AddSourceFile(Utf8Decode(name), -1, std::stoi(argv[3]), 1, 2, 3, u"",
                      u"x-" + Utf8Decode(name), 0x20, 0, 0, 0, Mem(Slurp(file)));
    }
    Spit(argv[2], ReadAll(m));
    return 0;
  }
  if (cmd == "unpack" && argc == 5) {
    TVxArchive a(Utf8Decode(argv[2]), true, Options(0, "-"));
    for (int32_t i = 0; i < a.FileCount(); ++i) {
      auto r = a.GetFileReadStream(i, Password(argv[3]));
      const std::string data = ReadAll(*r);
      r->EnsureETagVerified();
      Spit(std::string(argv[4]) + "/" + std::to_string(i), data);
      std::cout << i << " " << a.FileName(i) << " " << data.size() << " "
                << Utf8Encode(a.FileExtraText(i)) << "\n";
    }
    return 0;
  }
  if (cmd == "spack" && argc >= 7) {
    TVxOptions o = Options(std::stoi(argv[3]), argv[4]);
    o.FileName = Utf8Decode(argv[5]);
    auto meta = argc > 7 ? Mem(Slurp(argv[7])) : nullptr;
    o.MetaStream = meta.get();
    auto src = Mem(Slurp(argv[6]));
    TVxStream vx(src.get(), o);
    Spit(argv[2], ReadAll(vx));
    return 0;
  }
  if (cmd == "sunpack" && argc >= 5) {
    auto src = Mem(Slurp(argv[2]));
    TDeVxReadStream r(src.get(), Password(argv[3]));
    Spit(argv[4], ReadAll(r));
    r.EnsureETagVerified();
    if (argc > 5 && r.DecryptedMetaStream()) {
      r.DecryptedMetaStream()->SetPosition(0);
      Spit(argv[5], ReadAll(*r.DecryptedMetaStream()));
    }
    return 0;
  }
  if (cmd == "delete" && argc == 4) {
    TVxArchive a(Utf8Decode(argv[2]), false, Options(1, "-"));
    a.DeleteFile(std::stoi(argv[3]));
    a.Close();
    return 0;
  }
  if (cmd == "add" && argc == 7) {
    TVxArchive a(Utf8Decode(argv[2]), false, Options(std::stoi(argv[3]), argv[4]));
    auto src = Mem(Slurp(argv[6]));
    TVxAddedFile added;
    added.StoredName = Utf8Decode(argv[5]);
    added.ExtraText = u"x-" + added.StoredName;
    added.CreationTime = 1;
    added.AccessTime = 2;
    added.ModificationTime = 3;
    added.FileAttributes = 0x20;
    RawByteString message;
    if (!a.AddFile(src.get(), added, message)) {
      std::cerr << "error: " << message << "\n";
      return 1;
    }
    a.Close();
    return 0;
  }
  std::cerr << "usage: see the comment at the top of vx_tool.cpp\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  InitializeFoundation(argc, argv);
  InitializeSystem();
  InitializeProtection();
  InitializeCompressors();
  FillSystemHooks();
  FillArchiveHooks();
  int rc;
  try {
    rc = Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    rc = 1;
  }
  FinalizeCompressors();
  FinalizeSystem();
  FinalizeFoundation();
  return rc;
}

// Throughput of the ZIP engine's ciphers: AES in counter mode as the WinZip
// AES transform runs it (with and without the HMAC), and the key derivation.
#include <benchmark/benchmark.h>

#include <vector>

#include "foundation/checksum32.h"
#include "foundation/password_string.h"
#include "service/program_hooks.h"
#include "zip/aes_transform.h"

namespace vantorell {
namespace {

void InitModules() { FillArchiveHooks(); }

void BM_AesCtrTransform(benchmark::State& state) {
  InitModules();
  TAESCryptoTransform t(256, 2, 0);
  t.InitTransform(0, nullptr);
  t.InitPassword(TPasswordString::FromString("benchmark"));
  std::vector<uint8_t> data(1 << 20, 0x5A);
  const bool mac = state.range(0) != 0;
  for (auto _ : state) {
    t.EncryptBuffer(data.data(), 0, static_cast<int32_t>(data.size()), data.data(), 0, mac);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_AesCtrTransform)->Arg(0)->Arg(1);

void BM_KeyDerivation(benchmark::State& state) {
  InitModules();
  const TPasswordString password = TPasswordString::FromString("benchmark");
  for (auto _ : state) {
    TAESCryptoTransform t(256, 2, 0);
    t.InitTransform(0, nullptr);
    t.InitPassword(password);
    benchmark::DoNotOptimize(t.PasswordVerifier());
  }
}
BENCHMARK(BM_KeyDerivation);

}  // namespace
}  // namespace vantorell

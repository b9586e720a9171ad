/*
 * Rebuilds key texts at run time from tables of integers. Each table is sized by
 * InitSharedParameters, filled by SetSharedParameter and read by DecodeSharedParameters, which
 * turns each entry into four bytes. The default host key passphrase takes two such tables: one
 * gives an encrypted text, the other the password that decrypts it. Changing a number, an order or
 * the factor changes the resulting text, and host keys saved under the old default passphrase
 * would then no longer load.
 */
#include "service/shared_parameters.h"

#include <cstring>

#include "zip/aes_strings.h"

namespace vantorell {

namespace {
// Must stay exact to the last digit, because the decoder uses the raw bytes of the product.
constexpr double kParameterFactor = 0.3183098861837907;
}  // namespace

// Count is in bytes and an entry holds four, so the division rounds up: 5 bytes need (5 + 3) / 4 =
// 2 entries. A negative length gives an empty table.
void InitSharedParameters(TSharedParameters& table, int32_t length) {
  table.Count = length > 0 ? length : 0;
  table.Entries.assign(static_cast<size_t>((table.Count + 3) / 4), TSharedParameter());
}

void SetSharedParameter(TSharedParameters& table, int32_t index, int32_t number,
                        const std::array<uint8_t, 4>& order) {
  // An index outside the table is dropped silently, so the length given to InitSharedParameters
  // must cover every entry set afterwards.
  if (index < 0 || static_cast<size_t>(index) >= table.Entries.size()) return;
  table.Entries[static_cast<size_t>(index)] = TSharedParameter{number, order};
}

RawByteString DecodeSharedParameters(const TSharedParameters& table) {
  RawByteString text;
  text.reserve(table.Entries.size() * 4);
  for (const TSharedParameter& e : table.Entries) {
    // Number times the factor is stored as an 8-byte double, and Order names which of its bytes
    // become text, and in what sequence. The positions follow the machine's byte order.
    const double value = static_cast<double>(e.Number) * kParameterFactor;
    unsigned char bytes[8];
    std::memcpy(bytes, &value, 8);
    // The mask keeps the position within the eight bytes: 9 would read byte 1.
    for (uint8_t o : e.Order) text += static_cast<char>(bytes[o & 7]);
  }
  // Cuts the surplus of the last entry: a Count of 5 decodes to 8 bytes and keeps 5.
  if (text.size() > static_cast<size_t>(table.Count)) text.resize(static_cast<size_t>(table.Count));
  return text;
}

// 40 bytes fill exactly ten entries, so nothing is cut.
RawByteString BuildBuiltInKeyText() {
  TSharedParameters table;
  InitSharedParameters(table, 40);
  SetSharedParameter(table, 0, 2032686338, {4, 2, 5, 0});
  SetSharedParameter(table, 1, 1120905953, {4, 3, 2, 1});
  SetSharedParameter(table, 2, 721676923, {0, 3, 5, 4});
  SetSharedParameter(table, 3, 456295679, {4, 0, 2, 3});
  SetSharedParameter(table, 4, -1602746982, {2, 3, 0, 5});
  SetSharedParameter(table, 5, -1275554155, {4, 1, 5, 3});
  SetSharedParameter(table, 6, -482076253, {2, 3, 0, 5});
  SetSharedParameter(table, 7, -411897350, {2, 3, 5, 0});
  SetSharedParameter(table, 8, -2033395194, {1, 5, 0, 2});
  SetSharedParameter(table, 9, 1170140459, {3, 0, 2, 5});
  return DecodeSharedParameters(table);
}

// Yields the password that DefaultHostKeyPassphrase decrypts with. The plain text is wiped once
// the password object has been made from it.
TPasswordString BuildHostKeyPassphrase() {
  TSharedParameters table;
  InitSharedParameters(table, 52);
  SetSharedParameter(table, 0, -788607999, {4, 0, 2, 5});
  SetSharedParameter(table, 1, -488502927, {4, 1, 3, 0});
  SetSharedParameter(table, 2, 1707057133, {1, 5, 0, 3});
  SetSharedParameter(table, 3, 2094842147, {1, 5, 2, 4});
  SetSharedParameter(table, 4, -2019192849, {3, 1, 0, 5});
  SetSharedParameter(table, 5, 1361064525, {3, 2, 5, 1});
  SetSharedParameter(table, 6, 340884105, {2, 3, 4, 0});
  SetSharedParameter(table, 7, 323755936, {2, 3, 5, 1});
  SetSharedParameter(table, 8, -1233036762, {2, 4, 0, 5});
  SetSharedParameter(table, 9, -767292915, {1, 3, 2, 0});
  SetSharedParameter(table, 10, 1495105811, {4, 0, 1, 2});
  SetSharedParameter(table, 11, 669620478, {0, 5, 2, 1});
  SetSharedParameter(table, 12, 907168987, {3, 2, 5, 0});
  RawByteString text = DecodeSharedParameters(table);
  TPasswordString password = TPasswordString::FromString(text);
  WipeString(text);
  return password;
}

// Used when the settings give no passphrase, both to save new host keys and to load them again, so
// it must come out the same on every run.
TPasswordString DefaultHostKeyPassphrase() {
  TSharedParameters table;
  InitSharedParameters(table, 32);
  SetSharedParameter(table, 0, -114024085, {0, 5, 4, 2});
  SetSharedParameter(table, 1, 801562451, {1, 2, 3, 4});
  SetSharedParameter(table, 2, -1047822997, {0, 3, 5, 4});
  SetSharedParameter(table, 3, -1889103364, {3, 1, 4, 5});
  SetSharedParameter(table, 4, -459583476, {1, 3, 4, 2});
  SetSharedParameter(table, 5, 1546127807, {1, 2, 4, 3});
  SetSharedParameter(table, 6, 895377545, {0, 3, 2, 4});
  SetSharedParameter(table, 7, 461238003, {2, 3, 4, 0});
  RawByteString plain =
      DecryptStringAES(DecodeSharedParameters(table), BuildHostKeyPassphrase(), false);
  RawByteString text;
  static const char kDigits[] = "0123456789abcdef";
  // Each decrypted byte becomes two lower-case hex digits, high half first: 0xA7 gives "a7". A
  // zero byte becomes "00", so the passphrase holds no NUL.
  for (const char c : plain) {
    text += kDigits[(static_cast<unsigned char>(c) >> 4) & 15];
    text += kDigits[static_cast<unsigned char>(c) & 15];
  }
  WipeString(plain);
  TPasswordString passphrase = TPasswordString::FromString(text);
  WipeString(text);
  return passphrase;
}

}  // namespace vantorell

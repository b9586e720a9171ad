#pragma once
// Parameter tables from which fixed texts (the built-in stored-password key
// text among them) are decoded at run time, so that they do not appear as
// plain literals in the program.
//
// Each entry stands for four characters: its number times a fixed factor,
// as an IEEE-754 double, gives eight bytes of which the entry's four order
// bytes pick the characters. Pure functions on caller-owned tables; any
// thread.
#include <array>
#include <cstdint>
#include <vector>

#include "foundation/password_string.h"
#include "foundation/types.h"

namespace vantorell {

struct TSharedParameter {
  int32_t Number = 0;
  std::array<uint8_t, 4> Order{};
};

struct TSharedParameters {
  // Length of the text the table stands for.
  int32_t Count = 0;
  std::vector<TSharedParameter> Entries;
};

// Count := length; (length + 3) div 4 empty entries.
void InitSharedParameters(TSharedParameters& table, int32_t length);
// Stores one entry; an index outside the table is ignored.
void SetSharedParameter(TSharedParameters& table, int32_t index, int32_t number,
                        const std::array<uint8_t, 4>& order);
// The text: four characters per entry, cut to Count.
RawByteString DecodeSharedParameters(const TSharedParameters& table);

// The 40-character built-in key text of the stored-password encryption: the
// default of the "BuiltInPasswordKey" setting.
RawByteString BuildBuiltInKeyText();

// The 52-character password of the host-key passphrase.
TPasswordString BuildHostKeyPassphrase();
// The default host-key passphrase of the SFTP server (the default of the
// "SFTPHostKeyPassphrase" setting): the 32-character host-key text decrypted
// with BuildHostKeyPassphrase, written as 64 hexadecimal digits so that it
// passes as a text.
TPasswordString DefaultHostKeyPassphrase();

}  // namespace vantorell

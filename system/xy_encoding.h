#pragma once
// XY text encoding: arbitrary bytes as printable text, X bytes packed into Y
// characters of an alphabet of N characters (in the manner of base 85).
//
// A TXYEncoding describes one encoding and is immutable once constructed, so
// one instance may be shared by any number of threads. XYEncoding85 is the
// encoding that the stored user names and passwords of the settings use.
#include <array>
#include <cstdint>
#include <string_view>

#include "foundation/exceptions.h"
#include "foundation/types.h"

namespace vantorell {

VANTORELL_EXCEPTION(TRkEncodingException, EBaseException);

class TXYEncoding {
 public:
  // Characters with codes at or above the reverse table size are never
  // valid. raise_on_error: a group that does not fit into Y characters
  // raises TRkEncodingException; otherwise the encoder reports Ok false and
  // an empty result.
  TXYEncoding(std::string_view alphabet, int bytes_per_group, int chars_per_group,
              int reverse_table_size, bool raise_on_error);

  const RawByteString& Alphabet() const { return alphabet_; }
  int N() const { return static_cast<int>(alphabet_.size()); }
  int X() const { return bytes_per_group_; }
  int Y() const { return chars_per_group_; }
  bool RaiseOnError() const { return raise_on_error_; }
  // 0 for a character outside the alphabet, else its position counted from 1.
  int Digit(unsigned char c) const { return c < reverse_size_ ? reverse_[c] : 0; }

 private:
  RawByteString alphabet_;
  int bytes_per_group_;
  int chars_per_group_;
  int reverse_size_;
  bool raise_on_error_;
  std::array<uint8_t, 256> reverse_{};
};

// The program's encoding: 85 characters, 4 bytes in 5 characters. Its
// alphabet holds only characters that the settings files keep unchanged
// (no quotes, no "<", ">", "&", "\", "|", "=", ";" or "`").
const TXYEncoding& XYEncoding85();

// Encodes Data. Ok is true when all of it was encoded. Raises
// TRkEncodingException "RkEncodeXY encoding error" for a group that does not
// fit (only for an encoding that raises), and in debug mode
// "RkEncodeXY encoding error (check)" when the result does not decode back.
void RkEncodeXY(RawByteString& result, std::string_view data, const TXYEncoding& encoding,
                bool& ok);
// Decodes Text. On a character outside the alphabet or a group value that no
// encoder gives: Result is Text itself and Ok false. Never raises.
void RkDecodeXY(RawByteString& result, std::string_view text, const TXYEncoding& encoding,
                bool& ok);

}  // namespace vantorell

/*
 * Packs each group of X bytes into one number and writes it as base-N digits, lowest digit first;
 * decoding reverses this. The first byte counts 0 to 255, each later one is stored plus 1, so that
 * 0 can mean "no byte here" and a short last group needs no padding or length. The encoder and the
 * decoder share the alphabet and its reverse table through TXYEncoding.
 */
#include "system/xy_encoding.h"

#include <algorithm>

#include "foundation/process.h"

namespace vantorell {

TXYEncoding::TXYEncoding(std::string_view alphabet, int bytes_per_group, int chars_per_group,
                         int reverse_table_size, bool raise_on_error)
    : alphabet_(alphabet),
      bytes_per_group_(bytes_per_group),
      chars_per_group_(chars_per_group),
      reverse_size_(reverse_table_size < 256 ? reverse_table_size : 256),
      raise_on_error_(raise_on_error) {
  for (size_t k = 0; k < alphabet_.size(); ++k) {
    const unsigned char c = static_cast<unsigned char>(alphabet_[k]);
    // Positions are stored plus 1 because 0 marks a character outside the alphabet.
    if (c < reverse_size_) reverse_[c] = static_cast<uint8_t>(k + 1);
  }
}

const TXYEncoding& XYEncoding85() {
  // Digits, letters, the blank and 22 punctuation characters; the order is
  // part of the stored format and must never change.
  static const TXYEncoding encoding(
      "0123456789"
      "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
      "abcdefghijklmnopqrstuvwxyz"
      " !#$%()*+,-./:?@[]^_{}~",
      4, 5, 128, true);
  return encoding;
}

namespace {

void EncodeCore(RawByteString& result, std::string_view data, const TXYEncoding& enc, bool& ok) {
  ok = false;
  const size_t x = static_cast<size_t>(enc.X());
  const int y = enc.Y();
  const uint64_t n = static_cast<uint64_t>(enc.N());
  result.clear();
  result.reserve(static_cast<size_t>(y) * ((data.size() + x - 1) / x));
  for (size_t start = 0; start < data.size(); start += x) {
    const bool last = start + x >= data.size();
    uint64_t e[3] = {0, 0, 0};
    for (size_t i = 1; i < x && i < 4; ++i) {
      if (start + i < data.size()) e[i - 1] = static_cast<unsigned char>(data[start + i]) + 1u;
    }
    // Needs 64 bits: four bytes give up to 256 * 257^3 = 4345495808 values, more than 32 bits hold
    // but fewer than 85^5 = 4437053125, so five characters suffice.
    uint64_t v =
        static_cast<unsigned char>(data[start]) + 256u * (e[0] + 257u * (e[1] + 257u * e[2]));
    for (int d = 0; d < y; ++d) {
      result.push_back(enc.Alphabet()[static_cast<size_t>(v % n)]);
      v /= n;
      // Only the last group may be shorter than Y characters, as the decoder cuts the text every
      // Y. A lone "A" (65) becomes the single character "$".
      if (v == 0 && last) break;
    }
    if (v != 0) {
      if (enc.RaiseOnError()) throw TRkEncodingException("RkEncodeXY encoding error");
      result.clear();
      return;
    }
  }
  ok = true;
}

}  // namespace

void RkEncodeXY(RawByteString& result, std::string_view data, const TXYEncoding& encoding,
                bool& ok) {
  // Data must not view Result's own memory, because Result is cleared before Data is read.
  EncodeCore(result, data, encoding, ok);
  if (ok && DebugMode) {
    RawByteString back;
    bool back_ok = false;
    RkDecodeXY(back, result, encoding, back_ok);
    if (!back_ok || back != data) throw TRkEncodingException("RkEncodeXY encoding error (check)");
  }
}

void RkDecodeXY(RawByteString& result, std::string_view text, const TXYEncoding& encoding,
                bool& ok) {
  ok = false;
  const size_t y = static_cast<size_t>(encoding.Y());
  const int x = encoding.X();
  const uint64_t n = static_cast<uint64_t>(encoding.N());
  RawByteString out;
  out.reserve(static_cast<size_t>(x) * ((text.size() + y - 1) / y));
  auto fail = [&] { result.assign(text.data(), text.size()); };
  for (size_t start = 0; start < text.size(); start += y) {
    const size_t len = std::min(y, text.size() - start);
    uint64_t v = 0;
    // Runs from the last character to the first, since the lowest digit was written first.
    for (size_t i = len; i-- > 0;) {
      const int digit = encoding.Digit(static_cast<unsigned char>(text[start + i]));
      if (digit == 0) return fail();
      v = v * n + static_cast<uint64_t>(digit - 1);
    }
    const uint64_t w = v / 256;
    uint64_t e[3];
    e[0] = w % 257;
    if (x >= 4) {
      e[1] = (w / 257) % 257;
      e[2] = w / 257 / 257;
    } else {
      e[1] = w / 257;
      e[2] = 0;
    }
    // The top part is not reduced modulo 257, so a value too large shows up here. "~~~~~" gives
    // 4437053124, whose e[2] is 262, and fails.
    if (e[1] >= 257 || e[2] >= 257) return fail();
    out.push_back(static_cast<char>(v % 256));
    for (int i = 0; i < x - 1 && i < 3; ++i) {
      // A zero means the group ended here, so no later byte is taken from it.
      if (e[i] == 0) break;
      out.push_back(static_cast<char>(e[i] - 1));
    }
  }
  result = std::move(out);
  ok = true;
}

}  // namespace vantorell

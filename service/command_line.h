#pragma once
// The program's command-line options: short options ("-c file") and long
// options ("--help"), checked against the options the program knows, with
// the first error reported as a text.
//
// Option set: a text of option letters, each followed by ":" when it takes a
// value ("hc:v"), and a list of long names, each followed by ":" when it
// takes a value. A parameter that begins with "-" (and is not "-" alone) is
// an option; "--" ends the options. A short option's value is the rest of
// its parameter ("-cfile") or the next parameter ("-c file"); a long
// option's value follows "=" ("--name=value") or is the next parameter.
// Every other parameter (the mode word "start", "DEBUG", ...) is left alone.
//
// A value object; any thread.
#include <vector>

#include "foundation/types.h"

namespace vantorell {

// The program's option set.
inline constexpr const char* kShortOptions = "hc:v";
inline const std::vector<RawByteString> kLongOptions = {"help"};

class TCommandLine {
 public:
  // Params: the parameters after the program name.
  explicit TCommandLine(std::vector<RawByteString> params,
                        RawByteString short_options = kShortOptions,
                        std::vector<RawByteString> long_options = kLongOptions);

  // Checks every option against the set; "" when all are valid, else the
  // text of the first error (positions count parameters from 1):
  //   Invalid option at position %d: "%s"
  //   Option at position %d does not allow an argument: %s
  //   Option at position %d needs an argument : %s
  RawByteString CheckOptions() const;

  // Whether the option is given (before the first error), by its letter or
  // its long name (0 or "" for none).
  bool HasOption(char short_name, const RawByteString& long_name = RawByteString()) const;
  // The value of its first occurrence ("" when it is not given).
  RawByteString GetOptionValue(char short_name,
                               const RawByteString& long_name = RawByteString()) const;

  // Parameter Index counted from 1 ("" beyond the end).
  RawByteString Param(size_t index) const;
  size_t ParamCount() const { return params_.size(); }

 private:
  struct TOption {
    RawByteString Name;  // the letter, or the long name
    bool Long = false;
    bool HasValue = false;
    RawByteString Value;
    size_t Position = 0;
  };
  // Splits the parameters into options as the option set says, up to the
  // first error; "" or that error.
  RawByteString Parse(std::vector<TOption>& options) const;
  const TOption* Find(char short_name, const RawByteString& long_name) const;

  std::vector<RawByteString> params_;
  RawByteString short_options_;
  std::vector<RawByteString> long_options_;
  // The options before the first error, and that error ("" when none).
  std::vector<TOption> options_;
  RawByteString error_;
};

}  // namespace vantorell

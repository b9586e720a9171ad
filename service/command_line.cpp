/*
 * Turns a parameter list into options once, at construction, and answers later questions from the
 * stored result. The constructor moves the parameters and both option sets into the object, then
 * Parse walks the parameters and stops at the first error, keeping the options before it.
 * HasOption and GetOptionValue search those options through Find, while Param reads the raw
 * parameters by position.
 */
#include "service/command_line.h"

namespace vantorell {

namespace {

// 0: not in the set; 1: known, no value; 2: known, takes a value.
int ShortOptionKind(const RawByteString& set, char c) {
  // A ':' in the set is a marker and never matches as a letter. In "hc:v", 'c' is followed by ':'
  // and gives 2, while 'v' ends the text and gives 1.
  for (size_t i = 0; i < set.size(); ++i) {
    if (set[i] == ':' || set[i] != c) continue;
    return i + 1 < set.size() && set[i + 1] == ':' ? 2 : 1;
  }
  return 0;
}

int LongOptionKind(const std::vector<RawByteString>& set, const RawByteString& name) {
  for (const RawByteString& o : set) {
    if (o == name) return 1;
    // The length test makes "name:" match only the whole "name", not a beginning such as "na".
    if (o.size() == name.size() + 1 && o.back() == ':' && o.compare(0, name.size(), name) == 0) {
      return 2;
    }
  }
  return 0;
}

RawByteString Position(size_t p) { return std::to_string(p); }

}  // namespace

TCommandLine::TCommandLine(std::vector<RawByteString> params, RawByteString short_options,
                           std::vector<RawByteString> long_options)
    : params_(std::move(params)),
      short_options_(std::move(short_options)),
      long_options_(std::move(long_options)) {
  error_ = Parse(options_);
}

RawByteString TCommandLine::Parse(std::vector<TOption>& options) const {
  options.clear();
  for (size_t i = 0; i < params_.size(); ++i) {
    const RawByteString& p = params_[i];
    const size_t position = i + 1;
    // Skipped parameters do not end the scan, so options after a mode word are still found. From
    // here on p[1] exists.
    if (p.size() < 2 || p[0] != '-') continue;
    if (p == "--") break;
    TOption option;
    option.Position = position;
    if (p[1] == '-') {
      option.Long = true;
      // Only the first '=' splits: "--name=a=b" gives the name "name" and the value "a=b".
      const size_t eq = p.find('=', 2);
      option.Name = p.substr(2, eq == RawByteString::npos ? RawByteString::npos : eq - 2);
      const int kind = LongOptionKind(long_options_, option.Name);
      if (kind == 0)
        return "Invalid option at position " + Position(position) + ": \"" + option.Name + "\"";
      if (eq != RawByteString::npos) {
        if (kind == 1) {
          return "Option at position " + Position(position) +
                 " does not allow an argument: " + option.Name;
        }
        option.HasValue = true;
        option.Value = p.substr(eq + 1);
      } else if (kind == 2) {
        if (i + 1 >= params_.size()) {
          return "Option at position " + Position(position) + " needs an argument : " + option.Name;
        }
        option.HasValue = true;
        // The next parameter is taken whatever it looks like, even "--" or another option;
        // advancing i keeps the loop from reading it again.
        option.Value = params_[++i];
      }
    } else {
      option.Name = RawByteString(1, p[1]);
      const int kind = ShortOptionKind(short_options_, p[1]);
      if (kind == 0)
        return "Invalid option at position " + Position(position) + ": \"" + option.Name + "\"";
      if (kind == 1) {
        // Letters cannot be grouped: with "hc:v", "-hv" is an error because 'h' takes no value.
        if (p.size() > 2) {
          return "Option at position " + Position(position) +
                 " does not allow an argument: " + option.Name;
        }
      } else if (p.size() > 2) {
        option.HasValue = true;
        // Everything after the letter belongs to the value, so "-c=file" gives "=file".
        option.Value = p.substr(2);
      } else {
        if (i + 1 >= params_.size()) {
          return "Option at position " + Position(position) + " needs an argument : " + option.Name;
        }
        option.HasValue = true;
        option.Value = params_[++i];
      }
    }
    options.push_back(std::move(option));
  }
  return RawByteString();
}

RawByteString TCommandLine::CheckOptions() const { return error_; }

const TCommandLine::TOption* TCommandLine::Find(char short_name,
                                                const RawByteString& long_name) const {
  for (const TOption& o : options_) {
    // Name[0] exists for every short option, since Parse builds its name from one letter.
    if (o.Long ? (!long_name.empty() && o.Name == long_name)
               : (short_name != 0 && o.Name[0] == short_name)) {
      return &o;
    }
  }
  return nullptr;
}

bool TCommandLine::HasOption(char short_name, const RawByteString& long_name) const {
  return Find(short_name, long_name) != nullptr;
}

RawByteString TCommandLine::GetOptionValue(char short_name, const RawByteString& long_name) const {
  const TOption* o = Find(short_name, long_name);
  // An option without a value also gives ""; HasOption tells it from one not given.
  return o ? o->Value : RawByteString();
}

RawByteString TCommandLine::Param(size_t index) const {
  return index >= 1 && index <= params_.size() ? params_[index - 1] : RawByteString();
}

}  // namespace vantorell

#pragma once
// The exception classes that every module throws and catches, the rule that
// sorts a failure into "soft" (expected, reportable) or "hard" (worth a full
// error report), and the check that a hook was filled before it is called.
//
// Every class reports its own name at run time (ClassName) for the most
// derived class: reports and the soft/hard rule go by that name.
#include <atomic>
#include <exception>
#include <string>

#include "foundation/types.h"

namespace vantorell {

// Root of every exception class of the system and of the run-time stand-ins.
class EBaseException : public std::exception {
 public:
  explicit EBaseException(RawByteString msg) : EBaseException(std::move(msg), "Exception") {}
  virtual const char* ClassName() const noexcept { return class_name_; }
  const RawByteString& Message() const noexcept { return message_; }
  void SetMessage(RawByteString msg) { message_ = std::move(msg); }
  const char* what() const noexcept override { return message_.c_str(); }

 protected:
  EBaseException(RawByteString msg, const char* class_name)
      : message_(std::move(msg)), class_name_(class_name) {}

 private:
  RawByteString message_;
  const char* class_name_;
};

// Declares an exception class that adds nothing but its name.
#define VANTORELL_EXCEPTION(Name, Parent)                                            \
  class Name : public Parent {                                                       \
   public:                                                                           \
    explicit Name(::vantorell::RawByteString msg) : Parent(std::move(msg), #Name) {} \
                                                                                     \
   protected:                                                                        \
    Name(::vantorell::RawByteString msg, const char* class_name)                     \
        : Parent(std::move(msg), class_name) {}                                      \
  }

// Base of the system's own exceptions. Constructing one echoes
// "<class name>: <message>" as a console line (EFolderDoesNotExist excepted),
// whether or not it is ever thrown.
class RkException : public EBaseException {
 public:
  explicit RkException(RawByteString msg) : RkException(std::move(msg), "RkException") {}

 protected:
  RkException(RawByteString msg, const char* class_name);
};

VANTORELL_EXCEPTION(SoftException, RkException);
VANTORELL_EXCEPTION(ESeriousError, RkException);
VANTORELL_EXCEPTION(ERkAccessDenied, RkException);
VANTORELL_EXCEPTION(ERkFTPError, SoftException);
VANTORELL_EXCEPTION(EFolderDoesNotExist, ERkFTPError);

// Thrown by Promise; deliberately outside the RkException tree (no echo).
VANTORELL_EXCEPTION(PromiseException, EBaseException);

// Stand-ins for the run-time library's exception classes. Their names take
// part in the soft/hard rule.
VANTORELL_EXCEPTION(EConvertError, EBaseException);
VANTORELL_EXCEPTION(EListError, EBaseException);
VANTORELL_EXCEPTION(EStreamError, EBaseException);
VANTORELL_EXCEPTION(EReadError, EStreamError);
VANTORELL_EXCEPTION(EWriteError, EStreamError);
VANTORELL_EXCEPTION(EFCreateError, EStreamError);
VANTORELL_EXCEPTION(EFOpenError, EStreamError);
VANTORELL_EXCEPTION(EOSError, EBaseException);
VANTORELL_EXCEPTION(EInOutError, EBaseException);

// The class name of any exception: ClassName() for the system's own classes,
// "Exception" for anything else.
const char* ExceptionClassName(const std::exception& e) noexcept;
// The message of any exception (what()).
RawByteString ExceptionMessage(const std::exception& e);

// The program's "Operation Canceled" text; a failure with exactly this
// message counts as soft. Set only at start-up.
const RawByteString& OperationCanceledText();
void SetOperationCanceledText(RawByteString text);

// True when the exception is an expected, reportable failure.
bool IsSoftException(const std::exception& e) noexcept;

// Writes "Broken Promise" to standard output and throws PromiseException.
[[noreturn]] void BrokenPromise();

// States that a hook (function pointer or std::function) has been filled.
template <typename Hook>
inline void Promise(const Hook& hook) {
  if (!hook) BrokenPromise();
}

// The function in a filled hook; an empty hook is a broken promise.
template <typename Func>
inline Func Promised(const std::atomic<Func>& hook) {
  const Func func = hook.load(std::memory_order_acquire);
  Promise(func);
  return func;
}

}  // namespace vantorell

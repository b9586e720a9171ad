#include "foundation/threadsafe_string_lists.h"

#include "foundation/exceptions.h"
#include "foundation/process.h"

namespace vantorell {

// Holds a list's lock for one operation.
class TThreadsafeStringList::Guard {
 public:
  explicit Guard(TThreadsafeStringList* list) : list_(list) { list_->Lock(); }
  ~Guard() {
    try {
      list_->Unlock();
    } catch (...) {
    }
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  TThreadsafeStringList* list_;
};

// Reads take no lock while the list is read-only; changes check first.
#define TS_READ(...)                                                  \
  if (read_only_.load(std::memory_order_acquire)) return __VA_ARGS__; \
  Guard guard(this);                                                  \
  return __VA_ARGS__
#define TS_WRITE(...) \
  CheckReadOnly();    \
  Guard guard(this);  \
  return __VA_ARGS__
#define TS_LOCKED(...) \
  Guard guard(this);   \
  return __VA_ARGS__

TThreadsafeStringList::TThreadsafeStringList(RawByteString name)
    : TNamedStringList(std::move(name)),
      fcs_(std::make_unique<TRkCriticalSection>("TtsStrLst:" + Name())) {}

TThreadsafeStringList::~TThreadsafeStringList() {
  // A thread that still reaches the list finds no lock instead of a freed
  // one.
  ThreadSafeFreeCS(fcs_);
}

void TThreadsafeStringList::Lock() {
  if (!fcs_) return;
  if (!fcs_->TryEnter()) fcs_->Acquire();
}

void TThreadsafeStringList::Unlock() {
  if (fcs_) fcs_->Release();
}

void TThreadsafeStringList::CheckReadOnly() {
  if (GetReadOnly()) throw SoftException("StringList " + Name() + " is readonly");
}

using TSL = TThreadsafeStringList;
using Base = TNamedStringList;

RawByteString TSL::GetCommaText() { TS_READ(Base::GetCommaText()); }
RawByteString TSL::GetDelimitedText() { TS_READ(Base::GetDelimitedText()); }
RawByteString TSL::GetName(int32_t index) { TS_READ(Base::GetName(index)); }
RawByteString TSL::GetValue(const RawByteString& name) { TS_READ(Base::GetValue(name)); }
void TSL::SetCommaText(const RawByteString& text) { TS_WRITE(Base::SetCommaText(text)); }
void TSL::SetDelimitedText(const RawByteString& text) { TS_WRITE(Base::SetDelimitedText(text)); }
void TSL::SetValue(const RawByteString& name, const RawByteString& value) {
  TS_WRITE(Base::SetValue(name, value));
}
RawByteString TSL::GetValueFromIndex(int32_t index) { TS_READ(Base::GetValueFromIndex(index)); }
void TSL::SetValueFromIndex(int32_t index, const RawByteString& value) {
  TS_WRITE(Base::SetValueFromIndex(index, value));
}
RawByteString TSL::Get(int32_t index) { TS_READ(Base::Get(index)); }
int32_t TSL::GetCapacity() { TS_READ(Base::GetCapacity()); }

int32_t TSL::GetCount() {
  if (!fcs_) {
    if (DebugMode) throw SoftException("self or FCS nil in TThreadsafeStringList.GetCount");
    return 0;
  }
  TS_READ(Base::GetCount());
}

TObject* TSL::GetObject(int32_t index) { TS_READ(Base::GetObject(index)); }
RawByteString TSL::GetTextStr() { TS_READ(Base::GetTextStr()); }
void TSL::Put(int32_t index, const RawByteString& s) { TS_WRITE(Base::Put(index, s)); }
void TSL::PutObject(int32_t index, TObject* object) { TS_WRITE(Base::PutObject(index, object)); }
void TSL::SetCapacity(int32_t capacity) { TS_WRITE(Base::SetCapacity(capacity)); }
void TSL::SetTextStr(const RawByteString& text) { TS_WRITE(Base::SetTextStr(text)); }
int32_t TSL::Add(const RawByteString& s) { return AddW(Utf8Decode(s)); }
int32_t TSL::AddObject(const RawByteString& s, TObject* object) {
  return AddObjectW(Utf8Decode(s), object);
}
void TSL::AddStrings(TStringListT& source) { TS_WRITE(Base::AddStrings(source)); }
void TSL::Clear() { TS_WRITE(Base::Clear()); }
void TSL::Delete(int32_t index) { TS_WRITE(Base::Delete(index)); }
void TSL::Exchange(int32_t index1, int32_t index2) { TS_WRITE(Base::Exchange(index1, index2)); }
int32_t TSL::IndexOf(const RawByteString& s) { TS_READ(Base::IndexOf(s)); }
int32_t TSL::IndexOfName(const RawByteString& name) { TS_READ(Base::IndexOfName(name)); }
int32_t TSL::IndexOfObject(TObject* object) { TS_READ(Base::IndexOfObject(object)); }
void TSL::Insert(int32_t index, const RawByteString& s) { TS_WRITE(Base::Insert(index, s)); }
void TSL::InsertObject(int32_t index, const RawByteString& s, TObject* object) {
  TS_WRITE(Base::InsertObject(index, s, object));
}
void TSL::LoadFromFile(const RawByteString& file_name) { TS_WRITE(Base::LoadFromFile(file_name)); }
void TSL::LoadFromStream(TStream& stream) { TS_WRITE(Base::LoadFromStream(stream)); }
void TSL::Move(int32_t cur_index, int32_t new_index) { TS_WRITE(Base::Move(cur_index, new_index)); }
void TSL::SaveToFile(const RawByteString& file_name) { TS_READ(Base::SaveToFile(file_name)); }
void TSL::SaveToStream(TStream& stream) { TS_READ(Base::SaveToStream(stream)); }
void TSL::InsertItem(int32_t index, const RawByteString& s, TObject* object) {
  TS_WRITE(Base::InsertItem(index, s, object));
}
bool TSL::Find(const RawByteString& s, int32_t& index) { TS_READ(Base::Find(s, index)); }
void TSL::Sort() { TS_WRITE(Base::Sort()); }
void TSL::CustomSort(TStringListSortCompare compare) { TS_WRITE(Base::CustomSort(compare)); }
void TSL::BeginUpdate() { TS_LOCKED(Base::BeginUpdate()); }
void TSL::EndUpdate() { TS_LOCKED(Base::EndUpdate()); }
void TSL::SetSorted(bool value) { TS_WRITE(Base::SetSorted(value)); }
void TSL::SetCaseSensitive(bool value) { TS_WRITE(Base::SetCaseSensitive(value)); }
void TSL::Assign(TStringListT& source) { TS_WRITE(Base::Assign(source)); }
bool TSL::Equals(TStringListT& other) { TS_READ(Base::Equals(other)); }

UnicodeString TSL::GetW(int32_t index) { TS_READ(Base::GetW(index)); }
UnicodeString TSL::GetCommaTextW() { TS_READ(Base::GetCommaTextW()); }
UnicodeString TSL::GetTextW() { TS_READ(Base::GetTextW()); }
void TSL::PutW(int32_t index, const UnicodeString& s) { TS_WRITE(Base::PutW(index, s)); }
void TSL::SetCommaTextW(const UnicodeString& s) { TS_WRITE(Base::SetCommaTextW(s)); }
void TSL::SetTextW(const UnicodeString& s) { TS_WRITE(Base::SetTextW(s)); }
void TSL::InsertItemW(int32_t index, const UnicodeString& s, TObject* object) {
  TS_WRITE(Base::InsertItemW(index, s, object));
}
int32_t TSL::AddW(const UnicodeString& s) {
  TS_WRITE(AddObjectReplacing(Utf8Encode(s), nullptr, false));
}
int32_t TSL::AddUTF8(const RawByteString& s) { TS_WRITE(AddObjectReplacing(s, nullptr, false)); }
int32_t TSL::AddObjectW(const UnicodeString& s, TObject* object) {
  TS_WRITE(AddObjectReplacing(Utf8Encode(s), object, GetReplaceObjectOnDup()));
}
bool TSL::FindW(const UnicodeString& s, int32_t& index) { TS_READ(Base::FindW(s, index)); }
int32_t TSL::IndexOfW(const UnicodeString& s) { TS_READ(Base::IndexOfW(s)); }
void TSL::InsertW(int32_t index, const UnicodeString& s) { TS_WRITE(Base::InsertW(index, s)); }
void TSL::InsertObjectW(int32_t index, const UnicodeString& s, TObject* object) {
  TS_WRITE(Base::InsertObjectW(index, s, object));
}

// --- TProtectedStringList --------------------------------------------------

void TProtectedStringList::CheckReadOnly() {
  if (read_only_) throw SoftException("StringList " + Name() + " is readonly");
}

#define PS_WRITE(...) \
  CheckReadOnly();    \
  return __VA_ARGS__

using TPL = TProtectedStringList;

void TPL::SetCommaText(const RawByteString& text) { PS_WRITE(Base::SetCommaText(text)); }
void TPL::SetDelimitedText(const RawByteString& text) { PS_WRITE(Base::SetDelimitedText(text)); }
void TPL::SetValue(const RawByteString& name, const RawByteString& value) {
  PS_WRITE(Base::SetValue(name, value));
}
void TPL::SetValueFromIndex(int32_t index, const RawByteString& value) {
  PS_WRITE(Base::SetValueFromIndex(index, value));
}
void TPL::Put(int32_t index, const RawByteString& s) { PS_WRITE(Base::Put(index, s)); }
void TPL::PutObject(int32_t index, TObject* object) { PS_WRITE(Base::PutObject(index, object)); }
void TPL::SetTextStr(const RawByteString& text) { PS_WRITE(Base::SetTextStr(text)); }
int32_t TPL::AddObject(const RawByteString& s, TObject* object) {
  PS_WRITE(Base::AddObject(s, object));
}
void TPL::AddStrings(TStringListT& source) { PS_WRITE(Base::AddStrings(source)); }
void TPL::Clear() { PS_WRITE(Base::Clear()); }
void TPL::Delete(int32_t index) { PS_WRITE(Base::Delete(index)); }
void TPL::Exchange(int32_t index1, int32_t index2) { PS_WRITE(Base::Exchange(index1, index2)); }
void TPL::InsertObject(int32_t index, const RawByteString& s, TObject* object) {
  PS_WRITE(Base::InsertObject(index, s, object));
}
void TPL::LoadFromStream(TStream& stream) { PS_WRITE(Base::LoadFromStream(stream)); }
void TPL::Move(int32_t cur_index, int32_t new_index) { PS_WRITE(Base::Move(cur_index, new_index)); }
void TPL::InsertItem(int32_t index, const RawByteString& s, TObject* object) {
  PS_WRITE(Base::InsertItem(index, s, object));
}
void TPL::Sort() { PS_WRITE(Base::Sort()); }
void TPL::CustomSort(TStringListSortCompare compare) { PS_WRITE(Base::CustomSort(compare)); }
void TPL::SetSorted(bool value) { PS_WRITE(Base::SetSorted(value)); }
void TPL::SetCaseSensitive(bool value) { PS_WRITE(Base::SetCaseSensitive(value)); }
void TPL::Assign(TStringListT& source) { PS_WRITE(Base::Assign(source)); }

// --- TThreadsafeAnsiStringList ---------------------------------------------

class TThreadsafeAnsiStringList::Guard {
 public:
  explicit Guard(TThreadsafeAnsiStringList* list) : list_(list) { list_->Lock(); }
  ~Guard() {
    try {
      list_->Unlock();
    } catch (...) {
    }
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  TThreadsafeAnsiStringList* list_;
};

TThreadsafeAnsiStringList::TThreadsafeAnsiStringList()
    : fcs_(std::make_unique<TRkCriticalSection>("TThreadsafeAnsiStringList")) {}

TThreadsafeAnsiStringList::~TThreadsafeAnsiStringList() { fcs_.reset(); }

void TThreadsafeAnsiStringList::Lock() {
  if (!fcs_) return;
  if (!fcs_->TryEnter()) fcs_->Acquire();
}

void TThreadsafeAnsiStringList::Unlock() {
  if (fcs_) fcs_->Release();
}

using TAL = TThreadsafeAnsiStringList;
using ABase = TAnsiStringList;

RawByteString TAL::GetCommaText() { TS_LOCKED(ABase::GetCommaText()); }
RawByteString TAL::GetDelimitedText() { TS_LOCKED(ABase::GetDelimitedText()); }
RawByteString TAL::GetName(int32_t index) { TS_LOCKED(ABase::GetName(index)); }
RawByteString TAL::GetValue(const RawByteString& name) { TS_LOCKED(ABase::GetValue(name)); }
void TAL::SetCommaText(const RawByteString& text) { TS_LOCKED(ABase::SetCommaText(text)); }
void TAL::SetDelimitedText(const RawByteString& text) { TS_LOCKED(ABase::SetDelimitedText(text)); }
void TAL::SetValue(const RawByteString& name, const RawByteString& value) {
  TS_LOCKED(ABase::SetValue(name, value));
}
RawByteString TAL::GetValueFromIndex(int32_t index) { TS_LOCKED(ABase::GetValueFromIndex(index)); }
void TAL::SetValueFromIndex(int32_t index, const RawByteString& value) {
  TS_LOCKED(ABase::SetValueFromIndex(index, value));
}
RawByteString TAL::Get(int32_t index) { TS_LOCKED(ABase::Get(index)); }
int32_t TAL::GetCapacity() { TS_LOCKED(ABase::GetCapacity()); }
int32_t TAL::GetCount() { TS_LOCKED(ABase::GetCount()); }
TObject* TAL::GetObject(int32_t index) { TS_LOCKED(ABase::GetObject(index)); }
RawByteString TAL::GetTextStr() { TS_LOCKED(ABase::GetTextStr()); }
void TAL::Put(int32_t index, const RawByteString& s) { TS_LOCKED(ABase::Put(index, s)); }
void TAL::PutObject(int32_t index, TObject* object) { TS_LOCKED(ABase::PutObject(index, object)); }
void TAL::SetCapacity(int32_t capacity) { TS_LOCKED(ABase::SetCapacity(capacity)); }
void TAL::SetTextStr(const RawByteString& text) { TS_LOCKED(ABase::SetTextStr(text)); }
// A plain Add carries no object, so it never replaces one.
int32_t TAL::Add(const RawByteString& s) { TS_LOCKED(AddObjectReplacing(s, nullptr, false)); }
int32_t TAL::AddObject(const RawByteString& s, TObject* object) {
  TS_LOCKED(AddObjectReplacing(s, object, GetReplaceObjectOnDup()));
}
void TAL::AddStrings(TStringListT& source) { TS_LOCKED(ABase::AddStrings(source)); }
void TAL::Clear(bool wipe) { TS_LOCKED(ABase::Clear(wipe)); }
void TAL::Clear() { TS_LOCKED(ABase::Clear()); }
void TAL::Delete(int32_t index) { TS_LOCKED(ABase::Delete(index)); }
void TAL::Exchange(int32_t index1, int32_t index2) { TS_LOCKED(ABase::Exchange(index1, index2)); }
int32_t TAL::IndexOf(const RawByteString& s) { TS_LOCKED(ABase::IndexOf(s)); }
int32_t TAL::IndexOfName(const RawByteString& name) { TS_LOCKED(ABase::IndexOfName(name)); }
int32_t TAL::IndexOfObject(TObject* object) { TS_LOCKED(ABase::IndexOfObject(object)); }
void TAL::Insert(int32_t index, const RawByteString& s) { TS_LOCKED(ABase::Insert(index, s)); }
void TAL::InsertObject(int32_t index, const RawByteString& s, TObject* object) {
  TS_LOCKED(ABase::InsertObject(index, s, object));
}
void TAL::LoadFromFile(const RawByteString& file_name) {
  TS_LOCKED(ABase::LoadFromFile(file_name));
}
void TAL::LoadFromStream(TStream& stream) { TS_LOCKED(ABase::LoadFromStream(stream)); }
void TAL::Move(int32_t cur_index, int32_t new_index) {
  TS_LOCKED(ABase::Move(cur_index, new_index));
}
void TAL::SaveToFile(const RawByteString& file_name) { TS_LOCKED(ABase::SaveToFile(file_name)); }
void TAL::SaveToStream(TStream& stream) { TS_LOCKED(ABase::SaveToStream(stream)); }
void TAL::InsertItem(int32_t index, const RawByteString& s, TObject* object) {
  TS_LOCKED(ABase::InsertItem(index, s, object));
}
bool TAL::Find(const RawByteString& s, int32_t& index) { TS_LOCKED(ABase::Find(s, index)); }
void TAL::Sort() { TS_LOCKED(ABase::Sort()); }
void TAL::CustomSort(TStringListSortCompare compare) { TS_LOCKED(ABase::CustomSort(compare)); }
void TAL::BeginUpdate() { TS_LOCKED(ABase::BeginUpdate()); }
void TAL::EndUpdate() { TS_LOCKED(ABase::EndUpdate()); }
void TAL::SetSorted(bool value) { TS_LOCKED(ABase::SetSorted(value)); }
void TAL::SetCaseSensitive(bool value) { TS_LOCKED(ABase::SetCaseSensitive(value)); }
void TAL::Assign(TStringListT& source) { TS_LOCKED(ABase::Assign(source)); }
bool TAL::Equals(TStringListT& other) { TS_LOCKED(ABase::Equals(other)); }

}  // namespace vantorell

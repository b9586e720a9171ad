/*
 * Makes string lists usable from several threads by passing each operation to the base list
 * through a small set of helpers. Read takes the lock unless the list is read-only, Change first
 * asks CheckChange and then locks and draws a new stamp, and Locked only locks. When a base method
 * calls another virtual operation, that call comes back through the wrapper and locks again, so
 * the lock has to be recursive. The protected list works differently: it tests a flag before each
 * overridden change and takes no lock.
 */
#include "foundation/threadsafe_string_lists.h"

#include "foundation/exceptions.h"
#include "foundation/process.h"

namespace vantorell {

// fetch_add gives the value before the addition, so the first caller gets 0 + 1 = 1 and the next
// 2. Relaxed order is enough for unique numbers; TStampOnExit publishes the stamp with its own
// release store.
uint64_t NextListChangeStamp() noexcept {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// ---- TLockedStrings ----

template <class Base>
RawByteString TLockedStrings<Base>::GetCommaText() {
  // The Base:: prefix is essential here and in the wrappers below: a plain GetCommaText() would be
  // dispatched to this override again and recurse without end. The result is built before Read's
  // guard lets go of the lock.
  return Read([&] { return Base::GetCommaText(); });
}
template <class Base>
RawByteString TLockedStrings<Base>::GetDelimitedText() {
  return Read([&] { return Base::GetDelimitedText(); });
}
template <class Base>
RawByteString TLockedStrings<Base>::GetName(int32_t index) {
  return Read([&] { return Base::GetName(index); });
}
template <class Base>
RawByteString TLockedStrings<Base>::GetValue(const RawByteString& name) {
  return Read([&] { return Base::GetValue(name); });
}
template <class Base>
void TLockedStrings<Base>::SetCommaText(const RawByteString& text) {
  return Change([&] { return Base::SetCommaText(text); });
}
template <class Base>
void TLockedStrings<Base>::SetDelimitedText(const RawByteString& text) {
  return Change([&] { return Base::SetDelimitedText(text); });
}
template <class Base>
void TLockedStrings<Base>::SetValue(const RawByteString& name, const RawByteString& value) {
  return Change([&] { return Base::SetValue(name, value); });
}
template <class Base>
RawByteString TLockedStrings<Base>::GetValueFromIndex(int32_t index) {
  return Read([&] { return Base::GetValueFromIndex(index); });
}
template <class Base>
void TLockedStrings<Base>::SetValueFromIndex(int32_t index, const RawByteString& value) {
  return Change([&] { return Base::SetValueFromIndex(index, value); });
}
template <class Base>
RawByteString TLockedStrings<Base>::Get(int32_t index) {
  return Read([&] { return Base::Get(index); });
}
template <class Base>
int32_t TLockedStrings<Base>::GetCapacity() {
  return Read([&] { return Base::GetCapacity(); });
}
template <class Base>
int32_t TLockedStrings<Base>::GetCount() {
  // The count holds only while the lock does. A loop that goes by it must keep Lock across the
  // whole loop, or another thread may delete items between GetCount and Get.
  return Read([&] { return Base::GetCount(); });
}
template <class Base>
TObject* TLockedStrings<Base>::GetObject(int32_t index) {
  // The lock covers fetching the pointer, not the object behind it; its lifetime is the caller's
  // concern.
  return Read([&] { return Base::GetObject(index); });
}
template <class Base>
RawByteString TLockedStrings<Base>::GetTextStr() {
  return Read([&] { return Base::GetTextStr(); });
}
template <class Base>
void TLockedStrings<Base>::Put(int32_t index, const RawByteString& s) {
  return Change([&] { return Base::Put(index, s); });
}
template <class Base>
void TLockedStrings<Base>::PutObject(int32_t index, TObject* object) {
  return Change([&] { return Base::PutObject(index, object); });
}
template <class Base>
void TLockedStrings<Base>::SetCapacity(int32_t capacity) {
  // This counts as a change like the others: it is refused on a read-only list and draws a stamp
  // even if the texts stay the same. A new stamp therefore means that the content may differ, not
  // that it does.
  return Change([&] { return Base::SetCapacity(capacity); });
}
template <class Base>
void TLockedStrings<Base>::SetTextStr(const RawByteString& text) {
  return Change([&] { return Base::SetTextStr(text); });
}
template <class Base>
void TLockedStrings<Base>::AddStrings(Strings& source) {
  // Only this list's lock is taken here; nothing in the wrapper locks source. The same holds for
  // Assign and Equals.
  return Change([&] { return Base::AddStrings(source); });
}
template <class Base>
void TLockedStrings<Base>::Clear() {
  return Change([&] { return Base::Clear(); });
}
template <class Base>
void TLockedStrings<Base>::Delete(int32_t index) {
  return Change([&] { return Base::Delete(index); });
}
template <class Base>
void TLockedStrings<Base>::Exchange(int32_t index1, int32_t index2) {
  return Change([&] { return Base::Exchange(index1, index2); });
}
template <class Base>
int32_t TLockedStrings<Base>::IndexOf(const RawByteString& s) {
  return Read([&] { return Base::IndexOf(s); });
}
template <class Base>
int32_t TLockedStrings<Base>::IndexOfName(const RawByteString& name) {
  return Read([&] { return Base::IndexOfName(name); });
}
template <class Base>
int32_t TLockedStrings<Base>::IndexOfObject(TObject* object) {
  return Read([&] { return Base::IndexOfObject(object); });
}
template <class Base>
void TLockedStrings<Base>::Insert(int32_t index, const RawByteString& s) {
  return Change([&] { return Base::Insert(index, s); });
}
template <class Base>
void TLockedStrings<Base>::InsertObject(int32_t index, const RawByteString& s, TObject* object) {
  return Change([&] { return Base::InsertObject(index, s, object); });
}
template <class Base>
void TLockedStrings<Base>::LoadFromFile(const RawByteString& file_name) {
  // The file is read with the lock held, so other threads that need the list wait for the disk. A
  // read-only list raises before the file is touched.
  return Change([&] { return Base::LoadFromFile(file_name); });
}
template <class Base>
void TLockedStrings<Base>::LoadFromStream(TStream& stream) {
  return Change([&] { return Base::LoadFromStream(stream); });
}
template <class Base>
void TLockedStrings<Base>::Move(int32_t cur_index, int32_t new_index) {
  return Change([&] { return Base::Move(cur_index, new_index); });
}
template <class Base>
void TLockedStrings<Base>::SaveToFile(const RawByteString& file_name) {
  return Read([&] { return Base::SaveToFile(file_name); });
}
template <class Base>
void TLockedStrings<Base>::SaveToStream(TStream& stream) {
  return Read([&] { return Base::SaveToStream(stream); });
}
template <class Base>
void TLockedStrings<Base>::InsertItem(int32_t index, const RawByteString& s, TObject* object) {
  return Change([&] { return Base::InsertItem(index, s, object); });
}
template <class Base>
bool TLockedStrings<Base>::Find(const RawByteString& s, int32_t& index) {
  return Read([&] { return Base::Find(s, index); });
}
template <class Base>
void TLockedStrings<Base>::Sort() {
  return Change([&] { return Base::Sort(); });
}
template <class Base>
void TLockedStrings<Base>::CustomSort(SortCompare compare) {
  // compare runs under the lock. It may call this list again from the same thread, since the lock
  // is recursive, but a slow compare holds up the other threads.
  return Change([&] { return Base::CustomSort(compare); });
}
template <class Base>
void TLockedStrings<Base>::BeginUpdate() {
  // Locked is used instead of Change, so the call also works on a read-only list and draws no
  // stamp. The lock is given back on return: BeginUpdate does not keep other threads out until
  // EndUpdate.
  return Locked([&] { return Base::BeginUpdate(); });
}
template <class Base>
void TLockedStrings<Base>::EndUpdate() {
  return Locked([&] { return Base::EndUpdate(); });
}
template <class Base>
void TLockedStrings<Base>::SetSorted(bool value) {
  return Change([&] { return Base::SetSorted(value); });
}
template <class Base>
void TLockedStrings<Base>::SetCaseSensitive(bool value) {
  return Change([&] { return Base::SetCaseSensitive(value); });
}
template <class Base>
void TLockedStrings<Base>::Assign(Strings& source) {
  return Change([&] { return Base::Assign(source); });
}
template <class Base>
bool TLockedStrings<Base>::Equals(Strings& other) {
  return Read([&] { return Base::Equals(other); });
}

// The member bodies exist only in this file and the header declares both instantiations extern.
// Wrapping another base list needs a line here and one there, or the link fails.
template class TLockedStrings<TNamedStringList>;
template class TLockedStrings<TAnsiStringList>;

// ---- TThreadsafeStringList ----

TThreadsafeStringList::TThreadsafeStringList(RawByteString name)
    : TLockedStrings("TtsStrLst:" + name, name) {}

void TThreadsafeStringList::CheckChange() {
  // Change calls this before it takes the lock, so a refused change neither waits nor draws a
  // stamp.
  if (GetReadOnly()) throw SoftException("StringList " + Name() + " is readonly");
}

using TSL = TThreadsafeStringList;
using Base = TNamedStringList;

int32_t TSL::GetCount() {
  // Tested first because Lock quietly does nothing without a lock, and the count would then be
  // read unguarded.
  if (!GetFCS()) {
    if (DebugMode) throw SoftException("self or FCS nil in TThreadsafeStringList.GetCount");
    return 0;
  }
  return TLockedStrings::GetCount();
}

// The text is decoded here and encoded to UTF-8 again in AddW; AddUTF8 stores the bytes without
// that round trip.
int32_t TSL::Add(const RawByteString& s) { return AddW(Utf8Decode(s)); }
int32_t TSL::AddObject(const RawByteString& s, TObject* object) {
  return AddObjectW(Utf8Decode(s), object);
}
UnicodeString TSL::GetW(int32_t index) {
  return Read([&] { return Base::GetW(index); });
}
UnicodeString TSL::GetCommaTextW() {
  return Read([&] { return Base::GetCommaTextW(); });
}
UnicodeString TSL::GetTextW() {
  return Read([&] { return Base::GetTextW(); });
}
void TSL::PutW(int32_t index, const UnicodeString& s) {
  Change([&] { Base::PutW(index, s); });
}
void TSL::SetCommaTextW(const UnicodeString& s) {
  Change([&] { Base::SetCommaTextW(s); });
}
void TSL::SetTextW(const UnicodeString& s) {
  Change([&] { Base::SetTextW(s); });
}
void TSL::InsertItemW(int32_t index, const UnicodeString& s, TObject* object) {
  Change([&] { Base::InsertItemW(index, s, object); });
}
int32_t TSL::AddW(const UnicodeString& s) {
  // The false keeps the object of an existing entry. If a sorted list that ignores duplicates
  // holds "a" with an object, AddW("a") leaves that object in place instead of replacing it with
  // nullptr, whatever ReplaceObjectOnDup says.
  return Change([&] { return AddObjectReplacing(Utf8Encode(s), nullptr, false); });
}
int32_t TSL::AddUTF8(const RawByteString& s) {
  return Change([&] { return AddObjectReplacing(s, nullptr, false); });
}
int32_t TSL::AddObjectW(const UnicodeString& s, TObject* object) {
  return Change([&] { return AddObjectReplacing(Utf8Encode(s), object, GetReplaceObjectOnDup()); });
}
bool TSL::FindW(const UnicodeString& s, int32_t& index) {
  return Read([&] { return Base::FindW(s, index); });
}
int32_t TSL::IndexOfW(const UnicodeString& s) {
  return Read([&] { return Base::IndexOfW(s); });
}
void TSL::InsertW(int32_t index, const UnicodeString& s) {
  Change([&] { Base::InsertW(index, s); });
}
void TSL::InsertObjectW(int32_t index, const UnicodeString& s, TObject* object) {
  Change([&] { Base::InsertObjectW(index, s, object); });
}

// --- TProtectedStringList --------------------------------------------------

void TProtectedStringList::CheckReadOnly() {
  // read_only_ is a plain bool and no lock is involved: the switch refuses changes but does not
  // order access between threads.
  if (read_only_) throw SoftException("StringList " + Name() + " is readonly");
}

// Expands to two statements, so it must be the whole body of a function; after an if without
// braces only the check would be conditional. The return serves void operations as well as
// AddObject, which hands back an index.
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
// Only this list's flag is tested, so a read-only list may still serve as source.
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
// The flag belongs to this class and the base knows nothing of it, so Assign does not carry over
// the source's read-only state.
void TPL::Assign(TStringListT& source) { PS_WRITE(Base::Assign(source)); }

// ---- TThreadsafeAnsiStringList ----

TThreadsafeAnsiStringList::TThreadsafeAnsiStringList()
    : TLockedStrings("TThreadsafeAnsiStringList") {}

void TThreadsafeAnsiStringList::Clear(bool wipe) {
  // LockedChange leaves out CheckChange, as this list has no read-only state, but still draws a
  // stamp. Add and AddObject below do the same.
  LockedChange([&] { TAnsiStringList::Clear(wipe); });
}
int32_t TThreadsafeAnsiStringList::Add(const RawByteString& s) {
  return LockedChange([&] { return AddObjectReplacing(s, nullptr, false); });
}
int32_t TThreadsafeAnsiStringList::AddObject(const RawByteString& s, TObject* object) {
  // The switch is read under the lock, in the same step as the addition it governs. The bytes go
  // in as given, without the Unicode conversion of the other list's AddObject.
  return LockedChange([&] { return AddObjectReplacing(s, object, GetReplaceObjectOnDup()); });
}

}  // namespace vantorell

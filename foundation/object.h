#pragma once
// TObject: the common base of the objects that lists carry beside their texts
// (string lists, thread-safe lists). A list that owns its objects destroys
// them through this base, so every such object derives from it.
#include <memory>

namespace vantorell {

class TObject {
 public:
  virtual ~TObject() = default;
};

// Destroys an object that its holder owns; nothing for nullptr.
inline void FreeObject(TObject* object) { std::unique_ptr<TObject> owned(object); }

}  // namespace vantorell

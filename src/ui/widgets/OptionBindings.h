// A dialog's controls bound to keys of the INI table, one line each: Load shows every key's
// value in its control (from Options, which holds the client options and reads any other key
// from the file), Store sets every key from its control in binding order (each written at once).
#pragma once

#include <functional>
#include <vector>

#include "common/IniKeys.h"

class QCheckBox;
class QLineEdit;
class QSpinBox;

namespace velm {

class TRadioGroup;

class TOptionBindings {
 public:
  void Bind(QCheckBox* box, TIniKey<TIniType::Bool> key);
  // A text that is not a number counts as the spin edit's minimum; a value outside its range is
  // brought into it.
  void Bind(QSpinBox* edit, TIniKey<TIniType::Integer> key);
  // The item at the stored index. A stored value the group has no item for: a shown group
  // selects the nearest item (Store then writes it); a hidden group keeps the value as it was.
  void Bind(TRadioGroup* group, TIniKey<TIniType::Integer> key);
  void Bind(QLineEdit* edit, TIniKey<TIniType::String> key);

  void Load() const;
  void Store() const;

 private:
  struct TBinding {
    std::function<void()> Load;
    std::function<void()> Store;
  };
  std::vector<TBinding> fBindings;
};

}  // namespace velm

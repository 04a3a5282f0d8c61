/*
 * Each Bind adds a pair of closures over one control and one key; Load runs every load closure and
 * Store every store closure, both in Bind order. The controls are held as raw pointers, so they
 * must still exist whenever Load or Store runs.
 */
#include "ui/widgets/OptionBindings.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QSpinBox>
#include <algorithm>
#include <memory>

#include "common/Options.h"
#include "ui/widgets/QtText.h"
#include "ui/widgets/RadioGroup.h"

namespace velm {

void TOptionBindings::Bind(QCheckBox* box, TIniKey<TIniType::Bool> key) {
  fBindings.push_back({[box, key] { box->setChecked(Options->Get(key)); },
                       [box, key] { Options->Set(key, box->isChecked()); }});
}

void TOptionBindings::Bind(QSpinBox* edit, TIniKey<TIniType::Integer> key) {
  fBindings.push_back({[edit, key] { edit->setValue(Options->Get(key)); },
                       [edit, key] {
                         bool ok = false;
                         // The text is parsed by hand rather than taken from value(): with a range
                         // of 1..10, a typed "25" is stored as 10 and "abc" as 1.
                         const int value = edit->cleanText().trimmed().toInt(&ok);
                         Options->Set(key, ok ? std::clamp(value, edit->minimum(), edit->maximum())
                                              : edit->minimum());
                       }});
}

void TOptionBindings::Bind(TRadioGroup* group, TIniKey<TIniType::Integer> key) {
  // The value as loaded, for a hidden group that has no item for it.
  auto loaded = std::make_shared<int>(0);
  // Both closures share loaded, so Store can write back the value Load read. With three items and
  // a stored 5, a shown group selects the last item and Store writes 2. A hidden group selects
  // nothing, and Store writes 5 again.
  fBindings.push_back({[group, key, loaded] {
                         *loaded = Options->Get(key);
                         const int last = std::max(0, group->Count() - 1);
                         group->SetItemIndex(group->isHidden() ? *loaded
                                                               : std::clamp(*loaded, 0, last));
                       },
                       [group, key, loaded] {
                         const int index = group->ItemIndex();
                         Options->Set(key, index >= 0 ? index : *loaded);
                       }});
}

void TOptionBindings::Bind(QLineEdit* edit, TIniKey<TIniType::String> key) {
  fBindings.push_back({[edit, key] { edit->setText(AnsiToQString(Options->Get(key))); },
                       [edit, key] { Options->Set(key, QStringToAnsi(edit->text())); }});
}

void TOptionBindings::Load() const {
  for (const TBinding& b : fBindings) b.Load();
}

void TOptionBindings::Store() const {
  for (const TBinding& b : fBindings) b.Store();
}

}  // namespace velm

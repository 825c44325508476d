#pragma once
// The dialog host: the one dialog element "app-dialog", whose content follows
// `modal` (working folder, rename, delete confirmation, keyboard shortcuts,
// tools, image viewer, the memory forms). Forms are keyed by their target, so
// another target builds a fresh form. Openers set `modal` and open the
// element (`Ui::open_dialog`); every close and cancel button calls
// `Ui::dismiss`.
//
// Interface thread only.

#include <cstdint>
#include <string>

#include <platform/reactive/component.hpp>

#include "ostrel_vovi/app/ui.hpp"

namespace ostrel_vovi::overlays {

// Moves the image viewer by `step` (wrapping); nothing for other dialogs.
void step_media(const app::Ui& ui, std::int64_t step);
// The working-folder choice on the active route.
void save_folder(const app::Ui& ui, std::uint64_t id, std::string path);
// The delete confirmation's "Delete conversation", on the active route.
void delete_conversation(const app::Ui& ui, std::uint64_t id);
// The rename form's submit, on the active route. Preview: a blank name or an
// unknown id changes nothing; else the title becomes the first 80 characters
// of the trimmed name and the dialog closes.
void rename_conversation(const app::Ui& ui, std::uint64_t id, const std::string& name);

inline constexpr std::size_t kRenameChars = 80;

class Overlays final : public platform::reactive::Component<> {
 public:
  explicit Overlays(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const platform::reactive::NoProps&) override;

 private:
  app::Ui ui_;
  const app::Slots* slots_;
};

struct FormProps {
  std::uint64_t id = 0;
  bool operator==(const FormProps&) const = default;
};

class RenameForm final : public platform::reactive::Component<FormProps> {
 public:
  explicit RenameForm(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const FormProps& props) override;

 private:
  app::Ui ui_;
  platform::reactive::Signal<std::string> name_;
  bool started_ = false;
};

class FolderForm final : public platform::reactive::Component<FormProps> {
 public:
  explicit FolderForm(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const FormProps& props) override;

 private:
  app::Ui ui_;
  const app::FolderChooser* chooser_;
  platform::reactive::Signal<std::string> path_;
  bool started_ = false;
};

}  // namespace ostrel_vovi::overlays

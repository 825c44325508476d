#pragma once
// Rows of the composer's quick-tools popup. The popup supplies the callbacks
// and decides what they do; a callback compares equal only to itself, so a
// row renders again only when its values or its callback change.
//
// Interface thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <platform/reactive/callback.hpp>
#include <platform/reactive/component.hpp>

namespace ostrel_vovi::tools_ui::quick {

struct AttachFilesProps {
  platform::reactive::Callback<void()> onpick;
  bool operator==(const AttachFilesProps&) const = default;
};
// A label for the composer's hidden file input: a click opens its chooser
// (unless the input is disabled) and calls `onpick`.
class AttachFiles final : public platform::reactive::Component<AttachFilesProps> {
 public:
  platform::reactive::VNode render(const AttachFilesProps& props) override;
};

struct FolderRowProps {
  std::uint64_t chat = 0;
  std::string folder;
  platform::reactive::Callback<void(std::uint64_t)> onchoose;
  bool operator==(const FolderRowProps&) const = default;
};
class FolderRow final : public platform::reactive::Component<FolderRowProps> {
 public:
  platform::reactive::VNode render(const FolderRowProps& props) override;
};

struct ManageToolsProps {
  platform::reactive::Callback<void()> onopen;
  bool operator==(const ManageToolsProps&) const = default;
};
class ManageTools final : public platform::reactive::Component<ManageToolsProps> {
 public:
  platform::reactive::VNode render(const ManageToolsProps& props) override;
};

// The menu's input: the folder row and the four actions of the tools button.
struct QuickToolsProps {
  std::optional<std::pair<std::uint64_t, std::string>> folder;
  platform::reactive::Callback<void()> manage;
  platform::reactive::Callback<void()> manage_sourcebooks;
  platform::reactive::Callback<void(std::uint64_t)> choose_folder;
  platform::reactive::Callback<void()> attach;
  bool operator==(const QuickToolsProps&) const = default;
};

class QuickTools final : public platform::reactive::Component<QuickToolsProps> {
 public:
  platform::reactive::VNode render(const QuickToolsProps& props) override;
};

// The menu body: the tool families, the MCP servers and the SourceBooks of
// the open conversation as switches, each change through `apply`.
class DesktopQuickTools final : public platform::reactive::Component<QuickToolsProps> {
 public:
  explicit DesktopQuickTools(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const QuickToolsProps& props) override;
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ostrel_vovi::tools_ui::quick
